import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { chooseFolder, convertFileSrc, invoke, listen, resetBridgeForTests } from "./index";

let posted: Array<Record<string, unknown>> = [];
const receive = (msg: unknown) => window.__TARSK_IPC__!.receive!(typeof msg === "string" ? msg : JSON.stringify(msg));

beforeEach(() => {
  resetBridgeForTests();
  posted = [];
  window.__TARSK_IPC__ = { assetBase: "http://127.0.0.1:1/t/", post: (text) => posted.push(JSON.parse(text)) };
});
afterEach(() => delete window.__TARSK_IPC__);

describe("the bridge", () => {
  it("sends requests with rising ids and settles each by its own reply", async () => {
    const a = invoke("scan_takes", { dest: "/x" });
    const b = invoke("core_info");
    expect(posted).toEqual([
      { id: 1, cmd: "scan_takes", args: { dest: "/x" } },
      { id: 2, cmd: "core_info", args: {} },
    ]);
    receive({ id: 2, ok: false, error: "no backend" });
    receive("not json at all");
    receive({ id: 99, ok: true, value: 1 }); // unknown id: ignored
    receive({ id: 1, ok: true, value: [] });
    await expect(a).resolves.toEqual([]);
    await expect(b).rejects.toBe("no backend");
  });

  it("delivers events only to current listeners and stops on unlisten", async () => {
    const got: unknown[] = [];
    const p = listen("log", (x) => got.push(x));
    expect(posted[0]).toEqual({ id: 1, cmd: "plugin:event|listen", args: { event: "log" } });
    receive({ id: 1, ok: true, value: 7 });
    const stop = await p;
    receive({ event: "log", payload: "one" });
    receive({ event: "other", payload: "x" });
    stop();
    expect(posted[1]).toEqual({ id: 2, cmd: "plugin:event|unlisten", args: { event: "log", id: 7 } });
    receive({ event: "log", payload: "two" });
    expect(got).toEqual(["one"]);
  });

  it("builds asset URLs and reads the folder dialog's answer", async () => {
    expect(convertFileSrc("/a b/ü#?.mp4")).toBe("http://127.0.0.1:1/t/%2Fa%20b%2F%C3%BC%23%3F.mp4");
    const chosen = chooseFolder("Choose destination folder");
    expect(posted[0]).toEqual({
      id: 1,
      cmd: "plugin:dialog|open",
      args: { options: { directory: true, title: "Choose destination folder" } },
    });
    receive({ id: 1, ok: true, value: null });
    await expect(chosen).resolves.toBeNull();
  });

  it("rejects at once without a native side", async () => {
    delete window.__TARSK_IPC__;
    await expect(invoke("core_info")).rejects.toBeTypeOf("string");
  });
});
