// Runs the built page (dist/) in Debian's Chromium, served from a small static server on
// 127.0.0.1, with the fake native side of fake-native.js injected before the page's scripts.
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, "../dist");
export const RESULTS = resolve(here, "../test-results");
const CLIP = join(here, "fixtures/clip.webm");
const FAKE_SCRIPT = readFileSync(join(here, "fake-native.js"), "utf8");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".webm": "video/webm",
};

export interface StaticServer {
  origin: string;
  /** Media paths (as the page encodes them) that the server answers with the fixture clip. */
  media: Set<string>;
  close(): Promise<void>;
}

export async function startServer(): Promise<StaticServer> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  const media = new Set<string>();
  const clip = readFileSync(CLIP);
  const libraries = new Map<number, Buffer>();
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const library = /^\/library\/(\d+)\.json$/.exec(url.pathname);
    if (library) {
      // a generated library as the native side would send it: the JSON text of the take list
      const n = Number(library[1]);
      if (!libraries.has(n)) libraries.set(n, Buffer.from(JSON.stringify(generatedTakes(n))));
      res.writeHead(200, { "Content-Type": "application/json" }).end(libraries.get(n));
      return;
    }
    if (url.pathname.startsWith("/media/")) {
      const path = decodeURIComponent(url.pathname.slice("/media/".length));
      if (!media.has(path)) {
        res.writeHead(404).end();
        return;
      }
      const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
      if (range && (range[1] || range[2])) {
        const start = range[1] ? Number(range[1]) : Math.max(0, clip.length - Number(range[2]));
        const end = range[1] && range[2] ? Math.min(Number(range[2]), clip.length - 1) : clip.length - 1;
        if (start >= clip.length) {
          res.writeHead(416, { "Content-Range": `bytes */${clip.length}` }).end();
          return;
        }
        res.writeHead(206, {
          "Content-Type": "video/webm",
          "Content-Range": `bytes ${start}-${end}/${clip.length}`,
          "Content-Length": end - start + 1,
          "Accept-Ranges": "bytes",
        });
        res.end(clip.subarray(start, end + 1));
        return;
      }
      res.writeHead(200, { "Content-Type": "video/webm", "Content-Length": clip.length, "Accept-Ranges": "bytes" });
      res.end(clip);
      return;
    }
    const rel = normalize(decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname));
    const file = join(DIST, rel);
    if (!file.startsWith(DIST + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    media,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export interface Launched {
  browser: Browser;
  close(): Promise<void>;
}

// Playwright starts the browser on a fresh temporary profile of its own (it refuses a
// --user-data-dir argument) and removes it on close.
export async function launchBrowser(): Promise<Launched> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

/** Starts the static server and the browser before the tests of a file and stops them after. */
export function browserPerFile(): { readonly server: StaticServer; readonly browser: Browser } {
  let server: StaticServer | undefined;
  let launched: Launched | undefined;
  beforeAll(async () => {
    server = await startServer();
    launched = await launchBrowser();
  });
  afterAll(async () => {
    await launched?.close();
    await server?.close();
  });
  return {
    get server() {
      return server!;
    },
    get browser() {
      return launched!.browser;
    },
  };
}

export interface FakeConfig {
  savedDest?: string;
  answers?: Record<string, unknown>;
  hold?: string[];
  /** Answer `scan_takes` with this many generated takes (see `generatedTakes`). */
  takeCount?: number;
}

/**
 * A library of n takes: ids "take-00000" on, newest first, every 97th with a very long name,
 * one to five kinds, every third without a comp file (the others' files do not exist).
 */
export function generatedTakes(n: number) {
  const kinds = ["cam", "comp", "depth", "meta", "thumb"];
  const out = [];
  for (let i = 0; i < n; i++) {
    const id = "take-" + String(i).padStart(5, "0");
    out.push({
      id,
      name: (i % 97 === 0 ? "a very long take name that goes on and on ".repeat(6) : "Take ") + i,
      kinds: kinds.slice(0, 1 + (i % kinds.length)),
      inRaw: i % 2 === 0,
      inTakes: i % 2 === 1,
      compPath: i % 3 === 0 ? null : "/lib/Raw/" + id + '/comp "q" ü.mp4',
      createdAtMs: 1700000000000 - i * 60000,
    });
  }
  return out;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Uncaught script errors and console errors seen so far. */
  errors: string[];
}

export async function openPage(browser: Browser, server: StaticServer, config: FakeConfig): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "dark" });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(`console: ${m.text()}`);
  });
  const { takeCount, ...rest } = config;
  const full = { assetBase: `${server.origin}/media/`, ...rest };
  // the list is written by the server, so the page's main thread spends no time building it
  if (takeCount) full.answers = { ...full.answers, scan_takes: { jsonFrom: `/library/${takeCount}.json` } };
  await context.addInitScript({ content: `window.__FAKE_CONFIG__ = ${JSON.stringify(full)};\n${FAKE_SCRIPT}` });
  return { context, page, errors };
}

