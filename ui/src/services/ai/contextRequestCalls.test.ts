// A question that offers context requests, the settlement of a request answer, and the approved
// follow-up: what reaches the backend at each step.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridgeChatPorts, repeatLatestTurn, sendQuestion, type ChatPorts, type SendInput } from "./chatService";
import { approveContextRequest } from "./contextRequests";
import { readThreadSnapshot } from "./conversationSnapshot";
import { descriptorSourceEntry, quickAnalysisDescriptor } from "./promptEnvelope";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "./fakeAiBridge.testkit";

type Row = Record<string, unknown>;
const CONVERSATION = "conv-1";
let bridge: FakeAiBridge;
let ids: number;
const ports: ChatPorts = {
  ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => {}, newId: (prefix) => `${prefix}-${++ids}`,
  now: () => "2026-12-14T20:00:00.000Z", terminalGraceMs: 5,
};

const input: SendInput = {
  conversationId: CONVERSATION, question: "温度实验怎么样？", answerDetail: "STANDARD", researchContext: "# 课题：A",
  selectedObjects: [{ type: "task", id: "t1" }], authorizedFileRefIds: [], attachment: null,
  contextRequests: { projectId: "p1", contextDetail: "STANDARD", projectObjects: [{ type: "task", id: "t1", label: "任务" }, { type: "experiment", id: "e1", label: "温度实验" }] },
};
const REQUEST = `<vorlix_context_request>${JSON.stringify({
  assistantText: "需要温度实验的信息。", reason: "问题问的是温度实验。", requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "e1", contributionKind: "IDENTITY_METADATA" }], version: 1,
})}</vorlix_context_request>`;

beforeEach(() => {
  ids = 0;
  bridge = installFakeAiBridge();
  bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 7 }));
  bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
  bridge.handle("db_settle_ai_call_attempt_success", () => ({ conversation: { id: CONVERSATION } }));
  bridge.handle("db_settle_ai_call_attempt_failure", () => ({ conversation: { id: CONVERSATION } }));
});
afterEach(() => bridge.uninstall());

async function answer(text: string): Promise<string> {
  const turn = await sendQuestion(input, () => {}, ports);
  const id = turn.stream.callAttemptId;
  bridge.emit(streamEvent(id, CONVERSATION, 0, "started", { provider: "p", model: "m" }));
  bridge.emit(streamEvent(id, CONVERSATION, 1, "delta", { text }));
  bridge.emit(streamEvent(id, CONVERSATION, 2, "completed", { text, provider: "p", model: "m" }));
  bridge.finishStream();
  await turn.stream.done;
  return id;
}

const preparedSources = () => (bridge.payloadsOf("db_prepare_ai_call_attempt")[0]!.input as Row).contextSourceRefs as Row[];
const envelopeOf = (index: number) => (bridge.payloadsOf("stream_ai_text")[index]!.request as Row).promptEnvelope as Row;

