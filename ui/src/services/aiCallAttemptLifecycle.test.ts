import { beforeEach, describe, expect, it } from "vitest";
import { LIFECYCLE_COMPLETION_KEY, reconcileCallAttempts, type LifecyclePorts } from "./aiCallAttemptLifecycle";

type Row = Record<string, unknown>;

function backend(conversations: Record<string, { callAttempts: Row[]; standardResults?: Row[] }>, generation = "gen-2") {
  const settled: string[] = [];
  const ports: LifecyclePorts = {
    processGeneration: async () => ({ processGeneration: ` ${generation} ` }),
    listConversations: async () => Object.keys(conversations).map((id) => ({ id })),
    readConversation: async (id) => ({ conversation: { id }, callAttempts: conversations[id]!.callAttempts, standardResults: conversations[id]!.standardResults ?? [] }),
    settleFailure: async (input) => {
      settled.push(String(input.attemptId));
      for (const [id, conversation] of Object.entries(conversations)) {
        const attempt = conversation.callAttempts.find((a) => a.id === input.attemptId);
        if (attempt) {
          Object.assign(attempt, { status: "failed", errorCode: input.errorCode, errorMessage: input.errorMessage, errorRetryable: input.errorRetryable, settledAt: input.settledAt });
          return { conversation: { id }, callAttempts: conversation.callAttempts, standardResults: conversation.standardResults ?? [] };
        }
      }
      throw new Error("unknown attempt");
    },
    storage: () => localStorage,
    now: () => "2026-01-01T00:00:00.000Z",
  };
  return { ports, settled };
}

const started = (id: string, extra: Row = {}): Row => ({ id, conversationId: "c1", requestId: `q-${id}`, startedAt: `2026-01-01T00:00:0${id.length}.000Z`, provider: "p", model: "m", status: "started", ...extra });

beforeEach(() => localStorage.clear());

describe("call-attempt lifecycle reconciliation", () => {
  it("settles orphaned attempts, leaves the others and skips the work on a second load of the same run", async () => {
    const { ports, settled } = backend({
      c1: {
        callAttempts: [started("a"), started("bb", { resultMessageId: "msg" }), started("ccc"), started("dddd", { settledAt: "x" }), { id: "done", status: "succeeded" }],
        standardResults: [{ id: "r", parseCallAttemptId: "ccc" }],
      },
    });
    const summary = await reconcileCallAttempts(ports);
    expect(summary).toMatchObject({
      status: "RECONCILED_PREVIOUS_RUNTIME", processGeneration: "gen-2", snapshotAttemptIds: ["a", "bb", "ccc", "dddd"],
      eligibleAttemptIds: ["a"], ineligibleAttemptIds: ["bb", "ccc", "dddd"], orphanTerminalizedAttemptIds: ["a"], firstTerminalRaceAttemptIds: [],
    });
    expect(settled).toEqual(["a"]);
    const again = await reconcileCallAttempts(ports);
    expect(again).toMatchObject({ status: "ALREADY_RECONCILED_CURRENT_RUNTIME", priorCompletedProcessGeneration: "gen-2", orphanTerminalizedAttemptIds: [] });
    expect(settled).toEqual(["a"]);
  });

  it("treats a corrupt completion record as none and records an empty run", async () => {
    localStorage.setItem(LIFECYCLE_COMPLETION_KEY, "{not json");
    const { ports } = backend({});
    expect((await reconcileCallAttempts(ports)).status).toBe("RECONCILED_PREVIOUS_RUNTIME");
    expect(JSON.parse(localStorage.getItem(LIFECYCLE_COMPLETION_KEY)!)).toEqual({ processGeneration: "gen-2", completedAt: "2026-01-01T00:00:00.000Z" });
  });

  it("counts a different terminal outcome found on read-back as a race, and fails when the read-back still shows it started", async () => {
    const conversations = { c1: { callAttempts: [started("a")] } };
    const { ports } = backend(conversations);
    ports.settleFailure = async () => {
      Object.assign(conversations.c1.callAttempts[0]!, { status: "succeeded" });
      throw new Error("already terminal");
    };
    expect((await reconcileCallAttempts(ports)).firstTerminalRaceAttemptIds).toEqual(["a"]);

    localStorage.clear();
    const stuck = backend({ c1: { callAttempts: [started("a")] } });
    stuck.ports.settleFailure = async () => Promise.reject(new Error("down"));
    await expect(reconcileCallAttempts(stuck.ports)).rejects.toMatchObject({ code: "AI_CALL_ATTEMPT_TERMINAL_READBACK_FAILED" });
    expect(localStorage.getItem(LIFECYCLE_COMPLETION_KEY)).toBeNull();
  });

  it.each<[string, Partial<LifecyclePorts>, string]>([
    ["a blank process generation", { processGeneration: async () => ({ processGeneration: "  " }) }, "AI_CALL_ATTEMPT_PROCESS_GENERATION_UNAVAILABLE"],
    ["a reply without a process generation", { processGeneration: async () => ({}) }, "AI_CALL_ATTEMPT_PROCESS_GENERATION_UNAVAILABLE"],
    ["a read without a conversation id", { readConversation: async () => ({ conversation: {} }) }, "AI_CALL_ATTEMPT_STARTUP_SNAPSHOT_READBACK_INVALID"],
  ])("fails on %s", async (_label, change, code) => {
    const { ports } = backend({ c1: { callAttempts: [] } });
    await expect(reconcileCallAttempts({ ...ports, ...change })).rejects.toMatchObject({ code });
  });
});
