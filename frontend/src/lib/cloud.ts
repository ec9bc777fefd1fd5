import type { CloudKindMap, TakeInfo } from "../types";

/** The artifact kinds shown for every take, in this order. */
export const ARTIFACT_KINDS = [
  "cam",
  "comp",
  "matte",
  "background",
  "depth",
  "depthraw",
  "tracking",
  "meta",
  "thumb",
  "scene_usd",
] as const;

export const KIND_LABELS: Record<string, string> = Object.fromEntries(
  ARTIFACT_KINDS.map((k) => [k, k === "scene_usd" ? "usd" : k]),
);

export type ChipState = "cloud" | "disk" | "absent";

export const CHIP_STATE_TEXT: Record<ChipState, string> = {
  cloud: "in cloud",
  disk: "on disk · not uploaded",
  absent: "not present",
};

export type CloudStateKind = "unchecked" | "orphan" | "all" | "partial";

export interface CloudState {
  kind: CloudStateKind;
  total: number;
  n: number;
}

function hasOwn(map: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

/** The kinds listed for a take in the cloud map, or undefined when it has no key. */
export function cloudKindsOf(cloud: CloudKindMap, id: string): string[] | undefined {
  if (!hasOwn(cloud, id)) return undefined;
  const list = cloud[id];
  return Array.isArray(list) ? list : [];
}

export function cloudStateOf(take: TakeInfo, cloud: CloudKindMap, checked: ReadonlySet<string>): CloudState {
  const total = take.kinds.length;
  if (!checked.has(take.id)) return { kind: "unchecked", total, n: 0 };
  const listed = cloudKindsOf(cloud, take.id);
  if (listed === undefined) return { kind: "orphan", total, n: 0 };
  const n = listed.length;
  return { kind: total > 0 && n >= total ? "all" : "partial", total, n };
}

/** A kind listed in the cloud wins over the local list, checked or not. */
export function chipStateOf(kind: string, localKinds: readonly string[], cloudKinds: readonly string[] | undefined): ChipState {
  if (cloudKinds?.includes(kind)) return "cloud";
  if (localKinds.includes(kind)) return "disk";
  return "absent";
}

let takeTimeFormat: Intl.DateTimeFormat | null = null;

/** Local date and time of a take, in the default locale. */
export function formatTakeTime(ms: number): string {
  takeTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "" : takeTimeFormat.format(d);
}

export interface TakeCounts {
  totalTakes: number;
  rawCount: number;
  renamedCount: number;
  anyChecked: boolean;
  inCloudCount: number | null;
  fullyUploadedCount: number | null;
}

/** What the counts need of the take list, built once per list. */
export interface TakeIndex {
  totalTakes: number;
  rawCount: number;
  renamedCount: number;
  /** The number of local kinds of each take that has any, by take id (a list per id, in case an id repeats). */
  kindCounts: ReadonlyMap<string, readonly number[]>;
}

export function indexTakes(takeList: readonly TakeInfo[]): TakeIndex {
  let rawCount = 0;
  let renamedCount = 0;
  const kindCounts = new Map<string, number[]>();
  for (const t of takeList) {
    if (t.inRaw) rawCount++;
    if (t.inTakes) renamedCount++;
    if (t.kinds.length > 0) {
      const l = kindCounts.get(t.id);
      if (l) l.push(t.kinds.length);
      else kindCounts.set(t.id, [t.kinds.length]);
    }
  }
  return { totalTakes: takeList.length, rawCount, renamedCount, kindCounts };
}

/**
 * The counts over the cloud knowledge go over the takes listed in `cloud` only, so an event that
 * adds one kind costs the same with 100 takes as with 10,000.
 */
export function countsOf(index: TakeIndex, cloud: CloudKindMap, checked: ReadonlySet<string>): TakeCounts {
  const anyChecked = checked.size > 0;
  let fully = 0;
  let inCloud = 0;
  if (anyChecked) {
    for (const id of Object.keys(cloud)) {
      inCloud++;
      const listed = cloudKindsOf(cloud, id)!;
      for (const n of index.kindCounts.get(id) ?? []) if (listed.length >= n) fully++;
    }
  }
  return {
    totalTakes: index.totalTakes,
    rawCount: index.rawCount,
    renamedCount: index.renamedCount,
    anyChecked,
    inCloudCount: anyChecked ? inCloud : null,
    fullyUploadedCount: anyChecked ? fully : null,
  };
}

export function takeCounts(takeList: readonly TakeInfo[], cloud: CloudKindMap, checked: ReadonlySet<string>): TakeCounts {
  return countsOf(indexTakes(takeList), cloud, checked);
}
