import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CollapsibleSection } from "./components/CollapsibleSection";
import { ErrorModal } from "./components/ErrorModal";
import { FolderGlance } from "./components/FolderGlance";
import { CloudIcon, DownloadIcon, UploadIcon } from "./components/icons";
import { LogBar } from "./components/LogBar";
import { StatCard } from "./components/StatCard";
import { ScrollAreaContext, TakesTable } from "./components/TakesTable";
import { TopBar } from "./components/TopBar";
import { VideoPreviewModal } from "./components/VideoPreviewModal";
import { countsOf, indexTakes } from "./lib/cloud";
import { INITIAL_LOG, appendEntry, entryErrorFlag, isErrorLine, type LogEntry } from "./lib/log";
import { mergeCloud, toAccount, toCloudMap, toDirEntries, toPullProgress, toTakeList, withKind } from "./lib/records";
import { chooseFolder, convertFileSrc, errorText, getVersion, invoke, listen, revealItemInDir } from "./native";
import type {
  Account,
  BusyOp,
  CloudKindMap,
  CoreInfo,
  DirEntry,
  PreviewTarget,
  PullProgress,
  TakeInfo,
  UploadSummary,
} from "./types";

export const DEST_KEY = "dest";
export const FOLDER_DIALOG_TITLE = "Choose destination folder";
export const SESSION_EXPIRED_TEXT = "Your session expired — please sign in again.";

const NO_TAKES: TakeInfo[] = [];
const EMPTY_SET: ReadonlySet<string> = new Set();

/** The operations of the busy group: at most one of them runs, and only while nothing else runs. */
const BUSY_GROUP: ReadonlySet<BusyOp> = new Set<BusyOp>(["pull", "organize", "check", "upload"]);

interface RunningOp {
  op: BusyOp;
}

function readSavedDest(): string {
  try {
    return window.localStorage.getItem(DEST_KEY) ?? "";
  } catch {
    return "";
  }
}

