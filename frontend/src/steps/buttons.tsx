import type { ReactNode } from "react";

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
export function RescanButton({ onRescan, hasDest }: { onRescan: () => void; hasDest: boolean }) {
  return (
    <button type="button" className="btn btn--ghost btn--sm" onClick={onRescan} disabled={!hasDest}>
      ⟳ Re-scan
    </button>
  );
}
