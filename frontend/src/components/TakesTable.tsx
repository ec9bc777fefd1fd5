import {
  createContext,
  memo,
  useCallback,
  useContext,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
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
// not the table. It is held in a small store of the table that only the uploading row's cell
// subscribes to (a context would make React walk the whole table to find its one reader).
interface PctStore {
  value: number | null;
  listeners: Set<() => void>;
}

const PctStoreContext = createContext<PctStore>({ value: null, listeners: new Set() });

function usePct(store: PctStore): number | null {
  return useSyncExternalStore(
    useCallback(
      (onChange: () => void) => {
        store.listeners.add(onChange);
        return () => {
          store.listeners.delete(onChange);
        };
      },
      [store],
    ),
    () => store.value,
  );
}

function LiveCloudCell(props: Omit<CloudCellProps, "uploadPct">) {
  return <CloudCell {...props} uploadPct={usePct(useContext(PctStoreContext))} />;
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

// The rows stand in chunks of at most CHUNK_ROWS, and a chunk far from the visible area is
// neither laid out nor painted. Chunking keeps each frame's work independent of the length of the
// table: with thousands of skipped rows side by side, every frame that touched one row (an upload
// percentage, a width easing) went over all of them in layout, hit testing and intersection
// checks; now it goes over the chunks and the rows of the chunks on screen.
const CHUNK_ROWS = 50;
/** Height of a row not yet laid out, for the scroll size of a chunk never shown. */
const ROW_HEIGHT_GUESS = 88;

interface Chunk {
  key: number;
  takes: TakeInfo[];
}

/**
 * Splits the takes into chunks, keeping every take that stays in the list in the chunk it was in,
 * so that a re-scan keeps each row (and its thumbnail's flags and video) instead of rebuilding the
 * rows whose position moved. New takes join the chunk before them while it has room, else start
 * new chunks; a take that moved behind others of its old chunk (a changed order) moves to another.
 */
export function assignChunks(
  takes: TakeInfo[],
  chunkOf: ReadonlyMap<string, number>,
  newKey: () => number,
  size = CHUNK_ROWS,
): Chunk[] {
  const chunks: Chunk[] = [];
  const closed = new Set<number>();
  for (const take of takes) {
    const last = chunks.length > 0 ? chunks[chunks.length - 1] : null;
    const was = chunkOf.get(take.id);
    if (was !== undefined && last?.key === was) {
      last.takes.push(take);
    } else if (was !== undefined && !closed.has(was)) {
      if (last) closed.add(last.key);
      chunks.push({ key: was, takes: [take] });
    } else if (last && last.takes.length < size) {
      last.takes.push(take);
    } else {
      if (last) closed.add(last.key);
      chunks.push({ key: newKey(), takes: [take] });
    }
  }
  return chunks;
}

function useStableChunks(takes: TakeInfo[]): Chunk[] {
  // The chunk of each take as last shown, and the next unused chunk key.
  const shown = useRef<ReadonlyMap<string, number>>(new Map());
  const nextKey = useRef(1);
  const chunks = useMemo(() => assignChunks(takes, shown.current, () => nextKey.current++), [takes]);
  useLayoutEffect(() => {
    const m = new Map<string, number>();
    for (const c of chunks) for (const t of c.takes) m.set(t.id, c.key);
    shown.current = m;
  }, [chunks]);
  return chunks;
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
  const chunks = useStableChunks(takes);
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
          {chunks.map((chunk) => (
            <div
              key={chunk.key}
              className="table__chunk"
              style={{ containIntrinsicSize: `auto ${chunk.takes.length * ROW_HEIGHT_GUESS}px` }}
            >
              {chunk.takes.map((take) => {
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
          ))}
        </div>
      )}
    </div>
  );
});

export function TakesTable({ uploadPct, ...rest }: TakesTableProps) {
  const [store] = useState<PctStore>(() => ({ value: uploadPct, listeners: new Set() }));
  useLayoutEffect(() => {
    if (store.value === uploadPct) return;
    store.value = uploadPct;
    for (const l of [...store.listeners]) l();
  }, [store, uploadPct]);
  return (
    <PctStoreContext.Provider value={store}>
      <TakesRows {...rest} />
    </PctStoreContext.Provider>
  );
}