export default function App() {
  const [version, setVersion] = useState("");
  const [isStaging, setIsStaging] = useState(false);
  const [user, setUser] = useState<Account | null>(null);
  const [dest, setDest] = useState("");
  // The page's scrolling area, for the takes table that builds only the rows in sight.
  const [mainArea, setMainArea] = useState<HTMLElement | null>(null);
  const [takes, setTakes] = useState<TakeInfo[] | null>(null);
  const [rawEntries, setRawEntries] = useState<DirEntry[]>([]);
  const [takesEntries, setTakesEntries] = useState<DirEntry[]>([]);
  const [cloud, setCloud] = useState<CloudKindMap>({});
  const [checked, setChecked] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [uploadingId, setUploadingId] = useState<string | null>(null);
  const [uploadPct, setUploadPct] = useState<number | null>(null);
  const [pullProgress, setPullProgress] = useState<PullProgress | null>(null);
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  // Every operation that runs now, oldest first; `busyOp` is the newest of them.
  const [busyOps, setBusyOps] = useState<BusyOp[]>([]);
  const [logEntries, setLogEntries] = useState<LogEntry[]>(INITIAL_LOG);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);

  const nextLogId = useRef(1);
  const lastErrorLine = useRef<string | null>(null);
  const running = useRef<RunningOp[]>([]);
  const started = useRef(false);

  const takeList = takes ?? NO_TAKES;
  const busyOp: BusyOp | null = busyOps.length > 0 ? busyOps[busyOps.length - 1] : null;
  const busy = busyOp !== null;
  const isRunning = (op: BusyOp) => busyOps.includes(op);
  const signedIn = user !== null;
  const takeIndex = useMemo(() => indexTakes(takeList), [takeList]);
  const counts = useMemo(() => countsOf(takeIndex, cloud, checked), [takeIndex, cloud, checked]);

  // Flows read the folder and the take list as they stand when their control is used.
  const latest = useRef({ dest, takeList });
  latest.current = { dest, takeList };

  const addLog = useCallback((node: ReactNode, error?: boolean) => {
    const entry: LogEntry = { id: nextLogId.current++, node, error: entryErrorFlag(node, error) };
    setLogEntries((prev) => appendEntry(prev, entry));
  }, []);

  const clearLog = useCallback(() => setLogEntries([]), []);

  const scanFolder = useCallback(
    async (folder?: string): Promise<TakeInfo[]> => {
      const f = folder ?? latest.current.dest;
      setErrorMessage(null);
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
        setErrorMessage(errorText(e));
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
    [addLog],
  );

  const runOperation = useCallback(
    async (op: BusyOp, body: () => Promise<void>): Promise<void> => {
      const now = running.current;
      // Hard guard behind the enabling rules: a busy-group operation starts only while nothing
      // runs, and a second sign-in never starts beside the first.
      if (BUSY_GROUP.has(op) ? now.length > 0 : op === "signin" && now.some((r) => r.op === "signin")) return;
      const token: RunningOp = { op };
      running.current = [...now, token];
      setErrorMessage(null);
      setBusyOps(running.current.map((r) => r.op));
      try {
        await body();
      } catch (e) {
        const text = errorText(e);
        setErrorMessage(text);
        addLog(text, true);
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
    [addLog],
  );

  const refreshCloudState = useCallback(async (folder?: string, list?: TakeInfo[]) => {
    const f = folder ?? latest.current.dest;
    const l = list ?? latest.current.takeList;
    const map = toCloudMap(await invoke("check_cloud", { dest: f }));
    setCloud(map);
    setChecked(new Set(l.map((t) => t.id)));
  }, []);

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

  const reportUploadSummary = useCallback((summary: UploadSummary | null) => {
    const fail = typeof summary?.fail === "number" ? summary.fail : 0;
    if (fail > 0) {
      setErrorMessage(
        `Upload finished with ${fail} failed artifact(s).\n\n` +
          (lastErrorLine.current ?? "See the log bar / terminal for details."),
      );
    }
  }, []);

  // ---- start-up -------------------------------------------------------------------------------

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
      (e) => setErrorMessage(errorText(e)),
    );
    const saved = readSavedDest();
    if (saved !== "") setDest(saved);
    const account = invoke("auth_status").then(toAccount, () => null);
    const scanned = saved !== "" ? scanFolder(saved) : Promise.resolve(NO_TAKES);
    Promise.all([account, scanned]).then(([acct, list]) => {
      setUser(acct);
      if (acct) void autoRefreshCloudState(saved, list);
    });
  }, [addLog, scanFolder, autoRefreshCloudState]);

  useEffect(() => {
    const onLogEvent = (payload: unknown) => {
      const text = typeof payload === "string" ? payload : errorText(payload);
      const error = isErrorLine(text);
      addLog(text, error);
      if (error) lastErrorLine.current = text;
    };
    const onNowUploadingEvent = (payload: unknown) => {
      if (typeof payload === "string") setUploadingId(payload);
    };
    const onUploadProgressEvent = (payload: unknown) => {
      const pct = (payload as { pct?: unknown } | null)?.pct;
      if (typeof pct === "number") setUploadPct(pct);
    };
    const onPullProgressEvent = (payload: unknown) => {
      const p = toPullProgress(payload);
      if (p) setPullProgress(p);
    };
    const onKindUploadedEvent = (payload: unknown) => {
      const p = payload as { takeId?: unknown; kind?: unknown } | null;
      if (typeof p?.takeId !== "string" || typeof p.kind !== "string") return;
      const { takeId, kind } = p as { takeId: string; kind: string };
      setCloud((prev) => withKind(prev, takeId, kind));
      setChecked((prev) => (prev.has(takeId) ? prev : new Set(prev).add(takeId)));
    };
    const onSessionExpiredEvent = () => {
      setUser(null);
      setErrorMessage(SESSION_EXPIRED_TEXT);
    };
    const subscriptions = [
      listen("log", onLogEvent),
      listen("now-uploading", onNowUploadingEvent),
      listen("upload-progress", onUploadProgressEvent),
      listen("pull-progress", onPullProgressEvent),
      listen("kind-uploaded", onKindUploadedEvent),
      listen("session-expired", onSessionExpiredEvent),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop(), () => {});
    };
  }, [addLog]);

  // persistDestEffect: the last chosen folder survives a restart; the key is never removed.
  useEffect(() => {
    if (dest === "") return;
    try {
      window.localStorage.setItem(DEST_KEY, dest);
    } catch {
      /* storage unavailable */
    }
  }, [dest]);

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
      setCloud({});
      setChecked(EMPTY_SET);
    });
  }, [runOperation]);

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
  }, [scanFolder]);

  const handleShowFolder = useCallback(() => {
    const d = latest.current.dest;
    if (d !== "") revealItemInDir(d).catch(() => {});
  }, []);

  const handlePull = useCallback(() => {
    const d = latest.current.dest;
    void runOperation("pull", async () => {
      setPullProgress({ pct: 0, takesDone: 0, takesTotal: 0 });
      await invoke("pull", { dest: d });
      await scanFolder(d);
    });
  }, [runOperation, scanFolder]);

  const handleOrganize = useCallback(() => {
    const d = latest.current.dest;
    void runOperation("organize", async () => {
      await invoke("organize", { dest: d });
      const list = await scanFolder(d);
      await autoRefreshCloudState(d, list);
    });
  }, [runOperation, scanFolder, autoRefreshCloudState]);

  const handleCheckCloud = useCallback(() => {
    const { dest: d, takeList: l } = latest.current;
    void runOperation("check", () => refreshCloudState(d, l));
  }, [runOperation, refreshCloudState]);

  const handleUploadAll = useCallback(() => {
    const { dest: d, takeList: l } = latest.current;
    void runOperation("upload", async () => {
      lastErrorLine.current = null;
      const summary = await invoke<UploadSummary>("upload_all", { dest: d });
      const map = toCloudMap(await invoke("check_cloud", { dest: d }));
      setCloud(map);
      setChecked(new Set(l.map((t) => t.id)));
      reportUploadSummary(summary);
    });
  }, [runOperation, reportUploadSummary]);

  const handleUploadTake = useCallback(
    (takeId: string) => {
      const d = latest.current.dest;
      void runOperation("upload", async () => {
        lastErrorLine.current = null;
        setUploadingId(takeId);
        const summary = await invoke<UploadSummary>("upload_take", { dest: d, takeId });
        const one = toCloudMap(await invoke("check_cloud_one", { dest: d, takeId }));
        setCloud((prev) => mergeCloud(prev, one));
        setChecked((prev) => (prev.has(takeId) ? prev : new Set(prev).add(takeId)));
        reportUploadSummary(summary);
      });
    },
    [runOperation, reportUploadSummary],
  );

  const handleCancelUpload = useCallback(() => {
    invoke("cancel_upload").catch(() => {});
  }, []);

  const openPreview = useCallback((compPath: string, name: string) => {
    setPreview({ src: convertFileSrc(compPath), label: name });
  }, []);

  const closePreview = useCallback(() => setPreview(null), []);
  const closeError = useCallback(() => setErrorMessage(null), []);
  const rescan = useCallback(() => void scanFolder(), [scanFolder]);

  // ---- layout ---------------------------------------------------------------------------------

  const hasDest = dest !== "";
  const pulling = isRunning("pull");

  const rescanButton = (
    <button type="button" className="btn btn--ghost btn--sm" onClick={rescan} disabled={!hasDest}>
      ⟳ Re-scan
    </button>
  );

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
            <CollapsibleSection
              step={1}
              label="Destination"
              defaultOpen={!hasDest}
              summary={hasDest ? <span className="mono">{dest}</span> : "none chosen"}
            >
              <p className="sec__blurb">Select the destination folder for Tarsk sync.</p>
              <div className="sec__actions">
                <button type="button" className="btn" onClick={handleChooseFolder}>
                  {hasDest ? "Change folder…" : "Choose folder…"}
                </button>
                <button type="button" className="btn" onClick={handleShowFolder} disabled={!hasDest}>
                  Show folder…
                </button>
              </div>
            </CollapsibleSection>

            <CollapsibleSection
              step={2}
              label="Pull from iPhone"
              summary={
                <span className="summary-inline">
                  <span>
                    <span className="num">{counts.rawCount}</span> unorganized take(s) in Raw/
                  </span>
                  <SummaryButton onClick={handlePull} disabled={!hasDest || busy}>
                    <DownloadIcon size={14} />
                    {pulling ? "Pulling…" : "Pull takes"}
                  </SummaryButton>
                  {pulling && pullProgress && (
                    <>
                      {pullProgress.takesTotal > 0 && (
                        <span className="pullbar__takes">
                          {pullProgress.takesDone}/{pullProgress.takesTotal}
                        </span>
                      )}
                      <span className="pullbar">
                        <span
                          className="pullbar__fill"
                          style={{ width: `${Math.max(0, Math.min(100, pullProgress.pct))}%` }}
                        />
                      </span>
                      <span className="pullbar__pct">{pullProgress.pct}%</span>
                    </>
                  )}
                </span>
              }
            >
              <div className="sec__cols">
                <div className="sec__left">
                  <p className="sec__blurb">Copies the Tarsk app's Recordings/ folder off a tethered iPhone over USB.</p>
                </div>
                <div className="sec__right">
                  <FolderGlance
                    title="Raw/"
                    subtitle="id-named; pulled verbatim"
                    entries={rawEntries}
                    action={rescanButton}
                  />
                </div>
              </div>
            </CollapsibleSection>

            <CollapsibleSection
              step={3}
              label="Organize"
              summary={
                <span className="summary-inline">
                  <span>
                    <span className="num">{counts.renamedCount}</span> take(s) renamed into{" "}
                    <span className="mono">Takes/</span>
                  </span>
                  <SummaryButton
                    onClick={handleOrganize}
                    disabled={!signedIn || !hasDest || counts.totalTakes === 0 || busy}
                  >
                    {isRunning("organize") ? "Organizing…" : "Organize"}
                  </SummaryButton>
                  {!signedIn && <span className="signin-hint">Sign in to Organize</span>}
                </span>
              }
            >
              <div className="sec__cols">
                <div className="sec__left">
                  <p className="sec__blurb">
                    Moves pulled takes out of Raw/ into Takes/ with human-readable names from the server, and
                    re-applies naming to takes already in Takes/. Takes with no cloud row yet stay in Raw/ and
                    can't be uploaded.
                  </p>
                  {!signedIn && (
                    <div className="sec__actions">
                      <span className="sec__meta">Sign in to organize.</span>
                    </div>
                  )}
                </div>
                <div className="sec__right">
                  <FolderGlance
                    title="Takes/"
                    subtitle="renamed; ready to upload"
                    entries={takesEntries}
                    action={rescanButton}
                  />
                </div>
              </div>
            </CollapsibleSection>

            <section className="card panel">
              <div className="panel__head">
                <span className="panel__badge">4</span>
                <div>
                  <div className="panel__title">Upload</div>
                  <div className="panel__sub">Upload take files to cloud storage · uses your Tarsk storage.</div>
                </div>
                <div className="panel__actions">
                  {!signedIn && <span className="signin-hint">Sign in to Upload</span>}
                  <button
                    type="button"
                    className="btn btn--ghost"
                    onClick={handleCheckCloud}
                    disabled={!signedIn || !hasDest || busy}
                  >
                    <CloudIcon size={16} />
                    {isRunning("check") ? "Checking…" : "Check cloud"}
                  </button>
                  <button
                    type="button"
                    className="btn btn--primary"
                    onClick={handleUploadAll}
                    disabled={!signedIn || !hasDest || counts.totalTakes === 0 || busy}
                  >
                    <UploadIcon size={16} />
                    {isRunning("upload") ? "Uploading…" : "Upload all"}
                  </button>
                </div>
              </div>
              <div className="stats">
                <StatCard value={counts.totalTakes} label="Local takes" tone="accent" />
                <StatCard value={counts.inCloudCount ?? "—"} label="In cloud" tone="plain" />
                <StatCard value={counts.fullyUploadedCount ?? "—"} label="Fully uploaded" tone="ok" />
              </div>
              <TakesTable
                takes={takeList}
                cloud={cloud}
                checked={checked}
                uploadingId={uploadingId}
                uploadPct={uploadPct}
                signedIn={signedIn}
                busy={busy}
                onUpload={handleUploadTake}
                onCancel={handleCancelUpload}
                onPreview={openPreview}
              />
            </section>
          </div>
        </ScrollAreaContext.Provider>
      </main>
      <LogBar entries={logEntries} onClear={clearLog} />
      {preview && <VideoPreviewModal src={preview.src} label={preview.label} onClose={closePreview} />}
      {errorMessage && <ErrorModal message={errorMessage} onClose={closeError} />}
    </div>
  );
}

/** A button in a section's summary row: its click does not reach the row (the section stays as it is). */
function SummaryButton({ onClick, disabled, children }: { onClick: () => void; disabled: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      className="btn btn--primary btn--sm"
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      disabled={disabled}
    >
      {children}
    </button>
  );
}
