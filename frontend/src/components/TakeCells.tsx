// The cells of a take's row: the artifact chips, the cloud state and the action button, with the
// rule for what that button is.
import { CHIP_STATE_TEXT, KIND_LABELS, chipStateOf, cloudStateOf, type ChipState } from "../lib/cloud";
import type { CloudKindMap, TakeInfo } from "../types";
import { CheckIcon, UploadIcon } from "./icons";

export function ArtifactChip({ label, state }: { label: string; state: ChipState }) {
  return (
    <span className={`chip chip--${state}`} title={`${label} · ${CHIP_STATE_TEXT[state]}`}>
      <span className="chip__dot" />
      {label}
    </span>
  );
}

export interface CloudCellProps {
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

/** What a row's action button is, and whether a click or the keyboard can reach it. */
export function rowAction(
  take: TakeInfo,
  cloud: CloudKindMap,
  checked: ReadonlySet<string>,
  uploading: boolean,
  signedIn: boolean,
  busy: boolean,
): { kind: "cancel" | "uploaded" | "orphan" | "upload"; enabled: boolean } {
  if (uploading) return { kind: "cancel", enabled: true };
  const st = cloudStateOf(take, cloud, checked);
  if (st.kind === "all") return { kind: "uploaded", enabled: false };
  if (st.kind === "orphan") return { kind: "orphan", enabled: false };
  return { kind: "upload", enabled: signedIn && !busy };
}

export function ActionCell({ take, cloud, checked, uploading, signedIn, busy, onUpload, onCancel }: ActionCellProps) {
  const action = rowAction(take, cloud, checked, uploading, signedIn, busy);
  switch (action.kind) {
    case "cancel":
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
    case "uploaded":
      return (
        <button type="button" className="btn btn--sm btn--ok" disabled>
          <CheckIcon size={13} /> Uploaded
        </button>
      );
    case "orphan":
      return (
        <button type="button" className="btn btn--sm btn--ghost" disabled title="No cloud row — organize first">
          Upload
        </button>
      );
    default:
      return (
        <button
          type="button"
          className="btn btn--sm btn--primary"
          disabled={!action.enabled}
          onClick={() => onUpload(take.id)}
        >
          <UploadIcon size={14} /> Upload
        </button>
      );
  }
}

/** One artifact kind's chip; the chips break into two lines after the fifth. */
export function ChipSlot({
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
