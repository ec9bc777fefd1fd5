import { describe, expect, it } from "vitest";
import { LOG_LIMIT, appendEntry, entryErrorFlag, isErrorLine, type LogEntry } from "./log";

describe("isErrorLine", () => {
  it.each([
    // the first count before "failed" decides, whatever else the line says
    ["Batch done: 12 ok, 0 failed.", false],
    ["0 failed — error: token expired", false],
    ["Upload done: 3 failed", true],
    ["000 failed", false],
    ["007\tfailed", true],
    ["0 failed, then 2 failed", false],
    ["2 failed, then 0 failed", true],
    ["3 FAILED", true],
    ["12  failed_later", false], // no boundary after failed: no count, and no whole error word
    ["x3 failed", true], // no boundary is needed before the digits
    ["99999999999999999999999 failed", true],
    ["1\u00a0failed", true], // ECMAScript \s includes the no-break space
    // without a count, any of the seven words as a whole word
    ["upload failed", true],
    ["FAILED to open", true],
    ["error: disk full", true],
    ["access denied", true],
    ["Access denied.", true],
    ["quota exceeded", true],
    ["Your session expired — please sign in again.", true],
    ["unknown device", true],
    ["fail", true],
    ["failure while reading", false],
    ["3 errors", false],
    ["error_code 5", false],
    ["Sign in to upload.", false],
    ["Scanned /home/u/error — 1 take(s) found.", true],
    ["Scanned /home/u/errors — 1 take(s) found.", false],
    ["erreur inconnue", false],
    // the pull's last line when takes could not be finished, and its lines for workspaces it keeps
    ["ERROR: 2 take(s) could not be finished", true],
    ["  skip  tkAAAAAAAAAAAAAAAAAAAAAA/  (its interrupted pull could not be finished)", false],
    ["  keep  Raw/.tkAAAAAAAAAAAAAAAAAAAAAA.tarsk-pulling/  (2 whole file(s) copied by an interrupted pull; the phone no longer holds take tkAAAAAAAAAAAAAAAAAAAAAA)", false],
    ["", false],
  ])("%j → %s", (line, expected) => {
    expect(isErrorLine(line)).toBe(expected);
  });
});

describe("log entries", () => {
  const entry = (id: number): LogEntry => ({ id, node: `line ${id}`, error: false });

  it("keeps the newest LOG_LIMIT entries", () => {
    let list: LogEntry[] = [];
    for (let i = 0; i < LOG_LIMIT + 1; i++) list = appendEntry(list, entry(i));
    expect(list).toHaveLength(LOG_LIMIT);
    expect(list[0].id).toBe(1);
    expect(list[LOG_LIMIT - 1].id).toBe(LOG_LIMIT);
    const before = list;
    list = appendEntry(list, entry(999));
    expect(before).toHaveLength(LOG_LIMIT); // the old list is not changed
    expect(list.map((e) => e.id).slice(-2)).toEqual([LOG_LIMIT, 999]);
  });

  it("takes an explicit error flag as given and judges only texts by the rule", () => {
    expect(entryErrorFlag("3 failed", false)).toBe(false);
    expect(entryErrorFlag("all good", true)).toBe(true);
    expect(entryErrorFlag("3 failed")).toBe(true);
    expect(entryErrorFlag({ rich: "error" } as unknown as string)).toBe(false);
  });
});
