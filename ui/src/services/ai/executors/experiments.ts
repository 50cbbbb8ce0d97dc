// Experiments and experiment runs proposed by the assistant, written through the experiment services
// the experiment pages use. The readback names the suggestion and the claim it was applied under.
import { NoEffectError, type StandardResultExecutor } from "../standardResults";
import { failureCode, proposalFields, receiptOf, runCreate, runUpdate, targetOf, writtenRecord } from "./kit";
import type { Row } from "../../../data/row";

interface WriteOutcome {
  record?: Row;
  feedback?: { messages?: { message?: string }[]; errors?: string[] };
}

export interface ExperimentWrites {
  getExperimentById(id: string): Promise<Row | undefined>;
  createExperiment(input: Row): Promise<WriteOutcome>;
  updateExperiment(id: string, patch: Row): Promise<WriteOutcome>;
}

export interface ExperimentRunWrites {
  getById(id: string): Promise<Row | undefined>;
  createExperimentRun(input: Row): Promise<WriteOutcome>;
  updateExperimentRun(id: string, patch: Row, options?: { expectedUpdatedAt?: string }): Promise<WriteOutcome>;
}

const reasonOf = (outcome: WriteOutcome): string | undefined => outcome.feedback?.messages?.[0]?.message || outcome.feedback?.errors?.[0];

function readback(record: Row & { id: string }, result: { id: string }, claim: { authorizationId: string; fingerprint: string }): Row {
  return {
    id: record.id, projectId: record.projectId ?? null, operationId: result.id, authorizationId: claim.authorizationId, confirmedPayloadFingerprint: claim.fingerprint,
    title: record.title ?? null, status: record.status ?? null, updatedAt: record.updatedAt ?? null,
  };
}

/** The record a create stored before its manuscript workspace failed: the proposed record exists. */
const storedRecord = (error: unknown): Row | undefined => {
  const stored = (error as { experiment?: unknown; run?: unknown } | null) ?? {};
  const record = stored.experiment ?? stored.run;
  return record && typeof record === "object" ? (record as Row) : undefined;
};

async function createKeepingStored(code: string, write: () => Promise<WriteOutcome>): Promise<WriteOutcome> {
  try {
    return await runCreate(code, write, (error) => storedRecord(error) !== undefined);
  } catch (error) {
    const record = storedRecord(error);
    if (record) return { record };
    throw error;
  }
}

export function experimentCreateExecutor(experiments: Pick<ExperimentWrites, "createExperiment">): StandardResultExecutor {
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("experiment", "CREATE");
    const input = { ...proposalFields(result, payload, target), projectId: target.projectId };
    const outcome = await createKeepingStored(code, () => experiments.createExperiment(input));
    const experiment = writtenRecord(code, outcome.record, reasonOf(outcome));
    return receiptOf({ module: "experiment", entityType: "experiment", operation: "CREATE", service: "experimentService.createExperiment" }, experiment.id, readback(experiment, result, claim));
  };
}

export function experimentUpdateExecutor(experiments: Pick<ExperimentWrites, "getExperimentById" | "updateExperiment">): StandardResultExecutor {
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("experiment", "UPDATE");
    const patch = proposalFields(result, payload, target);
    const id = target.entityId!;
    const outcome = await runUpdate(code, target, () => experiments.getExperimentById(id), () => experiments.updateExperiment(id, patch));
    const experiment = writtenRecord(code, outcome.record, reasonOf(outcome));
    return receiptOf({ module: "experiment", entityType: "experiment", operation: "UPDATE", service: "experimentService.updateExperiment" }, experiment.id, readback(experiment, result, claim));
  };
}

/** A run's parent and project come from its parent experiment, never from the proposal. */
function runFields(result: Parameters<StandardResultExecutor>[0], payload: unknown, code: string): Row {
  const target = targetOf(result);
  const { experimentId, projectId: _project, ...fields } = proposalFields(result, payload, target);
  if (experimentId !== undefined && experimentId !== target.parentExperimentId) throw new NoEffectError(code, "The suggestion cannot move the run to another experiment.");
  return fields;
}

const PROPOSAL_PROTOCOL = "vorlix-standard-result-proposal-v1";

