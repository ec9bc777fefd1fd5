import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import App from "./App";
import { resetBridgeForTests } from "./native";
import { FakeNative } from "./test/fakeNative";
import type { TakeInfo } from "./types";

const DEST = "/home/ana/Tarsk Library";
const URL = "http://127.0.0.1:54321";
const EXPIRED = "Your session expired — please sign in again.";
const EVENTS = ["log", "now-uploading", "upload-progress", "pull-progress", "kind-uploaded", "session-expired"];

const take = (id: string, kinds: string[], extra: Partial<TakeInfo> = {}): TakeInfo => ({
  id,
  name: `Take ${id}`,
  kinds,
  inRaw: true,
  inTakes: false,
  compPath: null,
  createdAtMs: null,
  ...extra,
});

const TAKES: TakeInfo[] = [
  take("t1", ["cam", "comp", "meta"], { compPath: `${DEST}/Raw/t1/comp.mp4`, createdAtMs: 1_700_000_000_000 }),
  take("t2", ["cam", "meta"], { inRaw: false, inTakes: true }),
  take("t3", ["cam"]),
];

interface Setup {
  saved?: string;
  account?: { email: string } | null;
  takes?: TakeInfo[];
}

function fakeNative({ saved, account = null, takes = TAKES }: Setup = {}): FakeNative {
  if (saved !== undefined) window.localStorage.setItem("dest", saved);
  return new FakeNative()
    .value("plugin:app|version", "0.0.5")
    .value("core_info", { supabaseUrl: URL, clientId: "cid", isStaging: false })
    .value("auth_status", account)
    .value("allow_media_dir", null)
    .value("scan_takes", takes)
    .on("list_dir", (args) => ({
      value: args.sub === "Raw" ? [{ name: "t1", depth: 0, isDir: true }, { name: "comp.mp4", depth: 1, isDir: false }] : [],
    }))
    .value("sign_in", { email: "ana@example.com" })
    .value("sign_out", null)
    .value("check_cloud", {})
    .value("check_cloud_one", {})
    .value("cancel_upload", null)
    .value("plugin:opener|reveal_item_in_dir", null)
    .install();
}

async function startApp(native: FakeNative) {
  const view = render(<App />);
  await waitFor(() => expect(native.listening("session-expired")).toBe(true));
  await settle(native);
  return view;
}

