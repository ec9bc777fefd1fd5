import { describe, expect, it } from "vitest";
import type { TakeInfo } from "../types";
import { ARTIFACT_KINDS, KIND_LABELS, chipStateOf, cloudStateOf, takeCounts } from "./cloud";
import { mergeCloud, toCloudMap, withKind } from "./records";

const take = (id: string, kinds: string[], extra: Partial<TakeInfo> = {}): TakeInfo => ({
  id,
  name: `name-${id}`,
  kinds,
  inRaw: false,
  inTakes: false,
  compPath: null,
  createdAtMs: null,
  ...extra,
});

describe("cloudStateOf", () => {
  const t = take("a", ["cam", "comp", "meta"]);
  it.each([
    ["not in checked", {}, [], { kind: "unchecked", total: 3, n: 0 }],
    ["not in checked, even with a cloud row", { a: ["cam"] }, [], { kind: "unchecked", total: 3, n: 0 }],
    ["checked without a cloud row", {}, ["a"], { kind: "orphan", total: 3, n: 0 }],
    ["cloud row with nothing uploaded", { a: [] }, ["a"], { kind: "partial", total: 3, n: 0 }],
    ["some kinds uploaded", { a: ["cam"] }, ["a"], { kind: "partial", total: 3, n: 1 }],
    ["every kind uploaded", { a: ["meta", "cam", "comp"] }, ["a"], { kind: "all", total: 3, n: 3 }],
  ])("%s", (_name, cloud, checked, expected) => {
    expect(cloudStateOf(t, cloud, new Set(checked))).toEqual(expected);
  });

  it("a take without local kinds is never all in cloud", () => {
    expect(cloudStateOf(take("b", []), { b: [] }, new Set(["b"])).kind).toBe("partial");
  });

  it("ids that name members of Object.prototype are ordinary ids", () => {
    for (const id of ["__proto__", "constructor", "toString"]) {
      expect(cloudStateOf(take(id, ["cam"]), {}, new Set([id])).kind).toBe("orphan");
      expect(cloudStateOf(take(id, ["cam"]), toCloudMap(JSON.parse(`{"${id}":["cam"]}`)), new Set([id])).kind).toBe("all");
    }
  });
});

describe("chips", () => {
  it("shows ten kinds in order with usd for scene_usd", () => {
    expect(ARTIFACT_KINDS.map((k) => KIND_LABELS[k])).toEqual([
      "cam", "comp", "matte", "background", "depth", "depthraw", "tracking", "meta", "thumb", "usd",
    ]);
  });
  it.each([
    ["cam", ["cam"], ["cam"], "cloud"],
    ["cam", [], ["cam"], "cloud"], // the cloud list wins over the local list
    ["comp", ["comp"], undefined, "disk"],
    ["comp", ["comp"], ["cam"], "disk"],
    ["matte", ["cam"], undefined, "absent"],
  ])("%s local %j cloud %j → %s", (kind, local, cloudKinds, expected) => {
    expect(chipStateOf(kind, local, cloudKinds)).toBe(expected);
  });
});

describe("stat counts and cloud map updates", () => {
  it("counts takes, cloud rows and fully uploaded takes", () => {
    const list = [take("a", ["cam", "comp"], { inRaw: true }), take("b", ["cam"], { inTakes: true }), take("c", [])];
    expect(takeCounts(list, {}, new Set())).toMatchObject({
      totalTakes: 3, rawCount: 1, renamedCount: 1, inCloudCount: null, fullyUploadedCount: null,
    });
    // a cloud row counts in "In cloud" even when nothing of it is uploaded; c has no kinds
    const counts = takeCounts(list, { a: ["cam", "comp"], b: [], c: [], x: ["cam"] }, new Set(["a"]));
    expect(counts).toMatchObject({ inCloudCount: 4, fullyUploadedCount: 1 });
  });

  it("adds a kind once and merges one-take answers", () => {
    let map = withKind({}, "t1", "cam");
    map = withKind(map, "t1", "cam");
    map = withKind(map, "t1", "comp");
    expect(map).toEqual({ t1: ["cam", "comp"] });
    expect(mergeCloud({ t1: ["cam"], t2: ["x"] }, { t1: ["cam", "meta"] })).toEqual({ t1: ["cam", "meta"], t2: ["x"] });
    const proto = withKind({}, "__proto__", "cam");
    expect(Object.keys(proto)).toEqual(["__proto__"]);
    expect(Object.getPrototypeOf(proto)).toBe(Object.prototype);
  });
});
