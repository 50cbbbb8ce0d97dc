// Experiments and experiment runs proposed by the assistant, written through the experiment services
// the experiment pages use. The readback names the suggestion and the claim it was applied under.
import { NoEffectError, type StandardResultExecutor } from "../standardResults";
import { failureCode, proposalFields, receiptOf, runCreate, runUpdate, targetOf, writtenRecord, type Row } from "./kit";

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

export function experimentRunCreateExecutor(runs: Pick<ExperimentRunWrites, "createExperimentRun">): StandardResultExecutor {
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("experimentRun", "CREATE");
    const fields = runFields(result, payload, code);
    // A parent proposed in the same answer is known only once that proposal was applied.
    if (!target.parentExperimentId) throw new NoEffectError("STANDARD_RESULT_EFFECT_UNSUPPORTED", "Apply the run after its experiment exists.");
    const outcome = await createKeepingStored(code, () => runs.createExperimentRun({ ...fields, experimentId: target.parentExperimentId }));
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
