import { createContext, memo, useContext } from "react";
import {
  ARTIFACT_KINDS,
  CHIP_STATE_TEXT,
  KIND_LABELS,
  chipStateOf,
  cloudKindsOf,
  cloudStateOf,
  formatTakeTime,
  type ChipState,
} from "../lib/cloud";
import type { CloudKindMap, TakeInfo } from "../types";
import { CheckIcon, UploadIcon } from "./icons";
import { TakeThumbnail } from "./TakeThumbnail";

export function ArtifactChip({ label, state }: { label: string; state: ChipState }) {
  return (
    <span className={`chip chip--${state}`} title={`${label} · ${CHIP_STATE_TEXT[state]}`}>
      <span className="chip__dot" />
      {label}
    </span>
  );
}

interface CloudCellProps {
  take: TakeInfo;
  cloud: CloudKindMap;
  checked: ReadonlySet<string>;
  uploading: boolean;
  uploadPct: number | null;
}

export function CloudCell({ take, cloud, checked, uploading, uploadPct }: CloudCellProps) {
  if (uploading) {
    const pct = uploadPct ?? 0;
    return (
      <div className="cloud-uploading">
        <span className="table__cloud table__cloud--accent">uploading…</span>
        <div className="rowupload__prog">
          <div className="rowupload__bar">
            <div className="rowupload__fill" style={{ width: `${Math.max(0, Math.min(100, pct))}%` }} />
          </div>
          <span className="rowupload__pct">{pct}%</span>
        </div>
      </div>
    );
  }
  const st = cloudStateOf(take, cloud, checked);
  switch (st.kind) {
    case "unchecked":
      return (
        <span className="table__cloud table__cloud--faint" title="not checked">
          ?
        </span>
      );
    case "orphan":
      return <span className="table__cloud table__cloud--faint">no cloud row</span>;
    case "all":
      return <span className="table__cloud table__cloud--ok">all in cloud</span>;
    default:
      return <span className="table__cloud">{`partial · ${st.n}/${st.total}`}</span>;
  }
}

interface ActionCellProps {
  take: TakeInfo;
  cloud: CloudKindMap;
  checked: ReadonlySet<string>;
  uploading: boolean;
  signedIn: boolean;
  busy: boolean;
  onUpload: (takeId: string) => void;
  onCancel: () => void;
}

export function ActionCell({ take, cloud, checked, uploading, signedIn, busy, onUpload, onCancel }: ActionCellProps) {
  if (uploading) {
    return (
      <button
        type="button"
        className="btn btn--sm btn--warn"
        onClick={(e) => {
          e.stopPropagation();
          onCancel();
        }}
      >
        Cancel
      </button>
    );
  }
  const st = cloudStateOf(take, cloud, checked);
  if (st.kind === "all") {
    return (
      <button type="button" className="btn btn--sm btn--ok" disabled>
        <CheckIcon size={13} /> Uploaded
      </button>
    );
  }
  if (st.kind === "orphan") {
    return (
      <button type="button" className="btn btn--sm btn--ghost" disabled title="No cloud row — organize first">
        Upload
      </button>
    );
  }
  return (
    <button
      type="button"
      className="btn btn--sm btn--primary"
      disabled={!signedIn || busy}
      onClick={() => onUpload(take.id)}
    >
      <UploadIcon size={14} /> Upload
    </button>
  );
}

interface TakeRowProps {
  take: TakeInfo;
  cloudKinds: string[] | undefined;
  isChecked: boolean;
  uploading: boolean;
  signedIn: boolean;
  busy: boolean;
  onUpload: (takeId: string) => void;
  onCancel: () => void;
  onPreview: (compPath: string, name: string) => void;
}

// The upload percentage reaches only the row being uploaded: a progress event re-renders one cell,
// not the table.
const UploadPctContext = createContext<number | null>(null);

function LiveCloudCell(props: Omit<CloudCellProps, "uploadPct">) {
  return <CloudCell {...props} uploadPct={useContext(UploadPctContext)} />;
}

const EMPTY_CHECKED: ReadonlySet<string> = new Set();

