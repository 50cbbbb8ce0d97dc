import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { generateAndParse } from "./actionDraft";
import { bridgeChatPorts, type ChatPorts } from "./chatService";
import { readThreadSnapshot } from "./conversationSnapshot";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "./fakeAiBridge.testkit";
import { readStandardResultAnswer, STANDARD_RESULT_RESPONSE_CONTRACT, type ParseFrozenSource } from "./parseAnswer";
import { parseDiscussion, PARSE_USER_QUESTION, startParse, type ParseInput } from "./parseDraft";
import { descriptorSourceEntry, parseDraftDescriptor } from "./promptEnvelope";
import { payloadFingerprint } from "./standardResults";
import { AnswerRefusal } from "./streamRunner";

const CONVERSATION = "conv-1";
const PROJECT = "project-1";
const NOW = "2026-12-14T20:00:00.000Z";
let bridge: FakeAiBridge;
let ids: number;
const ports: ChatPorts = {
  ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => {}, newId: (prefix) => `${prefix}-${++ids}`, now: () => NOW, terminalGraceMs: 5,
};

const snapshot = readThreadSnapshot({
  conversation: { id: CONVERSATION },
  retryRegenerate: { effectiveAssistantMessageId: "m4", effectiveSourceAttemptId: "att-4" },
  projectedMessages: [
    { id: "m1", role: "user", content: "How should I start?", messageKind: "text" },
    { id: "m2", role: "assistant", content: "Collect the samples first.", messageKind: "text" },
    { id: "m3", role: "user", content: "Add a task to collect the samples by Friday.", messageKind: "text" },
    { id: "m4", role: "assistant", content: "Sure.", messageKind: "text" },
  ],
});
const input: ParseInput = {
  snapshot, projectId: PROJECT, answerDetail: "STANDARD", contextDetail: "STANDARD", researchContext: "# Project",
  selectedObjects: [{ type: "experiment", id: "exp-1" }],
};

const task = (title: string, extra: Record<string, unknown> = {}) => ({
  category: "DATA_OPERATION", action: "CREATE", target: { projectId: PROJECT, entityType: "task" }, payload: { title, ...extra },
});
const answer = (results: unknown[]) => JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results } });

beforeEach(() => {
  ids = 0;
  bridge = installFakeAiBridge();
  bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 3 }));
  bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
  bridge.handle("db_settle_ai_call_attempt_success", () => ({ conversation: { id: CONVERSATION } }));
  bridge.handle("db_settle_ai_call_attempt_failure", () => ({ conversation: { id: CONVERSATION } }));
});
afterEach(() => bridge.uninstall());

async function parseWith(text: string) {
  const turn = await startParse(input, () => {}, ports);
  const attemptId = turn.stream.callAttemptId;
  bridge.emit(streamEvent(attemptId, CONVERSATION, 0, "started", { provider: "p", model: "m" }));
  bridge.emit(streamEvent(attemptId, CONVERSATION, 1, "completed", { text, provider: "p", model: "m" }));
  bridge.finishStream();
  return { attemptId, outcome: await turn.stream.done };
}

