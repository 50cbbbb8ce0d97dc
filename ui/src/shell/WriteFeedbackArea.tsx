// The write-feedback area at the top of a page: the entries visible to the page's viewer scope.
import { useSyncExternalStore } from "react";
import { feedbackStore, type ViewerScope, type WriteFeedbackEntry } from "./feedbackStore";

const BADGES: Record<string, string> = { partial: "Partial", skipped: "Skipped", warning: "Notice", error: "Error", success: "Done" };

export function WriteFeedbackArea({ viewer }: { viewer: ViewerScope }) {
  const entries = useSyncExternalStore(
    (listener) => feedbackStore.subscribe(listener),
    () => feedbackStore.all(),
  ).filter((entry) => entry.formalCrudTerminalPresentation !== "suppress" && feedbackStore.visible(viewer).includes(entry));
  if (entries.length === 0) return null;
  return (
    <section className="write-feedback-panel" aria-live="polite" aria-label="Write feedback">
      {entries.map((entry) => (entry.formalCrudTerminalPresentation === "guidance-only" ? <Guidance key={entry.id} entry={entry} /> : <Entry key={entry.id} entry={entry} />))}
    </section>
  );
}

function Guidance({ entry }: { entry: WriteFeedbackEntry }) {
  const lines = entry.details.length > 0 ? entry.details : [entry.summary ?? entry.title];
  return (
    <aside className={`write-feedback-guidance write-feedback-guidance-${entry.severity}`}>
      <ul>{lines.map((line) => <li key={line}>{line}</li>)}</ul>
      <button type="button" className="secondary-button" onClick={() => feedbackStore.dismiss(entry.id)}>Dismiss</button>
    </aside>
  );
}

function Entry({ entry }: { entry: WriteFeedbackEntry }) {
  return (
    <article className={`write-feedback-entry write-feedback-entry-${entry.severity}`}>
      <span className="write-feedback-badge">{BADGES[entry.severity] ?? "Info"}</span>
      <h3>{entry.title}</h3>
      {entry.summary && <p>{entry.summary}</p>}
      <button type="button" className="secondary-button" onClick={() => feedbackStore.dismiss(entry.id)}>Dismiss</button>
      {entry.details.length > 1 && (
        <details>
          <summary>Details</summary>
          <ul>{entry.details.slice(1).map((line) => <li key={line}>{line}</li>)}</ul>
        </details>
      )}
    </article>
  );
}
