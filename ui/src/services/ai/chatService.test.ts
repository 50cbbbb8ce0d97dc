import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { waitForNoActiveExecutions } from "../aiCallAttemptLifecycle";
import { bridgeChatPorts, repeatLatestTurn, sendQuestion, type ChatPorts, type SendInput } from "./chatService";
import { readThreadSnapshot } from "./conversationSnapshot";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "./fakeAiBridge.testkit";
import { descriptorSourceEntry, normalQaDescriptor } from "./promptEnvelope";
import type { StreamOutcome } from "./streamRunner";
import { STREAM_CHARACTER_CAP, type StreamState } from "./streamState";

const CONVERSATION = "conv-1";
let bridge: FakeAiBridge;
let ids: number;
const ports: ChatPorts = {
  ...bridgeChatPorts,
  admission: async () => undefined,
  assertAdmission: () => {},
  newId: (prefix) => `${prefix}-${++ids}`,
  now: () => "2026-12-14T20:00:00.000Z",
  terminalGraceMs: 5,
};

const input: SendInput = {
  conversationId: CONVERSATION, question: "What changed?", answerDetail: "STANDARD", researchContext: "# Project",
  selectedObjects: [{ type: "task", id: "t1" }], authorizedFileRefIds: [], attachment: null,
};

beforeEach(() => {
  ids = 0;
  bridge = installFakeAiBridge();
  bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 7 }));
  bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION }, projectedMessages: [] } }));
  bridge.handle("db_settle_ai_call_attempt_success", () => ({ conversation: { id: CONVERSATION } }));
  bridge.handle("db_settle_ai_call_attempt_failure", () => ({ conversation: { id: CONVERSATION } }));
  bridge.handle("cancel_ai_text_stream", () => ({ status: "CANCEL_ACCEPTED" }));
});
afterEach(() => bridge.uninstall());

async function send(): Promise<{ states: StreamState[]; attemptId: string; done: Promise<unknown>; stop: () => Promise<void> }> {
  const states: StreamState[] = [];
  const turn = await sendQuestion(input, (state) => states.push(state), ports);
  return { states, attemptId: turn.stream.callAttemptId, done: turn.stream.done, stop: () => turn.stream.stop() };
}

