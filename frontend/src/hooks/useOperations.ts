import { useCallback, useRef, useState } from "react";
import { errorText } from "../native";
import type { BusyOp, PullProgress } from "../types";

/** The operations of the busy group: at most one of them runs, and only while nothing else runs. */
const BUSY_GROUP: ReadonlySet<BusyOp> = new Set<BusyOp>(["pull", "organize", "check", "upload"]);

interface RunningOp {
  op: BusyOp;
}

interface OperationCallbacks {
  /** An operation starts: the error shown from before goes. */
  onStart: () => void;
  /** An operation failed with this text. */
  onError: (text: string) => void;
}

/**
 * The operations that run now and the progress they show. `runOperation` starts one unless the
 * busy group's rule forbids it, and clears the progress indicators of the pull and the uploads
 * when it ends.
 */
export function useOperations({ onStart, onError }: OperationCallbacks) {
  // Every operation that runs now, oldest first.
  const [busyOps, setBusyOps] = useState<BusyOp[]>([]);
  const [uploadingId, setUploadingId] = useState<string | null>(null);
  const [uploadPct, setUploadPct] = useState<number | null>(null);
  const [pullProgress, setPullProgress] = useState<PullProgress | null>(null);
  const running = useRef<RunningOp[]>([]);

  const runOperation = useCallback(
    async (op: BusyOp, body: () => Promise<void>): Promise<void> => {
      const now = running.current;
      // Hard guard behind the enabling rules: a busy-group operation starts only while nothing
      // runs, and a second sign-in never starts beside the first.
      if (BUSY_GROUP.has(op) ? now.length > 0 : op === "signin" && now.some((r) => r.op === "signin")) return;
      const token: RunningOp = { op };
      running.current = [...now, token];
      onStart();
      setBusyOps(running.current.map((r) => r.op));
      try {
        await body();
      } catch (e) {
        onError(errorText(e));
      } finally {
        running.current = running.current.filter((r) => r !== token);
        setBusyOps(running.current.map((r) => r.op));
        // The progress indicators belong to the pull and the uploads; an overlapping sign-in or
        // sign-out that ends first leaves them to the operation that still runs.
        if (running.current.length === 0 || op === "upload") {
          setUploadingId(null);
          setUploadPct(null);
        }
        if (running.current.length === 0 || op === "pull") setPullProgress(null);
      }
    },
    [onStart, onError],
  );

  const isRunning = (op: BusyOp) => busyOps.includes(op);

  return {
    runOperation,
    isRunning,
    /** Whether any operation runs. */
    busy: busyOps.length > 0,
    uploadingId,
    setUploadingId,
    uploadPct,
    setUploadPct,
    pullProgress,
    setPullProgress,
  };
}
