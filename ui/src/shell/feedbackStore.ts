// The page-wide store behind every page's write-feedback area: entries tagged with the page,
// project and owner they concern, so each page shows only its own.
import type { RefreshEvent } from "../data/refreshEvents";
import type { WriteFeedback } from "../data/writeFeedback";
import { FORMAL_CRUD_OPERATIONS, publishToast, type ToastResult } from "./toastStore";

export type FeedbackSeverity = "success" | "info" | "warning" | "partial" | "skipped" | "error";
export type FeedbackSource = "pageMessage" | "writeFeedback" | "refreshEvent" | "reloadError";

export type FeedbackScope =
  | { classification: "global"; source?: string; systemClassification?: string }
  | {
      classification: "action-local" | "project" | "owner";
      page: string;
      projectId?: string;
      ownerType?: string;
      ownerId?: string;
      channel?: string;
      actionKind?: string;
    };

export interface WriteFeedbackEntry {
  id: string;
  severity: FeedbackSeverity;
  title: string;
  summary?: string;
  operation?: string;
  operationLabel?: string;
  dedupeKey?: string;
  reason?: string;
  details: string[];
  affectedEntities: string[];
  affectedScopes: string[];
  createdAt: string;
  source: FeedbackSource;
  scope: FeedbackScope;
  formalCrudTerminalPresentation?: "suppress" | "guidance-only";
}

export interface ViewerScope {
  page: string;
  projectId?: string;
  ownerKeys?: string[];
}

const PER_SCOPE = 5;
const TOTAL = 50;
const SAME_NOTICE_MS = 3500;

export function scopeKey(scope: FeedbackScope): string {
  if (scope.classification === "global") return ["global", scope.source ?? "", scope.systemClassification ?? ""].join(":");
  return [scope.classification, scope.page, scope.projectId ?? "", scope.ownerType ?? "", scope.ownerId ?? "", scope.channel ?? "", scope.actionKind ?? ""].join(":");
}

export function isVisibleTo(entry: Pick<WriteFeedbackEntry, "scope">, viewer: ViewerScope): boolean {
  const scope = entry.scope;
  if (scope.classification === "global") return true;
  if (scope.page !== viewer.page) return false;
  if (scope.projectId && scope.projectId !== viewer.projectId) return false;
  if (!scope.ownerType && !scope.ownerId) return true;
  const owner = `${scope.ownerType ?? ""}:${scope.ownerId ?? ""}`;
  return (viewer.ownerKeys ?? []).some((key) => (scope.channel ? key === `${owner}:${scope.channel}` : key === owner || key.startsWith(`${owner}:`)));
}

export class FeedbackStore {
  private entries: WriteFeedbackEntry[] = [];
  private readonly signatures = new Map<string, number>();
  private readonly listeners = new Set<() => void>();
  private readonly seenEvents = new Set<string>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  all = (): readonly WriteFeedbackEntry[] => this.entries;
  visible = (viewer: ViewerScope): WriteFeedbackEntry[] => this.entries.filter((entry) => isVisibleTo(entry, viewer));

  push(entry: WriteFeedbackEntry): void {
    const key = scopeKey(entry.scope);
    let entries = this.entries;
    if (entry.operation) entries = entries.filter((e) => !(scopeKey(e.scope) === key && e.operation === entry.operation));
    if (entry.dedupeKey) {
      entries = [entry, ...entries.filter((e) => !(e.dedupeKey === entry.dedupeKey && scopeKey(e.scope) === key))];
    } else {
      const signature = [key, entry.source, entry.severity, entry.operation ?? "", entry.reason ?? "", entry.title, entry.summary ?? "", entry.details.join("|")].join("::");
      const last = this.signatures.get(signature);
      const at = this.now();
      if (last !== undefined && at - last < SAME_NOTICE_MS) entries = entries.filter((e) => signatureOf(e) !== signature);
      entries = [entry, ...entries];
      this.signatures.set(signature, at);
    }
    let kept = 0;
    entries = entries.filter((e) => scopeKey(e.scope) !== key || ++kept <= PER_SCOPE);
    this.entries = entries.slice(0, TOTAL);
    this.listeners.forEach((listener) => listener());
  }

  dismiss(id: string): void {
    this.entries = this.entries.filter((entry) => entry.id !== id);
    this.listeners.forEach((listener) => listener());
  }

  clear(viewer: ViewerScope): void {
    this.entries = this.entries.filter((entry) => !isVisibleTo(entry, viewer));
    this.listeners.forEach((listener) => listener());
  }

  /** A refresh event is turned into an entry once, and only when it reports a problem. */
  seenRefreshEvent(id: string): boolean {
    if (this.seenEvents.has(id)) return true;
    this.seenEvents.add(id);
    return false;
  }
}