/** Waits until the fake has answered every call that it does not hold. */
async function settle(native: FakeNative) {
  await waitFor(() => expect(native.idle()).toBe(true));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const rowOf = (name: string) => screen.getByTitle(name).closest(".table__row") as HTMLElement;
const logCount = () => document.querySelector(".logbar__count")?.textContent ?? null;
const logMsg = () => document.querySelector(".logbar__msg") as HTMLElement;
const dialogText = () => document.querySelector(".modal__msgbody")?.textContent ?? null;

beforeEach(() => {
  resetBridgeForTests();
});

describe("start-up", () => {
  it("with nothing saved: no scan, no cloud check even when signed in, empty table", async () => {
    const native = fakeNative({ account: { email: "ana@example.com" } });
    await startApp(native);
    expect(native.calls.map((c) => c.cmd)).toEqual([
      "plugin:app|version",
      "core_info",
      "auth_status",
      ...EVENTS.map(() => "plugin:event|listen"),
    ]);
    expect(native.calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event)).toEqual(EVENTS);
    await screen.findByText("ana@example.com");
    expect(screen.getByText("v0.0.5")).toBeInTheDocument();
    expect(screen.getByText("No takes scanned yet — pick a destination folder above and Scan.")).toBeInTheDocument();
    expect(screen.getByText("none chosen")).toBeInTheDocument();
    expect(within(logMsg()).getByText(URL).tagName).toBe("CODE");
    expect(screen.queryByText("STAGING")).toBeNull();
    expect(native.cmds().includes("check_cloud")).toBe(false);
  });

  it("with a saved folder and a session: allow, scan, list, then one automatic check without a busy state", async () => {
    window.localStorage.setItem("section-open:Pull from iPhone", "1");
    const native = fakeNative({ saved: DEST, account: { email: "ana@example.com" } });
    native.hold("check_cloud");
    await startApp(native);
    await waitFor(() => expect(native.heldCalls("check_cloud")).toHaveLength(1));
    expect(native.appCalls()).toEqual([
      { cmd: "plugin:app|version", args: {} },
      { cmd: "core_info", args: {} },
      { cmd: "auth_status", args: {} },
      { cmd: "allow_media_dir", args: { dest: DEST } },
      { cmd: "scan_takes", args: { dest: DEST } },
      { cmd: "list_dir", args: { dest: DEST, sub: "Raw" } },
      { cmd: "list_dir", args: { dest: DEST, sub: "Takes" } },
      { cmd: "check_cloud", args: { dest: DEST } },
    ]);
    // not an operation: the busy group stays enabled while the automatic check runs
    expect(button("Check cloud")).toBeEnabled();
    expect(screen.getByText(`Scanned ${DEST} — 3 take(s) found.`)).toBeInTheDocument();
    expect(screen.getAllByText("?")).toHaveLength(3);
    expect(screen.getAllByText("—")).toHaveLength(2);
    await act(async () => native.release("check_cloud", { value: { t1: ["cam", "comp", "meta"], t2: ["cam"] } }));
    await screen.findByText("all in cloud");
    expect(within(rowOf("Take t2")).getByText("partial · 1/2")).toBeInTheDocument();
    expect(within(rowOf("Take t3")).getByText("no cloud row")).toBeInTheDocument();
    const stats = [...document.querySelectorAll(".statcard__num")].map((n) => n.textContent);
    expect(stats).toEqual(["3", "2", "1"]);
    expect(screen.getByText("comp.mp4")).toBeInTheDocument();
    expect(screen.getByText("· 1 files")).toBeInTheDocument();
    expect(window.localStorage.getItem("dest")).toBe(DEST);
  });

  it("a failed automatic check is logged, not shown; the expired session's event opens the dialog", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "ana@example.com" } });
    native.on("check_cloud", () => {
      native.emit("session-expired", null);
      return { error: EXPIRED };
    });
    await startApp(native);
    const line = await screen.findByText(`Auto cloud-check skipped: ${EXPIRED}`);
    expect(line).toHaveClass("logbar__msg--err");
    expect(dialogText()).toBe(EXPIRED);
    expect(button("Sign in")).toBeEnabled();
  });

  it("an automatic check refused for want of a sign-in is an ordinary line", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "ana@example.com" } });
    native.fail("check_cloud", "Sign in to check cloud status.");
    await startApp(native);
    const line = await screen.findByText("Auto cloud-check skipped: Sign in to check cloud status.");
    expect(line).not.toHaveClass("logbar__msg--err");
    expect(dialogText()).toBeNull();
  });

  it("with a saved folder and no session: rows unchecked, cloud controls disabled, hints shown", async () => {
    const native = fakeNative({ saved: DEST });
    await startApp(native);
    await screen.findByText(`Scanned ${DEST} — 3 take(s) found.`);
    expect(screen.getAllByText("?")).toHaveLength(3);
    for (const name of [/Check cloud/, /Upload all/, "Organize"]) expect(button(name)).toBeDisabled();
    expect(button("Pull takes")).toBeEnabled();
    expect(screen.getByText("Sign in to Upload")).toBeInTheDocument();
    expect(screen.getByText("Sign in to Organize")).toBeInTheDocument();
    for (const b of screen.getAllByRole("button", { name: "Upload" })) expect(b).toBeDisabled();
    expect(native.cmds().includes("check_cloud")).toBe(false);
  });

  it("a failed core_info opens the dialog and logs nothing; a failed auth_status starts signed out", async () => {
    const native = fakeNative();
    native.fail("core_info", "backend settings unreadable");
    native.fail("auth_status", "keyring locked");
    native.value("core_info_unused", null);
    render(<App />);
    await waitFor(() => expect(dialogText()).toBe("backend settings unreadable"));
    expect(screen.queryByText(/Core ready/)).toBeNull();
    expect(logMsg().textContent).toBe("Starting…");
    expect(button("Sign in")).toBeEnabled();
  });

  it("a staging backend shows its pill", async () => {
    const native = fakeNative();
    native.value("core_info", { supabaseUrl: URL, clientId: "c", isStaging: true });
    await startApp(native);
    expect(screen.getByText("STAGING")).toHaveClass("pill--staging");
  });

  it("stops every subscription when torn down", async () => {
    const native = fakeNative();
    const view = await startApp(native);
    view.unmount();
    await waitFor(() => expect(native.cmds().filter((c) => c === "plugin:event|unlisten")).toHaveLength(6));
    expect(EVENTS.some((e) => native.listening(e))).toBe(false);
  });
});