describe("parse call", () => {
  it("prepares a parse_draft attempt on the latest user message with its frozen discussion, and streams the typed contract", async () => {
    const { attemptId } = await parseWith(answer([task("Collect samples")]));
    const prepared = bridge.payloadsOf("db_prepare_ai_call_attempt")[0]!.input as Record<string, unknown>;
    expect(prepared).toMatchObject({ purpose: "parse_draft", triggerMessageId: "m3", authorizedFileRefIds: [] });
    expect(prepared).not.toHaveProperty("userMessage");
    const refs = prepared.contextSourceRefs as Record<string, unknown>[];
    expect(refs[0]).toEqual(descriptorSourceEntry(parseDraftDescriptor()));
    expect(refs.find((ref) => ref.field === "relevantEffectiveDiscussion")).toMatchObject({
      module: "ai", entityType: "system", parseProjectId: PROJECT, parseDiscussionMessageIds: ["m1", "m2", "m3", "m4"],
    });
    expect(refs.find((ref) => ref.field === "parseSupplementalContextWorkflow")).toMatchObject({
      parseSupplementalContextPhase: "PHASE_A_ELIGIBLE", parseSupplementalContextLogicalAttemptId: attemptId, entityId: attemptId,
      parseSupplementalContextRequestLimit: 1, parseSupplementalContextRequestRemaining: 1, parseSupplementalContextAutomaticContinuationCount: 0,
    });
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Record<string, unknown>;
    expect(request).toMatchObject({ triggerMessageId: "m3", responseFormat: { type: "json_object" }, expectedConfigurationRevision: 3 });
    const envelope = request.promptEnvelope as Record<string, unknown>;
    expect(envelope).toMatchObject({
      userQuestion: PARSE_USER_QUESTION, constraintDescriptor: { category: "PARSE_DRAFT", constraintVersion: 26 },
      standardResultResponseContract: STANDARD_RESULT_RESPONSE_CONTRACT, parseDynamicContextBudget: { classification: "PARSE_DYNAMIC_CONTEXT_BUDGET", maxCharacters: 45000 },
    });
    expect((envelope.parseDynamicContextBudget as { runScopedDynamicSegments: string[] }).runScopedDynamicSegments.join("\n")).toContain("Add a task to collect the samples by Friday.");
  });

  it("settles a valid answer as one batch of pending proposals with the frozen source", async () => {
    const { attemptId, outcome } = await parseWith(answer([task("Collect samples", { _vorlix: { protocol: "vorlix-standard-result-proposal-v1", proposalRef: "p-1", originalOrdinal: 1 } })]));
    expect(outcome.settlementError).toBeUndefined();
    const settled = bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input as Record<string, unknown>;
    expect(settled).toMatchObject({ attemptId, settledAt: NOW });
    expect(settled).not.toHaveProperty("assistantMessage");
    const batch = settled.standardResultBatch as { id: string; createdAt: string; results: Record<string, unknown>[] };
    expect(batch.createdAt).toBe(NOW);
    expect(batch.id).toMatch(/^ai-standard-result-batch-/);
    expect(batch.results).toHaveLength(1);
    expect(batch.results[0]).toMatchObject({
      ordinal: 1, category: "DATA_OPERATION", action: "CREATE", target: { module: "task", entityType: "task", projectId: PROJECT },
      visiblePayload: { title: "Collect samples" }, visiblePayloadFingerprint: payloadFingerprint({ title: "Collect samples" }), validationIssues: [],
      source: { conversationId: CONVERSATION, projectId: PROJECT, triggerMessageId: "m3", selectedExperimentIds: ["exp-1"], literatureSelectionAggregateEligibility: "ALLOWED" },
    });
    expect((batch.results[0]!.originalPayload as Record<string, unknown>)._vorlix).toBeDefined();
    expect(Object.keys(batch.results[0]!)).toHaveLength(11);
  });

  it("fails the attempt on an answer that breaks the contract; nothing is created", async () => {
    const { outcome } = await parseWith("Here is your task: Collect samples");
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")).toHaveLength(0);
    const failed = bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input as Record<string, unknown>;
    expect(failed).toMatchObject({ errorCode: "invalid_response", errorRetryable: true });
    expect(outcome.state.phase).toBe("failed");
  });

  it("refuses to start without a user message to parse", async () => {
    const empty = readThreadSnapshot({ conversation: { id: CONVERSATION }, projectedMessages: [] });
    await expect(startParse({ ...input, snapshot: empty }, () => {}, ports)).rejects.toMatchObject({ error: { code: "AI_PARSE_DRAFT_TRIGGER_INVALID" } });
    expect(bridge.payloadsOf("db_prepare_ai_call_attempt")).toHaveLength(0);
  });
});

