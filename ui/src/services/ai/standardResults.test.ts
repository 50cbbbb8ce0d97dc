import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { writeCompactJson } from "../../data/canonicalJson";
import { readThreadSnapshot, type ThreadStandardResult } from "./conversationSnapshot";
import { confirmStandardResult, dismissStandardResult, editStandardResult, payloadFingerprint, taskCreateExecutor, type StandardResultPorts } from "./standardResults";

const result: ThreadStandardResult = {
  id: "sr1", ordinal: 1, category: "task", action: "CREATE", state: "PENDING", parseCallAttemptId: "parse-1",
  target: { module: "task", entityType: "task", projectId: "p1" }, visiblePayload: { title: "Write intro", status: "todo" }, visiblePayloadFingerprint: "vx13-a6-00000001",
};

function harness(createTask: (input: Record<string, unknown>) => Promise<unknown>) {
  const calls: { cmd: string; input: Record<string, unknown> }[] = [];
  const ports: StandardResultPorts = {
    call: async <T,>(cmd: string, payload: Record<string, unknown>) => {
      calls.push({ cmd, input: payload.input as Record<string, unknown> });
      return { conversation: { id: "c1" } } as T;
    },
    now: () => "2026-12-14T20:00:00.000Z",
    newAuthorizationId: () => "ai-standard-result-authorization-1",
    executors: { "task/CREATE": taskCreateExecutor({ createTask: createTask as never }) },
  };
  return { calls, ports };
}

const shortFingerprintVectors = (JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/vectors/short_fingerprint.json"), "utf8")) as {
  cases: { label: string; value: unknown; json: string; fingerprint: string }[];
}).cases;

describe("payload fingerprint", () => {
  it.each(shortFingerprintVectors)("matches the backend: $label", ({ value, json, fingerprint }) => {
    expect(writeCompactJson(value)).toBe(json);
    expect(payloadFingerprint(value)).toBe(fingerprint);
  });

  it("writes what JSON can hold without failing: fractions, undefined members, lone surrogates", () => {
    expect(writeCompactJson({ b: [undefined, 0.5, -0], a: undefined, c: "\ud800" })).toBe('{"b":[null,0.5,0],"c":"\ud800"}');
  });

  it("is the short form, independent of key order, and changes with the payload", () => {
    const a = payloadFingerprint({ b: 1, a: ["x", { d: null, c: "é" }] });
    expect(a).toMatch(/^vx13-a6-[0-9a-f]{8}$/);
    expect(payloadFingerprint({ a: ["x", { c: "é", d: null }], b: 1 })).toBe(a);
    expect(payloadFingerprint({ b: 2, a: ["x", { d: null, c: "é" }] })).not.toBe(a);
  });
});

describe("standard result decisions", () => {
  it("confirms a task proposal: claim, create through the planning service, settle with its receipt", async () => {
    const created: Record<string, unknown>[] = [];
    const { calls, ports } = harness(async (input) => (created.push(input), { status: "success", data: { id: "task-9", ...input } }));
    const outcome = await confirmStandardResult("c1", result, ports);
    expect(outcome.kind).toBe("ok");
    expect(created).toEqual([{ title: "Write intro", status: "todo", projectId: "p1" }]);
    expect(calls.map((entry) => entry.cmd)).toEqual(["db_begin_ai_standard_result_confirmation", "db_settle_ai_standard_result_effect"]);
    const fingerprint = payloadFingerprint(result.visiblePayload);
    expect(calls[0]!.input).toMatchObject({ resultId: "sr1", parseCallAttemptId: "parse-1", expectedVisiblePayloadFingerprint: "vx13-a6-00000001", authorizationId: "ai-standard-result-authorization-1", confirmedPayloadFingerprint: fingerprint });
    expect(calls[1]!.input).toMatchObject({
      authorizationId: "ai-standard-result-authorization-1",
      effectReceipt: { module: "task", entityType: "task", entityId: "task-9", operation: "CREATE", service: "planningService.createTask", canonicalReadback: { id: "task-9", projectId: "p1" } },
    });
  });

  it("fails a claimed result whose service refused before writing", async () => {
    const { calls, ports } = harness(async () => {
      throw new Error("Task project was not found: p1.");
    });
    const outcome = await confirmStandardResult("c1", result, ports);
    expect(outcome).toMatchObject({ kind: "error", error: { code: "TASK_CREATE_FAILED", message: "Task project was not found: p1." } });
    expect(calls.map((entry) => entry.cmd)).toEqual(["db_begin_ai_standard_result_confirmation", "db_fail_ai_standard_result"]);
    expect(calls[1]!.input).toMatchObject({ authorizationId: "ai-standard-result-authorization-1", failureCode: "TASK_CREATE_FAILED", disposition: "FAILED" });
  });

  it("fails a result without an executor unclaimed, and as stale when the claim reports a mismatch", async () => {
    const other = { ...result, target: { module: "finding" } };
    const { calls, ports } = harness(async () => ({}));
    await confirmStandardResult("c1", other, ports);
    expect(calls[0]).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { authorizationId: null, failureCode: "STANDARD_RESULT_EFFECT_UNSUPPORTED" } });
    const stale = harness(async () => ({}));
    stale.ports.call = async <T,>(cmd: string, payload: Record<string, unknown>) => {
      stale.calls.push({ cmd, input: payload.input as Record<string, unknown> });
      if (cmd === "db_begin_ai_standard_result_confirmation") throw "code=AI_STANDARD_RESULT_FINGERPRINT_MISMATCH message=changed";
      return readThreadSnapshot({}) as T;
    };
    await confirmStandardResult("c1", result, stale.ports);
    expect(stale.calls[1]).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { failureCode: "AI_STANDARD_RESULT_FINGERPRINT_MISMATCH", failureMessage: "changed", disposition: "STALE", authorizationId: null } });
  });

  it("edits against the shown fingerprint and dismisses", async () => {
    const { calls, ports } = harness(async () => ({}));
    await editStandardResult("c1", result, { title: "Write the intro", status: "todo" }, ports);
    await dismissStandardResult("c1", result, ports);
    expect(calls[0]!.input).toMatchObject({
      expectedVisiblePayloadFingerprint: "vx13-a6-00000001", visiblePayload: { title: "Write the intro" },
      visiblePayloadFingerprint: payloadFingerprint({ title: "Write the intro", status: "todo" }), validationIssues: [],
    });
    expect(calls[1]).toMatchObject({ cmd: "db_dismiss_ai_standard_result", input: { resultId: "sr1", expectedVisiblePayloadFingerprint: "vx13-a6-00000001" } });
  });
});
