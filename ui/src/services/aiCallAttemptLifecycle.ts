// Settling AI call attempts that an earlier run of the program left "started": once per page, before
// any AI request may open a provider call. The summary is the admission ticket; a failure is kept,
// so AI requests of this page refuse until it is loaded again.
import { nowIso } from "../data/clock";
import { localStore } from "../data/storage";
import { call } from "../bridge/bridge";
import { processGenerationOf } from "./processGeneration";
import type { Row } from "../data/row";

export const LIFECYCLE_COMPLETION_KEY = "vorlix.ai.call-attempt-lifecycle.completed-process-generation.v1";
const REGISTRY_NAME = "__VORLIX_AI_CALL_ATTEMPT_LIFECYCLE_V1__";
const ORPHAN_CODE = "call_attempt_execution_orphaned";
const ORPHAN_MESSAGE =
  "The prior application runtime ended before this AI execution reached durable terminal settlement. The Provider outcome is unknown; the system did not retry or create a business effect.";

export class CallAttemptLifecycleError extends Error {
  readonly code: string;
  readonly readBack?: Row;
  constructor(code: string, message = code, readBack?: Row) {
    super(message);
    this.name = "CallAttemptLifecycleError";
    this.code = code;
    this.readBack = readBack;
  }
}

export interface LifecycleSummary {
  status: "ALREADY_RECONCILED_CURRENT_RUNTIME" | "RECONCILED_PREVIOUS_RUNTIME";
  processGeneration: string;
  priorCompletedProcessGeneration?: string;
  frozenAt: string;
  completedAt: string;
  snapshotAttemptIds: string[];
  eligibleAttemptIds: string[];
  ineligibleAttemptIds: string[];
  orphanTerminalizedAttemptIds: string[];
  firstTerminalRaceAttemptIds: string[];
}

export interface LifecyclePorts {
  /** The reply of `observe_save_as_process_generation`. */
  processGeneration: () => Promise<unknown>;
  listConversations: () => Promise<unknown>;
  readConversation: (conversationId: string) => Promise<Row>;
  settleFailure: (input: Row) => Promise<Row>;
  storage: () => Storage | undefined;
  now: () => string;
}

const bridgePorts: LifecyclePorts = {
  processGeneration: () => call("observe_save_as_process_generation"),
  listConversations: () => call("db_list_ai_conversations"),
  readConversation: (conversationId) => call<Row>("db_read_ai_conversation", { conversationId }),
  settleFailure: (input) => call<Row>("db_settle_ai_call_attempt_failure", { input }),
  storage: localStore,
  now: nowIso,
};

const blank = (value: unknown): boolean => typeof value !== "string" || value.trim() === "";
const list = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

function readCompletion(storage: Storage | undefined): { processGeneration: string; completedAt: string } | undefined {
  try {
    const value = JSON.parse(storage?.getItem(LIFECYCLE_COMPLETION_KEY) ?? "null") as Row | null;
    if (!value || blank(value.processGeneration) || blank(value.completedAt)) return undefined;
    return { processGeneration: String(value.processGeneration), completedAt: String(value.completedAt) };
  } catch {
    return undefined;
  }
}

const conversationIdOf = (read: Row): string | undefined => {
  const conversation = read.conversation as Row | undefined;
  const id = conversation?.id ?? conversation?.conversationId;
  return typeof id === "string" && id !== "" ? id : undefined;
};
const conversationIds = (listing: unknown): string[] =>
  list(Array.isArray(listing) ? listing : (listing as Row | null)?.conversations).map((entry) => String(entry.id ?? entry.conversationId ?? ""));

interface Collected {
  conversationId: string;
  attempt: Row;
  resultCount: number;
  hasResultMessage: boolean;
}

function attemptIn(read: Row | undefined, attemptId: string): Row | undefined {
  return list(read?.callAttempts).find((attempt) => attempt.id === attemptId);
}

function settledAsSent(reply: Row | undefined, attemptId: string): boolean {
  const attempt = attemptIn(reply, attemptId) ?? (reply?.attempt as Row | undefined);
  return !!attempt && attempt.id === attemptId && attempt.status !== "started" && attempt.errorCode === ORPHAN_CODE && attempt.errorMessage === ORPHAN_MESSAGE &&
    attempt.errorRetryable === true && (attempt.providerStatus === undefined || attempt.providerStatus === null);
}

