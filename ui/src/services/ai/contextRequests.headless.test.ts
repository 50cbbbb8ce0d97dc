// A context request through a real marlune-headless process: the question's attempt carries the
// offer, the request answer settles as a pending request, and the approval prepares the follow-up.
// The provider is played by the test; skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { call, type ShellChannel } from "../../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../bridge/headlessBridge.testkit";
import { sendQuestion } from "./chatService";
import type { AiChatError } from "./chatService";
import { approveContextRequest, isStaleRequest, markStaleAfterFailedApproval, rejectContextRequest } from "./contextRequests";
import { readThreadSnapshot } from "./conversationSnapshot";
import { streamEvent } from "./fakeAiBridge.testkit";
import { headlessChatPorts, installStandInChannel } from "./headlessChat.testkit";

let backend: HeadlessBridge | undefined;
let answers: string[] = [];
// The stream command answers from `answers` on its channel.
const ports = headlessChatPorts((payload) => {
  const request = payload.request as Record<string, string>;
  const channel = payload.onEvent as ShellChannel;
  const text = answers.shift() ?? "";
  const event = (sequence: number, kind: string, extra: Record<string, unknown>) =>
    channel.onmessage({ ...streamEvent(request.callAttemptId!, request.conversationId!, sequence, kind, extra), triggerMessageId: request.triggerMessageId });
  event(0, "started", { provider: "p", model: "m" });
  event(1, "completed", { text, provider: "p", model: "m" });
  return null;
});

const wrapped = (refId: string) => `<vorlix_context_request>${JSON.stringify({
  assistantText: "需要看一下这个实验。", reason: "问题涉及该实验。", requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId, contributionKind: "IDENTITY_METADATA" }], version: 1,
})}</vorlix_context_request>`;

describe.skipIf(!existsSync(headlessBinary))("context requests against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-ai-ctxreq-");
    installStandInChannel();
  });
  afterAll(() => backend?.stop());

  const conversation = (id: string) => call("db_create_ai_conversation", { input: { id, stableKey: id, createdAt: new Date().toISOString() } });
  const asker = (conversationId: string) => async (question: string, answer: string) => {
    answers = [answer];
    const turn = await sendQuestion({
      conversationId, question, answerDetail: "STANDARD", researchContext: "# 课题：A", selectedObjects: [], authorizedFileRefIds: [], attachment: null,
      contextRequests: { projectId: "project-1", contextDetail: "STANDARD", projectObjects: [{ type: "experiment", id: "exp-1", label: "温度实验" }] },
    }, () => {}, ports);
    const outcome = await turn.stream.done;
    expect(outcome.settlementError).toBeUndefined();
    return readThreadSnapshot(outcome.readback);
  };

  it("stores a request answer as pending, approves it into a follow-up, and rejects the next one", async () => {
    await conversation("conv-ctx");
    const ask = asker("conv-ctx");

    const first = await ask("温度实验怎么样？", wrapped("exp-1"));
    expect(first.contextRequests.map((request) => [request.state, request.sourceMessageId])).toEqual([["PENDING", first.effectiveAssistantMessageId]]);
    expect(first.projectedMessages.at(-1)?.content).toBe("需要看一下这个实验。");

    answers = ["温度实验的结论。"];
    const followup = await approveContextRequest(first, first.contextRequests[0]!, { answerDetail: "STANDARD", researchContext: "# 课题：A" }, () => {}, ports);
    const settled = await followup.stream.done;
    expect(settled.settlementError).toBeUndefined();
    const afterApproval = readThreadSnapshot(settled.readback);
    expect(afterApproval.contextRequests[0]!.state).toBe("APPROVED");
    expect(afterApproval.attempts.map((attempt) => attempt.status)).toEqual(["succeeded", "succeeded"]);
    expect(afterApproval.projectedMessages.some((message) => message.content === "温度实验的结论。")).toBe(true);

    const second = await ask("再看看别的？", wrapped("exp-1"));
    const pending = second.contextRequests.find((request) => request.state === "PENDING")!;
    const rejected = await rejectContextRequest("conv-ctx", pending, ports);
    expect(rejected.kind).toBe("ok");
    expect(rejected.kind === "ok" && rejected.snapshot.contextRequests.map((request) => request.state)).toEqual(["APPROVED", "REJECTED"]);
  });

  it("marks a request stale when its approval can no longer stand, and keeps it stale on the next read", async () => {
    await conversation("conv-stale");
    const ask = asker("conv-stale");
    await ask("温度实验怎么样？", wrapped("exp-1"));
    const later = await ask("换个问题。", "直接回答。");
    const request = later.contextRequests[0]!;
    const failure = await approveContextRequest(later, request, { answerDetail: "STANDARD", researchContext: "" }, () => {}, ports).then(() => undefined, (error: AiChatError) => error.error);
    expect(failure?.code).toBe("AI_CONTEXT_REQUEST_STALE");
    const marked = await markStaleAfterFailedApproval("conv-stale", request, failure!, ports);
    expect(marked?.contextRequests.map((r) => r.state)).toEqual(["STALE_OR_INVALID"]);
    const reread = readThreadSnapshot(await call("db_read_ai_conversation", { conversationId: "conv-stale" }));
    expect(reread.contextRequests.map((r) => [r.state, isStaleRequest(r, reread)])).toEqual([["STALE_OR_INVALID", true]]);
    // A second window's late failure finds nothing left to mark.
    expect(await markStaleAfterFailedApproval("conv-stale", reread.contextRequests[0]!, failure!, ports)).toBeUndefined();
  });
});
