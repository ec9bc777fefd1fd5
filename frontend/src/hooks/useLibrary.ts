import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { countsOf, indexTakes } from "../lib/cloud";
import { mergeCloud, toCloudMap, toDirEntries, toTakeList, withKind } from "../lib/records";
import { errorText, invoke } from "../native";
import type { CloudKindMap, DirEntry, TakeInfo } from "../types";
import type { AddLog } from "./useLog";

export const DEST_KEY = "dest";

const NO_TAKES: TakeInfo[] = [];
const EMPTY_SET: ReadonlySet<string> = new Set();

/** The folder chosen last time, or "" (also when the storage cannot be read). */
export function readSavedDest(): string {
  try {
    return window.localStorage.getItem(DEST_KEY) ?? "";
  } catch {
    return "";
  }
}

interface LibraryCallbacks {
  addLog: AddLog;
  /** Shows an error text, or takes the shown one away (null). */
  setError: (text: string | null) => void;
}

/**
 * The library folder as the page knows it: the chosen folder, its scanned takes and the listings
 * of Raw/ and Takes/, and what the cloud holds of each take (`checked` names the takes whose cloud
 * state is known). The chosen folder is kept across restarts.
 */
export function useLibrary({ addLog, setError }: LibraryCallbacks) {
  const [dest, setDest] = useState("");
  const [takes, setTakes] = useState<TakeInfo[] | null>(null);
  const [rawEntries, setRawEntries] = useState<DirEntry[]>([]);
  const [takesEntries, setTakesEntries] = useState<DirEntry[]>([]);
  const [cloud, setCloud] = useState<CloudKindMap>({});
  const [checked, setChecked] = useState<ReadonlySet<string>>(EMPTY_SET);

  const takeList = takes ?? NO_TAKES;
  const takeIndex = useMemo(() => indexTakes(takeList), [takeList]);
  const counts = useMemo(() => countsOf(takeIndex, cloud, checked), [takeIndex, cloud, checked]);

  // Flows read the folder and the take list as they stand when their control is used.
  const latest = useRef({ dest, takeList });
  latest.current = { dest, takeList };

  const scanFolder = useCallback(
    async (folder?: string): Promise<TakeInfo[]> => {
      const f = folder ?? latest.current.dest;
      setError(null);
      if (f !== "") {
        try {
          await invoke("allow_media_dir", { dest: f });
        } catch {
          /* the thumbnails then show their fallback */
        }
      }
      let list: TakeInfo[];
      try {
        list = toTakeList(await invoke("scan_takes", { dest: f }));
      } catch (e) {
        setError(errorText(e));
        return [];
      }
      setTakes(list);
      setCloud({});
      setChecked(EMPTY_SET);
      addLog(`Scanned ${f === "" ? "(empty path)" : f} — ${list.length} take(s) found.`);
      if (f !== "") {
        invoke("list_dir", { dest: f, sub: "Raw" }).then((v) => setRawEntries(toDirEntries(v)), () => {});
        invoke("list_dir", { dest: f, sub: "Takes" }).then((v) => setTakesEntries(toDirEntries(v)), () => {});
      } else {
        setRawEntries([]);
        setTakesEntries([]);
      }
      return list;
    },
    [addLog, setError],
  );

  /** Asks the cloud about every take of the folder; the takes of `list` count as checked. */
  const refreshCloudState = useCallback(async (folder?: string, list?: TakeInfo[]) => {
    const f = folder ?? latest.current.dest;
    const l = list ?? latest.current.takeList;
    const map = toCloudMap(await invoke("check_cloud", { dest: f }));
    setCloud(map);
    setChecked(new Set(l.map((t) => t.id)));
  }, []);

  /** The cloud check that follows a scan by itself: a failure is only logged. */
  const autoRefreshCloudState = useCallback(
    async (folder: string, list: TakeInfo[]) => {
      if (folder === "" || list.length === 0) return;
      try {
        await refreshCloudState(folder, list);
      } catch (e) {
        addLog(`Auto cloud-check skipped: ${errorText(e)}`);
      }
    },
    [refreshCloudState, addLog],
  );

  /** Asks the cloud about one take and merges the answer. */
  const refreshCloudOne = useCallback(async (folder: string, takeId: string) => {
    const one = toCloudMap(await invoke("check_cloud_one", { dest: folder, takeId }));
    setCloud((prev) => mergeCloud(prev, one));
    markChecked(setChecked, takeId);
  }, []);

  /** One artifact of a take reached the cloud. */
  const markKindUploaded = useCallback((takeId: string, kind: string) => {
    setCloud((prev) => withKind(prev, takeId, kind));
    markChecked(setChecked, takeId);
  }, []);

  /** Nothing is known of the cloud any more (after signing out). */
  const forgetCloud = useCallback(() => {
    setCloud({});
    setChecked(EMPTY_SET);
  }, []);

  // persistDestEffect: the last chosen folder survives a restart; the key is never removed.
  useEffect(() => {
    if (dest === "") return;
    try {
      window.localStorage.setItem(DEST_KEY, dest);
    } catch {
      /* storage unavailable */
    }
  }, [dest]);

  return {
    dest,
    setDest,
    takeList,
    rawEntries,
    takesEntries,
    cloud,
    checked,
    counts,
    latest,
    scanFolder,
    refreshCloudState,
    autoRefreshCloudState,
    refreshCloudOne,
    markKindUploaded,
    forgetCloud,
  };
}

function markChecked(setChecked: (update: (prev: ReadonlySet<string>) => ReadonlySet<string>) => void, takeId: string) {
  setChecked((prev) => (prev.has(takeId) ? prev : new Set(prev).add(takeId)));
}
