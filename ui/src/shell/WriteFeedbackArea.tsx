// The write-feedback area at the top of a page: the entries visible to the page's viewer scope.
import { useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { createFeedbackHandle, feedbackStore, isVisibleTo, type FeedbackHandle, type ViewerScope, type WriteFeedbackEntry } from "../data/feedbackStore";

export type WriteFeedbackPresentation = "default" | "primary-page";

const BADGES: Record<string, string> = { partial: "Partial", skipped: "Skipped", warning: "Notice", error: "Error", success: "Done" };

const subscribe = (listener: () => void) => feedbackStore.subscribe(listener);
const snapshot = () => feedbackStore.all();

/** A page's feedback handle with its visible entries, newest first, kept current. */
export function useWriteFeedback(viewer: ViewerScope): FeedbackHandle & { visibleEntries: WriteFeedbackEntry[] } {
  const all = useSyncExternalStore(subscribe, snapshot);
  // The handle is made anew only when the viewer's page, project, owner keys or reach change.
  const handle = useMemo(() => createFeedbackHandle(viewer), [viewer.page, viewer.projectId, (viewer.ownerKeys ?? []).join("\u0000"), viewer.wholePage]);
  return { ...handle, visibleEntries: all.filter((entry) => isVisibleTo(entry, viewer)) };
}

export interface WriteFeedbackAreaProps {
  /** The viewer whose entries are read from the page-wide store. */
  viewer?: ViewerScope;
  /** Or the entries and dismiss operation of a handle the page already holds. */
  entries?: readonly WriteFeedbackEntry[];
  onDismiss?: (id: string) => void;
  presentation?: WriteFeedbackPresentation;
}

type HeadingLevel = 2 | 3 | 4 | 5 | 6;
const HEADINGS = "h1, h2, h3, h4, h5, h6, [role='heading']";

// The entries' titles come one level below the last heading before the area, so the page's outline
// skips no level wherever the area sits (under a page's title, or inside a section).
function levelAfterHeadingBefore(area: HTMLElement): HeadingLevel {
  let before: Element | undefined;
  for (const heading of document.querySelectorAll(HEADINGS)) {
    if (area.contains(heading)) continue;
    if (!(area.compareDocumentPosition(heading) & Node.DOCUMENT_POSITION_PRECEDING)) break;
    before = heading;
  }
  const level = before ? Number(before.getAttribute("aria-level")) || Number(before.tagName.slice(1)) || 1 : 1;
  return Math.min(6, Math.max(2, level + 1)) as HeadingLevel;
}

export function WriteFeedbackArea({ viewer, entries, onDismiss, presentation = "default" }: WriteFeedbackAreaProps) {
  const all = useSyncExternalStore(subscribe, snapshot);
  const area = useRef<HTMLElement>(null);
  const [level, setLevel] = useState<HeadingLevel>(2);
  const source = entries ?? (viewer ? all.filter((entry) => isVisibleTo(entry, viewer)) : []);
  const dismiss = onDismiss ?? ((id: string) => feedbackStore.dismiss(id));
  const shown = source.filter(
    (entry) => entry.formalCrudTerminalPresentation !== "suppress" && !(presentation === "primary-page" && entry.severity === "skipped"),
  );
  const drawn = shown.length > 0;
  useLayoutEffect(() => {
    if (drawn && area.current) setLevel(levelAfterHeadingBefore(area.current));
  }, [drawn]);
  if (!drawn) return null;
  return (
    <section ref={area} className="write-feedback-panel" aria-live="polite" aria-label="Write feedback">
      {shown.map((entry) =>
        presentation === "primary-page" ? (
          <PrimaryPageLine key={entry.id} entry={entry} dismiss={dismiss} />
        ) : entry.formalCrudTerminalPresentation === "guidance-only" ? (
          <Guidance key={entry.id} entry={entry} dismiss={dismiss} />
        ) : (
          <Entry key={entry.id} entry={entry} dismiss={dismiss} level={level} />
        ),
      )}
    </section>
  );
}

interface EntryProps {
  entry: WriteFeedbackEntry;
  dismiss: (id: string) => void;
}

function PrimaryPageLine({ entry, dismiss }: EntryProps) {
  const text = entry.formalCrudTerminalPresentation === "guidance-only" ? entry.details[0] ?? entry.summary ?? entry.title : entry.summary ?? entry.title;
  return (
    <div className={`write-feedback-entry write-feedback-entry-${entry.severity} write-feedback-entry--primary-page`} role={entry.severity === "error" ? "alert" : "status"}>
      <span>{text}</span>
      <button type="button" className="write-feedback-close" aria-label="Close notice" onClick={() => dismiss(entry.id)}>×</button>
    </div>
  );
}

function Guidance({ entry, dismiss }: EntryProps) {
  const lines = entry.details.length > 0 ? entry.details : [entry.summary ?? entry.title];
  return (
    <aside className={`write-feedback-guidance write-feedback-guidance-${entry.severity}`}>
      <ul>{lines.map((line) => <li key={line}>{line}</li>)}</ul>
      <button type="button" className="secondary-button" onClick={() => dismiss(entry.id)}>Dismiss</button>
    </aside>
  );
}

function Group({ title, lines }: { title: string; lines: readonly string[] }) {
  if (lines.length === 0) return null;
  return (
    <details className="write-feedback-group">
      <summary>{title}</summary>
      <ul>{lines.map((line) => <li key={line}>{line}</li>)}</ul>
    </details>
  );
}

function Entry({ entry, dismiss, level }: EntryProps & { level: HeadingLevel }) {
  const Title = `h${level}` as const;
  const context = [entry.operationLabel, entry.reason].filter((part): part is string => !!part);
  return (
    <article className={`write-feedback-entry write-feedback-entry-${entry.severity}`}>
      <span className="write-feedback-badge">{BADGES[entry.severity] ?? "Info"}</span>
      <Title className="write-feedback-title">{entry.title}</Title>
      {entry.summary && <p>{entry.summary}</p>}
      <button type="button" className="secondary-button" onClick={() => dismiss(entry.id)}>Dismiss</button>
      {context.length > 0 && <p className="write-feedback-context">{context.join(" · ")}</p>}
      <Group title="Details" lines={entry.details.slice(1)} />
      <Group title="Entities" lines={entry.affectedEntities} />
      <Group title="Scopes" lines={entry.affectedScopes} />
    </article>
  );
}
