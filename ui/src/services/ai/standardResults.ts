// The user's decisions on the model's proposals: edit the visible copy, dismiss it, or confirm it.
// A confirmation claims the result, runs the owning page service with the frozen payload, then
// settles it with the service's receipt, or fails it when the service reports no effect.
import { nowIso } from "../../data/clock";
import { writeCompactJson } from "../../data/canonicalJson";
import { fnv1a32CodePoints } from "../../data/hashes";
import { newId } from "../../data/ids";
import { call } from "../../bridge/bridge";
import { readThreadSnapshot, type ThreadSnapshot, type ThreadStandardResult } from "./conversationSnapshot";
import { readSafeAiError, type SafeAiError } from "./safeAiError";
import type { Row } from "../../data/row";

type Json = unknown;

/** The short fingerprint: "vx13-a6-" and the 32-bit FNV-1a of the canonical JSON, one step per code point. */
export const payloadFingerprint = (value: Json): string => `vx13-a6-${fnv1a32CodePoints(writeCompactJson(value))}`;

export interface EffectReceipt {
  module: string;
  entityType: string;
  entityId: string;
  operation: string;
  service: string;
  canonicalReadback: Record<string, unknown>;
  /** What happened to each manuscript a record suggestion asked for. */
  standardResultParentSettlement?: Record<string, unknown>;
}

/** Thrown by an executor that can prove nothing was written. */
export class NoEffectError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "NoEffectError";
    this.code = code;
  }
}

export interface ExecutionClaim {
  authorizationId: string;
  fingerprint: string;
  /** The conversation of the result, for executors that read its other results. */
  conversationId?: string;
}

export type StandardResultExecutor = ((result: ThreadStandardResult, payload: Json, claim: ExecutionClaim) => Promise<EffectReceipt>) & {
  /**
   * The identity the claim must carry when the effect prescribes one (a fresh one otherwise); a
   * NoEffectError when there is none to claim under.
   */
  claimAuthorization?: (conversationId: string, result: ThreadStandardResult, call: StandardResultPorts["call"]) => Promise<string>;
};

export interface StandardResultPorts {
  call: <T>(command: string, payload: Record<string, unknown>) => Promise<T>;
  now: () => string;
  newAuthorizationId: () => string;
  /** Executors by "module/action" of the result's target. */
  executors: Readonly<Record<string, StandardResultExecutor>>;
}

export const executorKey = (result: ThreadStandardResult): string => {
  const module = (result.target as { module?: unknown } | null)?.module;
  return `${typeof module === "string" ? module : ""}/${result.action}`;
};

export type DecisionOutcome = { kind: "ok"; snapshot: ThreadSnapshot } | { kind: "error"; error: SafeAiError; snapshot?: ThreadSnapshot };

async function command(ports: StandardResultPorts, name: string, input: Record<string, unknown>): Promise<ThreadSnapshot> {
  return readThreadSnapshot(await ports.call(name, { input }));
}

export async function editStandardResult(conversationId: string, result: ThreadStandardResult, payload: Json, ports: StandardResultPorts): Promise<DecisionOutcome> {
  try {
    const snapshot = await command(ports, "db_update_ai_standard_result_draft", {
      conversationId, resultId: result.id, expectedVisiblePayloadFingerprint: result.visiblePayloadFingerprint,
      visiblePayload: payload, visiblePayloadFingerprint: payloadFingerprint(payload), validationIssues: [], updatedAt: ports.now(),
    });
    return { kind: "ok", snapshot };
  } catch (rejection) {
    return { kind: "error", error: readSafeAiError(rejection) };
  }
}

export async function dismissStandardResult(conversationId: string, result: ThreadStandardResult, ports: StandardResultPorts): Promise<DecisionOutcome> {
  try {
    const snapshot = await command(ports, "db_dismiss_ai_standard_result", {
      conversationId, resultId: result.id, expectedVisiblePayloadFingerprint: result.visiblePayloadFingerprint, decidedAt: ports.now(),
    });
    return { kind: "ok", snapshot };
  } catch (rejection) {
    return { kind: "error", error: readSafeAiError(rejection) };
  }
}

const dispositionOf = (code: string): "STALE" | "FAILED" => (/STALE|MISMATCH|SUPERSEDED/.test(code) ? "STALE" : "FAILED");

async function failResult(conversationId: string, result: ThreadStandardResult, error: SafeAiError, authorizationId: string | undefined, ports: StandardResultPorts): Promise<ThreadSnapshot | undefined> {
  const code = error.code && error.code !== "unknown_error" ? error.code : "STANDARD_RESULT_EFFECT_FAILED";
  try {
    return await command(ports, "db_fail_ai_standard_result", {
      conversationId, resultId: result.id, authorizationId: authorizationId ?? null, failureCode: code,
      failureMessage: error.message || "The Standard Result effect failed safely.", disposition: dispositionOf(code), failedAt: ports.now(),
    });
  } catch {
    return undefined;
  }
}