describe("folder flows", () => {
  it("choosing a folder scans it and saves it; a cancelled dialog changes nothing", async () => {
    const native = fakeNative();
    native.value("plugin:dialog|open", null);
    await startApp(native);
    fireEvent.click(button("Choose folder…"));
    await waitFor(() => expect(native.cmds()).toContain("plugin:dialog|open"));
    expect(native.calls.find((c) => c.cmd === "plugin:dialog|open")!.args).toEqual({
      options: { directory: true, title: "Choose destination folder" },
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(native.cmds()).not.toContain("scan_takes");
    expect(screen.getByText("none chosen")).toBeInTheDocument();

    native.value("plugin:dialog|open", DEST);
    fireEvent.click(button("Choose folder…"));
    await screen.findByText(`Scanned ${DEST} — 3 take(s) found.`);
    expect(native.appCalls().slice(-5).map((c) => c.cmd)).toEqual([
      "plugin:dialog|open",
      "allow_media_dir",
      "scan_takes",
      "list_dir",
      "list_dir",
    ]);
    expect(window.localStorage.getItem("dest")).toBe(DEST);
    expect(button("Change folder…")).toBeEnabled();

    fireEvent.click(button("Show folder…"));
    await waitFor(() => expect(native.cmds()).toContain("plugin:opener|reveal_item_in_dir"));
    expect(native.calls.at(-1)!.args).toEqual({ paths: [DEST] });
  });

  it("a failed scan shows its text, keeps the table and logs nothing", async () => {
    window.localStorage.setItem("section-open:Organize", "1");
    const native = fakeNative({ saved: DEST });
    await startApp(native);
    await screen.findByText(`Scanned ${DEST} — 3 take(s) found.`);
    native.fail("scan_takes", "folder vanished");
    fireEvent.click(screen.getAllByRole("button", { name: "⟳ Re-scan" })[0]);
    await waitFor(() => expect(dialogText()).toBe("folder vanished"));
    expect(screen.getByTitle("Take t1")).toBeInTheDocument();
    expect(logMsg().textContent).toBe(`Scanned ${DEST} — 3 take(s) found.`);
    fireEvent.click(within(document.querySelector(".modal__msg") as HTMLElement).getByText("Close"));
    expect(dialogText()).toBeNull();
  });

  it("a folder path holding an error word makes the scan line an error line", async () => {
    const native = fakeNative({ saved: "/data/error" });
    await startApp(native);
    expect(await screen.findByText("Scanned /data/error — 3 take(s) found.")).toHaveClass("logbar__msg--err");
  });
});

describe("session flows", () => {
  it("sign-in shows its progress and ends signed in, without a cloud check", async () => {
    const native = fakeNative({ saved: DEST });
    native.hold("sign_in");
    await startApp(native);
    fireEvent.click(button("Sign in"));
    expect(button("Signing in…")).toBeDisabled();
    expect(button("Pull takes")).toBeDisabled();
    fireEvent.click(button("Signing in…"));
    await act(async () => native.release("sign_in", { value: { email: "ana@example.com" } }));
    await screen.findByText("ana@example.com");
    expect(native.cmds().filter((c) => c === "sign_in")).toHaveLength(1);
    expect(native.cmds()).not.toContain("check_cloud");
    expect(screen.queryByText("Sign in to Upload")).toBeNull();
    expect(button("Check cloud")).toBeEnabled();
  });

  it("a failed sign-in shows its text in the dialog and the log and re-enables Sign in", async () => {
    const native = fakeNative();
    native.fail("sign_in", "Timed out waiting for the browser");
    await startApp(native);
    fireEvent.click(button("Sign in"));
    await waitFor(() => expect(dialogText()).toBe("Timed out waiting for the browser"));
    // an operation's failure is an error line whatever its words
    expect(logMsg()).toHaveClass("logbar__msg--err");
    expect(button("Sign in")).toBeEnabled();
  });

  it("sign-out forgets the cloud knowledge", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "ana@example.com" } });
    native.value("check_cloud", { t1: ["cam"] });
    await startApp(native);
    await screen.findByText("partial · 1/3");
    fireEvent.click(button("Sign out"));
    await screen.findByRole("button", { name: "Sign in" });
    expect(screen.getAllByText("?")).toHaveLength(3);
    expect(screen.getAllByText("—")).toHaveLength(2);
  });
});