describe("sending a question", () => {
  it("prepares the attempt with the user message and the frozen descriptor, then streams the same identities", async () => {
    const { attemptId } = await send();
    const [prepare] = bridge.payloadsOf("db_prepare_ai_call_attempt");
    const prepared = prepare!.input as Record<string, unknown>;
    expect(prepared).toMatchObject({ conversationId: CONVERSATION, attemptId, requestId: attemptId, purpose: "chat_response", provider: "p", model: "m" });
    expect((prepared.userMessage as Record<string, unknown>).content).toBe("What changed?");
    expect(prepared.contextSourceRefs).toEqual([descriptorSourceEntry(normalQaDescriptor()), { field: "selectedObject", objectType: "task", objectId: "t1" }]);
    const [stream] = bridge.payloadsOf("stream_ai_text");
    const request = stream!.request as Record<string, unknown>;
    expect(request).toMatchObject({ requestId: attemptId, callAttemptId: attemptId, conversationId: CONVERSATION, expectedConfigurationRevision: 7, responseFormat: null });
    expect(request.triggerMessageId).toBe((prepared.userMessage as Record<string, unknown>).id);
    const envelope = request.promptEnvelope as Record<string, unknown>;
    expect(envelope).toMatchObject({ userQuestion: "What changed?", researchContext: "# Project", finalPromptHardBudget: 45000, outputDetailPreference: "STANDARD" });
    expect((envelope.constraintSegments as unknown[]).length).toBe(2);
  });

  it("shows deltas in order, drops events out of sequence, of another attempt or after the terminal one, and settles the answer", async () => {
    const { states, attemptId, done } = await send();
    const event = (sequence: number, kind: string, extra = {}) => streamEvent(attemptId, CONVERSATION, sequence, kind, extra);
    bridge.emit(event(0, "started", { provider: "p", model: "m" }));
    bridge.emit(event(1, "delta", { text: "Hel" }));
    bridge.emit(event(3, "delta", { text: "skipped" }));
    bridge.emit(streamEvent("other", CONVERSATION, 2, "delta", { text: "foreign" }));
    bridge.emit(event(2, "delta", { text: "lo" }));
    expect(states.at(-1)!.text).toBe("Hello");
    bridge.emit(event(3, "completed", { text: "Hello", provider: "p", model: "m" }));
    bridge.emit(event(4, "delta", { text: " late" }));
    bridge.emit(event(4, "started"));
    bridge.finishStream();
    await done;
    expect(states.map((state) => state.text)).toEqual(["", "Hel", "Hello", "Hello"]);
    expect(states.at(-1)!.phase).toBe("completed");
    const [settled] = bridge.payloadsOf("db_settle_ai_call_attempt_success");
    expect(settled!.input).toMatchObject({ attemptId, provider: "p", model: "m", responseTruncated: false, assistantMessage: { content: "Hello" } });
  });

  it("fails the attempt with the store's refusal when the success settlement is refused", async () => {
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      throw "code=AI_DURABLE_INPUT_INVALID message=assistant message too long";
    });
    const { states, attemptId, done } = await send();
    bridge.emit(streamEvent(attemptId, CONVERSATION, 0, "started", { provider: "p", model: "m" }));
    bridge.emit(streamEvent(attemptId, CONVERSATION, 1, "completed", { text: "Hello", provider: "p", model: "m" }));
    bridge.finishStream();
    const outcome = (await done) as { settlementError?: unknown };
    expect(outcome.settlementError).toBeUndefined();
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ attemptId, errorCode: "AI_DURABLE_INPUT_INVALID", errorRetryable: false });
    expect(states.at(-1)).toMatchObject({ phase: "completed", text: "Hello" });
  });

  it("keeps a completed answer the store cannot write with its attempt started, and sends the very same success again", async () => {
    let refusals = 1;
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      if (refusals-- > 0) throw "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked";
      return { conversation: { id: CONVERSATION }, stored: true };
    });
    const { states, attemptId, done } = await send();
    bridge.emit(streamEvent(attemptId, CONVERSATION, 0, "completed", { text: "Hello", provider: "p", model: "m" }));
    bridge.finishStream();
    const outcome = (await done) as StreamOutcome;
    expect([outcome.settlementError, outcome.readback, outcome.unsaved?.error]).toEqual([
      undefined, undefined, { code: "AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED", message: "database is locked", retryable: false },
    ]);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")).toEqual([]);
    expect(states.at(-1)).toMatchObject({ phase: "completed", text: "Hello" });
    expect(await outcome.unsaved!.save()).toEqual({ conversation: { id: CONVERSATION }, stored: true });
    const [first, again] = bridge.payloadsOf("db_settle_ai_call_attempt_success");
    expect(again).toEqual(first);
  });

  it("stops on request: the partial stays, the attempt settles failed as cancelled", async () => {
    const { states, attemptId, done, stop } = await send();
    bridge.emit(streamEvent(attemptId, CONVERSATION, 0, "started"));
    bridge.emit(streamEvent(attemptId, CONVERSATION, 1, "delta", { text: "partial" }));
    await stop();
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toEqual([{ requestId: attemptId, callAttemptId: attemptId }]);
    bridge.emit(streamEvent(attemptId, CONVERSATION, 2, "cancelled", { errorCode: "cancelled", errorMessage: "The AI request was cancelled by the user.", errorRetryable: true }));
    bridge.emit(streamEvent(attemptId, CONVERSATION, 3, "started"));
    bridge.finishStream();
    await done;
    expect(states.at(-1)).toMatchObject({ phase: "cancelled", text: "partial" });
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")).toEqual([]);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ attemptId, errorCode: "cancelled", errorRetryable: true });
  });

  it.each([
    ["a failed event", (id: string) => bridge.emit(streamEvent(id, CONVERSATION, 0, "failed", { errorCode: "provider_http_error", errorMessage: "Service unavailable.", errorRetryable: true, providerStatus: 503 })),
      { errorCode: "provider_http_error", errorMessage: "Service unavailable.", errorRetryable: true, providerStatus: 503 }],
    ["a command refusal as SafeAIError text", () => bridge.finishStream(JSON.stringify({ code: "configuration_changed", message: "The configuration changed.", retryable: true })),
      { errorCode: "configuration_changed", errorMessage: "The configuration changed.", errorRetryable: true }],
    ["a command that ends without a terminal event", () => bridge.finishStream(),
      { errorCode: "transport_error", errorMessage: "The AI stream channel closed before terminal delivery." }],
  ])("settles %s as a failure with the error's own message", async (_name, finish, expected) => {
    const { states, attemptId, done } = await send();
    finish(attemptId);
    bridge.finishStream();
    await done;
    expect(states.at(-1)!.phase).toBe("failed");
    expect(states.at(-1)!.error!.message).toBe(expected.errorMessage);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ attemptId, ...expected });
  });

  it("caps the delivered text at 12,000 characters and keeps the truncation flag", async () => {
    const { states, attemptId, done } = await send();
    bridge.emit(streamEvent(attemptId, CONVERSATION, 0, "started"));
    bridge.emit(streamEvent(attemptId, CONVERSATION, 1, "delta", { text: "a".repeat(STREAM_CHARACTER_CAP - 2) }));
    bridge.emit(streamEvent(attemptId, CONVERSATION, 2, "delta", { text: "😀😀😀" }));
    expect(states.at(-1)).toMatchObject({ truncated: true, characters: STREAM_CHARACTER_CAP });
    expect(states.at(-1)!.text.endsWith("😀😀")).toBe(true);
    bridge.emit(streamEvent(attemptId, CONVERSATION, 3, "completed", { text: states.at(-1)!.text, truncated: true }));
    bridge.finishStream();
    await done;
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")[0]!.input).toMatchObject({ responseTruncated: true });
  });

  it("refuses before any stream when the prepare replays an attempt", async () => {
    bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: false, readback: {} }));
    await expect(sendQuestion(input, () => {}, ports)).rejects.toMatchObject({ error: { code: "material_attempt_already_owned_or_replayed" } });
    expect(bridge.payloadsOf("stream_ai_text")).toEqual([]);
  });
});

