import { CollapsibleSection } from "../components/CollapsibleSection";
import type { DirEntry } from "../types";
import { FolderStepBody, SummaryButton } from "./parts";

/** Step 3: moving pulled takes into Takes/ under the names the backend gives them. */
export function OrganizeStep({
  renamedCount,
  takesEntries,
  signedIn,
  hasDest,
  canOrganize,
  organizing,
  onOrganize,
  onRescan,
}: {
  renamedCount: number;
  takesEntries: DirEntry[];
  signedIn: boolean;
  hasDest: boolean;
  /** Signed in, a folder with takes, nothing running. */
  canOrganize: boolean;
  organizing: boolean;
  onOrganize: () => void;
  onRescan: () => void;
}) {
  return (
    <CollapsibleSection
      step={3}
      label="Organize"
      summary={
        <span className="summary-inline">
          <span>
            <span className="num">{renamedCount}</span> take(s) renamed into <span className="mono">Takes/</span>
          </span>
          <SummaryButton onClick={onOrganize} disabled={!canOrganize}>
            {organizing ? "Organizing…" : "Organize"}
          </SummaryButton>
          {!signedIn && <span className="signin-hint">Sign in to Organize</span>}
        </span>
      }
    >
      <FolderStepBody
        folder="Takes/"
        subtitle="renamed; ready to upload"
        entries={takesEntries}
        hasDest={hasDest}
        onRescan={onRescan}
      >
        <p className="sec__blurb">
          Moves pulled takes out of Raw/ into Takes/ with human-readable names from the server, and re-applies
          naming to takes already in Takes/. Takes with no cloud row yet stay in Raw/ and can't be uploaded.
        </p>
        {!signedIn && (
          <div className="sec__actions">
            <span className="sec__meta">Sign in to organize.</span>
          </div>
        )}
      </FolderStepBody>
    </CollapsibleSection>
  );
}