// A row depends only on its own take's slice of the cloud map, so that an event about one
// take re-renders one row.
const TakeRow = memo(function TakeRow({
  take,
  cloudKinds,
  isChecked,
  uploading,
  signedIn,
  busy,
  onUpload,
  onCancel,
  onPreview,
}: TakeRowProps) {
  const cloud: CloudKindMap = cloudKinds === undefined ? {} : { [take.id]: cloudKinds };
  const checked = isChecked ? new Set([take.id]) : EMPTY_CHECKED;
  const compPath = take.compPath;
  return (
    <div className="table__row">
      <div className="table__take" title={take.name}>
        <span className="table__take-name">{take.name}</span>
        {take.createdAtMs !== null && take.createdAtMs !== undefined && (
          <span className="table__take-date">{formatTakeTime(take.createdAtMs)}</span>
        )}
      </div>
      <TakeThumbnail
        compPath={compPath}
        onOpen={() => {
          if (compPath) onPreview(compPath, take.name);
        }}
      />
      <div className="chips">
        {ARTIFACT_KINDS.map((kind, i) => (
          <ChipSlot key={kind} kind={kind} index={i} take={take} cloudKinds={cloudKinds} />
        ))}
      </div>
      {uploading ? (
        <LiveCloudCell take={take} cloud={cloud} checked={checked} uploading />
      ) : (
        <CloudCell take={take} cloud={cloud} checked={checked} uploading={false} uploadPct={null} />
      )}
      <div className="table__action">
        <ActionCell
          take={take}
          cloud={cloud}
          checked={checked}
          uploading={uploading}
          signedIn={signedIn}
          busy={busy}
          onUpload={onUpload}
          onCancel={onCancel}
        />
      </div>
    </div>
  );
});

function ChipSlot({
  kind,
  index,
  take,
  cloudKinds,
}: {
  kind: string;
  index: number;
  take: TakeInfo;
  cloudKinds: string[] | undefined;
}) {
  return (
    <>
      <ArtifactChip label={KIND_LABELS[kind]} state={chipStateOf(kind, take.kinds, cloudKinds)} />
      {index === 4 && <span className="chips__break" />}
    </>
  );
}

interface TakesTableProps {
  takes: TakeInfo[];
  cloud: CloudKindMap;
  checked: ReadonlySet<string>;
  uploadingId: string | null;
  uploadPct: number | null;
  signedIn: boolean;
  busy: boolean;
  onUpload: (takeId: string) => void;
  onCancel: () => void;
  onPreview: (compPath: string, name: string) => void;
}

const TakesRows = memo(function TakesRows({
  takes,
  cloud,
  checked,
  uploadingId,
  signedIn,
  busy,
  onUpload,
  onCancel,
  onPreview,
}: Omit<TakesTableProps, "uploadPct">) {
  return (
    <div className="table">
      <div className="table__head">
        <span className="uc">Take</span>
        <span className="uc" />
        <span className="uc">Artifacts</span>
        <span className="uc" style={{ textAlign: "right" }}>
          Cloud
        </span>
        <span className="uc" style={{ textAlign: "right" }}>
          Action
        </span>
      </div>
      {takes.length === 0 ? (
        <div className="table__empty">No takes scanned yet — pick a destination folder above and Scan.</div>
      ) : (
        // The rows stand in a body of their own, so that a first list is built apart from the
        // page and inserted in one step.
        <div className="table__body">
          {takes.map((take) => {
            const uploading = uploadingId !== null && uploadingId === take.id;
            return (
              <TakeRow
                key={take.id}
                take={take}
                cloudKinds={cloudKindsOf(cloud, take.id)}
                isChecked={checked.has(take.id)}
                uploading={uploading}
                signedIn={signedIn}
                busy={busy}
                onUpload={onUpload}
                onCancel={onCancel}
                onPreview={onPreview}
              />
            );
          })}
        </div>
      )}
    </div>
  );
});

export function TakesTable({ uploadPct, ...rest }: TakesTableProps) {
  return (
    <UploadPctContext.Provider value={uploadPct}>
      <TakesRows {...rest} />
    </UploadPctContext.Provider>
  );
}
