import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { axeViolations, browserPerFile, openPage, reportContrast, shot } from "./harness";
import { measureRun } from "./measure";

const DEST = "/home/ana/Tarsk Library";
const EXPIRED = "Your session expired — please sign in again.";
const COMP = `${DEST}/Raw/T1/comp "one" ü.mp4`;

const TAKES = [
  {
    id: "T1",
    name: "Harbour sunrise",
    kinds: ["cam", "comp", "meta"],
    inRaw: true,
    inTakes: false,
    compPath: COMP,
    createdAtMs: 1_700_000_000_000,
  },
  {
    id: "T2",
    name: "Market walk",
    kinds: ["cam", "comp", "depth", "scene_usd"],
    inRaw: false,
    inTakes: true,
    compPath: `${DEST}/Takes/Market walk/missing.mp4`,
    createdAtMs: 1_699_000_000_000,
  },
  { id: "T3", name: "Night test", kinds: ["cam"], inRaw: true, inTakes: false, compPath: null, createdAtMs: null },
];

const BASE_ANSWERS = {
  "plugin:app|version": { value: "0.0.5" },
  core_info: { value: { supabaseUrl: "http://127.0.0.1:54321", clientId: "tarsk-desktop", isStaging: true } },
  auth_status: { value: null },
  allow_media_dir: { value: null },
  scan_takes: { value: TAKES },
  list_dir: {
    value: [
      { name: "T1", depth: 0, isDir: true },
      { name: "cam.mov", depth: 1, isDir: false },
      { name: "comp.mp4", depth: 1, isDir: false },
    ],
  },
  sign_in: { value: { email: "ana@example.com" } },
  sign_out: { value: null },
  check_cloud: { value: { T1: ["cam"], T2: [] } },
  check_cloud_one: { value: {} },
  cancel_upload: { value: null },
  "plugin:dialog|open": { value: null },
  "plugin:opener|reveal_item_in_dir": { value: null },
};

const env = browserPerFile();
afterAll(reportContrast);

