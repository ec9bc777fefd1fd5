// Whether the page may make media elements yet.
//
// On a first start the Linux shell brings the media framework's plugin list up to date while the
// page loads; a video element made before that would stay blank for good. Its bridge object then
// offers `whenMediaReady(f)`, which calls `f` once local media may be loaded (at once when they
// may). A shell without it has nothing to wait for.
import { useEffect, useState } from "react";

/** Calls `then` once local media may be loaded: at once, or when the shell says so. */
export function whenMediaReady(then: () => void): void {
  const ipc = typeof window === "undefined" ? undefined : window.__TARSK_IPC__;
  if (!ipc || typeof ipc.whenMediaReady !== "function") {
    then();
    return;
  }
  ipc.whenMediaReady(then);
}

/** True once local media may be loaded; a component makes its media elements only then. */
export function useMediaReady(): boolean {
  const [ready, setReady] = useState(() => {
    let now = false;
    whenMediaReady(() => {
      now = true;
    });
    return now;
  });
  useEffect(() => {
    if (ready) return;
    let live = true;
    whenMediaReady(() => {
      if (live) setReady(true);
    });
    return () => {
      live = false;
    };
  }, [ready]);
  return ready;
}
