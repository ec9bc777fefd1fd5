// How much of the takes table an event re-renders. Every row renders one thumbnail, so counting
// thumbnail renders per take counts row renders.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ComponentProps } from "react";
import App from "./App";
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
    const builtNames = () => [...document.querySelectorAll(".table__take-name")].map((e) => e.textContent);
    const shown = builtNames();
    // only the rows in sight of the scroll area (and a few beyond) are built
    expect(shown.length).toBeGreaterThan(5);
    expect(shown.length).toBeLessThan(30);
    expect(shown).toEqual(TAKES.slice(0, shown.length).map((t) => t.name));
    const before = new Map(TAKES.slice(0, shown.length).map((t) => [t.id, rowOf(t.name)]));

    const next = [take(500), take(501), ...TAKES.filter((t) => t.id !== "t3" && t.id !== "t60")];
    next.splice(70, 0, take(502));
    native.value("scan_takes", next);
    fireEvent.click(screen.getAllByRole("button", { name: "⟳ Re-scan" })[0]);
    await screen.findByTitle("Take 500");
    const now = builtNames();
    expect(now).toEqual(next.slice(0, now.length).map((t) => t.name));
    for (const t of next) if (before.has(t.id) && screen.queryByTitle(t.name)) expect(rowOf(t.name)).toBe(before.get(t.id));
    expect(screen.getByRole("table")).toHaveAttribute("aria-rowcount", String(next.length + 1));

    // further down, the rows built are those of the new list at that place
    await scrollTo(70 * 88);
    await screen.findByTitle("Take 502");
    const there = builtNames();
    const first = next.findIndex((t) => t.name === there[0]);
    expect(there).toEqual(next.slice(first, first + there.length).map((t) => t.name));
    expect(first).toBeGreaterThan(50);
  });

  it("a row built again after scrolling away keeps its thumbnail's state", async () => {
    await start(TAKES);
    // jsdom has no intersection observer: every built thumbnail counts as in sight at once
    const video = (name: string) => rowOf(name).querySelector("video");
    await waitFor(() => expect(video("Take 2")).not.toBeNull());
    fireEvent.error(video("Take 2")!);
    expect(rowOf("Take 2").querySelector(".thumb__fallback")).not.toBeNull();
    expect(video("Take 1")).not.toBeNull();

    await scrollTo(100 * 88);
    await screen.findByTitle("Take 100");
    expect(screen.queryByTitle("Take 2")).toBeNull();
    await scrollTo(0);
    await screen.findByTitle("Take 2");
    expect(video("Take 2")).toBeNull();
    expect(rowOf("Take 2").querySelector(".thumb__fallback")).not.toBeNull();
    expect(video("Take 1")).not.toBeNull();
  });
});

async function scrollTo(top: number) {
  const area = document.querySelector(".app__main") as HTMLElement;
  await act(async () => {
    area.scrollTop = top;
    area.dispatchEvent(new Event("scroll"));
  });
}
