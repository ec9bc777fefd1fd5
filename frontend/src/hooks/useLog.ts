import { useCallback, useRef, useState, type ReactNode } from "react";
import { INITIAL_LOG, appendEntry, entryErrorFlag, type LogEntry } from "../lib/log";

/**
 * The log bar's entries. `lastErrorLine` keeps the newest error line the native side logged, for
 * the text of an upload that ends with failures.
 */
export function useLog() {
  const [entries, setEntries] = useState<LogEntry[]>(INITIAL_LOG);
  const nextId = useRef(1);
  const lastErrorLine = useRef<string | null>(null);

  const addLog = useCallback((node: ReactNode, error?: boolean) => {
    const entry: LogEntry = { id: nextId.current++, node, error: entryErrorFlag(node, error) };
    setEntries((prev) => appendEntry(prev, entry));
  }, []);

  const clearLog = useCallback(() => setEntries([]), []);

  return { entries, addLog, clearLog, lastErrorLine };
}

export type AddLog = ReturnType<typeof useLog>["addLog"];