describe("pull, organize and check", () => {
  it("pull shows its progress, then re-scans; rows are unchecked again", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    native.value("check_cloud", { t1: ["cam"] });
    native.hold("pull");
    await startApp(native);
    await screen.findByText("partial · 1/3");
    fireEvent.click(button("Pull takes"));
    expect(native.calls.at(-1)).toEqual({ cmd: "pull", args: { dest: DEST } });
    expect(button("Pulling…")).toBeDisabled();
    expect(document.querySelector(".pullbar__pct")!.textContent).toBe("0%");
    expect(document.querySelector(".pullbar__takes")).toBeNull();
    await act(async () =>
      native.emit("pull-progress", { bytesDone: 40, bytesTotal: 100, pct: 40, takesDone: 1, takesTotal: 3 }),
    );
    await waitFor(() => expect(document.querySelector(".pullbar__pct")!.textContent).toBe("40%"));
    expect(document.querySelector(".pullbar__takes")!.textContent).toBe("1/3");
    await act(async () => native.emit("log", "Copied t1/comp.mp4"));
    await screen.findByText("Copied t1/comp.mp4");
    const scans = native.cmds().filter((c) => c === "scan_takes").length;
    await act(async () => native.release("pull", { value: null }));
    await waitFor(() => expect(native.cmds().filter((c) => c === "scan_takes")).toHaveLength(scans + 1));
    await waitFor(() => expect(screen.getAllByText("?")).toHaveLength(3));
    expect(button("Pull takes")).toBeEnabled();
    expect(document.querySelector(".pullbar")).toBeNull();
    // no automatic check after a pull
    expect(native.cmds().filter((c) => c === "check_cloud")).toHaveLength(1);
    // clicking a summary button does not fold the section
    expect(window.localStorage.getItem("section-open:Pull from iPhone")).toBeNull();
  });

  it("a failed pull shows its text after the folder is scanned again", async () => {
    const native = fakeNative({ saved: DEST });
    native.fail("pull", "1 take(s) could not be finished");
    await startApp(native);
    await screen.findByText(`Scanned ${DEST} — 3 take(s) found.`);
    fireEvent.click(button("Pull takes"));
    await waitFor(() => expect(dialogText()).toBe("1 take(s) could not be finished"));
    // the takes the pull did finish are listed
    expect(native.cmds().filter((c) => c === "scan_takes")).toHaveLength(2);
    expect(button("Pull takes")).toBeEnabled();
  });

  it("organize runs, re-scans and checks the cloud of the new list", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await startApp(native);
    await waitFor(() => expect(screen.getAllByText("no cloud row")).toHaveLength(3));
    native.value("organize", { moved: 3, skipped: 0, failed: 0 });
    native.value("check_cloud", { t1: ["cam", "comp", "meta"] });
    const before = native.appCalls().length;
    fireEvent.click(button("Organize"));
    await screen.findByText("all in cloud");
    expect(native.appCalls().slice(before).map((c) => c.cmd)).toEqual([
      "organize",
      "allow_media_dir",
      "scan_takes",
      "list_dir",
      "list_dir",
      "check_cloud",
    ]);
    await waitFor(() => expect(button("Organize")).toBeEnabled());
  });

  it("check cloud shows Checking… while it runs and marks the list checked", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    native.hold("check_cloud");
    await startApp(native);
    await waitFor(() => expect(native.heldCalls("check_cloud")).toHaveLength(1));
    await act(async () => native.release("check_cloud", { value: {} }));
    await waitFor(() => expect(screen.getAllByText("no cloud row")).toHaveLength(3));
    expect([...document.querySelectorAll(".statcard__num")].map((n) => n.textContent)).toEqual(["3", "0", "0"]);
    fireEvent.click(button("Check cloud"));
    expect(button("Checking…")).toBeDisabled();
    expect(button("Upload all")).toBeDisabled();
    await act(async () => native.release("check_cloud", { value: { t3: ["cam"] } }));
    await within(rowOf("Take t3")).findByText("all in cloud");
    expect(within(rowOf("Take t3")).getByRole("button", { name: "Uploaded" })).toBeDisabled();
    const orphan = within(rowOf("Take t1")).getByRole("button", { name: "Upload" });
    expect(orphan).toBeDisabled();
    expect(orphan).toHaveAttribute("title", "No cloud row — organize first");
  });
});

