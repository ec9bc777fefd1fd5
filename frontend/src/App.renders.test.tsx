// How much of the takes table an event re-renders. Every row renders one thumbnail, so counting
// thumbnail renders per take counts row renders.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ComponentProps } from "react";
import App from "./App";
import { assignChunks } from "./components/TakesTable";
import { resetBridgeForTests } from "./native";
import { FakeNative } from "./test/fakeNative";
import type { TakeInfo } from "./types";

const renders = vi.hoisted(() => new Map<string, number>());

vi.mock("./components/TakeThumbnail", async (importOriginal) => {
  const real = await importOriginal<typeof import("./components/TakeThumbnail")>();
  return {
    TakeThumbnail(props: ComponentProps<typeof real.TakeThumbnail>) {
      const path = props.compPath ?? "";
      renders.set(path, (renders.get(path) ?? 0) + 1);
      return real.TakeThumbnail(props);
    },
  };
});

const DEST = "/lib";
const take = (i: number): TakeInfo => ({
  id: `t${i}`,
  name: `Take ${i}`,
  kinds: ["cam", "comp"],
  inRaw: true,
  inTakes: false,
  compPath: `${DEST}/Raw/t${i}/comp.mp4`,
  createdAtMs: null,
});
// More takes than one chunk of rows holds.
const TAKES = Array.from({ length: 120 }, (_, i) => take(i));

/** Which takes' rows rendered since the last call. */
function rendered(): string[] {
  const out = [...renders.keys()].map((p) => p.split("/")[3]);
  renders.clear();
  return out;
}

async function start(takes: TakeInfo[]) {
  window.localStorage.setItem("dest", DEST);
  window.localStorage.setItem("section-open:Pull from iPhone", "1");
  const native = new FakeNative()
    .value("plugin:app|version", "0.0.5")
    .value("core_info", { supabaseUrl: "http://127.0.0.1:1", isStaging: false })
    .value("auth_status", { email: "ana@example.com" })
    .value("allow_media_dir", null)
    .value("scan_takes", takes)
    .value("list_dir", [])
    .value("check_cloud", { t5: [], t7: [] })
    .install();
  render(<App />);
  await waitFor(() => expect(native.listening("session-expired")).toBe(true));
  await waitFor(() => expect(screen.queryAllByText("?")).toHaveLength(0));
  await waitFor(() => expect(native.idle()).toBe(true));
  return native;
}

const rowOf = (name: string) => screen.getByTitle(name).closest(".table__row") as HTMLElement;

beforeEach(() => {
  resetBridgeForTests();
  renders.clear();
});

// 120 rows in jsdom: these take several seconds on a loaded machine, beyond the default 5 s.
describe("rendering of the takes table", { timeout: 30_000 }, () => {
  it("a log line or a progress event renders no row; an event about one take renders only its row", async () => {
    const native = await start(TAKES);
    native.hold("upload_all");
    fireEvent.click(screen.getByRole("button", { name: "Upload all" }));
    await act(async () => native.emit("now-uploading", "t5"));
    await within(rowOf("Take 5")).findByText("0%");
    rendered();

    await act(async () => native.emit("log", "t5: comp sent"));
    await waitFor(() => expect(document.querySelector(".logbar__msg")!.textContent).toBe("t5: comp sent"));
    expect(rendered()).toEqual([]);

    await act(async () => native.emit("upload-progress", { bytesDone: 2, bytesTotal: 5, pct: 40 }));
    await within(rowOf("Take 5")).findByText("40%");
    expect(rendered()).toEqual([]);

    await act(async () => native.emit("kind-uploaded", { takeId: "t7", kind: "cam" }));
    await within(rowOf("Take 7")).findByText("partial · 1/2");
    expect(rendered()).toEqual(["t7"]);

    await act(async () => native.emit("now-uploading", "t6"));
    await within(rowOf("Take 6")).findByText("40%");
    expect(rendered().sort()).toEqual(["t5", "t6"]);
  });

  it("a re-scan that finds new and lost takes keeps every remaining row", async () => {
    const native = await start(TAKES);
    const before = new Map(TAKES.map((t) => [t.id, rowOf(t.name)]));
    const next = [take(500), take(501), ...TAKES.filter((t) => t.id !== "t3" && t.id !== "t60")];
    next.splice(70, 0, take(502));
    native.value("scan_takes", next);
    fireEvent.click(screen.getAllByRole("button", { name: "⟳ Re-scan" })[0]);
    await screen.findByTitle("Take 502");
    expect([...document.querySelectorAll(".table__take-name")].map((e) => e.textContent)).toEqual(
      next.map((t) => t.name),
    );
    for (const t of next) if (before.has(t.id)) expect(rowOf(t.name)).toBe(before.get(t.id));
  });
});

describe("assignChunks", () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => take(i));
  const shape = (chunks: { key: number; takes: TakeInfo[] }[]) =>
    chunks.map((c) => `${c.key}:${c.takes.map((t) => t.id).join(",")}`);
  const counter = (from: number) => () => from++;

  it.each([
    ["a first list fills chunks in order", ids(7), new Map<string, number>(), ["10:t0,t1,t2", "11:t3,t4,t5", "12:t6"]],
    [
      "remaining takes keep their chunk; new ones join the chunk before them while it has room",
      [take(9), take(0), take(2), take(8), take(3), take(5)],
      new Map([["t0", 1], ["t1", 1], ["t2", 1], ["t3", 2], ["t4", 2], ["t5", 2]]),
      ["10:t9", "1:t0,t2,t8", "2:t3,t5"],
    ],
    [
      "a take found behind another chunk leaves its own",
      [take(3), take(0), take(1)],
      new Map([["t0", 1], ["t1", 1], ["t3", 2]]),
      ["2:t3", "1:t0,t1"],
    ],
    [
      "a chunk split by a moved take is not reused further down",
      [take(0), take(3), take(1)],
      new Map([["t0", 1], ["t1", 1], ["t3", 2]]),
      ["1:t0", "2:t3,t1"],
    ],
  ])("%s", (_, list, was, expected) => {
    // new chunk keys count from 10
    expect(shape(assignChunks(list, was, counter(10), 3))).toEqual(expected);
  });
});
