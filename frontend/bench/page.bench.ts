// Times the built page in Chromium with 100 and with 10,000 takes, interleaved in one run, so that
// the ratio compares like with like on this machine and its present load. Printed, never asserted.
import { it } from "vitest";
import { browserPerFile } from "../e2e/harness";
import { measureRun, type RunFigures } from "../e2e/measure";

const SMALL = 100;
const LARGE = 10_000;
const ROUNDS = Number(process.env.PAGE_BENCH_ROUNDS ?? 5);

const env = browserPerFile();

const print = (line: string) => process.stdout.write(line + "\n");

it(`page: ${SMALL} vs ${LARGE} takes`, { timeout: 30 * 60_000 }, async () => {
  const small: RunFigures[] = [];
  const large: RunFigures[] = [];
  // one run of each first to warm the browser's caches, not counted
  await measureRun(env.browser, env.server, SMALL);
  for (let r = 0; r < ROUNDS; r++) {
    small.push(await measureRun(env.browser, env.server, SMALL));
    large.push(await measureRun(env.browser, env.server, LARGE));
  }
  const errors = [...small, ...large].flatMap((f) => f.errors);
  if (errors.length > 0) throw new Error(`script errors: ${errors.join("; ")}`);

  const fastest = (runs: RunFigures[], key: keyof Omit<RunFigures, "errors">) => Math.min(...runs.map((f) => f[key]));
  const row = (what: string, key: keyof Omit<RunFigures, "errors">) => {
    const s = fastest(small, key);
    const l = fastest(large, key);
    const all = (runs: RunFigures[]) => runs.map((f) => f[key].toFixed(0)).join(", ");
    print(`${what}: ${l.toFixed(0)} ms at ${LARGE} takes [${all(large)}], ${s.toFixed(0)} ms at ${SMALL} [${all(small)}] (x${(l / s).toFixed(2)})`);
    return l / s;
  };
  print(`page_bench: fastest of ${ROUNDS} rounds each, ${SMALL} and ${LARGE} takes interleaved`);
  const nav = row("navigation to the rendered table", "firstTableMs");
  row("scan answer to the rendered table", "scanToTableMs");
  row("1,000 events (500 upload-progress, 500 log) in one task", "batchMs");
  row("1,000 events (500 upload-progress, 500 log), one task each", "eachMs");
  row("300 kind-uploaded events, one task each", "kindsMs");
  print(`ratio: ${nav.toFixed(2)}`);
});
