import { memo, type ReactNode } from "react";
import type { DirEntry } from "../types";

interface FolderGlanceProps {
  title: string;
  subtitle?: string;
  entries: DirEntry[];
  action?: ReactNode;
}

export const FolderGlance = memo(function FolderGlance({ title, subtitle, entries, action }: FolderGlanceProps) {
  const files = entries.reduce((n, e) => (e.isDir ? n : n + 1), 0);
  return (
    <div className="glance">
      <div className="glance__head">
        <span className="glance__title mono">{title}</span>
        <span className="glance__count">{`· ${files} files`}</span>
        {action && <span className="glance__action">{action}</span>}
      </div>
      {subtitle && <div className="glance__sub">{subtitle}</div>}
      {/* It scrolls, so the keyboard can reach it to scroll it. */}
      <div className="glance__body" tabIndex={0} role="region" aria-label={title}>
        {entries.length === 0 ? (
          <div className="glance__empty">(empty)</div>
        ) : (
          entries.map((e, i) => (
            <div
              key={i}
              className={"glance__row" + (e.isDir ? " glance__row--dir" : "")}
              style={{ paddingLeft: 4 + 14 * (Number(e.depth) || 0) }}
            >
              {e.isDir ? `${e.name}/` : e.name}
            </div>
          ))
        )}
      </div>
    </div>
  );
});
