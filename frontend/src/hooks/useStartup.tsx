import { useEffect, useRef, useState } from "react";
import { toAccount } from "../lib/records";
import { errorText, getVersion, invoke } from "../native";
import type { Account, CoreInfo, TakeInfo } from "../types";
import { readSavedDest } from "./useLibrary";
import type { AddLog } from "./useLog";

interface StartupSteps {
  addLog: AddLog;
  setError: (text: string) => void;
  setDest: (dest: string) => void;
  scanFolder: (folder: string) => Promise<TakeInfo[]>;
  setUser: (user: Account | null) => void;
  autoRefreshCloudState: (folder: string, list: TakeInfo[]) => Promise<void>;
}

/**
 * What the page does once when it opens: it asks for the program's version and the core's
 * settings, reopens the folder chosen last time and scans it while it asks whether a session is
 * signed in, and then, when one is, checks the cloud. Answers the version and whether the core
 * talks to the staging backend.
 */
export function useStartup({ addLog, setError, setDest, scanFolder, setUser, autoRefreshCloudState }: StartupSteps) {
  const [version, setVersion] = useState("");
  const [isStaging, setIsStaging] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    getVersion().then(
      (v) => setVersion(`v${String(v)}`),
      () => {},
    );
    invoke<CoreInfo>("core_info").then(
      (info) => {
        setIsStaging(info?.isStaging === true);
        addLog(
          <>
            Core ready · pinned to <code>{String(info?.supabaseUrl ?? "")}</code>
          </>,
          false,
        );
      },
      (e) => setError(errorText(e)),
    );
    const saved = readSavedDest();
    if (saved !== "") setDest(saved);
    const account = invoke("auth_status").then(toAccount, () => null);
    const scanned = saved !== "" ? scanFolder(saved) : Promise.resolve([]);
    Promise.all([account, scanned]).then(([acct, list]) => {
      setUser(acct);
      if (acct) void autoRefreshCloudState(saved, list);
    });
  }, [addLog, setError, setDest, scanFolder, setUser, autoRefreshCloudState]);

  return { version, isStaging };
}