describe("retry and regenerate", () => {
  const descriptor = descriptorSourceEntry(normalQaDescriptor());
  const snapshot = readThreadSnapshot({
    conversation: { id: CONVERSATION },
    messages: [{ id: "u1", role: "user", content: "Q1" }, { id: "a1", role: "assistant", content: "A1" }],
    projectedMessages: [{ id: "u1", role: "user", content: "Q1" }, { id: "a1", role: "assistant", content: "A1" }],
    callAttempts: [
      { id: "att-ok", status: "succeeded", triggerMessageId: "u1", resultMessageId: "a1", contextSourceRefs: [descriptor] },
      { id: "att-failed", status: "failed", triggerMessageId: "u1", contextSourceRefs: [descriptor] },
    ],
    retryRegenerate: { latestTurnId: "u1", latestAttemptId: "att-failed", latestAttemptStatus: "failed", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-ok" },
  });

  it.each([
    ["retry", { actionIntent: "retry", expectedSourceAttemptId: "att-failed" }, undefined],
    ["regenerate", { actionIntent: "regenerate", expectedSourceAttemptId: "att-ok", expectedEffectiveMessageId: "a1" }, "a1"],
  ] as const)("%s names the latest turn, its source attempt and inherits its descriptor", async (intent, expected, effective) => {
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => ({ providerInvocationAuthorized: true, readback: { conversation: { id: CONVERSATION } } }));
    const turn = await repeatLatestTurn({ snapshot, intent, answerDetail: "CONCISE", researchContext: "" }, () => {}, ports);
    const prepared = bridge.payloadsOf("db_prepare_ai_retry_regenerate_attempt")[0]!.input as Record<string, unknown>;
    expect(prepared).toMatchObject({ ...expected, triggerMessageId: "u1", attemptId: turn.stream.callAttemptId, requestId: turn.stream.callAttemptId, contextSourceRefs: [descriptor] });
    expect("expectedEffectiveMessageId" in prepared).toBe(effective !== undefined);
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Record<string, unknown>;
    expect(request).toMatchObject({ triggerMessageId: "u1", promptEnvelope: { userQuestion: "Q1", outputDetailPreference: "CONCISE" } });
  });
});

describe("running calls", () => {
  it("keeps three streaming answers among the running calls until each has settled, then none is left", async () => {
    const turns = [await sendQuestion(input, () => {}, ports), await sendQuestion(input, () => {}, ports), await sendQuestion(input, () => {}, ports)];
    let idle = false;
    void waitForNoActiveExecutions().then(() => (idle = true));
    for (const [index, turn] of turns.entries()) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(idle).toBe(false);
      const attemptId = turn.stream.callAttemptId;
      bridge.channels[index]!.onmessage(streamEvent(attemptId, CONVERSATION, 0, "started", { provider: "p", model: "m" }));
      bridge.channels[index]!.onmessage(streamEvent(attemptId, CONVERSATION, 1, "completed", { text: `answer ${index}`, provider: "p", model: "m" }));
      await turn.stream.done;
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(idle).toBe(true);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success").map((payload) => (payload.input as { attemptId: string }).attemptId)).toEqual(turns.map((turn) => turn.stream.callAttemptId));
  });

  it("lets a call refused before its stream go from the running ones", async () => {
    bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: false }));
    await expect(sendQuestion(input, () => {}, ports)).rejects.toMatchObject({ error: { code: "material_attempt_already_owned_or_replayed" } });
    await waitForNoActiveExecutions();
  });
});
