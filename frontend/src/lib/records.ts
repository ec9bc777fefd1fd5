// Light shaping of the native side's answers and event payloads, so that a record with an
// unexpected member type can never break a render.
import type { Account, CloudKindMap, DirEntry, PullProgress, TakeInfo } from "../types";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export function toTakeList(v: unknown): TakeInfo[] {
  if (!Array.isArray(v)) return [];
  const out: TakeInfo[] = [];
  for (const t of v) {
    if (!isObject(t)) continue;
    out.push({
      id: String(t.id ?? ""),
      name: String(t.name ?? ""),
      kinds: Array.isArray(t.kinds) ? t.kinds.map(String) : [],
      inRaw: t.inRaw === true,
      inTakes: t.inTakes === true,
      compPath: typeof t.compPath === "string" ? t.compPath : null,
      createdAtMs: typeof t.createdAtMs === "number" && Number.isFinite(t.createdAtMs) ? t.createdAtMs : null,
    });
  }
  return out;
}

export function toDirEntries(v: unknown): DirEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).map((e) => ({ name: String(e.name ?? ""), depth: num(e.depth), isDir: e.isDir === true }));
}

export function toCloudMap(v: unknown): CloudKindMap {
  const out: CloudKindMap = {};
  if (!isObject(v)) return out;
  for (const key of Object.keys(v)) {
    const list = v[key];
    Object.defineProperty(out, key, {
      value: Array.isArray(list) ? list.map(String) : [],
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return out;
}

export function toAccount(v: unknown): Account | null {
  if (!isObject(v)) return null;
  return { email: typeof v.email === "string" ? v.email : String(v.email ?? "") };
}

export function toPullProgress(v: unknown): PullProgress | null {
  if (!isObject(v)) return null;
  return {
    bytesDone: num(v.bytesDone),
    bytesTotal: num(v.bytesTotal),
    pct: num(v.pct),
    takesDone: num(v.takesDone),
    takesTotal: num(v.takesTotal),
  };
}

/** The same map with one more kind listed for a take; a kind already listed is not added twice. */
export function withKind(cloud: CloudKindMap, takeId: string, kind: string): CloudKindMap {
  const has = Object.prototype.hasOwnProperty.call(cloud, takeId);
  const list = has ? cloud[takeId] : [];
  const next: CloudKindMap = { ...cloud };
  Object.defineProperty(next, takeId, {
    value: list.includes(kind) ? list : [...list, kind],
    enumerable: true,
    writable: true,
    configurable: true,
  });
  return next;
}

/** The map with the keys of `part` replacing those of `cloud`; other keys stay. */
export function mergeCloud(cloud: CloudKindMap, part: CloudKindMap): CloudKindMap {
  const next: CloudKindMap = { ...cloud };
  for (const key of Object.keys(part)) {
    Object.defineProperty(next, key, { value: part[key], enumerable: true, writable: true, configurable: true });
  }
  return next;
}
