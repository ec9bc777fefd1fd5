import { useId, useState, type ReactNode } from "react";
import { ChevronDownIcon } from "./icons";

interface CollapsibleSectionProps {
  step: number;
  label: string;
  summary: ReactNode;
  defaultOpen?: boolean;
  children?: ReactNode;
}

export const SECTION_KEY_PREFIX = "section-open:";

function readStoredOpen(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storeOpen(key: string, open: boolean): void {
  try {
    window.localStorage.setItem(key, open ? "1" : "0");
  } catch {
    /* storage unavailable: the section still opens and closes */
  }
}

export function CollapsibleSection({ step, label, summary, defaultOpen = false, children }: CollapsibleSectionProps) {
  const key = SECTION_KEY_PREFIX + label;
  // Read once when first built; a later change of defaultOpen does not move the section.
  const [open, setOpen] = useState<boolean>(() => {
    const stored = readStoredOpen(key);
    return stored === null ? defaultOpen : stored === "1";
  });
  const hasBody = children !== undefined && children !== null && children !== false;
  const bodyId = useId();

  const toggle = () => {
    if (!hasBody) return;
    const next = !open;
    setOpen(next);
    storeOpen(key, next);
  };

  // (the space between the two names them "2 Pull from iPhone"; a flex row does not draw it)
  const title = (
    <>
      <span className="summary__num">{step}</span>{" "}
      <span className="summary__label">{label}</span>
    </>
  );
  // The row reacts to a click anywhere on it, but the control that assistive technology and the
  // keyboard reach is the button of the step number and label: the row also holds other buttons
  // (Pull, Organize), and a control must not hold others. The button has no handler of its own;
  // its click (also from Enter or Space) reaches the row like any other.
  return (
    <section className="card">
      <div className={"summary" + (hasBody ? " summary--btn" : "")} onClick={toggle}>
        {hasBody ? (
          <button
            type="button"
            className="summary__toggle"
            aria-expanded={open}
            aria-controls={open ? bodyId : undefined}
          >
            {title}
          </button>
        ) : (
          title
        )}
        <span className="summary__value">{summary}</span>
        <span className="summary__spacer" />
        {hasBody && (
          <ChevronDownIcon size={18} className={"summary__chev" + (open ? " summary__chev--open" : "")} />
        )}
      </div>
      {hasBody && open && (
        <div className="summary__body" id={bodyId}>
          {children}
        </div>
      )}
    </section>
  );
}