describe("action draft generator", () => {
  it("records the generation on the effective answer, settles it without outputs, then parses with the draft", async () => {
    bridge.handle("run_ai_text", () => ({ text: "1. Task: collect the samples", provider: "p", model: "m", truncated: null, usage: null }));
    const turn = await generateAndParse(input, () => {}, ports);
    const [generation, parse] = bridge.payloadsOf("db_prepare_ai_call_attempt").map((payload) => payload.input as Record<string, unknown>);
    expect(generation).toMatchObject({ purpose: "action_draft_generation", triggerMessageId: "m4", triggerCallAttemptId: "att-4", authorizedFileRefIds: [] });
    expect(JSON.stringify(generation!.contextSourceRefs)).not.toContain("constraintDescriptor");
    expect(String(bridge.payloadsOf("run_ai_text")[0]!.prompt)).toContain("Add a task to collect the samples by Friday.");
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input).toEqual({ attemptId: generation!.attemptId, provider: "p", model: "m", responseTruncated: false, settledAt: NOW });
    expect(parse).toMatchObject({ purpose: "parse_draft", triggerMessageId: "m3" });
    const envelope = (bridge.payloadsOf("stream_ai_text")[0]!.request as { promptEnvelope: { parseDynamicContextBudget: { runScopedDynamicSegments: string[] } } }).promptEnvelope;
    expect(envelope.parseDynamicContextBudget.runScopedDynamicSegments.at(-1)).toContain("1. Task: collect the samples");
    expect(turn.stream.callAttemptId).toBe(parse!.attemptId);
  });

  it("settles a failed generation as failed and parses nothing", async () => {
    bridge.handle("run_ai_text", () => {
      throw JSON.stringify({ code: "timeout", message: "The request timed out.", retryable: true });
    });
    await expect(generateAndParse(input, () => {}, ports)).rejects.toMatchObject({ error: { code: "timeout" } });
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ errorCode: "timeout", errorRetryable: true });
    expect(bridge.payloadsOf("db_prepare_ai_call_attempt")).toHaveLength(1);
    expect(bridge.payloadsOf("stream_ai_text")).toHaveLength(0);
  });
});

describe("parse discussion", () => {
  it("ends with the latest user text message and its answer, skipping action messages", () => {
    const read = readThreadSnapshot({
      conversation: { id: CONVERSATION },
      projectedMessages: [
        { id: "a", role: "user", content: "one", messageKind: "text" },
        { id: "b", role: "assistant", content: "two", messageKind: "text" },
        { id: "c", role: "user", content: "three", messageKind: "text" },
        { id: "d", role: "user", content: "approve", messageKind: "context_request_action" },
      ],
    });
    const discussion = parseDiscussion(read)!;
    expect(discussion.trigger.id).toBe("c");
    expect(discussion.messages.map((message) => message.id)).toEqual(["a", "b", "c"]);
  });
});

