// The experiment, run and result metric services: every write normalises the record, enforces the
// planning links and parent rules and publishes one write result. Deletes of experiments and runs
// go through the metadata lifecycle client.
import { applyRecordWrites, isRecordWriteTargetGone, RecordWrites } from "../data/collections/recordWrites";
import type { CreateOptions, EntityRecord } from "../data/collections/repository";
import { experimentCreationClock } from "../data/collections/guards";
import { newId } from "../data/ids";
import type { ControlledAccess } from "../data/lifecycle/mountedManuscript";
import { assertWritable } from "../data/lifecycle/mountedManuscript";
import { assertExperimentLinks, assertPlanningLinks } from "../data/lifecycle/runLinks";
import { frozenTitleIdentity } from "../data/paths/experimentWorkspace";
import { publishWriteFeedback } from "../data/refreshEvents";
import { applyEdit, clearingWrite } from "../data/editPatch";
import { normalizeWriteFeedback, skippedFeedback, type AffectedEntity, type WriteFeedback } from "../data/writeFeedback";
import { isKeyResult, normalizeExperiment, normalizeMetric, normalizeRun, withKeyResult } from "./experimentRecords";
import {
  ExperimentManuscriptProvisioningIncompleteError, ExperimentManuscriptProvisioningPreflightError, ExperimentRunManuscriptProvisioningIncompleteError, thrownProvisioningOutcome,
  provisioningNotConnected, type ExperimentProvisioning,
} from "./experimentProvisioning";
import type { Row } from "../data/row";

export interface RecordStore {
  list(): Promise<EntityRecord[]>;
  getById(id: string): Promise<EntityRecord | undefined>;
  getDeletedById(id: string): Promise<EntityRecord | undefined>;
  create(record: Row, options?: CreateOptions): Promise<EntityRecord>;
  update(id: string, patch: Row): Promise<EntityRecord | undefined>;
  updateWithExpectedUpdatedAt(id: string, patch: Row, options: { expectedUpdatedAt?: string }): Promise<EntityRecord | undefined>;
  softDelete(id: string): Promise<boolean>;
}

export interface PlanningLists {
  projects: readonly Row[];
  routeNodes: readonly Row[];
  tasks: readonly Row[];
}

export interface LifecycleReply {
  status?: string;
  changed?: boolean;
  error?: { code: string; message: string };
}

export interface ExperimentServicePorts {
  experiments: RecordStore;
  runs: RecordStore;
  metrics: RecordStore;
  planning(): Promise<PlanningLists>;
  lifecycle: {
    softDeleteExperimentMetadata(id: string): Promise<LifecycleReply>;
    softDeleteExperimentRunMetadata(id: string): Promise<LifecycleReply>;
  };
  controlledAccess(runId: string): Promise<ControlledAccess>;
  provisioning?: ExperimentProvisioning & { connected?: boolean };
  now?: () => Date;
  publish?: (feedback: WriteFeedback) => WriteFeedback;
}

export interface WriteOutcome<T = EntityRecord> {
  record?: T;
  feedback: WriteFeedback;
}

export class ExperimentRunUpdateConflictError extends Error {
  readonly code = "EXPERIMENT_RUN_UPDATE_CONFLICT";
  readonly runId: string;
  readonly expectedUpdatedAt: string | undefined;
  constructor(runId: string, expectedUpdatedAt: string | undefined) {
    super("ExperimentRun changed after the reviewed state; reload and review before updating.");
    this.name = "ExperimentRunUpdateConflictError";
    this.runId = runId;
    this.expectedUpdatedAt = expectedUpdatedAt;
  }
}

const idOf = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const EXPERIMENT_KEYS = ["experiment.changed", "project.changed", "reviewContext.changed", "aiContext.changed"];
const RUN_KEYS = ["experimentRun.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed"];
const METRIC_KEYS = ["resultMetric.changed", "experimentRun.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed"];
const CREATION_FIELDS = ["createdLocalDate", "createdLocalTime"];
const NEVER_WRITTEN = ["id", "createdAt", "updatedAt", "deletedAt", "createdLocalDate", "createdLocalTime", "workspaceTitleIdentity"];

