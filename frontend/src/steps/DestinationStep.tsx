import { CollapsibleSection } from "../components/CollapsibleSection";

/** Step 1: the library folder, chosen in the folder dialog and shown in the file manager. */
export function DestinationStep({
  dest,
  onChoose,
  onShow,
}: {
  dest: string;
  onChoose: () => void;
  onShow: () => void;
}) {
  const hasDest = dest !== "";
  return (
    <CollapsibleSection
      step={1}
      label="Destination"
      defaultOpen={!hasDest}
      summary={hasDest ? <span className="mono">{dest}</span> : "none chosen"}
    >
      <p className="sec__blurb">Select the destination folder for Tarsk sync.</p>
      <div className="sec__actions">
        <button type="button" className="btn" onClick={onChoose}>
          {hasDest ? "Change folder…" : "Choose folder…"}
        </button>
        <button type="button" className="btn" onClick={onShow} disabled={!hasDest}>
          Show folder…
        </button>
      </div>
    </CollapsibleSection>
  );
}