describe("uploads", () => {
  async function signedInWithCheck(native: FakeNative, map: Record<string, string[]>) {
    native.value("check_cloud", map);
    await startApp(native);
    await waitFor(() => expect(native.cmds()).toContain("check_cloud"));
    await waitFor(() => expect(screen.queryAllByText("?")).toHaveLength(0));
  }

  it("upload all follows the batch's events and reports failed artifacts with the last error line", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await signedInWithCheck(native, { t1: [], t2: ["cam"], t3: [] });
    native.hold("upload_all");
    // an error line from before the upload is never part of its report
    await act(async () => native.emit("log", "earlier error: ignore me"));
    await screen.findByText("earlier error: ignore me");
    fireEvent.click(button("Upload all"));
    expect(native.calls.at(-1)).toEqual({ cmd: "upload_all", args: { dest: DEST } });
    expect(button("Uploading…")).toBeDisabled();
    expect(screen.queryByText("uploading…")).toBeNull(); // set only by the batch's events

    await act(async () => native.emit("now-uploading", "t1"));
    const r1 = rowOf("Take t1");
    await within(r1).findByText("uploading…");
    expect(within(r1).getByText("0%")).toBeInTheDocument();
    await act(async () => native.emit("upload-progress", { bytesDone: 4, bytesTotal: 10, pct: 40 }));
    await within(r1).findByText("40%");
    await act(async () => native.emit("kind-uploaded", { takeId: "t1", kind: "cam" }));
    await act(async () => native.emit("log", "t1: comp: PUT failed with status 500"));
    await act(async () => native.emit("log", "t1 done: 1 uploaded, 2 failed"));
    await act(async () => native.emit("now-uploading", "t2"));
    await within(rowOf("Take t2")).findByText("uploading…");
    // the previous take shows its state again, with the kind the event added
    expect(within(r1).getByText("partial · 1/3")).toBeInTheDocument();
    expect(within(r1).getByTitle("cam · in cloud")).toBeInTheDocument();
    expect(within(rowOf("Take t2")).getByText("40%")).toBeInTheDocument();
    fireEvent.click(within(rowOf("Take t2")).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(native.cmds()).toContain("cancel_upload"));
    await act(async () => native.emit("log", "Batch done: 1 uploaded, 0 failed"));

    native.value("check_cloud", { t1: ["cam"], t2: ["cam"], t3: [] });
    await act(async () => native.release("upload_all", { value: { ok: 1, fail: 2 } }));
    await waitFor(() =>
      expect(dialogText()).toBe("Upload finished with 2 failed artifact(s).\n\nt1 done: 1 uploaded, 2 failed"),
    );
    expect(native.appCalls().slice(-2).map((c) => c.cmd)).toEqual(["cancel_upload", "check_cloud"]);
    expect(screen.queryByText("uploading…")).toBeNull();
    expect(button("Upload all")).toBeEnabled();
    // "0 failed" stays an ordinary line
    expect(screen.getByText("Batch done: 1 uploaded, 0 failed")).not.toHaveClass("logbar__msg--err");
  });

  it("without an error line the report points to the log", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await signedInWithCheck(native, { t1: [] });
    await act(async () => native.emit("log", "old failure: denied"));
    await screen.findByText("old failure: denied");
    native.value("upload_all", { ok: 0, fail: 1 });
    fireEvent.click(button("Upload all"));
    await waitFor(() =>
      expect(dialogText()).toBe("Upload finished with 1 failed artifact(s).\n\nSee the log bar / terminal for details."),
    );
  });

  it("upload of one take: shows it from the start, merges its check, no dialog without failures", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await signedInWithCheck(native, { t1: ["cam"], t2: ["cam"] });
    native.hold("upload_take");
    native.value("check_cloud_one", { t1: ["cam", "comp", "meta"] });
    fireEvent.click(within(rowOf("Take t1")).getByRole("button", { name: "Upload" }));
    expect(native.calls.at(-1)).toEqual({ cmd: "upload_take", args: { dest: DEST, takeId: "t1" } });
    expect(within(rowOf("Take t1")).getByText("uploading…")).toBeInTheDocument();
    expect(within(rowOf("Take t1")).getByText("0%")).toBeInTheDocument();
    expect(button("Uploading…")).toBeDisabled();
    expect(within(rowOf("Take t2")).getByRole("button", { name: "Upload" })).toBeDisabled();
    await act(async () => native.release("upload_take", { value: { ok: 2, fail: 0 } }));
    await within(rowOf("Take t1")).findByText("all in cloud");
    expect(native.calls.at(-1)).toEqual({ cmd: "check_cloud_one", args: { dest: DEST, takeId: "t1" } });
    expect(within(rowOf("Take t2")).getByText("partial · 1/2")).toBeInTheDocument();
    expect(dialogText()).toBeNull();
  });

  it("an empty one-take check leaves the take without a cloud row", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    native.value("check_cloud", {});
    await startApp(native);
    await waitFor(() => expect(screen.getAllByText("no cloud row")).toHaveLength(3));
    // a full check of no rows, then a kind event makes t2 partial and enables its Upload
    await act(async () => native.emit("kind-uploaded", { takeId: "t2", kind: "cam" }));
    await within(rowOf("Take t2")).findByText("partial · 1/2");
    const up = within(rowOf("Take t2")).getByRole("button", { name: "Upload" });
    expect(up).toBeEnabled();
    native.value("upload_take", { ok: 0, fail: 0 });
    fireEvent.click(up);
    await waitFor(() => expect(native.cmds()).toContain("check_cloud_one"));
    await waitFor(() => expect(button("Upload all")).toBeEnabled());
    expect(within(rowOf("Take t2")).getByText("partial · 1/2")).toBeInTheDocument();
  });

  it("a session that expires during an upload signs the page out once and keeps the rows", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await signedInWithCheck(native, { t1: ["cam"], t2: [] });
    native.on("upload_take", () => {
      native.emit("session-expired", null);
      return { error: EXPIRED };
    });
    fireEvent.click(within(rowOf("Take t1")).getByRole("button", { name: "Upload" }));
    await waitFor(() => expect(dialogText()).toBe(EXPIRED));
    await screen.findByRole("button", { name: "Sign in" });
    expect(within(logMsg()).getByText(EXPIRED)).toBeInTheDocument();
    expect(logMsg()).toHaveClass("logbar__msg--err");
    expect(document.querySelectorAll(".modal")).toHaveLength(1);
    expect(native.cmds()).not.toContain("check_cloud_one");
    expect(within(rowOf("Take t1")).getByText("partial · 1/3")).toBeInTheDocument();
    expect(within(rowOf("Take t1")).getByRole("button", { name: "Upload" })).toBeDisabled();
  });

  it("a sign-out during an upload leaves the busy group disabled until the upload ends", async () => {
    const native = fakeNative({ saved: DEST, account: { email: "a@b.c" } });
    await signedInWithCheck(native, { t1: [], t2: [] });
    native.hold("upload_all");
    fireEvent.click(button("Upload all"));
    await act(async () => native.emit("now-uploading", "t1"));
    await act(async () => native.emit("upload-progress", { bytesDone: 1, bytesTotal: 2, pct: 50 }));
    fireEvent.click(button("Sign out"));
    await screen.findByRole("button", { name: "Sign in" });
    // the upload still runs: its row, its label and the disabled group stay
    expect(within(rowOf("Take t1")).getByText("50%")).toBeInTheDocument();
    expect(button("Uploading…")).toBeDisabled();
    expect(button("Pull takes")).toBeDisabled();
    // a second busy-group operation cannot start meanwhile, even by a stray click
    fireEvent.click(button("Pull takes"));
    expect(native.cmds()).not.toContain("pull");
    native.value("check_cloud", {});
    await act(async () => native.release("upload_all", { value: { ok: 0, fail: 0 } }));
    await waitFor(() => expect(button("Pull takes")).toBeEnabled());
    expect(screen.queryByText("uploading…")).toBeNull();
  });
});

