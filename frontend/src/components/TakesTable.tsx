import {
  createContext,
  memo,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { ARTIFACT_KINDS, cloudKindsOf, formatTakeTime } from "../lib/cloud";
import type { CloudKindMap, TakeInfo } from "../types";
import { ActionCell, ChipSlot, CloudCell, rowAction, type CloudCellProps } from "./TakeCells";
import { TakeThumbnail, type ThumbFlags } from "./TakeThumbnail";
import { useTabAcrossRows } from "./useTabAcrossRows";

interface TakeRowProps {
  take: TakeInfo;
  /** Position in the list, from 0; the row's place and its index for assistive technology. */
  index: number;
  /** Distance of the row's top from the top of the table body, in pixels. */
  top: number;
  last: boolean;
  measure: (el: HTMLElement | null) => void;
  thumbFlags: ThumbFlags;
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
  index,
  top,
  last,
  measure,
  thumbFlags,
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
    <div
      ref={measure}
      className={"table__row" + (last ? " table__row--last" : "")}
      role="row"
      aria-rowindex={index + 2}
      data-index={index}
      style={{ transform: `translateY(${top}px)` }}
    >
      <div className="table__take" role="cell" title={take.name}>
        <span className="table__take-name">{take.name}</span>
        {take.createdAtMs !== null && take.createdAtMs !== undefined && (
          <span className="table__take-date">{formatTakeTime(take.createdAtMs)}</span>
        )}
      </div>
      <div className="table__cell" role="cell">
        <TakeThumbnail
          compPath={compPath}
          flags={thumbFlags}
          onOpen={() => {
            if (compPath) onPreview(compPath, take.name);
          }}
        />
      </div>
      <div className="chips" role="cell">
        {ARTIFACT_KINDS.map((kind, i) => (
          <ChipSlot key={kind} kind={kind} index={i} take={take} cloudKinds={cloudKinds} />
        ))}
      </div>
      <div className="table__cell" role="cell">
        {uploading ? (
          <LiveCloudCell take={take} cloud={cloud} checked={checked} uploading />
        ) : (
          <CloudCell take={take} cloud={cloud} checked={checked} uploading={false} uploadPct={null} />
        )}
      </div>
      <div className="table__action" role="cell">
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

/**
 * The element that scrolls the page's content. The table builds only the rows within sight of its
 * visible part, so it must know it; the page provides it around its main area.
 */
export const ScrollAreaContext = createContext<HTMLElement | null>(null);

// Only the rows near the visible part of the scroll area are built: a library of 10,000 takes
// costs about what a library of a screenful costs, in the first render, in every event that
// touches a row and in every frame. The rows beyond are stood in for by the body's height.
/** Height of a row not yet measured. */
const ROW_HEIGHT_GUESS = 88;
/** Rows built beyond each edge of the visible part, so that scrolling shows no gap and a
 *  thumbnail is built before it comes within its loading margin. */
const OVERSCAN_ROWS = 6;

/** The top of `el` in the scrolled content of `area`, in pixels. */
function offsetInArea(el: HTMLElement, area: HTMLElement): number {
  return el.getBoundingClientRect().top - area.getBoundingClientRect().top - area.clientTop + area.scrollTop;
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
  const area = useContext(ScrollAreaContext);
  const bodyRef = useRef<HTMLDivElement>(null);
  const hasRows = takes.length > 0;

  // Where the body starts within the scrolled content; it moves when a section above opens.
  const [scrollMargin, setScrollMargin] = useState(0);
  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body || !area) return;
    const update = () => {
      const m = offsetInArea(body, area);
      setScrollMargin((prev) => (Math.abs(prev - m) < 0.5 ? prev : m));
    };
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(area);
    for (const child of area.children) observer.observe(child);
    return () => observer.disconnect();
  }, [area, hasRows]);

  // The row holding the focus stays built while it is scrolled away, so the focus stays on it.
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const indexOfId = useMemo(() => new Map(takes.map((t, i) => [t.id, i])), [takes]);
  const focusedIndex = focusedId === null ? undefined : indexOfId.get(focusedId);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (focusedIndex === undefined || indexes.includes(focusedIndex)) return indexes;
      return [...indexes, focusedIndex].sort((a, b) => a - b);
    },
    [focusedIndex],
  );

  const virtualizer = useVirtualizer<HTMLElement, HTMLElement>({
    count: takes.length,
    getScrollElement: useCallback(() => area, [area]),
    estimateSize: useCallback(() => ROW_HEIGHT_GUESS, []),
    getItemKey: useCallback((i: number) => takes[i].id, [takes]),
    overscan: OVERSCAN_ROWS,
    scrollMargin,
    rangeExtractor,
  });

  // Each thumbnail's flags live here, per take, so a row built again after scrolling away shows
  // its still (or its fallback) at once and never loads a video that failed once.
  const thumbFlags = useRef(new Map<string, ThumbFlags>());
  useEffect(() => {
    const flags = thumbFlags.current;
    for (const id of flags.keys()) if (!indexOfId.has(id)) flags.delete(id);
  }, [indexOfId]);
  const flagsOf = (id: string) => {
    let f = thumbFlags.current.get(id);
    if (!f) thumbFlags.current.set(id, (f = { inView: false, loadFailed: false }));
    return f;
  };

  const onKeyDown = useTabAcrossRows({
    bodyRef,
    takes,
    indexOfId,
    enabledAt: (i) => {
      const t = takes[i];
      return rowAction(t, cloud, checked, uploadingId === t.id, signedIn, busy).enabled;
    },
    scrollToIndex: (i) => virtualizer.scrollToIndex(i, { align: "auto" }),
  });

  const items = virtualizer.getVirtualItems();
  return (
    <div className="table" role="table" aria-label="Takes" aria-rowcount={takes.length + 1}>
      <div className="table__head" role="row" aria-rowindex={1}>
        <span className="uc" role="columnheader">
          Take
        </span>
        <span className="uc" role="columnheader" />
        <span className="uc" role="columnheader">
          Artifacts
        </span>
        <span className="uc" role="columnheader" style={{ textAlign: "right" }}>
          Cloud
        </span>
        <span className="uc" role="columnheader" style={{ textAlign: "right" }}>
          Action
        </span>
      </div>
      {!hasRows ? (
        <div role="row">
          <div role="cell" className="table__empty">
            No takes scanned yet — pick a destination folder above and Scan.
          </div>
        </div>
      ) : (
        <div
          ref={bodyRef}
          className="table__body"
          role="rowgroup"
          style={{ height: virtualizer.getTotalSize() }}
          onKeyDown={onKeyDown}
          onFocus={(e) => {
            const row = (e.target as HTMLElement).closest<HTMLElement>(".table__row");
            setFocusedId(row ? (takes[Number(row.dataset.index)]?.id ?? null) : null);
          }}
          onBlur={(e) => {
            if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusedId(null);
          }}
        >
          {items.map((item) => {
            const take = takes[item.index];
            const uploading = uploadingId !== null && uploadingId === take.id;
            return (
              <TakeRow
                key={take.id}
                take={take}
                index={item.index}
                top={item.start - scrollMargin}
                last={item.index === takes.length - 1}
                measure={virtualizer.measureElement}
                thumbFlags={flagsOf(take.id)}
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
