import { CollapsibleSection } from "../components/CollapsibleSection";
import { DownloadIcon } from "../components/icons";
import type { DirEntry, PullProgress } from "../types";
import { FolderStepBody, SummaryButton } from "./parts";

/** Step 2: pulling the recordings off the phone into Raw/, with the pull's progress. */
export function PullStep({
  rawCount,
  rawEntries,
  hasDest,
  busy,
  pulling,
  progress,
  onPull,
  onRescan,
}: {
  rawCount: number;
  rawEntries: DirEntry[];
  hasDest: boolean;
  busy: boolean;
  pulling: boolean;
  progress: PullProgress | null;
  onPull: () => void;
  onRescan: () => void;
}) {
  return (
    <CollapsibleSection
      step={2}
      label="Pull from iPhone"
      summary={
        <span className="summary-inline">
          <span>
            <span className="num">{rawCount}</span> unorganized take(s) in Raw/
          </span>
          <SummaryButton onClick={onPull} disabled={!hasDest || busy}>
            <DownloadIcon size={14} />
            {pulling ? "Pulling…" : "Pull takes"}
          </SummaryButton>
          {pulling && progress && (
            <>
              {progress.takesTotal > 0 && (
                <span className="pullbar__takes">
                  {progress.takesDone}/{progress.takesTotal}
                </span>
              )}
              <span className="pullbar">
                <span className="pullbar__fill" style={{ width: `${Math.max(0, Math.min(100, progress.pct))}%` }} />
              </span>
              <span className="pullbar__pct">{progress.pct}%</span>
            </>
          )}
        </span>
      }
    >
      <FolderStepBody
        folder="Raw/"
        subtitle="id-named; pulled verbatim"
        entries={rawEntries}
        hasDest={hasDest}
        onRescan={onRescan}
      >
        <p className="sec__blurb">Copies the Tarsk app's Recordings/ folder off a tethered iPhone over USB.</p>
      </FolderStepBody>
    </CollapsibleSection>
  );
}