export function shot(page: Page, name: string) {
  mkdirSync(RESULTS, { recursive: true });
  return page.screenshot({ path: join(RESULTS, `${name}.png`) });
}

// ---- accessibility check (axe-core) ----------------------------------------------------------

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** One element whose text falls short of the contrast the rule asks for. */
export interface ContrastFinding {
  screen: string;
  target: string;
  text: string;
  fg: string;
  bg: string;
  ratio: number;
  expected: number;
}

/** Contrast findings of every screen checked in this run, reported, not failed on. */
export const contrastFindings: ContrastFinding[] = [];

interface AxeNode {
  target: string[];
  html: string;
  impact?: string;
  any: { id: string; data?: { fgColor?: string; bgColor?: string; contrastRatio?: number; expectedContrastRatio?: string } }[];
  failureSummary?: string;
}
interface AxeViolation {
  id: string;
  impact?: string;
  help: string;
  nodes: AxeNode[];
}

/**
 * Runs axe-core on the page as it stands. Returns the serious and critical violations, with
 * the colour-contrast rule aside: its findings (the palette is fixed) are collected in
 * `contrastFindings` for the report.
 */
export async function axeViolations(page: Page, screen: string): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE_SOURCE });
  const violations = (await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(c: Document, o: object): Promise<{ violations: unknown[] }> } }).axe;
    const r = await axe.run(document, { resultTypes: ["violations"] });
    return r.violations;
  })) as AxeViolation[];
  const blocking: string[] = [];
  for (const v of violations) {
    if (v.id === "color-contrast" || v.id === "color-contrast-enhanced") {
      for (const n of v.nodes) {
        const d = n.any.find((c) => c.data?.contrastRatio !== undefined)?.data;
        contrastFindings.push({
          screen,
          target: n.target.join(" "),
          text: n.html.replace(/\s+/g, " ").slice(0, 80),
          fg: d?.fgColor ?? "?",
          bg: d?.bgColor ?? "?",
          ratio: d?.contrastRatio ?? 0,
          expected: Number.parseFloat(d?.expectedContrastRatio ?? "0"),
        });
      }
      continue;
    }
    if (v.impact !== "serious" && v.impact !== "critical") continue;
    for (const n of v.nodes) blocking.push(`${screen}: ${v.id} (${v.impact}) ${v.help}: ${n.target.join(" ")} ${n.html.slice(0, 120)}`);
  }
  return blocking;
}

/** Writes the contrast findings of this run to test-results/axe-contrast.json and prints a summary. */
export function reportContrast() {
  if (contrastFindings.length === 0) return;
  mkdirSync(RESULTS, { recursive: true });
  writeFileSync(join(RESULTS, "axe-contrast.json"), JSON.stringify(contrastFindings, null, 2));
  const byPair = new Map<string, { ratio: number; expected: number; count: number; example: string }>();
  for (const f of contrastFindings) {
    const key = `${f.fg} on ${f.bg}`;
    const e = byPair.get(key);
    if (e) e.count++;
    else byPair.set(key, { ratio: f.ratio, expected: f.expected, count: 1, example: f.text });
  }
  for (const [pair, e] of byPair) {
    console.log(`[contrast] ${pair}: ${e.ratio} (needs ${e.expected}), ${e.count} element(s), e.g. ${e.example}`);
  }
}
