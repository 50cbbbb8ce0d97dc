// The page-wide store behind every page's write-feedback area: entries tagged with the page,
// project and owner they concern, so each page shows only its own.
import type { RefreshEvent } from "./refreshEvents";
import {
  adaptToWriteFeedback,
  errorFeedbackFromException,
  type AdaptOptions,
  type AffectedEntity,
  type AffectedScope,
  type WriteFeedback,
} from "./writeFeedback";
import { deriveToast, dismissToast, FORMAL_CRUD_OPERATIONS, getCurrentToast, isToastPresentedSuccess, publishToast, type DerivedToast } from "./toastStore";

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
  /** A page about no one project or owner (Settings) sees every notice of its page, however narrowed. */
  wholePage?: boolean;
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
  if (viewer.wholePage) return true;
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
      const signature = signatureOf(entry);
      const last = this.signatures.get(signature);
      const at = this.now();
      for (const [seen, time] of this.signatures) if (at - time >= SAME_NOTICE_MS) this.signatures.delete(seen);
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

  /** Takes away the entries that pass `test`; the listeners hear of it only when one went. */
  dismissWhere(test: (entry: WriteFeedbackEntry) => boolean): WriteFeedbackEntry[] {
    const gone = this.entries.filter(test);
    if (gone.length === 0) return gone;
    this.entries = this.entries.filter((entry) => !test(entry));
    this.listeners.forEach((listener) => listener());
    return gone;
  }

  clearByDedupeKey(viewer: ViewerScope, dedupeKey: string): void {
    this.entries = this.entries.filter((entry) => entry.dedupeKey !== dedupeKey || !isVisibleTo(entry, viewer));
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

const MAX_LABELS = 6;
const MAX_DETAILS = 8;

// Page messages the manuscript switch and open dialogs report themselves, by operation and severity.
const SUPPRESSED_PAGE_MESSAGES: ReadonlyMap<string, readonly FeedbackSeverity[]> = new Map([
  ["experiment.manuscript.switch", ["success"]],
  ["experiment.manuscript.switchNoOp", ["info"]],
  ["experiment.manuscript.switchCanceled", ["info"]],
  ["experiment.manuscript.switchConfirmCanceled", ["info"]],
  ["experiment.manuscript.externalRegistrationCanceled", ["info"]],
  ["experimentRun.manuscript.formalSwitch", ["success"]],
  ["experimentRun.manuscript.formalSwitchNoop", ["info"]],
  ["literature.manuscript.switch", ["success", "info"]],
  ["review.manuscript.setCurrent", ["success"]],
  ["output.markdown.switch", ["success"]],
  ["experiment.manuscript.openCurrent", ["success"]],
  ["experimentRun.manuscript.open", ["success"]],
  ["output.markdown.load", ["success"]],
  ["review.manuscript.openCurrent", ["success"]],
]);

const OWNER_TYPES = new Set(["review", "experiment", "experimentRun", "literature", "resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"]);

const SCOPE_PARTS: readonly [string, keyof AffectedScope][] = [
  ["project", "projectId"], ["route", "routeNodeId"], ["task", "taskId"], ["review", "reviewId"], ["experiment", "experimentId"],
  ["literature", "literatureId"], ["gap", "outputGapId"], ["candidate", "outputCandidateId"], ["output", "researchOutputId"],
];

type LabelledEntity = Pick<AffectedEntity, "type" | "id" | "relation"> & { label?: unknown };

function entityLabels(entities: readonly LabelledEntity[]): string[] {
  return entities.slice(0, MAX_LABELS).map((entity) => {
    const label = typeof entity.label === "string" && entity.label !== "" ? entity.label : `${entity.type}:${entity.id}`;
    return entity.relation ? `${label} (${entity.relation})` : label;
  });
}

function scopeLabels(scopes: readonly AffectedScope[]): string[] {
  return scopes.slice(0, MAX_LABELS).map((scope) => {
    const parts = SCOPE_PARTS.filter(([, key]) => scope[key]).map(([name, key]) => `${name}:${scope[key]}`);
    return parts.length > 0 ? `${scope.module} (${parts.join(", ")})` : scope.module;
  });
}

function cleanDetails(texts: readonly string[]): string[] {
  return [...new Set(texts.map((text) => text.trim()).filter((text) => text !== ""))];
}

const entryId = (source: FeedbackSource): string => `${source}:${Date.now()}:${Math.random().toString(36).slice(2, 10)}`;

/** The default scope of what a page pushes. */
export function actionLocalScope(page: string, projectId?: string): FeedbackScope {
  return projectId === undefined ? { classification: "action-local", page } : { classification: "action-local", page, projectId };
}

const typeOf = (type: string) => (type === "output" ? "researchOutput" : type);

// The records a write deleted or archived, as "type:id": they have left the lists they were picked from.
const removedBy = (feedback: WriteFeedback): Set<string> =>
  new Set(feedback.affectedEntities.filter((entity) => entity.relation === "deleted" || entity.relation === "archived").map((entity) => `${typeOf(entity.type)}:${entity.id}`));

/**
 * Whether a write took a record out of the lists. A page whose project follows the record it shows
 * files such an answer under the project of its list instead: the record is gone, and the page moves
 * on to another record (or none), possibly of another project.
 */
export const removesRecord = (feedback: WriteFeedback): boolean => removedBy(feedback).size > 0;

/**
 * A write that touched exactly one owner is shown to that owner; one that touched one project, to that
 * project. A record the write deleted or archived has left the lists it was chosen from: its result
 * stays with the page (and the project) it was asked from.
 */
export function narrowWriteScope(feedback: WriteFeedback, base: FeedbackScope): FeedbackScope {
  const deleted = removedBy(feedback);
  const owners = new Map<string, { type: string; id: string }>();
  for (const entity of feedback.affectedEntities) {
    const type = typeOf(entity.type);
    const key = `${type}:${entity.id}`;
    if (OWNER_TYPES.has(type) && !deleted.has(key)) owners.set(key, { type, id: entity.id });
  }
  const projects = [...new Set(feedback.affectedScopes.map((scope) => scope.projectId).filter((id): id is string => !!id && !deleted.has(`project:${id}`)))];
  const onlyProject = projects.length === 1 ? projects[0] : undefined;
  if (base.classification === "global") return base;
  const owner = owners.size === 1 ? [...owners.values()][0] : undefined;
  if (owner) {
    const projectId = onlyProject ?? base.projectId;
    return { classification: "owner", page: base.page, ...(projectId === undefined ? {} : { projectId }), ownerType: owner.type, ownerId: owner.id };
  }
  if (onlyProject !== undefined) return { classification: "project", page: base.page, projectId: onlyProject };
  return base;
}

export function severityOfFeedback(feedback: WriteFeedback): FeedbackSeverity {
  if (feedback.errors.length > 0 || feedback.status === "error") return "error";
  if (feedback.status === "partial" || feedback.partial) return "partial";
  if (feedback.skipped.length > 0 || feedback.status === "skipped") return "skipped";
  if (feedback.warnings.length > 0 || feedback.missingReferences.length > 0) return "warning";
  return feedback.status === "success" ? "success" : "info";
}

function missingReferenceText(ref: WriteFeedback["missingReferences"][number]): string {
  if (ref.message) return ref.message;
  return `Missing reference:${ref.relationType ? ` ${ref.relationType}` : ""} ${ref.targetType ?? ""}:${ref.targetId ?? ""}`;
}

/**
 * A write that went through after refusals of the same write (its retry): the refusals' entries on
 * its page go. A refusal is of the same write when it has the same operation and names the same
 * record, or names none and was a create (its record did not exist yet). True when any went.
 */
function clearRetriedRefusals(feedback: WriteFeedback, page: string, toast: DerivedToast): boolean {
  const records = new Set(feedback.affectedEntities.map((entity) => `${typeOf(entity.type)}:${entity.id}`));
  const namesRecord = (entry: WriteFeedbackEntry) => entry.scope.classification === "owner" || entry.affectedEntities.length > 0;
  const sameRecord = (entry: WriteFeedbackEntry) =>
    (entry.scope.classification !== "global" && !!entry.scope.ownerId && records.has(`${entry.scope.ownerType}:${entry.scope.ownerId}`)) ||
    entry.affectedEntities.some((label) => records.has(label.replace(/ \([^)]*\)$/, "")));
  const cleared = feedbackStore.dismissWhere((entry) =>
    entry.severity === "error" && entry.operation === feedback.operation && entry.scope.classification !== "global" && entry.scope.page === page &&
    (sameRecord(entry) || (!namesRecord(entry) && toast.action === "create")));
  if (cleared.length === 0) return false;
  // The refusal's toast gives way to the write's own, which says it is stored now.
  const current = getCurrentToast();
  if (current?.result === "failure" && current.objectType === toast.objectType && current.action === toast.action) dismissToast(current.id);
  publishToast(toast);
  return true;
}