describe("events and the log", () => {
  it("keeps 200 entries; Clear empties it and the count goes", async () => {
    const native = fakeNative();
    await startApp(native);
    await act(async () => {
      for (let i = 0; i < 250; i++) native.emit("log", `line ${i}`);
    });
    await waitFor(() => expect(logCount()).toBe("200"));
    fireEvent.click(button(/LOG/));
    const lines = document.querySelectorAll(".logbar__line");
    expect(lines).toHaveLength(200);
    expect(lines[0].textContent).toBe("line 50");
    expect(button(/LOG/)).toHaveAttribute("title", "Collapse log");
    fireEvent.click(button("Clear"));
    expect(logCount()).toBeNull();
    expect(screen.getByText("No log entries.")).toBeInTheDocument();
    await act(async () => native.emit("log", "after clear"));
    await waitFor(() => expect(logCount()).toBe("1"));
  });

  it("events about unknown takes and odd payloads render without errors", async () => {
    const native = fakeNative({ saved: DEST });
    await startApp(native);
    await screen.findByText(`Scanned ${DEST} — 3 take(s) found.`);
    await act(async () => {
      native.emit("now-uploading", "nope");
      native.emit("upload-progress", { pct: 12 });
      native.emit("kind-uploaded", { takeId: "ghost", kind: "cam" });
      native.emit("kind-uploaded", { takeId: "ghost", kind: "cam" });
      native.emit("kind-uploaded", { takeId: "__proto__", kind: "cam" });
      native.emit("pull-progress", null);
      native.emit("log", "");
    });
    // the unknown take has a cloud row now and counts in "In cloud"
    await waitFor(() =>
      expect([...document.querySelectorAll(".statcard__num")].map((n) => n.textContent)).toEqual(["3", "2", "0"]),
    );
    expect(screen.getAllByText("?")).toHaveLength(3);
  });

  it("native texts are shown as text, never as markup", async () => {
    const evil = `<img src=x onerror="window.__pwned=1"><b>bold</b>`;
    const native = fakeNative({
      saved: DEST,
      takes: [take("x", ["cam"], { name: evil, compPath: `/tmp/a "b" 'c' d ü 東京 #?%.mp4` })],
    });
    native.value("core_info", { supabaseUrl: evil, clientId: "", isStaging: false });
    await startApp(native);
    await screen.findAllByText(evil);
    await act(async () => native.emit("log", evil));
    expect(document.querySelector("img")).toBeNull();
    expect(document.querySelector("b")).toBeNull();
    fireEvent.click(screen.getByTitle("Hover to preview · click to open"));
    const video = document.querySelector(".modal__video") as HTMLVideoElement;
    expect(video.getAttribute("src")).toBe(
      "http://127.0.0.1:9/tok/" + encodeURIComponent(`/tmp/a "b" 'c' d ü 東京 #?%.mp4`),
    );
    expect(document.querySelector(".modal__title")!.textContent).toBe(evil);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector(".modal")).toBeNull();
  });
});

