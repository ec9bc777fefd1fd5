import { useCallback, useState } from "react";
import { ErrorModal } from "./components/ErrorModal";
import { LogBar } from "./components/LogBar";
import { ScrollAreaContext } from "./components/TakesTable";
import { TopBar } from "./components/TopBar";
import { VideoPreviewModal } from "./components/VideoPreviewModal";
import { useLibrary } from "./hooks/useLibrary";
import { useLog } from "./hooks/useLog";
import { useNativeEvents } from "./hooks/useNativeEvents";
import { useOperations } from "./hooks/useOperations";
import { useStartup } from "./hooks/useStartup";
import { isErrorLine } from "./lib/log";
import { toAccount } from "./lib/records";
import { chooseFolder, convertFileSrc, invoke, revealItemInDir } from "./native";
import { DestinationStep } from "./steps/DestinationStep";
import { OrganizeStep } from "./steps/OrganizeStep";
import { PullStep } from "./steps/PullStep";
import { UploadStep } from "./steps/UploadStep";
import type { Account, PreviewTarget, UploadSummary } from "./types";

export { DEST_KEY } from "./hooks/useLibrary";
export const FOLDER_DIALOG_TITLE = "Choose destination folder";
export const SESSION_EXPIRED_TEXT = "Your session expired — please sign in again.";

