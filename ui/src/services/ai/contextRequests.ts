// The model's requests for more material: approval starts the follow-up call with exactly the
// reviewed candidates, rejection records the decision. A request whose answer no longer stands is stale.
import { historyBefore, readThreadSnapshot, type ThreadContextRequest, type ThreadSnapshot } from "./conversationSnapshot";
import { AiChatError, bridgeChatPorts, tracked, type ChatPorts, type StartedTurn } from "./chatService";
import { APPROVED_FOLLOWUP_STATE, approvedContextSection, followupSources } from "./contextRequestFollowup";
import { buildPromptEnvelope, descriptorFromSources, withoutBoundedPolicies } from "./promptEnvelope";
import { quickFollowup, quickRunAuthorization } from "./quickFollowup";
import { readSafeAiError, type SafeAiError } from "./safeAiError";
import { startStream } from "./streamRunner";
import type { StreamState } from "./streamState";
import type { Row } from "../../data/row";

export interface RequestedReference {
  refKind: string;
  refId: string;
  label: string;
}

/** The references the user reviews: the stored reviewed candidates, else the requested refs. */
export function requestReferences(request: ThreadContextRequest): RequestedReference[] {
  const list = Array.isArray(request.reviewedCandidates) && request.reviewedCandidates.length > 0 ? request.reviewedCandidates : request.requestedRefs;
  return (Array.isArray(list) ? (list as Row[]) : []).filter((row) => row && typeof row === "object").map((row) => ({
    refKind: typeof row.refKind === "string" ? row.refKind : "",
    refId: typeof row.refId === "string" ? row.refId : "",
    label: typeof row.label === "string" && row.label.trim() !== "" ? row.label : String(row.refId ?? ""),
  }));
}

/** Pending, but its source answer is no longer the one in effect. */
export function isStaleRequest(request: ThreadContextRequest, snapshot: ThreadSnapshot): boolean {
  if (request.state === "STALE_OR_INVALID") return true;
  return request.state === "PENDING" && request.sourceCallAttemptId !== undefined && request.sourceCallAttemptId !== snapshot.effectiveSourceAttemptId;
}

/** File bodies among the reviewed candidates: the only files the follow-up may read, each once, in byte order. */
function bodyFileRefIds(request: ThreadContextRequest): string[] {
  const list = Array.isArray(request.reviewedCandidates) ? (request.reviewedCandidates as Row[]) : [];
  const ids = list.filter((row) => row?.refKind === "FILE_REF" && row.contributionKind === "BODY_CONTENT" && typeof row.refId === "string").map((row) => String(row.refId));
  return [...new Set(ids)].sort();
}

