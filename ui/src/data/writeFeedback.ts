// The uniform result of every business write, and how it is derived from any service result.
import { nowIso } from "./clock";

export type WriteStatus = "success" | "partial" | "skipped" | "error";
export type MessageSeverity = "info" | "success" | "warning" | "error";

export interface AffectedEntity {
  type: string;
  id: string;
  relation?: string;
  /** What the feedback area shows in place of "type:id". */
  label?: string;
}

export interface AffectedScope {
  module: string;
  projectId?: string;
  routeNodeId?: string;
  taskId?: string;
  reviewId?: string;
  experimentId?: string;
  literatureId?: string;
  outputGapId?: string;
  outputCandidateId?: string;
  researchOutputId?: string;
  reason?: string;
}

export interface FeedbackMessage {
  severity: MessageSeverity;
  message: string;
  code?: string;
}

export interface MissingReference {
  message?: string;
  relationType?: string;
  targetType?: string;
  targetId?: string;
}

export interface WriteFeedback {
  status: WriteStatus;
  operation: string;
  data?: unknown;
  affectedEntities: AffectedEntity[];
  affectedScopes: AffectedScope[];
  refreshKeys: string[];
  messages: FeedbackMessage[];
  warnings: string[];
  errors: string[];
  skipped: string[];
  partial: boolean;
  missingReferences: MissingReference[];
  createdAt: string;
}

export type WriteFeedbackInput = Partial<WriteFeedback>;

const STATUSES: readonly WriteStatus[] = ["success", "partial", "skipped", "error"];
const SCOPE_IDS = ["projectId", "routeNodeId", "taskId", "reviewId", "experimentId", "literatureId", "outputGapId", "outputCandidateId", "researchOutputId"] as const;

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

