// For headless tests: a conversation whose parse answer proposed given suggestions, as the store holds it.
import { call } from "../../../bridge/bridge";
import { readThreadSnapshot, type ThreadSnapshot } from "../conversationSnapshot";
import { payloadFingerprint } from "../standardResults";

type Row = Record<string, unknown>;

export const AT = "2026-01-01T00:01:00.000Z";
const descriptor = (category: string, ref: string, policies: string[]) => ({
  field: "constraintDescriptor", constraintCategory: category, constraintLifecycle: "ACTIVE", constraintRef: ref, constraintVersion: 1,
  sharedInvariantRef: "vorlix.ai.constraint.shared_invariant", sharedInvariantVersion: 1, boundedPolicyRefs: policies,
});
const callFacts = (conversationId: string, attemptId: string, refs: unknown[]) => ({
  conversationId, provider: "deepseek", model: "deepseek-chat", contextPackageId: "pkg-1", contextPackageVersion: "v1", contextSourceRefs: refs, warnings: [],
  promptPackageId: `prompt-${attemptId}`, promptCreatedAt: AT, startedAt: AT, attemptId, requestId: `req-${attemptId}`,
});

export function source(conversationId: string, projectId: string, selections: Row): Row {
  const lists = ["discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds", "selectedExperimentRunIds", "experimentRunParentRelations",
    "selectedLiteratureIds", "literatureAssociationTuples", "authorizedMaterialFileRefIds", "approvedContextRequestContributions"];
  return {
    conversationId, projectId, contextReviewFingerprint: "review-fp", discussionFingerprint: "fp", triggerMessageId: `m-${conversationId}`,
    literatureSelectionAggregateEligibility: "ALLOWED", contextBudget: {}, ...Object.fromEntries(lists.map((key) => [key, []])), ...selections,
  };
}

export function proposal(conversationId: string, id: string, ordinal: number, action: string, target: Row, payload: Row, selections: Row = {}): Row {
  return {
    id, ordinal, category: "DATA_OPERATION", action, target, source: source(conversationId, target.projectId as string, selections), originalPayload: payload, visiblePayload: payload,
    visiblePayloadFingerprint: payloadFingerprint(payload), validationIssues: [],
  };
}

/** A conversation whose parse answer proposed `results`, as the store holds it. */
export async function parsed(c: string, results: Row[], refs: Row[] = []): Promise<ThreadSnapshot> {
  await call("db_create_ai_conversation", { input: { id: c, stableKey: `global-ai-chat/${c}`, createdAt: "2026-01-01T00:00:00.000Z" } });
  await call("db_prepare_ai_call_attempt", {
    input: { ...callFacts(c, `a-${c}`, [descriptor("NORMAL_QA", "vorlix.ai.constraint.normal_qa", ["vorlix.ai.policy.context_request"])]), purpose: "chat_response", userMessage: { id: `m-${c}`, content: "What next?", createdAt: AT } },
  });
  const settled = { provider: "deepseek", model: "deepseek-chat", settledAt: "2026-01-01T00:02:00.000Z" };
  await call("db_settle_ai_call_attempt_success", { input: { attemptId: `a-${c}`, ...settled, assistantMessage: { id: `answer-${c}`, content: "An answer", createdAt: settled.settledAt } } });
  const discussion = { field: "relevantEffectiveDiscussion", parseDiscussionFingerprint: "fp", parseDiscussionMessageIds: [`m-${c}`] };
  await call("db_prepare_ai_call_attempt", {
    input: { ...callFacts(c, `p-${c}`, [descriptor("PARSE_DRAFT", "vorlix.ai.constraint.parse_draft", []), discussion, ...refs]), purpose: "parse_draft", triggerMessageId: `m-${c}` },
  });
  return readThreadSnapshot(await call("db_settle_ai_call_attempt_success", {
    input: { attemptId: `p-${c}`, ...settled, standardResultBatch: { id: `b-${c}`, results, createdAt: settled.settledAt } },
  }));
}
