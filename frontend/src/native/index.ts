// The one module that speaks to the native side.
//
// The shell injects `window.__TARSK_IPC__` before any page script runs, holding `assetBase`
// (the base URL through which the page may load local files) and `post(text)`, which hands one
// JSON text to the native side. The native side answers by calling `receive(text)`, which this
// module installs:
//   page -> native   {"id": n, "cmd": "<name>", "args": {...}}
//   native -> page   {"id": n, "ok": true, "value": ...} | {"id": n, "ok": false, "error": "<text>"}
//                    {"event": "<name>", "payload": ...}
// Everything else in the page goes through the functions exported here.

export interface TarskIpc {
  assetBase: string;
  post(text: string): void;
  receive?: (message: string | object) => void;
  /** Calls its function once local media may be loaded (see ./media). */
  whenMediaReady?: (then: () => void) => void;
}

declare global {
  interface Window {
    __TARSK_IPC__?: TarskIpc;
  }
}

export type Args = Record<string, unknown>;
export type EventHandler<T> = (payload: T) => void;
export type UnlistenFn = () => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

let nextCallId = 1;
const pending = new Map<number, Pending>();
const handlers = new Map<string, Set<(payload: unknown) => void>>();
let installedOn: TarskIpc | null = null;

function bridge(): TarskIpc | null {
  const ipc = typeof window === "undefined" ? undefined : window.__TARSK_IPC__;
  if (!ipc || typeof ipc.post !== "function") return null;
  if (installedOn !== ipc) {
    ipc.receive = receive;
    installedOn = ipc;
  }
  return ipc;
}

/** Turns whatever a failed call or a thrown value carries into the text the user sees. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return String(error);
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function receive(message: string | object): void {
  let msg: unknown = message;
  if (typeof message === "string") {
    try {
      msg = JSON.parse(message);
    } catch {
      return;
    }
  }
  if (msg === null || typeof msg !== "object") return;
  const m = msg as Record<string, unknown>;
  if (typeof m.event === "string") {
    const set = handlers.get(m.event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(m.payload === undefined ? null : m.payload);
      } catch (e) {
        console.error(`handler of "${m.event}" failed`, e);
      }
    }
    return;
  }
  if (typeof m.id === "number") {
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok === true) call.resolve(m.value === undefined ? null : m.value);
    else call.reject(typeof m.error === "string" ? m.error : errorText(m.error));
  }
}

// Be ready for the native side's messages from the moment the page's script runs.
bridge();

/**
 * Calls a named command of the native side. Resolves with the command's JSON answer and
 * rejects with its error text (always a string).
 */
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const ipc = bridge();
  if (!ipc) return Promise.reject("The native side is not available.");
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      ipc.post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(errorText(e));
    }
  });
}

/**
 * Subscribes to a broadcast event. The promise resolves, once the native side has registered
 * the subscription, with the function that stops it.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const h = handler as (payload: unknown) => void;
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(h);
  let listenerId: unknown;
  try {
    listenerId = await invoke("plugin:event|listen", { event });
  } catch (e) {
    handlers.get(event)?.delete(h);
    throw e;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    const s = handlers.get(event);
    s?.delete(h);
    if (s && s.size === 0) handlers.delete(event);
    invoke("plugin:event|unlisten", { event, id: listenerId }).catch(() => {});
  };
}

/** The URL through which the page loads a local file (thumbnails, the preview). */
export function convertFileSrc(path: string): string {
  const base = typeof window === "undefined" ? "" : (window.__TARSK_IPC__?.assetBase ?? "");
  return base + encodeURIComponent(path);
}

/** The application's version text, as the shell reports it. */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** The folder picker: resolves with the chosen folder, or null when the user cancels. */
export async function chooseFolder(title: string): Promise<string | null> {
  const answer = await invoke<unknown>("plugin:dialog|open", {
    options: { directory: true, title },
  });
  if (typeof answer === "string") return answer;
  if (Array.isArray(answer) && typeof answer[0] === "string") return answer[0];
  return null;
}

/** Shows a path in the system's file manager. */
export function revealItemInDir(path: string): Promise<void> {
  return invoke<void>("plugin:opener|reveal_item_in_dir", { paths: [path] });
}

/** For tests: forgets calls and subscriptions of an earlier page. */
export function resetBridgeForTests(): void {
  pending.clear();
  handlers.clear();
  installedOn = null;
  nextCallId = 1;
}
