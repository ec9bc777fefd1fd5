import type { ReactNode } from "react";
import { FolderGlance } from "../components/FolderGlance";
import type { DirEntry } from "../types";

/** A button in a section's summary row: its click does not reach the row (the section stays as it is). */
export function SummaryButton({
  onClick,
  disabled,
  children,
}: {
  onClick: () => void;
  disabled: boolean;
  children: ReactNode;
}) {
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

/** Scans the chosen folder again; the folder listings of the pull and organize steps carry it. */
function RescanButton({ onRescan, hasDest }: { onRescan: () => void; hasDest: boolean }) {
  return (
    <button type="button" className="btn btn--ghost btn--sm" onClick={onRescan} disabled={!hasDest}>
      ⟳ Re-scan
    </button>
  );
}

/** A folder step's body: its text on the left, a glance at its folder (with Re-scan) on the right. */
export function FolderStepBody({
  children,
  folder,
  subtitle,
  entries,
  hasDest,
  onRescan,
}: {
  children: ReactNode;
  folder: string;
  subtitle: string;
  entries: DirEntry[];
  hasDest: boolean;
  onRescan: () => void;
}) {
  return (
    <div className="sec__cols">
      <div className="sec__left">{children}</div>
      <div className="sec__right">
        <FolderGlance
          title={folder}
          subtitle={subtitle}
          entries={entries}
          action={<RescanButton onRescan={onRescan} hasDest={hasDest} />}
        />
      </div>
    </div>
  );
}