function signatureOf(entry: WriteFeedbackEntry): string {
  return [scopeKey(entry.scope), entry.source, entry.severity, entry.operation ?? "", entry.reason ?? "", entry.title, entry.summary ?? "", entry.details.join("|")].join("::");
}

export const feedbackStore = new FeedbackStore();

const TITLES: Record<FeedbackSeverity, string> = {
  error: "Action failed",
  partial: "Completed with partial result",
  skipped: "Action skipped",
  warning: "Completed with notice",
  success: "Action completed",
  info: "Write feedback",
};

export function severityOfFeedback(feedback: WriteFeedback): FeedbackSeverity {
  if (feedback.errors.length > 0 || feedback.status === "error") return "error";
  if (feedback.status === "partial" || feedback.partial) return "partial";
  if (feedback.skipped.length > 0 || feedback.status === "skipped") return "skipped";
  if (feedback.warnings.length > 0 || feedback.missingReferences.length > 0) return "warning";
  return feedback.status === "success" ? "success" : "info";
}

/** The toast a write or event derives: only formal operations reported by a service write. */
export function deriveToast(
  source: string,
  operation: string | undefined,
  status: string | undefined,
  entities: { type: string; relation?: string }[],
): { objectType: string; action: "create" | "update" | "delete"; result: ToastResult } | undefined {
  const row = operation ? FORMAL_CRUD_OPERATIONS.get(operation) : undefined;
  if (source !== "service.write" || !row || !["success", "partial", "error"].includes(status ?? "")) return undefined;
  if (status !== "success") {
    const objectType = row.objectTypes.length === 1 ? row.objectTypes[0] : row.objectTypes.find((type) => entities.length === 1 && entities[0]?.type === type);
    return objectType ? { objectType, action: row.action, result: "failure" } : undefined;
  }
  const relation = { create: "created", update: "updated", delete: "deleted" }[row.action];
  const matching = entities.filter((entity) => entity.relation === relation);
  if (matching.length !== 1) return undefined;
  const type = matching[0]?.type === "output" ? "researchOutput" : matching[0]?.type === "routeNode" ? "route" : matching[0]?.type;
  return type && row.objectTypes.includes(type) ? { objectType: type, action: row.action, result: "success" } : undefined;
}

