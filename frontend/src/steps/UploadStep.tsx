import { CloudIcon, UploadIcon } from "../components/icons";
import { StatCard } from "../components/StatCard";
import { TakesTable } from "../components/TakesTable";
import type { TakeCounts } from "../lib/cloud";
import type { CloudKindMap, TakeInfo } from "../types";

/** Step 4: the cloud check, the uploads and the table of takes. */
export function UploadStep({
  takes,
  counts,
  cloud,
  checked,
  signedIn,
  hasDest,
  busy,
  checking,
  uploading,
  uploadingId,
  uploadPct,
  onCheckCloud,
  onUploadAll,
  onUploadTake,
  onCancelUpload,
  onPreview,
}: {
  takes: TakeInfo[];
  counts: TakeCounts;
  cloud: CloudKindMap;
  checked: ReadonlySet<string>;
  signedIn: boolean;
  hasDest: boolean;
  busy: boolean;
  checking: boolean;
  uploading: boolean;
  uploadingId: string | null;
  uploadPct: number | null;
  onCheckCloud: () => void;
  onUploadAll: () => void;
  onUploadTake: (takeId: string) => void;
  onCancelUpload: () => void;
  onPreview: (compPath: string, name: string) => void;
}) {
  return (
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
            onClick={onCheckCloud}
            disabled={!signedIn || !hasDest || busy}
          >
            <CloudIcon size={16} />
            {checking ? "Checking…" : "Check cloud"}
          </button>
          <button
            type="button"
            className="btn btn--primary"
            onClick={onUploadAll}
            disabled={!signedIn || !hasDest || counts.totalTakes === 0 || busy}
          >
            <UploadIcon size={16} />
            {uploading ? "Uploading…" : "Upload all"}
          </button>
        </div>
      </div>
      <div className="stats">
        <StatCard value={counts.totalTakes} label="Local takes" tone="accent" />
        <StatCard value={counts.inCloudCount ?? "—"} label="In cloud" tone="plain" />
        <StatCard value={counts.fullyUploadedCount ?? "—"} label="Fully uploaded" tone="ok" />
      </div>
      <TakesTable
        takes={takes}
        cloud={cloud}
        checked={checked}
        uploadingId={uploadingId}
        uploadPct={uploadPct}
        signedIn={signedIn}
        busy={busy}
        onUpload={onUploadTake}
        onCancel={onCancelUpload}
        onPreview={onPreview}
      />
    </section>
  );
}