export function approveContextRequest(
  snapshot: ThreadSnapshot, request: ThreadContextRequest, options: { answerDetail: string; researchContext: string },
  onUpdate: (state: StreamState) => void, ports: ChatPorts = bridgeChatPorts,
): Promise<StartedTurn> {
  const run = async (): Promise<StartedTurn> => {
    const source = snapshot.attempts.find((attempt) => attempt.id === request.sourceCallAttemptId);
    const sourceDescriptor = descriptorFromSources(source?.contextSourceRefs);
    const descriptor = sourceDescriptor && withoutBoundedPolicies(sourceDescriptor);
    const question = snapshot.messages.find((message) => message.id === source?.triggerMessageId)?.content;
    if (!source || !descriptor || question === undefined || isStaleRequest(request, snapshot)) {
      throw new AiChatError({ code: "AI_CONTEXT_REQUEST_STALE", message: "This context request no longer belongs to the answer in effect.", retryable: false });
    }
    await ports.admission();
    const status = await ports.call<Row>("get_ai_provider_configuration_status", {});
    const provider = String(status?.activeProvider ?? "");
    const model = String(status?.activeModel ?? "");
    const revision = typeof status?.configurationRevision === "number" ? status.configurationRevision : -1;
    // A request of a quick analysis run continues the run: its frozen sources stay authorized beside the approved bodies.
    const quickRun = quickRunAuthorization(source.contextSourceRefs);
    const files = quickRun ? [...new Set([...source.authorizedFileRefIds, ...bodyFileRefIds(request)])].sort() : bodyFileRefIds(request);
    const listing = files.length ? await ports.call<{ fileRefs?: Row[] }>("db_list_ai_attachment_file_refs", {}) : { fileRefs: [] };
    const receiptOf = (id: string) => (listing.fileRefs ?? []).find((entry) => entry.fileRefId === id)?.materialFreshnessReceipt;
    const receipts = files.map(receiptOf);
    if (receipts.some((receipt) => !receipt)) throw new AiChatError({ code: "material_unavailable", message: "An authorized material is no longer available.", retryable: false });
    const quick = quickRun && quickFollowup({
      sources: followupSources(source.contextSourceRefs, descriptor), run: quickRun, contextRequestId: request.id, frozenFileRefIds: source.authorizedFileRefIds, receiptOf,
      candidates: Array.isArray(request.reviewedCandidates) ? (request.reviewedCandidates as Row[]).filter((row) => row && typeof row === "object") : [],
    });
    const attemptId = ports.newId("ai-call-attempt");
    const actionMessageId = `ai-message-context-request-action-${attemptId}`;
    const startedAt = ports.now();
    const result = await ports.call<{ readback?: unknown }>("db_prepare_ai_context_request_followup", {
      input: {
        conversationId: snapshot.conversationId, contextRequestId: request.id, actionMessageId, attemptId, requestId: attemptId, purpose: "chat_response",
        provider, model, contextPackageId: ports.newId("ai-context-package"), contextPackageVersion: "chat-context-v1",
        contextSourceRefs: quick ? quick.contextSourceRefs : followupSources(source.contextSourceRefs, descriptor), warnings: [], promptPackageId: ports.newId("ai-prompt-package"), promptCreatedAt: startedAt,
        expectedReviewedCandidates: request.reviewedCandidates, approvedRefs: request.reviewedCandidates, startedAt, authorizedFileRefIds: files,
      },
    });
    const readback = readThreadSnapshot(result?.readback);
    const researchContext = [options.researchContext, approvedContextSection(request)].filter((part) => part !== "").join("\n\n");
    const envelope = buildPromptEnvelope({
      descriptor, researchContext, history: historyBefore(readback, source.triggerMessageId), userQuestion: question,
      outputDetailPreference: options.answerDetail, authorizedFileRefIds: files, contextRequestFollowupState: { ...APPROVED_FOLLOWUP_STATE },
      quickAnalysisContextCapability: quick ? quick.capability : null,
    });
    const stream = startStream({
      callAttemptId: attemptId, conversationId: snapshot.conversationId, triggerMessageId: actionMessageId, promptEnvelope: envelope,
      materialFreshnessReceipts: receipts, expectedConfigurationRevision: revision, keepUnsavedAnswer: true,
    }, onUpdate, ports);
    return { readback, stream };
  };
  return tracked(ports, () => run().catch((rejection: unknown) => {
    throw rejection instanceof AiChatError ? rejection : new AiChatError(readSafeAiError(rejection));
  }));
}

export async function rejectContextRequest(
  conversationId: string, request: ThreadContextRequest, ports: Pick<ChatPorts, "call" | "now" | "newId"> = bridgeChatPorts,
): Promise<{ kind: "ok"; snapshot: ThreadSnapshot } | { kind: "error"; error: SafeAiError }> {
  try {
    const value = await ports.call("db_reject_ai_context_request", {
      input: { conversationId, contextRequestId: request.id, actionMessageId: `ai-message-context-request-action-${ports.newId("reject")}`, decidedAt: ports.now() },
    });
    return { kind: "ok", snapshot: readThreadSnapshot(value) };
  } catch (rejection) {
    return { kind: "error", error: readSafeAiError(rejection) };
  }
}

// Failures after which the request can never be approved: the backend's three, and the panel's own
// checks (the answer no longer in effect, an authorized material gone).
const STALE_APPROVAL_CODES = new Set(["AI_CONTEXT_REQUEST_STALE", "AI_CONTEXT_REQUEST_REVIEW_MISMATCH", "AI_CONTEXT_REQUEST_CANDIDATE_UNAVAILABLE", "material_unavailable"]);

/**
 * After a failed approval: a request that can no longer be approved is marked stale with the
 * failure's message, so it is never offered again, also after a restart. Answers the snapshot the
 * marking returned, or undefined when nothing was marked (the caller re-reads the conversation).
 */
export async function markStaleAfterFailedApproval(
  conversationId: string, request: ThreadContextRequest, failure: SafeAiError, ports: Pick<ChatPorts, "call" | "now"> = bridgeChatPorts,
): Promise<ThreadSnapshot | undefined> {
  if (!STALE_APPROVAL_CODES.has(failure.code) || request.state !== "PENDING") return undefined;
  const reason = [...(failure.message.trim() || failure.code)].slice(0, 600).join("");
  try {
    const value = await ports.call("db_mark_ai_context_request_stale", { input: { conversationId, contextRequestId: request.id, reason, decidedAt: ports.now() } });
    return readThreadSnapshot(value);
  } catch {
    return undefined;
  }
}