describe("sections", () => {
  it("open state comes from storage and toggles write it; Destination starts open", async () => {
    window.localStorage.setItem("section-open:Organize", "yes");
    window.localStorage.setItem("section-open:Pull from iPhone", "1");
    const native = fakeNative({ saved: DEST });
    await startApp(native);
    expect(screen.getByText("Select the destination folder for Tarsk sync.")).toBeInTheDocument();
    expect(screen.getByText("id-named; pulled verbatim")).toBeInTheDocument();
    expect(screen.queryByText("renamed; ready to upload")).toBeNull();
    fireEvent.click(screen.getByText("Destination"));
    expect(window.localStorage.getItem("section-open:Destination")).toBe("0");
    expect(screen.queryByText("Select the destination folder for Tarsk sync.")).toBeNull();
    fireEvent.click(screen.getByText("Organize", { selector: ".summary__label" }));
    expect(window.localStorage.getItem("section-open:Organize")).toBe("1");
    expect(screen.getByText("Sign in to organize.")).toBeInTheDocument();
  });

  it("step and label are the section's toggle button, reached by the keyboard; no control holds another", async () => {
    const native = fakeNative({ saved: DEST });
    await startApp(native);
    for (const el of document.querySelectorAll("button, [role=button]")) {
      expect(el.querySelector("button, [role=button], a, input")).toBeNull();
    }
    const pull = button("2 Pull from iPhone");
    expect(pull).toHaveAttribute("aria-expanded", "false");
    const user = userEvent.setup();
    // Tab order: the Destination toggle, its two buttons, then the Pull toggle
    for (let i = 0; i < 6 && document.activeElement !== pull; i++) await user.tab();
    expect(document.activeElement).toBe(pull);
    await user.keyboard("{Enter}");
    expect(pull).toHaveAttribute("aria-expanded", "true");
    expect(window.localStorage.getItem("section-open:Pull from iPhone")).toBe("1");
    const body = document.getElementById(pull.getAttribute("aria-controls")!)!;
    expect(body).toHaveClass("summary__body");
    expect(within(body).getByText("id-named; pulled verbatim")).toBeInTheDocument();
    await user.keyboard(" ");
    expect(pull).toHaveAttribute("aria-expanded", "false");
    expect(window.localStorage.getItem("section-open:Pull from iPhone")).toBe("0");
    // a click anywhere on the row toggles it; a click on a button inside it does not
    await user.click(screen.getByText("unorganized take(s) in Raw/", { exact: false }));
    expect(pull).toHaveAttribute("aria-expanded", "true");
    native.hold("pull");
    await user.click(button("Pull takes"));
    expect(pull).toHaveAttribute("aria-expanded", "true");
    expect(native.cmds()).toContain("pull");
  });
});