const fake = <T>(page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(
    ([f, a]) => (window as unknown as { __fake: Record<string, (...x: unknown[]) => T> }).__fake[f as string](...(a as unknown[])),
    [fn, args] as const,
  );

const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();

describe("the built page in Chromium", () => {
  it("walks start-up, scan, sign-in, an upload with a failure, a session expiry and the preview", async () => {
    env.server.media.add(COMP);
    const { page, errors, context } = await openPage(env.browser, env.server, {
      savedDest: DEST,
      answers: BASE_ANSWERS,
      hold: ["sign_in", "upload_all"],
    });
    await page.goto(`${env.server.origin}/index.html`);

    // start-up with the saved folder: scanned and listed, signed out
    await page.getByText(`Scanned ${DEST} — 3 take(s) found.`).waitFor();
    expect(await texts(page, ".table__take-name")).toEqual(["Harbour sunrise", "Market walk", "Night test"]);
    expect(await page.locator(".pill").first().textContent()).toBe("v0.0.5");
    expect(await page.locator(".pill--staging").textContent()).toBe("STAGING");
    expect(await texts(page, ".table__cloud")).toEqual(["?", "?", "?"]);
    expect(await page.getByRole("button", { name: "Upload all", exact: true }).isDisabled()).toBe(true);
    // thumbnails: T1 loads the clip and holds its still, T2's file is missing and falls back
    await page.waitForFunction(() => {
      const v = document.querySelector(".table__row video") as HTMLVideoElement | null;
      return !!v && v.readyState >= 1 && Math.abs(v.currentTime - 0.05) < 0.01;
    });
    await page.locator(".table__row").nth(1).locator(".thumb__fallback").waitFor();
    expect(await page.locator(".table__row").nth(2).locator(".thumb--empty").count()).toBe(1);
    // fonts are bundled and used
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check("600 13px Inter"))).toBe(true);
    await shot(page, "01-startup");

    // sign-in: the button shows progress until the browser round trip ends
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("button", { name: "Signing in…", exact: true }).waitFor();
    await fake(page, "release", "sign_in", { value: { email: "ana@example.com" } });
    await page.getByText("ana@example.com").waitFor();
    expect(await page.getByText("Sign in to Upload").count()).toBe(0);

    // check the cloud, then upload everything with progress and one failed artifact
    await page.getByRole("button", { name: "Check cloud", exact: true }).click();
    await page.getByText("partial · 1/3").waitFor();
    expect(await texts(page, ".statcard__num")).toEqual(["3", "2", "0"]);
    await page.getByRole("button", { name: "Upload all", exact: true }).click();
    await page.getByRole("button", { name: "Uploading…", exact: true }).waitFor();
    await fake(page, "emit", "now-uploading", "T1");
    for (const pct of [10, 35, 62]) {
      await fake(page, "emit", "upload-progress", { bytesDone: pct, bytesTotal: 100, pct });
    }
    await page.locator(".rowupload__pct", { hasText: "62%" }).waitFor();
    await fake(page, "emit", "log", "T1: uploading comp (3.1 MB)");
    const rowUpload = page.locator(".table__row").nth(1).getByRole("button", { name: "Upload", exact: true });
    expect(await rowUpload.isDisabled()).toBe(true);
    expect(await rowUpload.evaluate((el) => getComputedStyle(el).opacity)).toBe("0.45");
    await shot(page, "02-uploading");
    await fake(page, "emit", "kind-uploaded", { takeId: "T1", kind: "comp" });
    await fake(page, "emit", "log", "T1: meta: upload failed: HTTP 500 from storage");
    await fake(page, "emit", "log", "Upload finished: 1 uploaded, 1 failed");
    await fake(page, "setAnswer", "check_cloud", { value: { T1: ["cam", "comp"], T2: [] } });
    await fake(page, "release", "upload_all", { value: { ok: 1, fail: 1 } });
    const body = page.locator(".modal__msgbody");
    await body.waitFor();
    expect(await body.evaluate((el) => (el as HTMLElement).innerText)).toBe(
      "Upload finished with 1 failed artifact(s).\n\nUpload finished: 1 uploaded, 1 failed",
    );
    expect(await page.locator(".modal__msg .modal__title").textContent()).toBe("Something went wrong");
    await shot(page, "03-upload-report");
    await page.locator(".modal__msg").getByRole("button", { name: "Close", exact: true }).click();
    expect(await page.locator(".modal").count()).toBe(0);
    expect(await page.locator(".table__row").first().locator(".table__cloud").textContent()).toBe("partial · 2/3");

    // the log bar keeps every line, error lines in the danger colour
    await page.locator(".logbar__tag").click();
    const errLines = await texts(page, ".logbar__line--err");
    expect(errLines).toEqual(["T1: meta: upload failed: HTTP 500 from storage", "Upload finished: 1 uploaded, 1 failed"]);
    const danger = await page.locator(".logbar__line--err").first().evaluate((el) => getComputedStyle(el).color);
    expect(danger).toBe("rgb(229, 100, 92)");
    await shot(page, "04-log-open");
    await page.locator(".logbar__tag").click();

    // a session that expires during a one-take upload
    await fake(page, "setAnswer", "upload_take", { error: EXPIRED, emitBefore: [["session-expired", null]] });
    await page.locator(".table__row").first().getByRole("button", { name: "Upload", exact: true }).click();
    await page.getByText(EXPIRED, { exact: true }).first().waitFor();
    await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
    expect(await body.textContent()).toBe(EXPIRED);
    expect(await page.locator(".modal").count()).toBe(1);
    await shot(page, "05-session-expired");
    await page.locator(".modal").click({ position: { x: 5, y: 5 } });
    expect(await page.locator(".modal").count()).toBe(0);

    // the preview plays the comp file through the asset URL
    await page.locator(".table__row").first().locator(".thumb").click();
    const video = page.locator(".modal__video");
    await video.waitFor();
    expect(await video.getAttribute("src")).toBe(`${env.server.origin}/media/${encodeURIComponent(COMP)}`);
    await page.waitForFunction(() => (document.querySelector(".modal__video") as HTMLVideoElement).readyState >= 1);
    expect(await page.locator(".modal__title").textContent()).toBe("Harbour sunrise");
    await shot(page, "06-preview");
    await page.keyboard.press("Escape");
    expect(await page.locator(".modal").count()).toBe(0);

    // the calls the page made, in order, with their arguments
    const calls = (await page.evaluate(() => (window as unknown as { __fake: { calls: unknown[] } }).__fake.calls)) as {
      cmd: string;
      args: Record<string, unknown>;
    }[];
    const app = calls.filter((c) => !c.cmd.startsWith("plugin:event|"));
    expect(app.map((c) => c.cmd)).toEqual([
      "plugin:app|version",
      "core_info",
      "auth_status",
      "allow_media_dir",
      "scan_takes",
      "list_dir",
      "list_dir",
      "sign_in",
      "check_cloud",
      "upload_all",
      "check_cloud",
      "upload_take",
    ]);
    expect(app.at(-1)!.args).toEqual({ dest: DEST, takeId: "T1" });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("odd but legal input renders without errors: empty lists, 10,000 takes, long and strange names", async () => {
    const { page, errors, context } = await openPage(env.browser, env.server, {
      savedDest: DEST,
      answers: { ...BASE_ANSWERS, scan_takes: { value: [] }, list_dir: { value: [] } },
    });
    await page.goto(`${env.server.origin}/index.html`);
    await page.getByText(`Scanned ${DEST} — 0 take(s) found.`).waitFor();
    expect(await page.getByText("No takes scanned yet — pick a destination folder above and Scan.").count()).toBe(1);

    const { page: big, errors: bigErrors, context: bigContext } = await openPage(env.browser, env.server, {
      savedDest: `/tmp/<b>odd</b> "folder" ü`,
      answers: { ...BASE_ANSWERS, auth_status: { value: { email: "<i>x</i>@example.com" } }, check_cloud: { value: {} } },
      takeCount: 10_000,
    });
    await big.goto(`${env.server.origin}/index.html`);
    await big.getByText(`Scanned /tmp/<b>odd</b> "folder" ü — 10000 take(s) found.`).waitFor({ timeout: 60_000 });
    await big.waitForFunction(() => document.querySelectorAll(".table__cloud").length > 0 &&
      document.querySelector(".statcard__num:not(.statcard__num--accent)")!.textContent === "0");
    expect(await big.locator(".table b, .topbar i").count()).toBe(0);
    // a very long name stays on one line
    const long = big.locator(".table__take-name").first();
    expect(await long.evaluate((el) => el.scrollWidth > el.clientWidth && el.clientHeight < 30)).toBe(true);
    await big.mouse.move(640, 600);
    await big.mouse.wheel(0, 40_000);
    // thumbnails far down the table start loading once scrolled near (these files are missing)
    await big.waitForFunction(() =>
      [...document.querySelectorAll<HTMLElement>(".table__row")].some(
        (r) => Number(r.dataset.index) >= 200 && r.querySelector(".thumb__fallback"),
      ),
    );
    await shot(big, "07-ten-thousand");
    expect(bigErrors).toEqual([]);
    expect(errors).toEqual([]);
    await bigContext.close();
    await context.close();
  });

  it("10,000 takes: only rows in sight are built; scrolling, lazy thumbnails, keyboard and a row near the end work", async () => {
    const N = 10_000;
    const { page, errors, context } = await openPage(env.browser, env.server, {
      savedDest: DEST,
      answers: {
        ...BASE_ANSWERS,
        auth_status: { value: { email: "ana@example.com" } },
        // three takes with a cloud row and so an enabled Upload; every other row is "no cloud row"
        check_cloud: { value: { "take-00005": [], "take-00300": [], "take-09998": ["cam"] } },
      },
      takeCount: N,
      hold: ["upload_take"],
    });
    await page.goto(`${env.server.origin}/index.html`);
    await page.getByText(`Scanned ${DEST} — ${N} take(s) found.`).waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => document.querySelector(".statcard__num:not(.statcard__num--accent)")?.textContent === "3");
    const table = page.getByRole("table", { name: "Takes" });
    expect(await table.getAttribute("aria-rowcount")).toBe(String(N + 1));
    expect(await page.locator(".table__row").count()).toBeLessThan(60);

    // What a user sees at the present scroll position: the built rows are one run of the list, the
    // visible part of the table is covered by them, each shows its own take, and no thumbnail more
    // than 150px beyond the visible part has started loading.
    const sight = () =>
      page.evaluate(() => {
        const area = document.querySelector(".app__main") as HTMLElement;
        const box = area.getBoundingClientRect();
        const rows = [...document.querySelectorAll<HTMLElement>(".table__row")];
        const idx = rows.map((r) => Number(r.dataset.index)).sort((a, b) => a - b);
        const holes = idx.filter((v, i) => i > 0 && v !== idx[i - 1] + 1).length;
        const body = document.querySelector(".table__body")!.getBoundingClientRect();
        const wrong: string[] = [];
        for (let y = Math.max(box.top, body.top) + 5; y < Math.min(box.bottom, body.bottom); y += 40) {
          const row = document.elementFromPoint(box.left + 200, y)?.closest<HTMLElement>(".table__row");
          if (!row) {
            wrong.push(`nothing at ${y}`);
            continue;
          }
          const i = Number(row.dataset.index);
          const name = row.querySelector(".table__take-name")!.textContent!;
          if (!name.endsWith(` ${i}`) || row.getAttribute("aria-rowindex") !== String(i + 2)) wrong.push(`${name} at ${i}`);
        }
        const early = rows.filter((r) => {
          const thumb = r.querySelector(".thumb:not(.thumb--empty)");
          return thumb && thumb.getBoundingClientRect().top > box.bottom + 150 + 2 && thumb.querySelector("video, .thumb__fallback");
        }).length;
        return { first: idx[0], last: idx[idx.length - 1], count: idx.length, holes, wrong, early };
      });
    const area = page.locator(".app__main");
    const scrollTo = async (top: number) => {
      await area.evaluate((el, t) => el.scrollTo(0, t), top);
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    };
    // scroll through the whole table in steps, from the top to the end
    const height = await area.evaluate((el) => el.scrollHeight);
    let seenLast = 0;
    for (let step = 0; step <= 40; step++) {
      await scrollTo((height * step) / 40);
      const s = await sight();
      expect(s.holes, `step ${step}`).toBe(0);
      expect(s.wrong, `step ${step}`).toEqual([]);
      expect(s.early, `step ${step}`).toBe(0);
      expect(s.count).toBeLessThan(60);
      expect(s.last).toBeGreaterThanOrEqual(seenLast);
      seenLast = s.last;
    }
    expect(seenLast).toBe(N - 1);
    // thumbnails in sight load (these files are missing: they fall back to the placeholder)
    await page.locator(".table__row--last").waitFor();
    expect(await page.locator(".table__row--last .table__take-name").textContent()).toBe(`Take ${N - 1}`);
    expect(await page.locator(".table__row--last").evaluate((el) => getComputedStyle(el).borderBottomStyle)).toBe("none");
    const nearEnd = page.locator(`.table__row[data-index="${N - 2}"]`);
    await nearEnd.locator(".thumb__fallback").waitFor();
    await shot(page, "08-ten-thousand-end");
    expect(await axeViolations(page, "10,000 takes, scrolled to the end")).toEqual([]);

    // a row near the end: its preview and its Upload button
    await nearEnd.locator(".thumb").click();
    await page.locator(".modal__video").waitFor();
    expect(await page.locator(".modal__title").textContent()).toBe(`Take ${N - 2}`);
    expect(await page.locator(".modal__video").getAttribute("src")).toBe(
      `${env.server.origin}/media/${encodeURIComponent(`/lib/Raw/take-09998/comp "q" ü.mp4`)}`,
    );
    await page.keyboard.press("Escape");
    expect(await page.locator(".modal").count()).toBe(0);
    expect(await nearEnd.locator(".table__cloud").textContent()).toBe("partial · 1/4");
    await nearEnd.getByRole("button", { name: "Upload", exact: true }).click();
    await nearEnd.getByText("uploading…").waitFor();
    await nearEnd.getByRole("button", { name: "Cancel", exact: true }).click();
    await fake(page, "release", "upload_take", { value: { ok: 0, fail: 0 } });
    await nearEnd.getByRole("button", { name: "Upload", exact: true }).waitFor();
    const calls = (await page.evaluate(() => (window as unknown as { __fake: { calls: unknown[] } }).__fake.calls)) as {
      cmd: string;
      args: Record<string, unknown>;
    }[];
    expect(calls.filter((c) => c.cmd === "upload_take" || c.cmd === "cancel_upload")).toEqual([
      { cmd: "upload_take", args: { dest: DEST, takeId: "take-09998" } },
      { cmd: "cancel_upload", args: {} },
    ]);

    // keyboard: Tab walks from one enabled row button to the next even when that row is not built
    // yet, Shift+Tab walks back; the focused row stays built while scrolled away
    await scrollTo(0);
    const focusedRow = () =>
      page.evaluate(() => {
        const row = document.activeElement?.closest<HTMLElement>(".table__row");
        return row ? Number(row.dataset.index) : null;
      });
    const row5 = page.locator('.table__row[data-index="5"]').getByRole("button", { name: "Upload", exact: true });
    await row5.focus();
    await page.keyboard.press("Tab");
    await page.waitForFunction(() => document.activeElement?.closest<HTMLElement>(".table__row")?.dataset.index === "300");
    expect(await page.evaluate(() => {
      const b = document.activeElement!.getBoundingClientRect();
      const a = document.querySelector(".app__main")!.getBoundingClientRect();
      return b.top >= a.top && b.bottom <= a.bottom;
    })).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await page.waitForFunction(() => document.activeElement?.closest<HTMLElement>(".table__row")?.dataset.index === "5");
    await scrollTo(height / 2);
    expect(await focusedRow()).toBe(5);
    await page.keyboard.press("Tab");
    await page.waitForFunction(() => document.activeElement?.closest<HTMLElement>(".table__row")?.dataset.index === "300");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the main screens have no serious or critical accessibility violations (axe-core; contrast reported apart)", async () => {
    env.server.media.add(COMP);
    const found: string[] = [];
    const check = async (page: Page, screen: string) => found.push(...(await axeViolations(page, screen)));

    const { page: empty, context: emptyContext } = await openPage(env.browser, env.server, {
      answers: { ...BASE_ANSWERS, scan_takes: { value: [] }, list_dir: { value: [] } },
    });
    await empty.goto(`${env.server.origin}/index.html`);
    await empty.getByText("No takes scanned yet — pick a destination folder above and Scan.").waitFor();
    await empty.getByText("Core ready · pinned to", { exact: false }).waitFor();
    await check(empty, "first start, no folder");
    await emptyContext.close();

    // folder glances and a log long enough to scroll
    const entries = [{ name: "T1", depth: 0, isDir: true }];
    for (let i = 0; i < 40; i++) entries.push({ name: `file ${i}.mov`, depth: 1, isDir: false });
    const { page, errors, context } = await openPage(env.browser, env.server, {
      savedDest: DEST,
      answers: { ...BASE_ANSWERS, list_dir: { value: entries } },
      hold: ["upload_all"],
    });
    await page.goto(`${env.server.origin}/index.html`);
    await page.getByText(`Scanned ${DEST} — 3 take(s) found.`).waitFor();
    await page.locator(".table__row").nth(1).locator(".thumb__fallback").waitFor();
    await page.waitForFunction(() => (window as unknown as { __fake: { listening(e: string): boolean } }).__fake.listening("log"));
    for (let i = 0; i < 30; i++) await fake(page, "emit", "log", `line ${i}`);
    await page.getByText("line 29").waitFor();
    await check(page, "start-up, signed out");
    for (const toggle of ["2 Pull from iPhone", "3 Organize"]) {
      await page.getByRole("button", { name: toggle, exact: true, expanded: false }).click();
    }
    await page.getByText("renamed; ready to upload").waitFor();
    await check(page, "every section open");

    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("ana@example.com").waitFor();
    await page.getByRole("button", { name: "Check cloud", exact: true }).click();
    await page.getByText("partial · 1/3").waitFor();
    await page.getByRole("button", { name: "Upload all", exact: true }).click();
    await fake(page, "emit", "now-uploading", "T1");
    await fake(page, "emit", "upload-progress", { bytesDone: 40, bytesTotal: 100, pct: 40 });
    // a last error line long enough to scroll in the error dialog
    await fake(page, "emit", "log", "T1: meta: upload failed: " + "HTTP 500 from storage. ".repeat(300));
    await page.locator(".rowupload__pct", { hasText: "40%" }).waitFor();
    await check(page, "signed in, uploading");
    await page.locator(".logbar__tag").click();
    await page.locator(".logbar__line--err").waitFor();
    await check(page, "log open");

    await fake(page, "release", "upload_all", { value: { ok: 1, fail: 1 } });
    await page.locator(".modal__msgbody").waitFor();
    await check(page, "error dialog");
    await page.locator(".modal__msg").getByRole("button", { name: "Close", exact: true }).click();

    await page.locator(".table__row").first().locator(".thumb").click();
    await page.waitForFunction(() => (document.querySelector(".modal__video") as HTMLVideoElement | null)?.readyState! >= 1);
    await check(page, "preview");
    await page.keyboard.press("Escape");

    expect(found).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("measures start-up with 2,000 takes and 1,000 progress and log events; the log stays bounded", async () => {
    // The same steps with 3 takes give the baseline of this run, on this machine and its load.
    const base = await measureRun(env.browser, env.server, 3);
    const big = await measureRun(env.browser, env.server, 2_000);
    const row = (what: string, b: number, m: number) =>
      console.log(`[measure] ${what}: ${m.toFixed(0)} ms with 2,000 takes, ${b.toFixed(0)} ms with 3 (×${(m / b).toFixed(2)})`);
    row("navigation to the rendered table", base.firstTableMs, big.firstTableMs);
    row("scan answer to the rendered table", base.scanToTableMs, big.scanToTableMs);
    row("1,000 events (500 upload-progress, 500 log) in one task", base.batchMs, big.batchMs);
    row("1,000 events (500 upload-progress, 500 log), one task each", base.eachMs, big.eachMs);
    console.log(`[measure] log entries held after 1,000+ lines: ${big.logLines}`);
    expect(big.logLines).toBe(200);
    expect([...base.errors, ...big.errors]).toEqual([]);
  });
});