describe("a question that offers context requests", () => {
  it("freezes the policy into the descriptor, sends its segment and contract, and records the offer", async () => {
    await answer("普通回答。");
    const descriptor = preparedSources().find((entry) => entry.field === "constraintDescriptor")!;
    expect(descriptor.boundedPolicyDocuments).toEqual([{ documentId: "vorlix.ai.policy.context_request", semanticVersion: 5 }]);
    expect(descriptor.boundedPolicyRefs).toEqual(["vorlix.ai.policy.normal_qa.presentation"]);
    expect(preparedSources().some((entry) => entry.field === "contextRequestOffer")).toBe(true);
    const envelope = envelopeOf(0);
    expect((envelope.constraintDescriptor as Row).executableBoundedPolicies).toEqual([{ documentId: "vorlix.ai.policy.context_request", semanticVersion: 5 }]);
    expect((envelope.constraintSegments as Row[])[2]).toMatchObject({ kind: "bounded_policy", category: null, ref: "vorlix.ai.policy.context_request", version: 5, boundedPolicyRefs: [] });
    expect((envelope.contextRequestResponseContract as Row).requestableRefs).toEqual([
      { refKind: "AI_RESEARCH_OBJECT", refId: "e1", projectId: "p1", label: "温度实验", allowedContributionKinds: ["IDENTITY_METADATA"] },
    ]);
    expect(envelope.contextRequestFollowupState).toBeNull();
    expect((bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input as Row).contextRequest).toBeUndefined();
  });

  it("offers nothing without a project, keeping the plain descriptor", async () => {
    await sendQuestion({ ...input, contextRequests: { ...input.contextRequests!, projectId: null } }, () => {}, ports);
    expect(preparedSources().find((entry) => entry.field === "constraintDescriptor")!.boundedPolicyDocuments).toEqual([]);
    expect(envelopeOf(0).contextRequestResponseContract).toBeNull();
    expect((envelopeOf(0).constraintSegments as unknown[]).length).toBe(2);
  });

  it("settles a wrapped request with its note as the assistant message, and fails one that breaks the contract", async () => {
    const id = await answer(REQUEST);
    const settled = bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input as Row;
    expect((settled.assistantMessage as Row).content).toBe("需要温度实验的信息。");
    expect(settled.contextRequest).toMatchObject({ id: `ai-context-request-${id}`, initialState: "PENDING", reviewedCandidates: [{ refId: "e1", availability: "available" }] });

    await answer(`好的。${REQUEST}`);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")).toHaveLength(1);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ errorCode: "invalid_response", errorRetryable: true });
  });

  it("repeats the recorded offer on retry", async () => {
    await answer("普通回答。");
    const sources = preparedSources();
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
    const snapshot = readThreadSnapshot({
      conversation: { id: CONVERSATION }, messages: [{ id: "m-user", role: "user", content: "温度实验怎么样？", messageKind: "text" }],
      callAttempts: [{ id: "a-1", status: "failed", triggerMessageId: "m-user", contextSourceRefs: sources }],
      retryRegenerate: { latestTurnId: "m-user", latestAttemptId: "a-1", latestAttemptStatus: "failed", retryEligible: true },
    });
    await repeatLatestTurn({ snapshot, intent: "retry", answerDetail: "STANDARD", researchContext: "" }, () => {}, ports);
    expect(envelopeOf(1).contextRequestResponseContract).toEqual(envelopeOf(0).contextRequestResponseContract);
    expect((bridge.payloadsOf("db_prepare_ai_retry_regenerate_attempt")[0]!.input as Row).contextSourceRefs).toEqual(sources);
  });
});