/**
 * Pushes a write feedback for a page; a failed (not user-cancelled) write publishes a failure toast.
 * With a dedupe key the entry replaces the earlier one of that key and can be cleared by it.
 */
export function pushWriteFeedback(feedback: WriteFeedback, page: string, projectId?: string, baseScope?: FeedbackScope, dedupeKey?: string): WriteFeedbackEntry {
  const severity = severityOfFeedback(feedback);
  // A cancel the person chose is said in the page's words, not by the skip's code.
  const cancel = feedback.messages.find((message) => message.code === "user_cancelled");
  const details = cleanDetails([
    ...(cancel ? [cancel.message] : []),
    ...feedback.errors,
    ...feedback.warnings,
    ...feedback.skipped.filter((item) => !cancel || item !== "user_cancelled").map((item) => `Skipped: ${item}`),
    ...feedback.missingReferences.map(missingReferenceText),
    ...feedback.messages.map((message) => message.message),
  ]).slice(0, MAX_DETAILS);
  const toast = deriveToast("service.write", feedback.operation, feedback.status, feedback.affectedEntities);
  const entry: WriteFeedbackEntry = {
    id: entryId("writeFeedback"),
    severity,
    title: TITLES[severity],
    summary: details[0] ?? feedback.operation,
    operation: feedback.operation,
    details,
    affectedEntities: entityLabels(feedback.affectedEntities),
    affectedScopes: scopeLabels(feedback.affectedScopes),
    createdAt: feedback.createdAt,
    source: "writeFeedback",
    scope: narrowWriteScope(feedback, baseScope ?? actionLocalScope(page, projectId)),
    ...(dedupeKey ? { dedupeKey } : {}),
  };
  // A retry's success is said where its refusal stood; any other clean create or update shows in its refreshed page.
  const retried = toast?.result === "success" && severity === "success" && clearRetriedRefusals(feedback, page, toast);
  if (toast?.result === "success" && severity === "success" && !retried) entry.formalCrudTerminalPresentation = "suppress";
  else if (toast?.result === "failure") entry.formalCrudTerminalPresentation = "guidance-only";
  feedbackStore.push(entry);
  // A clean create or update shows in its refreshed page; a deleted record vanishes from view, so its
  // toast says what became of it.
  if (toast?.result === "success" && toast.action === "delete" && !retried) publishToast(toast);
  if (!cancel && (severity === "error" || feedback.status !== "success")) {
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
  const entry: WriteFeedbackEntry = {
    id: entryId("pageMessage"),
    severity: input.severity,
    title: input.title,
    summary: input.summary,
    operation: input.operation,
    operationLabel: input.operationLabel,
    dedupeKey: input.dedupeKey,
    reason: input.reason,
    details: cleanDetails(input.details ?? []),
    affectedEntities: [],
    affectedScopes: [],
    createdAt: new Date().toISOString(),
    source: "pageMessage",
    scope: input.scope ?? actionLocalScope(page, projectId),
  };
  const row = input.operation ? FORMAL_CRUD_OPERATIONS.get(input.operation) : undefined;
  if (input.operation && SUPPRESSED_PAGE_MESSAGES.get(input.operation)?.includes(input.severity)) {
    entry.formalCrudTerminalPresentation = "suppress";
  } else if (row && input.severity === "error") {
    entry.formalCrudTerminalPresentation = "guidance-only";
  } else if (input.severity === "success" && entry.details.length === 0 && isToastPresentedSuccess(input.operation)) {
    entry.formalCrudTerminalPresentation = "suppress";
  }
  if (row && input.severity === "error") {
    const objectType = row.objectTypes[0];
    if (objectType && row.objectTypes.length === 1) publishToast({ objectType, action: row.action, result: "failure" });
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
export function pushRefreshEventFeedback(event: RefreshEvent, page: string, projectId?: string, baseScope?: FeedbackScope): WriteFeedbackEntry | undefined {
  if (feedbackStore.seenRefreshEvent(event.id)) return undefined;
  const status = event.writeFeedbackStatus;
  const problem =
    status === "error" || status === "partial" || status === "skipped" || event.warnings.length > 0 || event.errors.length > 0 || event.skipped.length > 0 ||
    (!!event.reason && status !== "success");
  if (!problem) return undefined;
  const severity = refreshSeverity(event);
  const details = cleanDetails([...event.errors, ...event.warnings, ...event.skipped.map((item) => `Skipped: ${item}`), ...(event.reason ? [event.reason] : []), ...event.keys]);
  const entry: WriteFeedbackEntry = {
    id: `refreshEvent:${event.id}`,
    severity,
    title: TITLES[severity],
    summary: details[0] ?? event.operation,
    operation: event.operation,
    reason: event.reason,
    details,
    affectedEntities: entityLabels(event.affectedEntities),
    affectedScopes: scopeLabels(event.affectedScopes),
    createdAt: event.createdAt,
    source: "refreshEvent",
    scope: baseScope ?? actionLocalScope(page, projectId),
  };
  if (deriveToast(event.source, event.operation, status, event.affectedEntities)?.result === "failure") entry.formalCrudTerminalPresentation = "guidance-only";
  feedbackStore.push(entry);
  return entry;
}

/** A reload of the page that failed after a refresh event. */
export function pushReloadErrorFeedback(error: unknown, event: RefreshEvent, page: string, projectId?: string, baseScope?: FeedbackScope): WriteFeedbackEntry {
  const entry: WriteFeedbackEntry = {
    id: entryId("reloadError"),
    severity: "warning",
    title: "Page refresh did not complete",
    summary: error instanceof Error ? error.message : String(error),
    reason: `page:${page}`,
    details: cleanDetails([...(event.reason ? [event.reason] : []), ...event.keys]),
    affectedEntities: entityLabels(event.affectedEntities),
    affectedScopes: scopeLabels(event.affectedScopes),
    createdAt: new Date().toISOString(),
    source: "reloadError",
    scope: baseScope ?? actionLocalScope(page, projectId),
  };
  feedbackStore.push(entry);
  return entry;
}

/** What a page holds: its view of the store and the pushes tagged with its scope. */
export interface FeedbackHandle {
  entries: () => WriteFeedbackEntry[];
  dismissFeedback: (id: string) => void;
  clearFeedback: () => void;
  clearFeedbackByDedupeKey: (dedupeKey: string) => void;
  pushPageFeedback: (input: PageFeedbackInput) => WriteFeedbackEntry;
  pushWriteFeedback: (feedback: WriteFeedback) => WriteFeedbackEntry;
  consumeWriteResult: (value: unknown, context: AdaptOptions) => WriteFeedback;
  consumeWriteError: (error: unknown, context: { operation: string }) => WriteFeedback;
  pushRefreshEventFeedback: (event: RefreshEvent) => WriteFeedbackEntry | undefined;
  pushReloadErrorFeedback: (error: unknown, event: RefreshEvent, pageName?: string) => WriteFeedbackEntry;
}

export function createFeedbackHandle(viewer: ViewerScope, store: FeedbackStore = feedbackStore): FeedbackHandle {
  const scope = actionLocalScope(viewer.page, viewer.projectId);
  const pushWrite = (feedback: WriteFeedback) => pushWriteFeedback(feedback, viewer.page, viewer.projectId, scope);
  return {
    entries: () => store.visible(viewer),
    dismissFeedback: (id) => store.dismiss(id),
    clearFeedback: () => store.clear(viewer),
    clearFeedbackByDedupeKey: (dedupeKey) => store.clearByDedupeKey(viewer, dedupeKey),
    pushPageFeedback: (input) => pushPageFeedback({ ...input, scope: input.scope ?? scope }, viewer.page, viewer.projectId),
    pushWriteFeedback: pushWrite,
    consumeWriteResult: (value, context) => {
      const feedback = adaptToWriteFeedback(value, context);
      pushWrite(feedback);
      return feedback;
    },
    consumeWriteError: (error, context) => {
      const feedback = errorFeedbackFromException(error, context.operation);
      pushWrite(feedback);
      return feedback;
    },
    pushRefreshEventFeedback: (event) => pushRefreshEventFeedback(event, viewer.page, viewer.projectId, scope),
    pushReloadErrorFeedback: (error, event, pageName) => pushReloadErrorFeedback(error, event, pageName ?? viewer.page, viewer.projectId, scope),
  };
}
