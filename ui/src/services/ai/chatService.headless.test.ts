// The chat's durable inputs against a real marlune-headless process: a question and its retry are
// prepared under the frozen descriptor and settled as failures when no stream can run.
// Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { call } from "../../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../bridge/headlessBridge.testkit";
import { repeatLatestTurn, sendQuestion } from "./chatService";
import { readThreadSnapshot } from "./conversationSnapshot";
import { headlessChatPorts, installStandInChannel } from "./headlessChat.testkit";

let backend: HeadlessBridge | undefined;
const ports = headlessChatPorts();

describe.skipIf(!existsSync(headlessBinary))("chat against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-ai-chat-");
    installStandInChannel();
  });
  afterAll(() => backend?.stop());

  it("prepares a question and its retry that the backend accepts, and settles both as failed", async () => {
    const createdAt = new Date().toISOString();
    await call("db_create_ai_conversation", { input: { id: "conv-headless", stableKey: "conv-headless", createdAt } });
    const turn = await sendQuestion({
      conversationId: "conv-headless", question: "What is open?", answerDetail: "STANDARD", researchContext: "", selectedObjects: [], authorizedFileRefIds: [], attachment: null,
    }, () => {}, ports);
    expect(turn.readback.latestTurnId).toBeDefined();
    const first = await turn.stream.done;
    expect(first.settlementError).toBeUndefined();
    expect(first.state.phase).toBe("failed");
    const afterFirst = readThreadSnapshot(first.readback);
    expect(afterFirst.attempts.map((attempt) => attempt.status)).toEqual(["failed"]);
    expect(afterFirst.retryEligible).toBe(true);

    const retry = await repeatLatestTurn({ snapshot: afterFirst, intent: "retry", answerDetail: "STANDARD", researchContext: "" }, () => {}, ports);
    const second = await retry.stream.done;
    expect(second.settlementError).toBeUndefined();
    expect(readThreadSnapshot(second.readback).attempts.map((attempt) => [attempt.status, attempt.triggerCallAttemptId ?? null])).toEqual([
      ["failed", null], ["failed", afterFirst.attempts[0]!.id],
    ]);
  });
});