function stripNeverWritten(record: Row): Row {
  const copy = { ...record };
  for (const key of NEVER_WRITTEN) delete copy[key];
  return copy;
}

export function createExperimentServices(ports: ExperimentServicePorts) {
  const publish = ports.publish ?? ((feedback: WriteFeedback) => publishWriteFeedback(feedback));
  const provisioning = ports.provisioning ?? provisioningNotConnected;
  // Read at each creation: a window's provisioning may be connected only once its bridge is up.
  const connected = () => (provisioning as { connected?: boolean }).connected !== false;
  const result = (operation: string, data: unknown, refreshKeys: string[], entities: AffectedEntity[], reason: string): WriteFeedback =>
    publish(normalizeWriteFeedback({ status: "success", operation, data, affectedEntities: entities, affectedScopes: [{ module: "experiment", reason }], refreshKeys }));
  const linked = (record: Row): AffectedEntity[] => [
    ...(idOf(record.projectId) ? [{ type: "project", id: String(record.projectId), relation: "linked" }] : []),
    ...(idOf(record.taskId) ? [{ type: "task", id: String(record.taskId), relation: "linked" }] : []),
  ];

  // Experiments.
  const listExperiments = async () => (await ports.experiments.list()).map((row) => normalizeExperiment(row) as EntityRecord);
  const getExperimentById = async (id: string) => {
    const row = await ports.experiments.getById(id);
    return row ? (normalizeExperiment(row) as EntityRecord) : undefined;
  };

  async function createExperiment(input: Row): Promise<WriteOutcome> {
    const instant = experimentCreationClock(ports.now);
    const draft = normalizeExperiment({ ...stripNeverWritten(input), id: "pending" });
    assertPlanningLinks({ projectId: String(draft.projectId), routeId: idOf(draft.routeId), taskId: idOf(draft.taskId) }, await ports.planning(), true);
    const { id: _pending, ...fields } = draft;
    const record = { ...fields, createdLocalDate: instant.createdLocalDate, createdLocalTime: instant.createdLocalTime, workspaceTitleIdentity: frozenTitleIdentity(draft.title, "experiment") };
    const id = newId("experiment");
    // A workspace that cannot be placed blocks the creation before anything is stored.
    const issue = connected() ? await provisioning.preflightCandidate?.({ ...record, id }) : undefined;
    if (issue) throw new ExperimentManuscriptProvisioningPreflightError(issue);
    const stored = normalizeExperiment(await ports.experiments.create(record, { id, createdAt: instant.createdAt })) as EntityRecord;
    // Published only once the workspace stands: an incomplete one is reported by the error alone,
    // and the caller that created the record reloads it.
    if (connected()) {
      const outcome = await provisioning.ensureExperiment(stored.id).catch((error: unknown) => thrownProvisioningOutcome(stored.id, error));
      if (outcome.completionState !== "complete") throw new ExperimentManuscriptProvisioningIncompleteError(stored, outcome);
    }
    const feedback = result("experiment.createExperiment", stored, EXPERIMENT_KEYS, [{ type: "experiment", id: stored.id, relation: "created" }, ...linked(stored)],
      "Experiment metadata and its canonical manuscript workspace were created.");
    return { record: stored, feedback };
  }

  async function updateExperiment(id: string, patch: Row): Promise<WriteOutcome> {
    const stored = await ports.experiments.getById(id);
    if (!stored) return { feedback: skippedFeedback({ operation: "experiment.updateExperiment", skipped: ["experiment_not_found"] }) };
    if (CREATION_FIELDS.some((field) => field in patch)) throw new Error("Experiment creation-local-time fields are immutable in ordinary updates.");
    if ("projectId" in patch && patch.projectId !== stored.projectId) throw new Error("Experiment project cannot be changed by ordinary update.");
    const merged = normalizeExperiment(applyEdit(stored, patch));
    await assertExperimentLinks(merged, stored, ports.planning);
    const updated = await ports.experiments.update(id, stripNeverWritten(clearingWrite(merged, patch)));
    if (!updated) return { feedback: skippedFeedback({ operation: "experiment.updateExperiment", skipped: ["experiment_not_found"] }) };
    const record = normalizeExperiment(updated) as EntityRecord;
    return { record, feedback: result("experiment.updateExperiment", record, EXPERIMENT_KEYS, [{ type: "experiment", id, relation: "updated" }, ...linked(record)], "Experiment metadata was updated.") };
  }

  async function lifecycleDelete(reply: Promise<LifecycleReply>): Promise<boolean> {
    const answer = await reply;
    if (answer.status === "error") throw new Error(answer.error?.code ?? "LIFECYCLE_TRANSACTION_FAILED");
    return answer.changed === true;
  }

  // Runs.
  async function writableAccess(runId: string): Promise<ControlledAccess> {
    const access = await ports.controlledAccess(runId);
    assertWritable(access);
    return access;
  }

  async function createExperimentRun(input: Row): Promise<WriteOutcome> {
    if ("projectId" in input && input.projectId !== undefined) throw new Error("ExperimentRun project is determined by the parent experiment at creation.");
    const experimentId = idOf(input.experimentId);
    if (!experimentId) throw new Error("ExperimentRun parent experiment is required.");
    const parent = await ports.experiments.getById(experimentId);
    if (!parent) throw new Error("ExperimentRun parent experiment does not exist.");
    const instant = experimentCreationClock(ports.now);
    const draft = normalizeRun({
      ...stripNeverWritten(input), experimentId, projectId: parent.projectId,
      routeId: "routeId" in input ? input.routeId : parent.routeId, taskId: "taskId" in input ? input.taskId : parent.taskId,
    });
    assertPlanningLinks({ projectId: String(draft.projectId), routeId: idOf(draft.routeId), taskId: idOf(draft.taskId) }, await ports.planning(), false);
    const record = { ...draft, createdLocalDate: instant.createdLocalDate, createdLocalTime: instant.createdLocalTime, workspaceTitleIdentity: frozenTitleIdentity(draft.title, "experimentRun") };
    const stored = normalizeRun(await ports.runs.create(record, { id: newId("experiment-run"), createdAt: instant.createdAt })) as EntityRecord;
    if (connected()) {
      const outcome = await provisioning.ensureRun(stored.id, { creation: true }).catch((error: unknown) => thrownProvisioningOutcome(stored.id, error));
      if (outcome.completionState !== "complete") throw new ExperimentRunManuscriptProvisioningIncompleteError(stored, outcome);
    }
    const feedback = result("experimentRun.createExperimentRun", stored, RUN_KEYS,
      [{ type: "experimentRun", id: stored.id, relation: "created" }, { type: "experiment", id: experimentId, relation: "linked" }, ...linked(stored)],
      "ExperimentRun metadata and its canonical manuscript workspace were created.");
    return { record: stored, feedback };
  }

  async function updateExperimentRun(id: string, patch: Row, options: { expectedUpdatedAt?: string } = {}): Promise<WriteOutcome> {
    if ("experimentId" in patch) throw new Error("ExperimentRun parent experiment cannot be changed by ordinary update.");
    if ("projectId" in patch) throw new Error("ExperimentRun project is fixed by the parent experiment.");
    if (CREATION_FIELDS.some((field) => field in patch)) throw new Error("ExperimentRun creation-local-time fields are immutable in ordinary updates.");
    const access = await writableAccess(id);
    const stored = access.run;
    const expectedUpdatedAt = options.expectedUpdatedAt ?? (typeof stored.updatedAt === "string" ? stored.updatedAt : undefined);
    if (stored.updatedAt !== expectedUpdatedAt) throw new ExperimentRunUpdateConflictError(id, expectedUpdatedAt);
    const merged = normalizeRun(applyEdit(stored, patch));
    const links = { projectId: String(access.parent.projectId ?? ""), routeId: idOf(merged.routeId), taskId: idOf(merged.taskId) };
    if (links.routeId !== idOf(stored.routeId) || links.taskId !== idOf(stored.taskId)) {
      try {
        assertPlanningLinks(links, await ports.planning(), false);
      } catch {
        throw new Error("ExperimentRun project does not match the parent experiment project.");
      }
    }
    const write = stripNeverWritten(clearingWrite(merged, patch));
    delete write.experimentId;
    delete write.projectId;
    const updated = await ports.runs.updateWithExpectedUpdatedAt(id, write, expectedUpdatedAt === undefined ? {} : { expectedUpdatedAt });
    if (!updated) throw new ExperimentRunUpdateConflictError(id, expectedUpdatedAt);
    const record = normalizeRun(updated) as EntityRecord;
    return {
      record,
      feedback: result("experimentRun.updateExperimentRun", record, RUN_KEYS, [{ type: "experimentRun", id, relation: "updated" }, { type: "experiment", id: String(record.experimentId), relation: "linked" }], "ExperimentRun metadata was updated."),
    };
  }

  // Result metrics.
  const metricEntities = (metric: Row, relation: string): AffectedEntity[] => [
    { type: "resultMetric", id: String(metric.id), relation }, { type: "experimentRun", id: String(metric.runId), relation: "linked" }, { type: "experiment", id: String(metric.experimentId), relation: "linked" },
  ];

  async function createResultMetric(input: Row): Promise<WriteOutcome> {
    const runId = String(input.runId ?? "");
    const access = await writableAccess(runId);
    const experimentId = String(access.run.experimentId ?? "");
    if (idOf(input.experimentId) && input.experimentId !== experimentId) throw new Error("RESULT_METRIC_EXPERIMENT_MISMATCH: ResultMetric must use its Run parent Experiment.");
    const { id: _id, ...fields } = normalizeMetric({ ...stripNeverWritten(input), runId, experimentId });
    const record = normalizeMetric(await ports.metrics.create(fields)) as EntityRecord;
    return { record, feedback: result("resultMetric.createResultMetric", record, METRIC_KEYS, metricEntities(record, "created"), "ResultMetric metadata was created.") };
  }

  async function updateResultMetric(id: string, patch: Row): Promise<WriteOutcome> {
    const stored = await ports.metrics.getById(id);
    if (!stored) return { feedback: skippedFeedback({ operation: "resultMetric.updateResultMetric", skipped: ["result_metric_not_found"] }) };
    if ("runId" in patch && patch.runId !== stored.runId) throw new Error("RESULT_METRIC_RUN_IMMUTABLE: ResultMetric Run cannot be changed.");
    if ("experimentId" in patch && patch.experimentId !== stored.experimentId) throw new Error("RESULT_METRIC_EXPERIMENT_IMMUTABLE: ResultMetric Experiment cannot be changed.");
    await writableAccess(String(stored.runId));
    const updated = await ports.metrics.update(id, stripNeverWritten(clearingWrite(normalizeMetric(applyEdit(stored, patch)), patch)));
    if (!updated) return { feedback: skippedFeedback({ operation: "resultMetric.updateResultMetric", skipped: ["result_metric_not_found"] }) };
    const record = normalizeMetric(updated) as EntityRecord;
    return { record, feedback: result("resultMetric.updateResultMetric", record, METRIC_KEYS, metricEntities(record, "updated"), "ResultMetric metadata was updated.") };
  }

  async function setResultMetricKeyResult(id: string, flag: boolean): Promise<WriteOutcome> {
    const stored = await ports.metrics.getById(id);
    if (!stored) throw new Error("ResultMetric not found.");
    if (isKeyResult(stored) === flag && Array.isArray(stored.customFields) && (stored.customFields as Row[]).filter((f) => f?.name === "isKeyResult").length === 1) {
      return { record: normalizeMetric(stored) as EntityRecord, feedback: skippedFeedback({ operation: "resultMetric.updateResultMetric", data: stored, skipped: ["result_metric_unchanged"] }) };
    }
    return updateResultMetric(id, { customFields: withKeyResult(stored.customFields, flag) });
  }

  /**
   * Soft-deletes a metric together with what `trail` adds to the same list (its operation log and
   * recycle entry): all of it is stored or none. False when the metric is already gone.
   */
  async function deleteResultMetric(id: string, trail?: (writes: RecordWrites) => void): Promise<boolean> {
    const skipped = () => {
      publish(skippedFeedback({ operation: "resultMetric.deleteResultMetric", skipped: ["result_metric_not_found"] }));
      return false;
    };
    const stored = await ports.metrics.getById(id);
    if (!stored) return skipped();
    await writableAccess(String(stored.runId));
    const writes = new RecordWrites();
    writes.softDelete("resultMetrics", id);
    trail?.(writes);
    try {
      await applyRecordWrites(writes);
    } catch (error) {
      if (isRecordWriteTargetGone(error)) return skipped();
      throw error;
    }
    result("resultMetric.deleteResultMetric", { id }, METRIC_KEYS, metricEntities(stored, "deleted"), "ResultMetric metadata was soft-deleted.");
    return true;
  }

  const listRuns = async () => (await ports.runs.list()).map((row) => normalizeRun(row) as EntityRecord);
  const listMetrics = async () => (await ports.metrics.list()).map((row) => normalizeMetric(row) as EntityRecord);

  const experimentService = {
    list: listExperiments, getExperiments: listExperiments, listExperiments,
    getById: getExperimentById, getExperimentById,
    getDeletedById: async (id: string) => ports.experiments.getDeletedById(id), getDeletedExperimentById: async (id: string) => ports.experiments.getDeletedById(id),
    create: createExperiment, createExperiment, update: updateExperiment, updateExperiment,
    softDelete: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentMetadata(id)),
    remove: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentMetadata(id)),
    deleteExperiment: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentMetadata(id)),
    getExperimentsByProject: async (projectId: string) => (await listExperiments()).filter((e) => e.projectId === projectId),
    getExperimentsByTask: async (taskId: string) => (await listExperiments()).filter((e) => e.taskId === taskId),
    getExperimentsByRoute: async (routeId: string) => (await listExperiments()).filter((e) => e.routeId === routeId),
    getExperimentsByStatus: async (status: string) => (await listExperiments()).filter((e) => e.status === status),
    getExperimentsByTag: async (tag: string) => (await listExperiments()).filter((e) => (e.tags as string[]).some((t) => t.toLowerCase() === tag.toLowerCase())),
    getExperimentsByRating: async (rating: string) => (await listExperiments()).filter((e) => e.rating === rating),
    inspectExperimentManuscriptProvisioning: (id: string) => provisioning.inspectExperiment(id),
    ensureExperimentManuscriptProvisioned: (id: string) => provisioning.ensureExperiment(id),
  };

  const experimentRunService = {
    list: listRuns,
    listWritableExperimentRuns: async () => {
      const runs = await listRuns();
      const accesses = await Promise.all(runs.map((run) => ports.controlledAccess(run.id).catch(() => undefined)));
      return runs.filter((_run, index) => accesses[index] && !accesses[index]!.readOnly);
    },
    getById: async (id: string) => {
      const row = await ports.runs.getById(id);
      return row ? (normalizeRun(row) as EntityRecord) : undefined;
    },
    getRunById: async (id: string) => {
      const access = await ports.controlledAccess(id).catch(() => undefined);
      return access && !access.readOnly ? (normalizeRun(access.run) as EntityRecord) : undefined;
    },
    getRunsByExperiment: async (experimentId: string) => (await listRuns()).filter((run) => run.experimentId === experimentId),
    getRunsByStatus: async (status: string) => (await listRuns()).filter((run) => run.status === status),
    create: createExperimentRun, createExperimentRun, update: updateExperimentRun, updateExperimentRun,
    softDelete: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentRunMetadata(id)),
    remove: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentRunMetadata(id)),
    deleteExperimentRun: (id: string) => lifecycleDelete(ports.lifecycle.softDeleteExperimentRunMetadata(id)),
    getControlledExperimentRunAccess: (id: string) => ports.controlledAccess(id),
    ensureExperimentRunManuscriptProvisioned: (id: string) => provisioning.ensureRun(id),
    prepareExperimentRunManuscriptOpen: (id: string) => provisioning.ensureRun(id),
  };

  const resultMetricService = {
    list: listMetrics,
    getById: async (id: string) => {
      const row = await ports.metrics.getById(id);
      return row ? (normalizeMetric(row) as EntityRecord) : undefined;
    },
    getMetricsByRun: async (runId: string) => (await listMetrics()).filter((metric) => metric.runId === runId),
    create: createResultMetric, createResultMetric, update: updateResultMetric, updateResultMetric, setResultMetricKeyResult,
    softDelete: deleteResultMetric, remove: deleteResultMetric, deleteResultMetric,
  };

  return { experimentService, experimentRunService, resultMetricService };
}

export type ExperimentServices = ReturnType<typeof createExperimentServices>;