/** Runs the reconciliation; every step's failure is the run's failure. */
export async function reconcileCallAttempts(ports: LifecyclePorts = bridgePorts): Promise<LifecycleSummary> {
  const processGeneration = processGenerationOf(await ports.processGeneration());
  if (!processGeneration) throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_PROCESS_GENERATION_UNAVAILABLE");
  const record = readCompletion(ports.storage());
  const frozenAt = ports.now();
  const empty = { snapshotAttemptIds: [], eligibleAttemptIds: [], ineligibleAttemptIds: [], orphanTerminalizedAttemptIds: [], firstTerminalRaceAttemptIds: [] };
  if (record?.processGeneration === processGeneration) {
    return { status: "ALREADY_RECONCILED_CURRENT_RUNTIME", processGeneration, priorCompletedProcessGeneration: processGeneration, frozenAt, completedAt: record.completedAt, ...empty };
  }

  const reads = await Promise.all(conversationIds(await ports.listConversations()).map((id) => ports.readConversation(id)));
  const collected: Collected[] = [];
  const seen = new Set<string>();
  for (const read of reads) {
    const conversationId = conversationIdOf(read);
    if (!conversationId) throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_STARTUP_SNAPSHOT_READBACK_INVALID");
    for (const attempt of list(read.callAttempts)) {
      if (attempt.status !== "started") continue;
      const id = String(attempt.id ?? "");
      if (seen.has(id)) throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_STARTUP_SNAPSHOT_IDENTITY_CONFLICT");
      seen.add(id);
      collected.push({
        conversationId,
        attempt: structuredClone(attempt),
        resultCount: list(read.standardResults).filter((result) => result.parseCallAttemptId === id).length,
        hasResultMessage: !blank(attempt.resultMessageId),
      });
    }
  }
  const order = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  collected.sort((a, b) => order(String(a.attempt.startedAt ?? ""), String(b.attempt.startedAt ?? "")) || order(String(a.attempt.id), String(b.attempt.id)));
  const eligible = collected.filter(({ attempt, conversationId, resultCount, hasResultMessage }) =>
    ["id", "requestId", "startedAt", "provider", "model"].every((field) => !blank(attempt[field])) && attempt.conversationId === conversationId &&
    resultCount === 0 && !hasResultMessage && blank(attempt.settledAt));

  const settled: string[] = [];
  const raced: string[] = [];
  const readBacks = new Map<string, Row>();
  for (const { attempt, conversationId } of eligible) {
    const attemptId = String(attempt.id);
    let readBack: Row | undefined;
    try {
      readBack = await ports.settleFailure({ attemptId, errorCode: ORPHAN_CODE, errorMessage: ORPHAN_MESSAGE, errorRetryable: true, settledAt: ports.now() });
    } catch {
      readBack = undefined;
    }
    if (!settledAsSent(readBack, attemptId)) {
      readBack = await ports.readConversation(conversationId).catch(() => undefined);
      const found = attemptIn(readBack, attemptId);
      if (!found || found.status === "started") {
        throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_TERMINAL_READBACK_FAILED", "The CallAttempt terminal transition could not be verified by durable readback.");
      }
      if (!settledAsSent(readBack, attemptId)) {
        raced.push(attemptId);
        readBacks.set(attemptId, readBack as Row);
        continue;
      }
    }
    settled.push(attemptId);
    readBacks.set(attemptId, readBack as Row);
  }

  for (const attemptId of [...settled, ...raced]) {
    const readBack = readBacks.get(attemptId);
    const found = attemptIn(readBack, attemptId) ?? (readBack?.attempt as Row | undefined);
    if (!found || found.status === "started") throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_ORPHAN_READBACK_NOT_TERMINAL");
    const effect = !blank(found.resultMessageId) || list(readBack?.standardResults).some((result) => result.parseCallAttemptId === attemptId);
    if (found.errorCode === ORPHAN_CODE && effect) throw new CallAttemptLifecycleError("AI_CALL_ATTEMPT_ORPHAN_RECOVERY_CREATED_EFFECT");
  }

  const completedAt = ports.now();
  ports.storage()?.setItem(LIFECYCLE_COMPLETION_KEY, JSON.stringify({ processGeneration, completedAt }));
  return {
    status: "RECONCILED_PREVIOUS_RUNTIME",
    processGeneration,
    ...(record ? { priorCompletedProcessGeneration: record.processGeneration } : {}),
    frozenAt,
    completedAt,
    snapshotAttemptIds: collected.map(({ attempt }) => String(attempt.id)),
    eligibleAttemptIds: eligible.map(({ attempt }) => String(attempt.id)),
    ineligibleAttemptIds: collected.filter((entry) => !eligible.includes(entry)).map(({ attempt }) => String(attempt.id)),
    orphanTerminalizedAttemptIds: settled,
    firstTerminalRaceAttemptIds: raced,
  };
}

interface Controller {
  run?: Promise<LifecycleSummary>;
  summary?: LifecycleSummary;
  failure?: unknown;
}

interface Registry {
  activeExecutions: Map<string, Promise<unknown>>;
  controller?: Controller;
}

function registry(): Registry {
  const host = globalThis as unknown as Record<string, Registry | undefined>;
  return (host[REGISTRY_NAME] ??= { activeExecutions: new Map() });
}

/** Starts the reconciliation once per page; later calls return the same run. */
export function startCallAttemptLifecycle(ports: LifecyclePorts = bridgePorts): Promise<LifecycleSummary> {
  if (typeof window === "undefined") return Promise.reject(new CallAttemptLifecycleError("AI_CALL_ATTEMPT_LIFECYCLE_REQUIRES_BROWSER_RUNTIME"));
  const reg = registry();
  const controller = (reg.controller ??= {});
  controller.run ??= reconcileCallAttempts(ports).then(
    (summary) => (controller.summary = summary),
    (failure: unknown) => {
      controller.failure = failure;
      throw failure;
    },
  );
  return controller.run;
}

export const awaitProviderAdmission = (): Promise<LifecycleSummary> => startCallAttemptLifecycle();

/** The check right before a provider stream opens. */
export function assertProviderAdmission(): void {
  if (!registry().controller?.summary) throw new CallAttemptLifecycleError("AI_PROVIDER_ADMISSION_BLOCKED_PENDING_CALL_ATTEMPT_RECONCILIATION");
}

export function registerActiveExecution(key: string, completion: Promise<unknown>): void {
  const executions = registry().activeExecutions;
  executions.set(key, completion);
  void completion.finally(() => {
    if (executions.get(key) === completion) executions.delete(key);
  }).catch(() => {});
}

/** Waits until no AI call is running, including calls that start while waiting. */
export async function waitForNoActiveExecutions(): Promise<void> {
  const executions = registry().activeExecutions;
  while (executions.size > 0) await Promise.allSettled([...executions.values()]);
}
