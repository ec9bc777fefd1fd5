import { memo, useEffect, useRef, useState } from "react";
import type { LogEntry } from "../lib/log";
import { ChevronDownIcon } from "./icons";

interface LogBarProps {
  entries: LogEntry[];
  onClear: () => void;
}

export const LogBar = memo(function LogBar({ entries, onClear }: LogBarProps) {
  const [open, setOpen] = useState(false);
  const scrollRef = useRef<HTMLDivElement>(null);
  const newest = entries.length > 0 ? entries[entries.length - 1] : null;

  useEffect(() => {
    if (!open) return;
    const el = scrollRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [open, entries]);

  return (
    <footer className={"logbar" + (open ? " logbar--open" : "")}>
      {open && (
        // It scrolls, so the keyboard can reach it to scroll it.
        <div className="logbar__scroll" ref={scrollRef} tabIndex={0} role="region" aria-label="Log">
          {entries.length === 0 ? (
            <div className="logbar__line logbar__line--empty">No log entries.</div>
          ) : (
            entries.map((e) => (
              <div key={e.id} className={"logbar__line" + (e.error ? " logbar__line--err" : "")}>
                {e.node}
              </div>
            ))
          )}
        </div>
      )}
      <div className="logbar__bar">
        <button
          type="button"
          className="logbar__tag"
          title={open ? "Collapse log" : "Expand log history"}
          onClick={() => setOpen((o) => !o)}
        >
          LOG
          {entries.length > 0 && <span className="logbar__count">{entries.length}</span>}
          <ChevronDownIcon size={12} className="logbar__chevron" />
        </button>
        <span className={"logbar__msg" + (newest?.error ? " logbar__msg--err" : "")}>{newest?.node}</span>
        <button type="button" className="btn btn--ghost btn--sm" onClick={onClear}>
          Clear
        </button>
      </div>
    </footer>
  );
});