export default function App() {
  const [user, setUser] = useState<Account | null>(null);
  // The page's scrolling area, for the takes table that builds only the rows in sight.
  const [mainArea, setMainArea] = useState<HTMLElement | null>(null);
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);

  const log = useLog();
  const { addLog, lastErrorLine } = log;
  const library = useLibrary({ addLog, setError: setErrorMessage });
  const { setDest, latest, scanFolder, refreshCloudState, autoRefreshCloudState, refreshCloudOne, forgetCloud } =
    library;
  const clearError = useCallback(() => setErrorMessage(null), []);
  const showOperationError = useCallback(
    (text: string) => {
      setErrorMessage(text);
      addLog(text, true);
    },
    [addLog],
  );
  const ops = useOperations({ onStart: clearError, onError: showOperationError });
  const { runOperation, isRunning, busy, setUploadingId, setUploadPct, setPullProgress } = ops;
  const signedIn = user !== null;

  const { version, isStaging } = useStartup({
    addLog,
    setError: setErrorMessage,
    setDest,
    scanFolder,
    setUser,
    autoRefreshCloudState,
  });

  useNativeEvents({
    onLog: (text) => {
      const error = isErrorLine(text);
      addLog(text, error);
      if (error) lastErrorLine.current = text;
    },
    onNowUploading: setUploadingId,
    onUploadProgress: setUploadPct,
    onPullProgress: setPullProgress,
    onKindUploaded: library.markKindUploaded,
    onSessionExpired: () => {
      setUser(null);
      setErrorMessage(SESSION_EXPIRED_TEXT);
    },
  });

  const reportUploadSummary = useCallback(
    (summary: UploadSummary | null) => {
      const fail = typeof summary?.fail === "number" ? summary.fail : 0;
      if (fail > 0) {
        setErrorMessage(
          `Upload finished with ${fail} failed artifact(s).\n\n` +
            (lastErrorLine.current ?? "See the log bar / terminal for details."),
        );
      }
    },
    [lastErrorLine],
  );

  // ---- flows ----------------------------------------------------------------------------------

  const handleSignIn = useCallback(() => {
    void runOperation("signin", async () => {
      setUser(toAccount(await invoke("sign_in")));
    });
  }, [runOperation]);

  const handleSignOut = useCallback(() => {
    void runOperation("signout", async () => {
      await invoke("sign_out");
      setUser(null);
      forgetCloud();
    });
  }, [runOperation, forgetCloud]);

  const handleChooseFolder = useCallback(async () => {
    let path: string | null;
    try {
      path = await chooseFolder(FOLDER_DIALOG_TITLE);
    } catch {
      return;
    }
    if (!path) return;
    setDest(path);
    await scanFolder(path);
  }, [setDest, scanFolder]);

  const handleShowFolder = useCallback(() => {
    const d = latest.current.dest;
    if (d !== "") revealItemInDir(d).catch(() => {});
  }, [latest]);

  const handlePull = useCallback(() => {
    const d = latest.current.dest;
    void runOperation("pull", async () => {
      setPullProgress({ pct: 0, takesDone: 0, takesTotal: 0 });
      try {
        await invoke("pull", { dest: d });
      } finally {
        // A failed pull may have finished takes before it failed, or failed only the takes it
        // could not finish: the list shows what is there either way.
        await scanFolder(d);
      }
    });
  }, [latest, runOperation, setPullProgress, scanFolder]);

  const handleOrganize = useCallback(() => {
    const d = latest.current.dest;
    void runOperation("organize", async () => {
      await invoke("organize", { dest: d });
      const list = await scanFolder(d);
      await autoRefreshCloudState(d, list);
    });
  }, [latest, runOperation, scanFolder, autoRefreshCloudState]);

  const handleCheckCloud = useCallback(() => {
    const { dest: d, takeList: l } = latest.current;
    void runOperation("check", () => refreshCloudState(d, l));
  }, [latest, runOperation, refreshCloudState]);

  const handleUploadAll = useCallback(() => {
    const { dest: d, takeList: l } = latest.current;
    void runOperation("upload", async () => {
      lastErrorLine.current = null;
      const summary = await invoke<UploadSummary>("upload_all", { dest: d });
      await refreshCloudState(d, l);
      reportUploadSummary(summary);
    });
  }, [latest, lastErrorLine, runOperation, refreshCloudState, reportUploadSummary]);

  const handleUploadTake = useCallback(
    (takeId: string) => {
      const d = latest.current.dest;
      void runOperation("upload", async () => {
        lastErrorLine.current = null;
        setUploadingId(takeId);
        const summary = await invoke<UploadSummary>("upload_take", { dest: d, takeId });
        await refreshCloudOne(d, takeId);
        reportUploadSummary(summary);
      });
    },
    [latest, lastErrorLine, runOperation, setUploadingId, refreshCloudOne, reportUploadSummary],
  );

  const handleCancelUpload = useCallback(() => {
    invoke("cancel_upload").catch(() => {});
  }, []);

  const openPreview = useCallback((compPath: string, name: string) => {
    setPreview({ src: convertFileSrc(compPath), label: name });
  }, []);

  const closePreview = useCallback(() => setPreview(null), []);
  const rescan = useCallback(() => void scanFolder(), [scanFolder]);

  // ---- layout ---------------------------------------------------------------------------------

  const { dest, counts } = library;
  const hasDest = dest !== "";

  return (
    <div className="app">
      <TopBar
        version={version}
        staging={isStaging}
        user={user}
        busy={isRunning("signin")}
        onSignIn={handleSignIn}
        onSignOut={handleSignOut}
      />
      <main className="app__main" ref={setMainArea}>
        <ScrollAreaContext.Provider value={mainArea}>
          <div className="container stack">
            <DestinationStep dest={dest} onChoose={handleChooseFolder} onShow={handleShowFolder} />
            <PullStep
              rawCount={counts.rawCount}
              rawEntries={library.rawEntries}
              hasDest={hasDest}
              busy={busy}
              pulling={isRunning("pull")}
              progress={ops.pullProgress}
              onPull={handlePull}
              onRescan={rescan}
            />
            <OrganizeStep
              renamedCount={counts.renamedCount}
              takesEntries={library.takesEntries}
              signedIn={signedIn}
              hasDest={hasDest}
              canOrganize={signedIn && hasDest && counts.totalTakes > 0 && !busy}
              organizing={isRunning("organize")}
              onOrganize={handleOrganize}
              onRescan={rescan}
            />
            <UploadStep
              takes={library.takeList}
              counts={counts}
              cloud={library.cloud}
              checked={library.checked}
              signedIn={signedIn}
              hasDest={hasDest}
              busy={busy}
              checking={isRunning("check")}
              uploading={isRunning("upload")}
              uploadingId={ops.uploadingId}
              uploadPct={ops.uploadPct}
              onCheckCloud={handleCheckCloud}
              onUploadAll={handleUploadAll}
              onUploadTake={handleUploadTake}
              onCancelUpload={handleCancelUpload}
              onPreview={openPreview}
            />
          </div>
        </ScrollAreaContext.Provider>
      </main>
      <LogBar entries={log.entries} onClear={log.clearLog} />
      {preview && <VideoPreviewModal src={preview.src} label={preview.label} onClose={closePreview} />}
      {errorMessage && <ErrorModal message={errorMessage} onClose={clearError} />}
    </div>
  );
}