/** Claims, executes and settles one result. An effect that may have happened is never failed. */
export async function confirmStandardResult(conversationId: string, result: ThreadStandardResult, ports: StandardResultPorts): Promise<DecisionOutcome> {
  if (result.state !== "PENDING" || result.authorizationId) {
    return { kind: "error", error: { code: "AI_STANDARD_RESULT_TERMINAL_CONFLICT", message: "Only an unclaimed pending Standard Result can be confirmed.", retryable: false } };
  }
  const executor = ports.executors[executorKey(result)];
  if (!executor) {
    const error: SafeAiError = { code: "STANDARD_RESULT_EFFECT_UNSUPPORTED", message: "This suggestion cannot be executed here.", retryable: false };
    return { kind: "error", error, snapshot: await failResult(conversationId, result, error, undefined, ports) };
  }
  const payload = structuredClone(result.visiblePayload);
  const fingerprint = payloadFingerprint(payload);
  let authorizationId: string;
  try {
    authorizationId = executor.claimAuthorization ? await executor.claimAuthorization(conversationId, result, ports.call) : ports.newAuthorizationId();
  } catch (rejection) {
    const error: SafeAiError = rejection instanceof NoEffectError ? { code: rejection.code, message: rejection.message, retryable: false } : readSafeAiError(rejection);
    return { kind: "error", error, snapshot: await failResult(conversationId, result, error, undefined, ports) };
  }
  try {
    await command(ports, "db_begin_ai_standard_result_confirmation", {
      conversationId, resultId: result.id, parseCallAttemptId: result.parseCallAttemptId, expectedVisiblePayloadFingerprint: result.visiblePayloadFingerprint,
      authorizationId, confirmedPayload: payload, confirmedPayloadFingerprint: fingerprint, startedAt: ports.now(),
    });
  } catch (rejection) {
    const error = readSafeAiError(rejection);
    return { kind: "error", error, snapshot: await failResult(conversationId, result, error, undefined, ports) };
  }
  let receipt: EffectReceipt;
  try {
    receipt = await executor(result, payload, { authorizationId, fingerprint, conversationId });
  } catch (rejection) {
    if (rejection instanceof NoEffectError) {
      const error: SafeAiError = { code: rejection.code, message: rejection.message, retryable: false };
      return { kind: "error", error, snapshot: await failResult(conversationId, result, error, authorizationId, ports) };
    }
    // The effect may have been written: the claim stays for the user to check, nothing is failed.
    return { kind: "error", error: readSafeAiError(rejection) };
  }
  const settledAt = ports.now();
  const settle = () => command(ports, "db_settle_ai_standard_result_effect", { conversationId, resultId: result.id, authorizationId, effectReceipt: receipt, settledAt });
  try {
    return { kind: "ok", snapshot: await settle() };
  } catch {
    // Whether the first settlement committed is unknown: the same call is safe to repeat.
    try {
      return { kind: "ok", snapshot: await settle() };
    } catch (rejection) {
      return { kind: "error", error: readSafeAiError(rejection) };
    }
  }
}

interface TaskCreator {
  createTask(input: Row): Promise<{ status: string; data?: Row; feedback?: { messages?: { message?: string }[]; errors?: string[] } }>;
}

/** A task proposal, created through the planning service the planning pages use. */
export function taskCreateExecutor(planning: TaskCreator): StandardResultExecutor {
  return async (result, payload) => {
    const target = (result.target ?? {}) as Row;
    const fields = (payload && typeof payload === "object" ? payload : {}) as Row;
    // The planning service checks before it writes and writes in one step: a refusal wrote nothing.
    const outcome = await planning.createTask({ ...fields, projectId: target.projectId }).catch((error: unknown) => {
      throw new NoEffectError("TASK_CREATE_FAILED", error instanceof Error ? error.message : String(error));
    });
    const created = outcome.data;
    if (!created || typeof created.id !== "string") {
      throw new NoEffectError("TASK_CREATE_FAILED", outcome.feedback?.messages?.[0]?.message || outcome.feedback?.errors?.[0] || "The task could not be created.");
    }
    return { module: "task", entityType: "task", entityId: created.id, operation: "CREATE", service: "planningService.createTask", canonicalReadback: { ...created } };
  };
}

export function bridgeStandardResultPorts(executors: Readonly<Record<string, StandardResultExecutor>>): StandardResultPorts {
  return { call, now: nowIso, newAuthorizationId: () => newId("ai-standard-result-authorization"), executors };
}
