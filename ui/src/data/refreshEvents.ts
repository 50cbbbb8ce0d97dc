// The in-page bus of refresh events: a write publishes, pages watching matching keys reload.
import { nowIso } from "./clock";
import { randomUuid } from "./ids";
import { normalizeWriteFeedback, type AffectedEntity, type AffectedScope, type WriteFeedback, type WriteStatus } from "./writeFeedback";

export interface RefreshEvent {
  id: string;
  keys: string[];
  affectedEntities: AffectedEntity[];
  affectedScopes: AffectedScope[];
  source: string;
  operation?: string;
  reason?: string;
  writeFeedbackStatus?: WriteStatus;
  warnings: string[];
  errors: string[];
  skipped: string[];
  createdAt: string;
}

export type RefreshSubscriber = (event: RefreshEvent) => void;

const subscribers = new Set<{ fn: RefreshSubscriber }>();

export function subscribeRefreshEvents(subscriber: RefreshSubscriber): { unsubscribe: () => void } {
  const entry = { fn: subscriber };
  subscribers.add(entry);
  return { unsubscribe: () => void subscribers.delete(entry) };
}

/** Delivers a copy to every subscriber in subscription order; a throwing subscriber stops delivery. */
export function publishRefreshEvent(event: RefreshEvent): RefreshEvent {
  for (const entry of [...subscribers]) entry.fn(structuredClone(event));
  return structuredClone(event);
}

export function newRefreshEventId(): string {
  return randomUuid() ?? `refresh_${Date.now()}_${Math.random().toString(36).slice(2, 10).padEnd(8, "0")}`;
}

export interface PublishOptions {
  id?: string;
  additionalKeys?: string[];
  source?: string;
  reason?: string;
  createdAt?: string;
}

export function refreshEventFromFeedback(feedback: WriteFeedback, options: PublishOptions = {}): RefreshEvent {
  const event: RefreshEvent = {
    id: options.id ?? newRefreshEventId(),
    keys: [...new Set([...feedback.refreshKeys, ...(options.additionalKeys ?? [])].filter((key) => key !== ""))],
    affectedEntities: structuredClone(feedback.affectedEntities),
    affectedScopes: structuredClone(feedback.affectedScopes),
    source: options.source ?? "service.write",
    operation: feedback.operation,
    writeFeedbackStatus: feedback.status,
    warnings: [...feedback.warnings],
    errors: [...feedback.errors],
    skipped: [...feedback.skipped],
    createdAt: options.createdAt ?? feedback.createdAt ?? nowIso(),
  };
  if (options.reason !== undefined) event.reason = options.reason;
  return event;
}

const PUBLISH_FAILED = "RefreshEvent publish failed; business write result was preserved.";

/** Publishes the event of a feedback; a failure to publish amends the feedback instead of losing it. */
export function publishWriteFeedback(feedback: WriteFeedback, options: PublishOptions = {}): WriteFeedback {
  try {
    publishRefreshEvent(refreshEventFromFeedback(feedback, options));
    return feedback;
  } catch {
    return normalizeWriteFeedback({
      ...feedback,
      status: feedback.status === "success" ? "partial" : feedback.status,
      warnings: [...feedback.warnings, PUBLISH_FAILED],
      messages: [...feedback.messages, { severity: "warning", message: PUBLISH_FAILED, code: "refresh_publish_failed" }],
    });
  }
}

export function publishServiceWrite(feedback: WriteFeedback | undefined, reason?: string): WriteFeedback | undefined {
  if (!feedback) return undefined;
  return publishWriteFeedback(feedback, reason === undefined ? { source: "service.write" } : { source: "service.write", reason });
}

function keyMatches(eventKey: string, watched: string): boolean {
  if (eventKey === watched || eventKey === "global.changed" || watched === "global.changed") return true;
  if (watched.endsWith(".*")) {
    const stem = watched.slice(0, -2);
    return eventKey === stem || eventKey.startsWith(`${stem}.`);
  }
  return false;
}

export function refreshEventMatches(event: Pick<RefreshEvent, "keys">, watchedKeys: readonly string[]): boolean {
  // A page watching "global.changed" reloads on every event, even one without keys.
  if (watchedKeys.includes("global.changed")) return true;
  return event.keys.some((eventKey) => watchedKeys.some((watched) => keyMatches(eventKey, watched)));
}
