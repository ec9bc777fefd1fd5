import { useLayoutEffect, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import type { TakeInfo } from "../types";

interface TabAcrossRows {
  /** The table's body, holding the built rows (`.table__row` with `data-index`). */
  bodyRef: RefObject<HTMLDivElement | null>;
  takes: TakeInfo[];
  indexOfId: ReadonlyMap<string, number>;
  /** Whether the action button of the row at this index takes the focus. */
  enabledAt: (index: number) => boolean;
  /** Scrolls until the row at this index is built. */
  scrollToIndex: (index: number) => void;
}

/**
 * Tab and Shift+Tab walk every row's action, also to rows not built yet: past the last built
 * button the table scrolls to the next row whose button takes the focus, and focuses it once that
 * row is built. Answers the body's key handler.
 */
export function useTabAcrossRows({ bodyRef, takes, indexOfId, enabledAt, scrollToIndex }: TabAcrossRows) {
  const [focusNext, setFocusNext] = useState<string | null>(null);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const body = bodyRef.current;
    const row = (e.target as HTMLElement).closest<HTMLElement>(".table__row");
    if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey || !body || !row) return;
    const buttons = [...body.querySelectorAll<HTMLButtonElement>(".table__row button:not(:disabled)")];
    const step = e.shiftKey ? -1 : 1;
    const at = buttons.indexOf(e.target as HTMLButtonElement);
    if (at < 0 || buttons[at + step]) return; // the browser moves within the built rows
    for (let i = Number(row.dataset.index) + step; i >= 0 && i < takes.length; i += step) {
      if (!enabledAt(i)) continue;
      e.preventDefault();
      setFocusNext(takes[i].id);
      scrollToIndex(i);
      return;
    }
  };

  useLayoutEffect(() => {
    if (focusNext === null) return;
    const index = indexOfId.get(focusNext);
    const row = bodyRef.current?.querySelector<HTMLElement>(`.table__row[data-index="${index}"]`);
    if (index !== undefined && !row) return; // not built yet
    row?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    setFocusNext(null);
  });

  return onKeyDown;
}
