// The start-up settlement of call attempts against real marlune-headless processes over one data
// folder and one window storage: each start of the program settles what the run before it left
// "started", a second load within the same run does not. Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { call } from "../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../bridge/headlessBridge.testkit";
import { reconcileCallAttempts } from "./aiCallAttemptLifecycle";
import { sendQuestion } from "./ai/chatService";
import { readThreadSnapshot } from "./ai/conversationSnapshot";
import { headlessChatPorts, installStandInChannel } from "./ai/headlessChat.testkit";
import { processGenerationOf } from "./processGeneration";

let backend: HeadlessBridge | undefined;

const generation = async () => processGenerationOf(await call("observe_save_as_process_generation"));

/** A question whose answer never comes: the run ends with its attempt "started". */
async function cutOffQuestion(conversationId: string): Promise<string> {
  await call("db_create_ai_conversation", { input: { id: conversationId, stableKey: conversationId, createdAt: new Date().toISOString() } });
  const turn = await sendQuestion({
    conversationId, question: "Cut off?", answerDetail: "STANDARD", researchContext: "", selectedObjects: [], authorizedFileRefIds: [], attachment: null,
  }, () => {}, headlessChatPorts(() => new Promise(() => {})));
  return turn.stream.callAttemptId;
}

const attemptIn = async (conversationId: string, attemptId: string) =>
  readThreadSnapshot(await call("db_read_ai_conversation", { conversationId })).attempts.find((attempt) => attempt.id === attemptId);

describe.skipIf(!existsSync(headlessBinary))("call-attempt settlement at start-up against marlune-headless", () => {
  beforeAll(() => {
    localStorage.clear();
    backend = startHeadlessBridge("marlune-ai-lifecycle-");
    installStandInChannel();
  });
  afterAll(() => backend?.stop());

  it("settles at every start what the run before left started, and only once within a run", async () => {
    const firstGeneration = await generation();
    expect(firstGeneration).not.toBe("");
    expect(await reconcileCallAttempts()).toMatchObject({ status: "RECONCILED_PREVIOUS_RUNTIME", processGeneration: firstGeneration, orphanTerminalizedAttemptIds: [] });

    const first = await cutOffQuestion("conv-first-run");
    // A reload within the same run leaves it: its answer may still be coming.
    expect(await reconcileCallAttempts()).toMatchObject({ status: "ALREADY_RECONCILED_CURRENT_RUNTIME", processGeneration: firstGeneration });
    expect((await attemptIn("conv-first-run", first))?.status).toBe("started");

    await backend!.restart();
    const secondGeneration = await generation();
    expect(secondGeneration).not.toBe(firstGeneration);
    expect(await reconcileCallAttempts()).toMatchObject({
      status: "RECONCILED_PREVIOUS_RUNTIME", processGeneration: secondGeneration, priorCompletedProcessGeneration: firstGeneration,
      eligibleAttemptIds: [first], orphanTerminalizedAttemptIds: [first],
    });
    const settled = readThreadSnapshot(await call("db_read_ai_conversation", { conversationId: "conv-first-run" }));
    expect(settled.attempts.find((attempt) => attempt.id === first)).toMatchObject({ status: "failed", errorCode: "call_attempt_execution_orphaned", errorRetryable: true });
    expect(settled).toMatchObject({ latestAttemptStatus: "failed", retryEligible: true });

    // The start after that settles what the second run left, not the first one's again.
    const second = await cutOffQuestion("conv-second-run");
    await backend!.restart();
    expect(await reconcileCallAttempts()).toMatchObject({
      status: "RECONCILED_PREVIOUS_RUNTIME", priorCompletedProcessGeneration: secondGeneration, orphanTerminalizedAttemptIds: [second],
    });
    expect((await attemptIn("conv-second-run", second))?.status).toBe("failed");
  });
});
