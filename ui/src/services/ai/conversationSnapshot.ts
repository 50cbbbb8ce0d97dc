// The conversation read back from the durable store, narrowed to what the thread shows.
import { type Row, textField } from "../../data/row";

export interface ThreadMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  messageKind: string;
}

export interface ThreadAttempt {
  id: string;
  status: string;
  triggerMessageId: string;
  triggerCallAttemptId?: string;
  resultMessageId?: string;
  errorCode?: string;
  errorMessage?: string;
  errorRetryable: boolean;
  responseTruncated: boolean;
  contextSourceRefs: unknown;
  authorizedFileRefIds: string[];
  /** The names the authorized files were shown by when the call was made, by file reference id. */
  authorizedFileNames: Record<string, string>;
}

export interface ThreadContextRequest {
  id: string;
  state: string;
  reason: string;
  requestedRefs: unknown;
  reviewedCandidates: unknown;
  sourceCallAttemptId?: string;
  sourceMessageId?: string;
  decisionReason?: string;
}

export interface ThreadStandardResult {
  id: string;
  ordinal: number;
  category: string;
  action: string;
  state: string;
  parseCallAttemptId: string;
  target: unknown;
  /** What the parse had in view; a quick analysis's suggestion names the analysed manuscript here. */
  source?: unknown;
  visiblePayload: unknown;
  visiblePayloadFingerprint: string;
  failureMessage?: string;
  authorizationId?: string;
}

export interface ThreadSnapshot {
  conversationId: string;
  messages: ThreadMessage[];
  /** The effective history: each user turn with the answer that stands for it. */
  projectedMessages: ThreadMessage[];
  attempts: ThreadAttempt[];
  contextRequests: ThreadContextRequest[];
  standardResults: ThreadStandardResult[];
  latestTurnId?: string;
  latestAttemptId?: string;
  latestAttemptStatus?: string;
  effectiveAssistantMessageId?: string;
  effectiveSourceAttemptId?: string;
  retryEligible: boolean;
  regenerateEligible: boolean;
  attachmentReauthorizationRequired: boolean;
  activeConflict: boolean;
}

const rows = (value: unknown): Row[] => (Array.isArray(value) ? (value.filter((item) => item && typeof item === "object") as Row[]) : []);
const opt = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

function message(row: Row): ThreadMessage {
  return { id: textField(row.id), role: row.role === "assistant" ? "assistant" : "user", content: textField(row.content), messageKind: textField(row.messageKind) || "text" };
}

export function readThreadSnapshot(value: unknown): ThreadSnapshot {
  const read = (value && typeof value === "object" ? value : {}) as Row;
  const conversation = (read.conversation ?? {}) as Row;
  const state = (read.retryRegenerate ?? {}) as Row;
  return {
    conversationId: textField(conversation.id),
    messages: rows(read.messages).map(message),
    projectedMessages: rows(read.projectedMessages).map(message),
    attempts: rows(read.callAttempts).map((row) => ({
      id: textField(row.id), status: textField(row.status), triggerMessageId: textField(row.triggerMessageId), triggerCallAttemptId: opt(row.triggerCallAttemptId),
      resultMessageId: opt(row.resultMessageId), errorCode: opt(row.errorCode), errorMessage: opt(row.errorMessage), errorRetryable: row.errorRetryable === true,
      responseTruncated: row.responseTruncated === true, contextSourceRefs: row.contextSourceRefs,
      authorizedFileRefIds: rows(row.authorizedFileRefs).map((ref) => textField(ref.fileRefId)).filter((id) => id !== ""),
      authorizedFileNames: Object.fromEntries(rows(row.authorizedFileRefs).map((ref) => [textField(ref.fileRefId), textField(ref.displayName)])),
    })),
    contextRequests: rows(read.contextRequests).map((row) => ({
      id: textField(row.id), state: textField(row.state), reason: textField(row.reason), requestedRefs: row.requestedRefs, reviewedCandidates: row.reviewedCandidates,
      sourceCallAttemptId: opt(row.sourceCallAttemptId), sourceMessageId: opt(row.sourceMessageId), decisionReason: opt(row.decisionReason),
    })),
    standardResults: rows(read.standardResults).map((row) => ({
      id: textField(row.id), ordinal: typeof row.ordinal === "number" ? row.ordinal : 0, category: textField(row.category), action: textField(row.action),
      // The store names a result's state its disposition.
      state: textField(row.disposition),
      parseCallAttemptId: textField(row.parseCallAttemptId), target: row.target, source: row.source, visiblePayload: row.visiblePayload,
      visiblePayloadFingerprint: textField(row.visiblePayloadFingerprint), failureMessage: opt(row.failureMessage), authorizationId: opt(row.authorizationId),
    })),
    latestTurnId: opt(state.latestTurnId),
    latestAttemptId: opt(state.latestAttemptId),
    latestAttemptStatus: opt(state.latestAttemptStatus),
    effectiveAssistantMessageId: opt(state.effectiveAssistantMessageId),
    effectiveSourceAttemptId: opt(state.effectiveSourceAttemptId),
    retryEligible: state.retryEligible === true,
    regenerateEligible: state.regenerateEligible === true,
    attachmentReauthorizationRequired: state.attachmentReauthorizationRequired === true,
    activeConflict: state.activeConflict === true,
  };
}

/** The user and assistant text messages before the given turn, for the prompt's history. */
export function historyBefore(snapshot: ThreadSnapshot, turnId?: string): { role: "user" | "assistant"; content: string }[] {
  const messages = snapshot.projectedMessages.filter((item) => item.messageKind === "text");
  const end = turnId === undefined ? messages.length : messages.findIndex((item) => item.id === turnId);
  return messages.slice(0, end < 0 ? messages.length : end).map(({ role, content }) => ({ role, content }));
}