function uniqueBy<T>(items: T[], key: (item: T) => string): T[] {
  const seen = new Set<string>();
  return items.filter((item) => {
    const k = key(item);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

export function normalizeWriteFeedback(input: WriteFeedbackInput): WriteFeedback {
  const errors = texts(input.errors);
  const warnings = texts(input.warnings);
  const skipped = texts(input.skipped);
  const missingReferences = list<MissingReference>(input.missingReferences);
  const affectedEntities = uniqueBy(
    list<AffectedEntity>(input.affectedEntities).filter((entity) => entity && entity.id),
    (entity) => `${entity.type}\u0000${entity.id}\u0000${entity.relation ?? ""}`,
  );
  let status: WriteStatus = STATUSES.includes(input.status as WriteStatus) ? (input.status as WriteStatus) : "success";
  if (errors.length > 0) status = "error";
  else if (status === "success" && (input.partial === true || warnings.length > 0 || missingReferences.length > 0)) status = "partial";
  else if (status === "success" && skipped.length > 0) status = input.data !== undefined || affectedEntities.length > 0 ? "partial" : "skipped";
  const feedback: WriteFeedback = {
    status,
    operation: typeof input.operation === "string" ? input.operation : "",
    affectedEntities,
    affectedScopes: uniqueBy(list<AffectedScope>(input.affectedScopes), (scope) =>
      [scope.module, ...SCOPE_IDS.map((key) => scope[key] ?? ""), scope.reason ?? ""].join("\u0000"),
    ),
    refreshKeys: [...new Set(texts(input.refreshKeys).filter((key) => key !== ""))],
    messages: list<FeedbackMessage>(input.messages),
    warnings,
    errors,
    skipped,
    partial: status === "partial" || input.partial === true,
    missingReferences,
    createdAt: typeof input.createdAt === "string" ? input.createdAt : nowIso(),
  };
  if (input.data !== undefined) feedback.data = input.data;
  return feedback;
}

export const successFeedback = (input: WriteFeedbackInput): WriteFeedback => normalizeWriteFeedback({ ...input, status: "success" });
export const skippedFeedback = (input: WriteFeedbackInput): WriteFeedback => normalizeWriteFeedback({ ...input, status: "skipped" });
export const errorFeedback = (input: WriteFeedbackInput): WriteFeedback => normalizeWriteFeedback({ ...input, status: "error" });

export function withFeedbackWarning(feedback: WriteFeedback, warning: string, code: string): WriteFeedback {
  return normalizeWriteFeedback({
    ...feedback,
    status: feedback.status === "success" ? "partial" : feedback.status,
    partial: feedback.status === "success" ? true : feedback.partial,
    warnings: [...feedback.warnings, warning],
    messages: [...feedback.messages, { severity: "warning", message: warning, code }],
  });
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export function errorFeedbackFromException(error: unknown, operation: string): WriteFeedback {
  const message = errorText(error);
  return errorFeedback({ operation, errors: [message], messages: [{ severity: "error", message }] });
}

export function isWriteFeedback(value: unknown): value is WriteFeedback {
  if (!value || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.operation === "string" &&
    STATUSES.includes(v.status as WriteStatus) &&
    ["affectedEntities", "affectedScopes", "refreshKeys", "messages", "warnings", "errors", "skipped"].every((key) => Array.isArray(v[key]))
  );
}

export interface AdaptOptions {
  operation?: string;
  data?: unknown;
  affectedEntities?: AffectedEntity[];
  affectedScopes?: AffectedScope[];
  refreshKeys?: string[];
  warnings?: string[];
  errors?: string[];
  skipped?: string[];
  successMessage?: string;
  skippedMessage?: string;
  voidIsSuccess?: boolean;
}

const NOT_EFFECT_KEYS = new Set(["status", "operation", "warnings", "errors", "skipped", "messages", "missingReferences", "partial"]);

function hasEffect(value: unknown): boolean {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value !== false;
  return Object.entries(value as Record<string, unknown>).some(([key, member]) => {
    if (NOT_EFFECT_KEYS.has(key)) return false;
    if (member === true) return true;
    if (Array.isArray(member)) return member.length > 0;
    return !!member && typeof member === "object" && /^(created|resolved)/i.test(key);
  });
}

function withMessages(feedback: WriteFeedback, options: AdaptOptions): WriteFeedback {
  if (feedback.status === "success" && options.successMessage) {
    feedback.messages = [...feedback.messages, { severity: "success", message: options.successMessage }];
  }
  return feedback;
}

export function adaptToWriteFeedback(value: unknown, options: AdaptOptions = {}): WriteFeedback {
  const extra = {
    affectedEntities: options.affectedEntities ?? [],
    affectedScopes: options.affectedScopes ?? [],
    refreshKeys: options.refreshKeys ?? [],
    warnings: options.warnings ?? [],
    errors: options.errors ?? [],
    skipped: options.skipped ?? [],
  };
  if (isWriteFeedback(value)) {
    const feedback = normalizeWriteFeedback({
      ...value,
      operation: value.operation || options.operation || "",
      data: value.data !== undefined ? value.data : options.data,
      affectedEntities: [...value.affectedEntities, ...extra.affectedEntities],
      affectedScopes: [...value.affectedScopes, ...extra.affectedScopes],
      refreshKeys: [...value.refreshKeys, ...extra.refreshKeys],
      warnings: [...value.warnings, ...extra.warnings],
      errors: [...value.errors, ...extra.errors],
      skipped: [...value.skipped, ...extra.skipped],
    });
    return withMessages(feedback, options);
  }
  if (value && typeof value === "object" && isWriteFeedback((value as { feedback?: unknown }).feedback)) {
    return adaptToWriteFeedback((value as { feedback: unknown }).feedback, { ...options, data: options.data ?? value });
  }
  const object = value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
  const operation = options.operation ?? "";
  const warnings = [...texts(object?.warnings), ...extra.warnings];
  const errors = [...texts(object?.errors), ...extra.errors];
  const skipped = [...texts(object?.skipped), ...extra.skipped];
  const partialFlag = object?.partial === true;
  const ownStatus = STATUSES.includes(object?.status as WriteStatus) ? (object?.status as WriteStatus) : undefined;
  const effect = hasEffect(value);
  let status: WriteStatus = ownStatus ?? "success";
  if (errors.length > 0) status = "error";
  else if (skipped.length > 0 && !effect && !partialFlag && ownStatus !== "partial") status = "skipped";
  else if (partialFlag || warnings.length > 0 || (skipped.length > 0 && effect)) status = "partial";
  else if (value === false || skipped.length > 0 || (object !== undefined && !effect && ownStatus === undefined) || (value === undefined && options.voidIsSuccess === false)) status = "skipped";
  const messages: FeedbackMessage[] = [];
  if (status === "skipped" && skipped.length === 0) skipped.push(options.skippedMessage ?? `${operation} did not write data.`);
  if (status === "success" && options.successMessage) messages.push({ severity: "success", message: options.successMessage });
  if (status === "skipped" && options.skippedMessage) messages.push({ severity: "warning", message: options.skippedMessage });
  const input: WriteFeedbackInput = {
    status,
    operation,
    affectedEntities: [...list<AffectedEntity>(object?.affectedEntities), ...extra.affectedEntities],
    affectedScopes: [...list<AffectedScope>(object?.affectedScopes), ...extra.affectedScopes],
    refreshKeys: [...texts(object?.refreshKeys), ...extra.refreshKeys],
    missingReferences: list<MissingReference>(object?.missingReferences),
    warnings,
    errors,
    skipped,
    partial: partialFlag,
    messages,
  };
  const data = options.data ?? value;
  if (data !== undefined) input.data = data;
  const feedback = normalizeWriteFeedback(input);
  // Normalisation may not turn an explicitly skipped result into a partial one.
  if (status === "skipped") feedback.status = "skipped";
  feedback.partial = feedback.status === "partial" || partialFlag;
  return feedback;
}

const REFRESH_KEYS: Record<string, readonly string[]> = {
  project: ["project.changed"],
  route: ["route.changed"],
  routeNode: ["route.changed"],
  task: ["task.changed", "reviewContext.changed", "aiContext.changed"],
  review: ["review.changed", "reviewContext.changed", "aiContext.changed"],
  experiment: ["experiment.changed", "reviewContext.changed", "aiContext.changed"],
  experimentRun: ["experimentRun.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed"],
  resultMetric: ["resultMetric.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed"],
  fileRef: ["fileRef.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed"],
  literature: ["literature.changed", "reviewContext.changed", "aiContext.changed"],
  literatureLink: ["literatureLink.changed", "literature.changed", "reviewContext.changed", "aiContext.changed"],
  entityLink: ["entityLink.changed", "reviewContext.changed", "aiContext.changed"],
  resultItem: ["output.resultItem.changed", "reviewContext.changed", "aiContext.changed"],
  finding: ["output.finding.changed", "reviewContext.changed", "aiContext.changed"],
  outputCandidate: ["output.candidate.changed", "reviewContext.changed", "aiContext.changed"],
  outputGap: ["output.gap.changed", "reviewContext.changed", "aiContext.changed"],
  output: ["output.researchOutput.changed", "reviewContext.changed", "aiContext.changed"],
  researchOutput: ["output.researchOutput.changed", "reviewContext.changed", "aiContext.changed"],
  researcherProfile: ["researcherProfile.changed", "aiContext.changed", "global.changed"],
  aiContext: ["aiContext.changed"],
};

export function refreshKeysOfEntityType(type: string | undefined): readonly string[] {
  if (!type) return [];
  return REFRESH_KEYS[type] ?? ["reviewContext.changed", "aiContext.changed"];
}

const MODULES: Record<string, string> = {
  project: "project", route: "route", routeNode: "route", task: "task", review: "review",
  experiment: "experiment", experimentRun: "experiment", resultMetric: "experiment", fileRef: "experiment",
  literature: "literature", literatureLink: "literature",
  output: "outputConversion", researchOutput: "outputConversion", resultItem: "outputConversion", finding: "outputConversion",
  outputCandidate: "outputConversion", outputGap: "outputConversion",
  entityLink: "link", aiContext: "ai",
};

export const moduleOfEntityType = (type: string | undefined): string => (type && MODULES[type]) || "global";

const SCOPE_ID_OF: Record<string, (typeof SCOPE_IDS)[number]> = {
  project: "projectId", route: "routeNodeId", routeNode: "routeNodeId", task: "taskId", review: "reviewId",
  experiment: "experimentId", literature: "literatureId", outputGap: "outputGapId", outputCandidate: "outputCandidateId",
  researchOutput: "researchOutputId", output: "researchOutputId",
};

export interface EntityWriteInput {
  operation: string;
  primaryEntity?: AffectedEntity;
  affectedEntities?: AffectedEntity[];
  affectedScopes?: AffectedScope[];
  refreshKeys?: string[];
  warnings?: string[];
  errors?: string[];
  skipped?: string[];
  status?: WriteStatus;
  partial?: boolean;
  messages?: FeedbackMessage[];
  data?: unknown;
}

export function entityWriteFeedback(input: EntityWriteInput): WriteFeedback {
  const entities = [input.primaryEntity, ...(input.affectedEntities ?? [])].filter((entity): entity is AffectedEntity => !!entity && !!entity.id);
  const warnings = input.warnings ?? [];
  const errors = input.errors ?? [];
  const skipped = input.skipped ?? [];
  const status: WriteStatus =
    input.status ??
    (errors.length > 0
      ? "error"
      : skipped.length > 0 && entities.length === 0
        ? "skipped"
        : warnings.length > 0 || skipped.length > 0 || input.partial
          ? "partial"
          : "success");
  const scopes: AffectedScope[] = entities.map((entity) => {
    const scope: AffectedScope = { module: moduleOfEntityType(entity.type), reason: `${input.operation} affected ${entity.type}.` };
    const idKey = SCOPE_ID_OF[entity.type];
    if (idKey) scope[idKey] = entity.id;
    return scope;
  });
  const feedbackInput: WriteFeedbackInput = {
    status,
    operation: input.operation,
    affectedEntities: entities,
    affectedScopes: [...scopes, ...(input.affectedScopes ?? [])],
    refreshKeys: [...entities.flatMap((entity) => refreshKeysOfEntityType(entity.type)), "reviewContext.changed", "aiContext.changed", ...(input.refreshKeys ?? [])],
    warnings,
    errors,
    skipped,
    partial: input.partial === true,
    messages: [
      ...(input.messages ?? []),
      ...warnings.map((message): FeedbackMessage => ({ severity: "warning", message })),
      ...errors.map((message): FeedbackMessage => ({ severity: "error", message })),
      ...skipped.map((entry): FeedbackMessage => ({ severity: "warning", message: `Skipped: ${entry}`, code: entry })),
    ],
  };
  if (input.data !== undefined) feedbackInput.data = input.data;
  const feedback = normalizeWriteFeedback(feedbackInput);
  if (input.status) feedback.status = input.status;
  return feedback;
}
