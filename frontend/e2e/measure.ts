// One measured run of the built page against the fake native side: start-up with a saved folder
// and a signed-in session, the first table, then bursts of events during an upload. Shared by the
// browser tests (which check what the run leaves behind) and the benchmark (which times it).
import type { Browser } from "playwright-core";
import { openPage, type StaticServer } from "./harness";

export const MEASURE_DEST = "/home/ana/Tarsk Library";

export const MEASURE_ANSWERS = {
  "plugin:app|version": { value: "0.0.5" },
  core_info: { value: { supabaseUrl: "http://127.0.0.1:54321", clientId: "tarsk-desktop", isStaging: true } },
  auth_status: { value: { email: "ana@example.com" } },
  allow_media_dir: { value: null },
  list_dir: { value: [] },
  check_cloud: { value: {} },
  cancel_upload: { value: null },
};

export interface RunFigures {
  /** From navigation until the table stands on screen with its first rows (after the next frame). */
  firstTableMs: number;
  /** From the scan's answer reaching the page until then. */
  scanToTableMs: number;
  /** 1,000 events (500 "upload-progress", 500 "log") handed over in one task. */
  batchMs: number;
  /** The same 1,000 events, one task each. */
  eachMs: number;
  /** 300 "kind-uploaded" events, one task each. */
  kindsMs: number;
  /** Log entries held after all of that. */
  logLines: number;
  errors: string[];
}

type FakeWindow = {
  __fake: Record<string, (...a: unknown[]) => unknown> & { answeredAt: Record<string, number> };
};

export async function measureRun(browser: Browser, server: StaticServer, takeCount: number): Promise<RunFigures> {
  const { page, errors, context } = await openPage(browser, server, {
    savedDest: MEASURE_DEST,
    answers: MEASURE_ANSWERS,
    takeCount,
    hold: ["upload_all"],
  });
  const t0 = Date.now();
  await page.goto(`${server.origin}/index.html`);
  // The table is there once the count card shows every take and the first row stands in it; the
  // frame after that one has been laid out and painted.
  await page.waitForFunction(
    (n) =>
      document.querySelector(".statcard__num--accent")?.textContent === String(n) &&
      document.querySelector(".table__row .table__take-name") !== null,
    takeCount,
    { polling: "raf" },
  );
  const renderedAt = (await page.evaluate(
    () => new Promise<number>((ok) => requestAnimationFrame(() => setTimeout(() => ok(performance.now()), 0))),
  )) as number;
  const firstTableMs = Date.now() - t0;
  const scanAnsweredAt = (await page.evaluate(() => (window as unknown as FakeWindow).__fake.answeredAt.scan_takes)) as number;
  await page.waitForFunction(() => !!document.querySelector(".topbar__user"));
  await page.waitForFunction(() => (window as unknown as FakeWindow).__fake.listening("session-expired"));
  // the automatic check has answered: every take is checked, none has a cloud row
  await page.waitForFunction(() => document.querySelector(".statcard__num:not(.statcard__num--accent)")?.textContent === "0");
  // (a CSS selector: a role query walks the whole table, which takes long with thousands of rows)
  await page.locator(".panel__actions .btn--primary").click();

  const applyMs = (mode: "emitMany" | "emitEach", tag: string) =>
    page.evaluate(
      async ([m, t]) => {
        const f = (window as unknown as FakeWindow).__fake;
        const list: unknown[] = [["now-uploading", "take-00001"]];
        for (let i = 0; i < 500; i++) {
          list.push(["upload-progress", { bytesDone: i, bytesTotal: 500, pct: Math.floor(i / 5) }]);
          list.push(["log", `take-00001: ${t} chunk ${i} sent`]);
        }
        const start = performance.now();
        f[m](list);
        await new Promise<void>((ok) => {
          const check = () => {
            const count = document.querySelector(".logbar__count")?.textContent;
            const pct = document.querySelector(".rowupload__pct")?.textContent;
            const last = document.querySelector(".logbar__msg")?.textContent;
            if (count === "200" && pct === "99%" && last === `take-00001: ${t} chunk 499 sent`) ok();
            else requestAnimationFrame(check);
          };
          check();
        });
        return performance.now() - start;
      },
      [mode, tag] as const,
    );
  const batchMs = await applyMs("emitMany", "a");
  await page.evaluate(() => (window as unknown as FakeWindow).__fake.emit("upload-progress", { bytesDone: 0, bytesTotal: 1, pct: 0 }));
  const eachMs = await applyMs("emitEach", "b");

  // 300 "kind-uploaded" events over the first 300 takes (or three kinds each of fewer takes), then a
  // log line that shows they have all been handled
  const kindsMs = (await page.evaluate(async (n) => {
    const f = (window as unknown as FakeWindow).__fake;
    const takes = Math.min(n, 300);
    const list: unknown[] = [];
    for (let i = 0; i < 300; i++) {
      const takeId = "take-" + String(i % takes).padStart(5, "0");
      list.push(["kind-uploaded", { takeId, kind: ["cam", "comp", "depth"][Math.floor(i / takes) % 3] }]);
    }
    list.push(["log", "kinds done"]);
    const start = performance.now();
    f.emitEach(list);
    await new Promise<void>((ok) => {
      const check = () => {
        const inCloud = document.querySelector(".statcard__num:not(.statcard__num--accent)")?.textContent;
        if (inCloud === String(takes) && document.querySelector(".logbar__msg")?.textContent === "kinds done") ok();
        else requestAnimationFrame(check);
      };
      check();
    });
    return performance.now() - start;
  }, takeCount)) as number;

  await page.locator(".logbar__tag").click();
  const logLines = await page.locator(".logbar__line").count();
  await context.close();
  return { firstTableMs, scanToTableMs: renderedAt - scanAnsweredAt, batchMs, eachMs, kindsMs, logLines, errors };
}