let idCounter = 0;
const entryId = (source: string): string => `${source}:${Date.now()}:${(idCounter++).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

/** Pushes a write feedback for a page; a failed (not user-cancelled) write publishes a failure toast. */
export function pushWriteFeedback(feedback: WriteFeedback, page: string, projectId?: string): WriteFeedbackEntry {
  const severity = severityOfFeedback(feedback);
  const details = [
    ...new Set(
      [
        ...feedback.errors,
        ...feedback.warnings,
        ...feedback.skipped.map((item) => `Skipped: ${item}`),
        ...feedback.missingReferences.map((ref) => ref.message ?? `Missing reference:${ref.relationType ? ` ${ref.relationType}` : ""} ${ref.targetType ?? ""}:${ref.targetId ?? ""}`),
        ...feedback.messages.map((message) => message.message),
      ].map((text) => text.trim()).filter((text) => text !== ""),
    ),
  ].slice(0, 8);
  const toast = deriveToast("service.write", feedback.operation, feedback.status, feedback.affectedEntities);
  const scope: FeedbackScope = projectId === undefined ? { classification: "action-local", page } : { classification: "action-local", page, projectId };
  const entry: WriteFeedbackEntry = {
    id: entryId("writeFeedback"),
    severity,
    title: TITLES[severity],
    summary: details[0] ?? feedback.operation,
    operation: feedback.operation,
    details,
    affectedEntities: feedback.affectedEntities.slice(0, 6).map((entity) => `${entity.id ? entity.id : entity.type}${entity.relation ? ` (${entity.relation})` : ""}`),
    affectedScopes: feedback.affectedScopes.slice(0, 6).map((s) => s.module),
    createdAt: feedback.createdAt,
    source: "writeFeedback",
    scope,
  };
  if (toast?.result === "success" && severity === "success") entry.formalCrudTerminalPresentation = "suppress";
  else if (toast?.result === "failure") entry.formalCrudTerminalPresentation = "guidance-only";
  feedbackStore.push(entry);
  const cancelled = feedback.messages.some((message) => message.code === "user_cancelled");
  if (!cancelled && (severity === "error" || feedback.status !== "success")) {
    const row = FORMAL_CRUD_OPERATIONS.get(feedback.operation);
    const objectType = toast?.objectType ?? row?.objectTypes[0];
    if (row && objectType) publishToast({ objectType, action: row.action, result: "failure" });
  }
  return entry;
}

export type { RefreshEvent };

export type PageFeedbackInput = Pick<WriteFeedbackEntry, "severity" | "title" | "summary" | "operation" | "operationLabel" | "dedupeKey" | "reason"> & {
  details?: string[];
  scope?: FeedbackScope;
};

/** A page's own message; an error of a formal operation also raises its failure toast. */
export function pushPageFeedback(input: PageFeedbackInput, page: string, projectId?: string): WriteFeedbackEntry {
  const scope: FeedbackScope = input.scope ?? (projectId === undefined ? { classification: "action-local", page } : { classification: "action-local", page, projectId });
  const entry: WriteFeedbackEntry = {
    id: entryId("pageMessage"),
    severity: input.severity,
    title: input.title,
    summary: input.summary,
    operation: input.operation,
    operationLabel: input.operationLabel,
    dedupeKey: input.dedupeKey,
    reason: input.reason,
    details: input.details ?? [],
    affectedEntities: [],
    affectedScopes: [],
    createdAt: new Date().toISOString(),
    source: "pageMessage",
    scope,
  };
  const row = input.operation ? FORMAL_CRUD_OPERATIONS.get(input.operation) : undefined;
  if (row && input.severity === "error") {
    entry.formalCrudTerminalPresentation = "guidance-only";
    const objectType = row.objectTypes[0];
    if (objectType && row.objectTypes.length === 1) publishToast({ objectType, action: row.action, result: "failure" });
  } else if (row && input.severity === "success" && entry.details.length === 0 && row.objectTypes.length === 1) {
    entry.formalCrudTerminalPresentation = "suppress";
  }
  feedbackStore.push(entry);
  return entry;
}

function refreshSeverity(event: RefreshEvent): FeedbackSeverity {
  if (event.errors.length > 0 || event.writeFeedbackStatus === "error") return "error";
  if (event.writeFeedbackStatus === "partial") return "partial";
  if (event.skipped.length > 0 || event.writeFeedbackStatus === "skipped") return "skipped";
  if (event.warnings.length > 0) return "warning";
  return "info";
}

/** A refresh event that reports a problem, once per event id; clean events make no entry. */
export function pushRefreshEventFeedback(event: RefreshEvent, page: string, projectId?: string): WriteFeedbackEntry | undefined {
  if (feedbackStore.seenRefreshEvent(event.id)) return undefined;
  const status = event.writeFeedbackStatus;
  const problem =
    status === "error" || status === "partial" || status === "skipped" || event.warnings.length > 0 || event.errors.length > 0 || event.skipped.length > 0 ||
    (!!event.reason && status !== "success");
  if (!problem) return undefined;
  const severity = refreshSeverity(event);
  const details = [...event.errors, ...event.warnings, ...event.skipped.map((item) => `Skipped: ${item}`), ...(event.reason ? [event.reason] : []), ...event.keys];
  const entry: WriteFeedbackEntry = {
    id: entryId("refreshEvent"),
    severity,
    title: TITLES[severity],
    summary: details[0] ?? event.operation,
    operation: event.operation,
    reason: event.reason,
    details,
    affectedEntities: event.affectedEntities.slice(0, 6).map((entity) => entity.id ?? entity.type),
    affectedScopes: event.affectedScopes.slice(0, 6).map((scope) => scope.module),
    createdAt: event.createdAt,
    source: "refreshEvent",
    scope: projectId === undefined ? { classification: "action-local", page } : { classification: "action-local", page, projectId },
  };
  if (deriveToast(event.source, event.operation, status, event.affectedEntities)?.result === "failure") entry.formalCrudTerminalPresentation = "guidance-only";
  feedbackStore.push(entry);
  return entry;
}

/** A reload of the page that failed after a refresh event. */
export function pushReloadErrorFeedback(error: unknown, event: RefreshEvent, page: string, projectId?: string): WriteFeedbackEntry {
  const entry: WriteFeedbackEntry = {
    id: entryId("reloadError"),
    severity: "warning",
    title: "Page refresh did not complete",
    summary: error instanceof Error ? error.message : String(error),
    reason: `page:${page}`,
    details: [...(event.reason ? [event.reason] : []), ...event.keys],
    affectedEntities: event.affectedEntities.slice(0, 6).map((entity) => entity.id ?? entity.type),
    affectedScopes: event.affectedScopes.slice(0, 6).map((scope) => scope.module),
    createdAt: new Date().toISOString(),
    source: "reloadError",
    scope: projectId === undefined ? { classification: "action-local", page } : { classification: "action-local", page, projectId },
  };
  feedbackStore.push(entry);
  return entry;
}
