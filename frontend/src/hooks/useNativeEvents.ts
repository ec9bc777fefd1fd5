import { useEffect, useRef } from "react";
import { errorText, listen } from "../native";
import { toPullProgress } from "../lib/records";
import type { PullProgress } from "../types";

/** What the page does with each event of the native side, its payload already checked. */
export interface NativeEventHandlers {
  onLog: (text: string) => void;
  onNowUploading: (takeId: string) => void;
  onUploadProgress: (pct: number) => void;
  onPullProgress: (progress: PullProgress) => void;
  onKindUploaded: (takeId: string, kind: string) => void;
  onSessionExpired: () => void;
}

/**
 * Listens to the native side's events for as long as the page is shown. A payload of the wrong
 * shape is dropped (a log line of another shape is shown as its error text).
 */
export function useNativeEvents(handlers: NativeEventHandlers) {
  // The listeners are registered once; they call the handlers of the latest render.
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    const on = () => latest.current;
    const subscriptions = [
      listen("log", (payload: unknown) => on().onLog(typeof payload === "string" ? payload : errorText(payload))),
      listen("now-uploading", (payload: unknown) => {
        if (typeof payload === "string") on().onNowUploading(payload);
      }),
      listen("upload-progress", (payload: unknown) => {
        const pct = (payload as { pct?: unknown } | null)?.pct;
        if (typeof pct === "number") on().onUploadProgress(pct);
      }),
      listen("pull-progress", (payload: unknown) => {
        const p = toPullProgress(payload);
        if (p) on().onPullProgress(p);
      }),
      listen("kind-uploaded", (payload: unknown) => {
        const p = payload as { takeId?: unknown; kind?: unknown } | null;
        if (typeof p?.takeId === "string" && typeof p.kind === "string") on().onKindUploaded(p.takeId, p.kind);
      }),
      listen("session-expired", () => on().onSessionExpired()),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop(), () => {});
    };
  }, []);
}