const envelopeOf = (row: Row): Row | undefined => {
  const envelope = (row.originalPayload as Row | undefined)?._vorlix;
  return envelope && typeof envelope === "object" && (envelope as Row).protocol === PROPOSAL_PROTOCOL && (envelope as Row).originalOrdinal === row.ordinal ? (envelope as Row) : undefined;
};

/**
 * The experiment that an earlier proposal of the same answer created, when a run proposal names it
 * as its parent: exactly one confirmed experiment creation carrying that proposal name, and the
 * experiment its receipt shows. `rows` are the conversation's results as the store reports them.
 */
export function batchParentExperiment(rows: readonly Row[], childId: string): string | undefined {
  const child = rows.find((row) => row.id === childId);
  const reference = child ? envelopeOf(child)?.parentProposalRef : undefined;
  if (!child || typeof reference !== "string" || reference.trim() === "") return undefined;
  const project = (child.target as Row | undefined)?.projectId;
  const parents = rows.filter((row) => {
    const target = (row.target ?? {}) as Row;
    return row.id !== child.id && row.batchId === child.batchId && row.parseCallAttemptId === child.parseCallAttemptId && (row.ordinal as number) < (child.ordinal as number)
      && row.category === "DATA_OPERATION" && row.action === "CREATE" && row.disposition === "CONFIRMED" && target.module === "experiment" && target.entityType === "experiment"
      && target.projectId === project && envelopeOf(row)?.proposalRef === reference;
  });
  if (parents.length !== 1) return undefined;
  const parent = parents[0]!;
  const receipt = (parent.effectReceipt ?? {}) as Row;
  const readback = (receipt.canonicalReadback ?? {}) as Row;
  const created = receipt.module === "experiment" && receipt.operation === "CREATE" && receipt.service === "experimentService.createExperiment"
    && typeof receipt.entityId === "string" && readback.id === receipt.entityId && readback.projectId === project && readback.operationId === parent.id;
  return created ? (receipt.entityId as string) : undefined;
}

/** Reads the conversation's results as the store reports them. */
export type ConversationResults = (conversationId: string) => Promise<readonly Row[]>;

export function experimentRunCreateExecutor(runs: Pick<ExperimentRunWrites, "createExperimentRun">, conversationResults?: ConversationResults): StandardResultExecutor {
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("experimentRun", "CREATE");
    const fields = runFields(result, payload, code);
    // A parent proposed in the same answer is known once that proposal was applied.
    const parentId = target.parentExperimentId
      ?? (conversationResults && claim.conversationId ? batchParentExperiment(await conversationResults(claim.conversationId), result.id) : undefined);
    if (!parentId) throw new NoEffectError(code, "Apply the experiment this run belongs to first.");
    const outcome = await createKeepingStored(code, () => runs.createExperimentRun({ ...fields, experimentId: parentId }));
    const run = writtenRecord(code, outcome.record, reasonOf(outcome));
    return receiptOf({ module: "experimentRun", entityType: "experimentRun", operation: "CREATE", service: "experimentRunService.createExperimentRun" }, run.id,
      { ...readback(run, result, claim), experimentId: run.experimentId ?? null });
  };
}

export function experimentRunUpdateExecutor(runs: Pick<ExperimentRunWrites, "getById" | "updateExperimentRun">): StandardResultExecutor {
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("experimentRun", "UPDATE");
    const patch = runFields(result, payload, code);
    const id = target.entityId!;
    const before = await runs.getById(id);
    if (before && target.parentExperimentId && before.experimentId !== target.parentExperimentId) throw new NoEffectError(code, "The run belongs to another experiment than the suggestion names.");
    const options = target.expectedUpdatedAt ? { expectedUpdatedAt: target.expectedUpdatedAt } : {};
    const outcome = await runUpdate(code, target, () => runs.getById(id), () => runs.updateExperimentRun(id, patch, options));
    const run = writtenRecord(code, outcome.record, reasonOf(outcome));
    // The settlement compares the parent with the target's, which names one only in its full form.
    const parent = target.parentExperimentId ? { experimentId: run.experimentId ?? null } : {};
    return receiptOf({ module: "experimentRun", entityType: "experimentRun", operation: "UPDATE", service: "experimentRunService.updateExperimentRun" }, run.id,
      { ...readback(run, result, claim), ...parent });
  };
}
