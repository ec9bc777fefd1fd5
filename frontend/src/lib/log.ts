import type { ReactNode } from "react";

export interface LogEntry {
  id: number;
  node: ReactNode;
  error: boolean;
}

/** The most entries the log holds; the newest stay. */
export const LOG_LIMIT = 200;

/** One of the error words as a whole word, in any case. */
export const ERROR_WORDS_RE = /\b(fail|failed|error|unknown|denied|exceeded|expired)\b/i;

/** A count written before the word failed: digits, white space, failed. */
export const FAILED_COUNT_RE = /(\d+)\s+failed\b/i;

/**
 * Whether a log line reads as an error. The first count before "failed" decides when there is
 * one (so "0 failed" is no error, whatever else the line says); otherwise any error word does.
 */
export function isErrorLine(text: string): boolean {
  const count = FAILED_COUNT_RE.exec(text);
  if (count) return /[1-9]/.test(count[1]);
  return ERROR_WORDS_RE.test(text);
}

export const INITIAL_LOG: LogEntry[] = [{ id: 0, node: "Starting…", error: false }];

/** The list after appending one entry, bounded to LOG_LIMIT (the oldest are dropped). */
export function appendEntry(entries: LogEntry[], entry: LogEntry): LogEntry[] {
  const drop = entries.length + 1 - LOG_LIMIT;
  if (drop <= 0) return [...entries, entry];
  const next = entries.slice(drop);
  next.push(entry);
  return next;
}

/** The error flag of a new entry: the explicit flag when given, else the rule for texts. */
export function entryErrorFlag(node: ReactNode, error?: boolean): boolean {
  if (error !== undefined) return error;
  return typeof node === "string" && isErrorLine(node);
}