describe("approving a request", () => {
  it("prepares the follow-up without the policy or the offer and streams the exhausted round with the approved metadata", async () => {
    await answer(REQUEST);
    const sources = preparedSources();
    const request = (bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input as Row).contextRequest as Row;
    bridge.handle("db_prepare_ai_context_request_followup", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
    const snapshot = readThreadSnapshot({
      conversation: { id: CONVERSATION },
      messages: [{ id: "m-user", role: "user", content: "温度实验怎么样？", messageKind: "text" }, { id: "m-ai", role: "assistant", content: "需要温度实验的信息。", messageKind: "text" }],
      callAttempts: [{ id: "a-1", status: "succeeded", triggerMessageId: "m-user", resultMessageId: "m-ai", contextSourceRefs: sources }],
      contextRequests: [{ ...request, state: "PENDING", sourceCallAttemptId: "a-1", sourceMessageId: "m-ai" }],
      retryRegenerate: { latestTurnId: "m-user", latestAttemptId: "a-1", effectiveSourceAttemptId: "a-1", effectiveAssistantMessageId: "m-ai" },
    });
    await approveContextRequest(snapshot, snapshot.contextRequests[0]!, { answerDetail: "STANDARD", researchContext: "# 课题：A" }, () => {}, ports);
    const prepared = bridge.payloadsOf("db_prepare_ai_context_request_followup")[0]!.input as Row;
    const followupSources = prepared.contextSourceRefs as Row[];
    expect(followupSources.find((entry) => entry.field === "constraintDescriptor")!.boundedPolicyDocuments).toEqual([]);
    expect(followupSources.some((entry) => entry.field === "contextRequestOffer")).toBe(false);
    expect(prepared.approvedRefs).toEqual(request.reviewedCandidates);
    expect(prepared.authorizedFileRefIds).toEqual([]);
    const envelope = envelopeOf(1);
    expect((envelope.constraintDescriptor as Row).executableBoundedPolicies).toEqual([]);
    expect((envelope.constraintSegments as unknown[]).length).toBe(2);
    expect(envelope.contextRequestResponseContract).toBeNull();
    expect(envelope.contextRequestFollowupState).toEqual({ scope: "SAME_CONVERSATION_APPROVED_FOLLOWUP", limit: 1, remaining: 0, state: "CONTEXT_EXHAUSTED" });
    expect(envelope.userQuestion).toBe("温度实验怎么样？");
    expect(envelope.researchContext).toContain("温度实验（类型 experiment，标识 e1");
  });
});

describe("retrying an approved follow-up", () => {
  it("asks the original question again as the one exhausted round with the approved refs", async () => {
    await answer(REQUEST);
    const sources = preparedSources();
    const request = (bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input as Row).contextRequest as Row;
    const followupRefs = sources.filter((entry) => entry.field !== "contextRequestOffer").map((entry) => (entry.field === "constraintDescriptor" ? { ...entry, boundedPolicyDocuments: [] } : entry));
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
    const snapshot = readThreadSnapshot({
      conversation: { id: CONVERSATION },
      messages: [
        { id: "m-user", role: "user", content: "温度实验怎么样？", messageKind: "text" }, { id: "m-ai", role: "assistant", content: "需要温度实验的信息。", messageKind: "text" },
        { id: "m-act", role: "user", content: "APPROVE_CONTEXT_REQUEST", messageKind: "context_request_action" },
      ],
      callAttempts: [
        { id: "a-1", status: "succeeded", triggerMessageId: "m-user", resultMessageId: "m-ai", contextSourceRefs: sources },
        { id: "a-2", status: "failed", triggerMessageId: "m-act", triggerCallAttemptId: "a-1", contextSourceRefs: followupRefs },
      ],
      contextRequests: [{ ...request, state: "APPROVED", sourceCallAttemptId: "a-1", sourceMessageId: "m-ai" }],
      retryRegenerate: { latestTurnId: "m-act", latestAttemptId: "a-2", latestAttemptStatus: "failed", retryEligible: true },
    });
    await repeatLatestTurn({ snapshot, intent: "retry", answerDetail: "STANDARD", researchContext: "" }, () => {}, ports);
    expect((bridge.payloadsOf("db_prepare_ai_retry_regenerate_attempt")[0]!.input as Row).triggerMessageId).toBe("m-act");
    const envelope = envelopeOf(1);
    expect(envelope.userQuestion).toBe("温度实验怎么样？");
    expect(envelope.contextRequestResponseContract).toBeNull();
    expect(envelope.contextRequestFollowupState).toMatchObject({ scope: "SAME_CONVERSATION_APPROVED_FOLLOWUP", state: "CONTEXT_EXHAUSTED" });
    expect(envelope.researchContext).toContain("温度实验");
  });
});

describe("approving a request of a quick analysis run", () => {
  it("continues the run: frozen source and approved body authorized, the derived authorization and the receipt recorded, the capability spent", async () => {
    const run = {
      field: "quickAnalysisRunAuthorization", quickAnalysisRunId: "run-1", quickAnalysisAutoContextBudgetRemaining: 1, quickAnalysisContextCapabilityState: "CONTEXT_ALLOWED",
      quickAnalysisAuthorizationSource: "USER_CLICKED_AI_ANALYSIS", quickAnalysisProjectId: "p1", quickAnalysisOwnerType: "experiment", quickAnalysisOwnerId: "e1",
      quickAnalysisChannel: "primary", quickAnalysisSourceFileRefId: "f-src", quickAnalysisSourceDirectoryFileRefId: "d-1", quickAnalysisWhitelistFingerprint: "w",
      module: "ai", entityType: "system", entityId: "run-1", sourceKind: "systemGenerated", isVerified: true, quickAnalysisAutoContextBudgetLimit: 1,
    };
    const candidates = [
      { refKind: "FILE_REF", refId: "f-new", contributionKind: "BODY_CONTENT", projectId: "p1", label: "附录", availability: "available", fileBodyAuthorizationRequired: true },
      { refKind: "AI_RESEARCH_OBJECT", refId: "task-9", contributionKind: "IDENTITY_METADATA", projectId: "p1", label: "任务", availability: "available", entityType: "task" },
    ];
    const receipt = (id: string) => ({ fileRefId: id, receiptVersion: 1, sourceToken: `token-${id}` });
    bridge.handle("db_list_ai_attachment_file_refs", () => ({ fileRefs: ["f-src", "f-new"].map((id) => ({ fileRefId: id, materialFreshnessReceipt: receipt(id) })) }));
    bridge.handle("db_prepare_ai_context_request_followup", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
    const snapshot = readThreadSnapshot({
      conversation: { id: CONVERSATION },
      messages: [{ id: "m-user", role: "user", content: "Analyse", messageKind: "text" }, { id: "m-ai", role: "assistant", content: "需要附录。", messageKind: "text" }],
      callAttempts: [{
        id: "a-1", status: "succeeded", triggerMessageId: "m-user", resultMessageId: "m-ai", authorizedFileRefs: [{ fileRefId: "f-src" }],
        contextSourceRefs: [descriptorSourceEntry(quickAnalysisDescriptor(false)), run],
      }],
      contextRequests: [{ id: "cr-1", state: "PENDING", reason: "r", requestedRefs: [], reviewedCandidates: candidates, sourceCallAttemptId: "a-1", sourceMessageId: "m-ai" }],
      retryRegenerate: { latestTurnId: "m-user", latestAttemptId: "a-1", effectiveSourceAttemptId: "a-1", effectiveAssistantMessageId: "m-ai" },
    });
    await approveContextRequest(snapshot, snapshot.contextRequests[0]!, { answerDetail: "STANDARD", researchContext: "" }, () => {}, ports);

    const prepared = bridge.payloadsOf("db_prepare_ai_context_request_followup")[0]!.input as Row;
    expect(prepared.authorizedFileRefIds).toEqual(["f-new", "f-src"]);
    const sources = prepared.contextSourceRefs as Row[];
    const runs = sources.filter((entry) => entry.field === "quickAnalysisRunAuthorization");
    expect(runs).toEqual([{
      ...run, quickAnalysisAuthorizationSource: "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION", quickAnalysisAutoContextBudgetRemaining: 0, quickAnalysisContextCapabilityState: "CONTEXT_EXHAUSTED",
    }]);
    const followup = sources.find((entry) => entry.field === "quickAnalysisContextFollowupAuthorization")!;
    expect(followup).toMatchObject({
      quickAnalysisFollowupContextRequestId: "cr-1", entityId: "cr-1", isVerified: true, quickAnalysisRunId: "run-1", quickAnalysisProjectId: "p1",
      quickAnalysisOwnerType: "experiment", quickAnalysisOwnerId: "e1", quickAnalysisChannel: "primary",
      quickAnalysisFollowupMetadataReferenceEntries: [{ refKind: "AI_RESEARCH_OBJECT", refId: "task-9", contributionKind: "IDENTITY_METADATA", projectId: "p1", contextRequestId: "cr-1" }],
    });
    const scope = { projectId: "p1", ownerType: "experiment", ownerId: "e1", channel: "primary" };
    expect(followup.quickAnalysisFollowupBodyAuthorizationEntries).toEqual([
      { fileRefId: "f-new", materialUse: "BODY_CONTENT", authorizationOrigins: ["CONTEXT_REQUEST_APPROVAL"], ...scope, sourceFreshnessIdentity: receipt("f-new"), contextRequestIds: ["cr-1"] },
      { fileRefId: "f-src", materialUse: "BODY_CONTENT", authorizationOrigins: ["RUN_SCOPED_FROZEN_SOURCE"], ...scope, sourceFreshnessIdentity: receipt("f-src"), contextRequestIds: [] },
    ]);
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Row;
    expect(request.materialFreshnessReceipts).toEqual([receipt("f-new"), receipt("f-src")]);
    const envelope = request.promptEnvelope as Row;
    expect(envelope.quickAnalysisContextCapability).toEqual({ runId: "run-1", wholeRunBudgetLimit: 1, remaining: 0, state: "CONTEXT_EXHAUSTED" });
    expect(envelope.contextRequestFollowupState).toMatchObject({ state: "CONTEXT_EXHAUSTED" });
    expect((envelope.currentCallAuthorizedMaterialRefs as Row[]).map((ref) => ref.refId)).toEqual(["f-new", "f-src"]);
  });
});