describe("reading a parse answer", () => {
  const frozen: ParseFrozenSource = { projectId: PROJECT, source: { projectId: PROJECT }, selectedExperimentIds: ["exp-1"] };
  const read = (text: string) => readStandardResultAnswer(text, frozen, NOW, { newId: (prefix) => `${prefix}-x` });
  const refusal = (text: string) => {
    try {
      read(text);
    } catch (error) {
      if (error instanceof AnswerRefusal) return error.error.message;
      throw error;
    }
    return undefined;
  };
  const item = (action: string, target: Record<string, unknown>, payload: Record<string, unknown> = { title: "t" }) => ({ category: "DATA_OPERATION", action, target: { projectId: PROJECT, ...target }, payload });

  it.each([
    ["a Markdown fence", "```json\n" + answer([task("a")]) + "\n```", /complete JSON/],
    ["prose around the object", `Sure! ${answer([task("a")])}`, /complete JSON/],
    ["a context request outcome", JSON.stringify({ outcome: "AI_CONTEXT_REQUEST", contextRequest: {} }), /not a Standard Result batch/],
    ["an extra top-level key", JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results: [task("a")] }, note: 1 }), /not a Standard Result batch/],
    ["another batch version", JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 2, results: [task("a")] } }), /shape/],
    ["an empty batch", answer([]), /between 1 and 8/],
    ["a batch of nine", answer(Array.from({ length: 9 }, (_, index) => task(`t${index}`))), /between 1 and 8/],
    ["a result with an extra key", answer([{ ...task("a"), reason: "why" }]), /exactly category/],
    ["an unknown module", answer([item("CREATE", { entityType: "meeting" })]), /module/],
    ["the durable action word", answer([item("DELETE_SUGGESTION", { entityType: "task", entityId: "t1" })]), /capabilities/],
    ["another project", answer([{ ...task("a"), target: { projectId: "project-2", entityType: "task" } }]), /another project/],
    ["an update without its record id", answer([item("UPDATE", { entityType: "task" })]), /exact keys/],
    ["a target identity in the payload", answer([task("a", { projectId: PROJECT })]), /identity/],
    ["an update of an unselected experiment", answer([item("UPDATE", { entityType: "experiment", entityId: "exp-9" })]), /not part of this parse/],
    ["a route update without its verified record", answer([item("UPDATE", { entityType: "routeNode", entityId: "r1" })]), /not part of this parse/],
    ["manuscript effects on a task", answer([task("a", { manuscriptEffects: [{ channel: "primary", body: "x" }] })]), /manuscript effect/],
    ["a repeated proposal reference", answer([
      task("a", { _vorlix: { protocol: "vorlix-standard-result-proposal-v1", proposalRef: "p", originalOrdinal: 1 } }),
      task("b", { _vorlix: { protocol: "vorlix-standard-result-proposal-v1", proposalRef: "p", originalOrdinal: 2 } }),
    ]), /batch-local/],
  ])("refuses %s", (_name, text, message) => {
    expect(refusal(text)).toMatch(message);
  });

  it("reads the allowed shapes into durable targets", () => {
    const batch = read(answer([
      task("a"),
      item("DELETE", { entityType: "task", entityId: "t1" }),
      item("UPDATE", { entityType: "experiment", entityId: "exp-1" }, { title: "b", manuscriptEffects: [{ channel: "primary", body: "notes\r\nmore" }] }),
      item("CREATE", { entityType: "routeNode" }),
      item("CREATE", { entityType: "literature" }),
    ])) as { results: { ordinal: number; action: string; target: unknown; visiblePayload: unknown }[] };
    // Manuscript texts are admitted with LF line ends.
    expect(batch.results[2]!.visiblePayload).toEqual({ title: "b", manuscriptEffects: [{ channel: "primary", body: "notes\nmore" }] });
    expect(batch.results.map(({ ordinal, action, target }) => ({ ordinal, action, target }))).toEqual([
      { ordinal: 1, action: "CREATE", target: { module: "task", entityType: "task", projectId: PROJECT } },
      { ordinal: 2, action: "DELETE_SUGGESTION", target: { module: "task", entityType: "task", projectId: PROJECT, entityId: "t1" } },
      { ordinal: 3, action: "UPDATE", target: { module: "experiment", entityType: "experiment", projectId: PROJECT, entityId: "exp-1" } },
      { ordinal: 4, action: "CREATE", target: { module: "route", entityType: "routeNode", projectId: PROJECT } },
      { ordinal: 5, action: "CREATE", target: { module: "literature", entityType: "literature", projectId: PROJECT, primaryProjectId: null } },
    ]);
  });

  it("carries the exact canonical contract", () => {
    const contract = STANDARD_RESULT_RESPONSE_CONTRACT;
    expect(contract.allowedCapabilityTuples).toHaveLength(33);
    expect(contract.allowedCapabilityTuples.slice(0, 4)).toEqual(["DATA_OPERATION.CREATE.route.routeNode", "DATA_OPERATION.UPDATE.route.routeNode", "DATA_OPERATION.DELETE.route.routeNode", "DATA_OPERATION.CREATE.task.task"]);
    expect(contract.allowedCapabilityTuples.at(-1)).toBe("DATA_OPERATION.DELETE.researchOutput.researchOutput");
    const effects = contract.resultItemContract.manuscriptEffects.allowedCapabilityTuples;
    expect(effects).toHaveLength(20);
    expect([effects[0], effects[1], effects.at(-1)]).toEqual(["CREATE.experiment.experiment.primary", "UPDATE.experiment.experiment.primary", "UPDATE.researchOutput.researchOutput.primary"]);
    expect(effects.indexOf("CREATE.resultItem.resultItem.primary")).toBeLessThan(effects.indexOf("CREATE.finding.finding.primary"));
  });
});
