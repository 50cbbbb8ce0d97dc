import { describe, expect, it } from "vitest";
import type { EntityRecord } from "../data/collections/repository";
import { assertPlanningLinks } from "../data/lifecycle/runLinks";
import { createExperimentServices, type RecordStore } from "./experimentServices";

type Row = Record<string, unknown>;

const planning = {
  projects: [{ id: "p1" }, { id: "p2" }],
  routeNodes: [{ id: "r1", projectId: "p1" }, { id: "r2", projectId: "p1" }, { id: "rx", projectId: "p2" }],
  tasks: [{ id: "t1", projectId: "p1", routeNodeId: "r1" }, { id: "t2", projectId: "p1", routeNodeId: null }, { id: "tx", projectId: "p2" }],
};

describe("planning links", () => {
  it.each([
    ["a project alone", { projectId: "p1", routeId: null, taskId: null }, undefined],
    ["a task without route under any route", { projectId: "p1", routeId: "r2", taskId: "t2" }, undefined],
    ["no project", { projectId: "", routeId: null, taskId: null }, "Experiment project does not exist or is unavailable."],
    ["an unknown route", { projectId: "p1", routeId: "gone", taskId: null }, "Experiment linked current Planning route is unavailable; reselect or explicitly clear it."],
    ["another project's task", { projectId: "p1", routeId: null, taskId: "tx" }, "ExperimentRun linked task must belong to the parent experiment project."],
    ["another project's route", { projectId: "p1", routeId: "rx", taskId: null }, "ExperimentRun linked route must belong to the parent experiment project."],
    ["a task of another route", { projectId: "p1", routeId: "r2", taskId: "t1" }, "ExperimentRun linked task route conflicts with the selected route."],
  ])("%s", (_label, links, message) => {
    const check = () => assertPlanningLinks(links, planning, true);
    if (message) expect(check).toThrow(message);
    else expect(check).not.toThrow();
  });
});

function memoryStore(seed: Row[] = []): RecordStore & { rows: Map<string, Row> } {
  const rows = new Map<string, Row>(seed.map((row) => [String(row.id), row]));
  let next = 0;
  return {
    rows,
    list: async () => [...rows.values()].filter((r) => !r.deletedAt) as EntityRecord[],
    getById: async (id) => (rows.get(id) && !rows.get(id)!.deletedAt ? (rows.get(id) as EntityRecord) : undefined),
    getDeletedById: async (id) => (rows.get(id)?.deletedAt ? (rows.get(id) as EntityRecord) : undefined),
    create: async (record, options) => {
      const row = { ...record, id: options?.id ?? `m${++next}`, createdAt: options?.createdAt ?? "2026-01-01T00:00:00.000Z", updatedAt: "u0", deletedAt: null };
      rows.set(row.id, row);
      return row as EntityRecord;
    },
    update: async (id, patch) => (rows.set(id, { ...rows.get(id), ...patch, updatedAt: "u1" }), rows.get(id) as EntityRecord),
    updateWithExpectedUpdatedAt: async (id, patch, options) => {
      if (options.expectedUpdatedAt !== undefined && rows.get(id)?.updatedAt !== options.expectedUpdatedAt) return undefined;
      rows.set(id, { ...rows.get(id), ...patch, updatedAt: "u1" });
      return rows.get(id) as EntityRecord;
    },
    softDelete: async (id) => (rows.set(id, { ...rows.get(id), deletedAt: "t" }), true),
  };
}

function setup(provisioning?: Parameters<typeof createExperimentServices>[0]["provisioning"], log: string[] = []) {
  const experiments = memoryStore([{ id: "e1", projectId: "p1", routeId: "r1", taskId: null, title: "E1" }, { id: "e2", projectId: "p1", title: "E2" }]);
  const runs = memoryStore([{ id: "run1", experimentId: "e1", projectId: "p1", title: "R", updatedAt: "u0" }]);
  const metrics = memoryStore();
  const services = createExperimentServices({
    experiments, runs, metrics,
    planning: async () => planning,
    lifecycle: { softDeleteExperimentMetadata: async () => ({ changed: true }), softDeleteExperimentRunMetadata: async () => ({ status: "error", error: { code: "LIFECYCLE_SESSION_DIRTY", message: "LIFECYCLE_SESSION_DIRTY" } }) },
    controlledAccess: async (id) => {
      const run = runs.rows.get(id);
      if (!run) throw new Error("EXPERIMENT_RUN_NOT_FOUND: ExperimentRun metadata does not exist.");
      return { run, parent: experiments.rows.get(String(run.experimentId))!, readOnly: !!run.deletedAt, ownerDeleted: !!run.deletedAt, parentDeleted: false };
    },
    now: () => new Date(2026, 0, 2, 9, 5),
    publish: (feedback) => (log.push(`publish ${feedback.operation}`), feedback),
    ...(provisioning ? { provisioning } : {}),
  });
  return { ...services, experiments, runs, metrics };
}

describe("experiment, run and metric services", () => {
  it("checks the project when an update sets a new route or task, and leaves an unlinked edit alone", async () => {
    const { experimentService, experiments } = setup();
    experiments.rows.set("e9", { id: "e9", projectId: "gone", title: "E9", routeId: null, taskId: null });
    await expect(experimentService.updateExperiment("e9", { routeId: "r1" })).rejects.toThrow("Experiment project does not exist or is unavailable.");
    await expect(experimentService.updateExperiment("e9", { taskId: "t2" })).rejects.toThrow("Experiment project does not exist or is unavailable.");
    expect(experiments.rows.get("e9")).toMatchObject({ routeId: null, taskId: null });
    await expect(experimentService.updateExperiment("e9", { title: "Renamed" })).resolves.toMatchObject({ record: { title: "Renamed" } });
    await expect(experimentService.updateExperiment("e1", { routeId: "r2" })).resolves.toMatchObject({ record: { routeId: "r2" } });
  });

  it("creates an experiment with its frozen creation identity and refuses a project change", async () => {
    const { experimentService } = setup();
    const { record } = await experimentService.createExperiment({ projectId: "p1", title: "  Rotor / A ", tags: ["x"] });
    expect(record).toMatchObject({ title: "Rotor / A", createdLocalDate: "2026-01-02", createdLocalTime: "0905", status: "planned" });
    expect(String(record!.workspaceTitleIdentity)).not.toContain("/");
    await expect(experimentService.updateExperiment(record!.id, { projectId: "p2" })).rejects.toThrow("Experiment project cannot be changed by ordinary update.");
  });

  it("gives a run its parent's project and links and refuses a project in the input", async () => {
    const { experimentRunService } = setup();
    const { record } = await experimentRunService.createExperimentRun({ experimentId: "e1", runLabel: "R-7" });
    expect(record).toMatchObject({ projectId: "p1", routeId: "r1", title: "R-7" });
    await expect(experimentRunService.createExperimentRun({ experimentId: "e1", projectId: "p1" })).rejects.toThrow("ExperimentRun project is determined by the parent experiment at creation.");
    await expect(experimentRunService.createExperimentRun({ experimentId: "nope" })).rejects.toThrow("ExperimentRun parent experiment does not exist.");
  });

  it("refuses a run update from an outdated state and writes nothing", async () => {
    const { experimentRunService, runs } = setup();
    await expect(experimentRunService.updateExperimentRun("run1", { title: "New" }, { expectedUpdatedAt: "old" })).rejects.toMatchObject({ code: "EXPERIMENT_RUN_UPDATE_CONFLICT" });
    expect(runs.rows.get("run1")!.title).toBe("R");
  });

  it("ties a metric to its run's experiment", async () => {
    const { resultMetricService } = setup();
    await expect(resultMetricService.createResultMetric({ runId: "run1", experimentId: "e2", name: "m" })).rejects.toThrow("RESULT_METRIC_EXPERIMENT_MISMATCH: ResultMetric must use its Run parent Experiment.");
    const { record } = await resultMetricService.createResultMetric({ runId: "run1", name: "m", value: 12.5, customFields: [{ name: "note", value: "n" }] });
    expect(record).toMatchObject({ experimentId: "e1", value: 12.5 });
    const marked = await resultMetricService.setResultMetricKeyResult(record!.id, true);
    expect((marked.record!.customFields as Row[]).map((f) => f.name)).toEqual(["note", "isKeyResult"]);
    await expect(resultMetricService.updateResultMetric(record!.id, { runId: "other" })).rejects.toThrow("RESULT_METRIC_RUN_IMMUTABLE");
  });

  it("forwards deletes to the lifecycle client and throws its refusal code", async () => {
    const { experimentService, experimentRunService } = setup();
    expect(await experimentService.deleteExperiment("e1")).toBe(true);
    await expect(experimentRunService.deleteExperimentRun("run1")).rejects.toThrow("LIFECYCLE_SESSION_DIRTY");
  });

  it("stores nothing when the workspace preflight blocks, and keeps the experiment when provisioning is incomplete", async () => {
    const issue = { ownerId: "", stage: "preflight", code: "MANAGED_ROOT_UNCONFIGURED", metadataKind: "preflight", recoverability: "none" as const, retryable: false, completedSteps: [], requestState: "idle" as const, summary: "s" };
    let blocked = true;
    const { experimentService, experiments } = setup({
      inspectExperiment: async () => ({ state: "unavailable" }),
      preflightCandidate: async () => (blocked ? issue : undefined),
      ensureExperiment: async () => ({ completionState: "incomplete", status: "partial", issue, errors: [{ code: "X", message: "not yet" }] }),
      ensureRun: async () => ({ completionState: "complete" }),
    });
    await expect(experimentService.createExperiment({ projectId: "p1", title: "New" })).rejects.toMatchObject({ name: "ExperimentManuscriptProvisioningPreflightError", issue });
    expect(experiments.rows.size).toBe(2);
    blocked = false;
    await expect(experimentService.createExperiment({ projectId: "p1", title: "New" })).rejects.toMatchObject({ name: "ExperimentManuscriptProvisioningIncompleteError", message: "not yet" });
    expect(experiments.rows.size).toBe(3);
  });

  it("publishes a creation only once its workspace stands, and checks a new run's identity", async () => {
    const order: string[] = [];
    let complete = false;
    const runOptions: unknown[] = [];
    const outcome = async (owner: string) => (order.push(`provision ${owner}`), complete ? { completionState: "complete" as const } : { completionState: "incomplete" as const, errors: [{ code: "X", message: "not yet" }] });
    const { experimentService, experimentRunService } = setup({
      inspectExperiment: async () => ({ state: "unavailable" }),
      ensureExperiment: () => outcome("experiment"),
      ensureRun: (_id, options) => (runOptions.push(options), outcome("run")),
    }, order);
    await expect(experimentService.createExperiment({ projectId: "p1", title: "New" })).rejects.toThrow("not yet");
    await expect(experimentRunService.createExperimentRun({ experimentId: "e1", title: "R2" })).rejects.toThrow("not yet");
    expect(order).toEqual(["provision experiment", "provision run"]);
    complete = true;
    order.length = 0;
    await experimentService.createExperiment({ projectId: "p1", title: "New" });
    await experimentRunService.createExperimentRun({ experimentId: "e1", title: "R3" });
    expect(order).toEqual(["provision experiment", "publish experiment.createExperiment", "provision run", "publish experimentRun.createExperimentRun"]);
    expect(runOptions).toEqual([{ creation: true }, { creation: true }]);
  });

  it("reports a provisioning step that throws after the store as an incomplete workspace of the stored record", async () => {
    const thrown = Object.assign(new Error("read failed"), { code: "DB_READ_FAILED" });
    const { experimentService, experimentRunService, experiments, runs } = setup({
      inspectExperiment: async () => ({ state: "unavailable" }),
      ensureExperiment: async () => { throw thrown; },
      ensureRun: async () => { throw new Error("no parent folder"); },
    });
    const experiment = await experimentService.createExperiment({ projectId: "p1", title: "New" }).catch((error: unknown) => error);
    expect(experiment).toMatchObject({
      name: "ExperimentManuscriptProvisioningIncompleteError", experiment: { title: "New" },
      provisioningResult: { completionState: "incomplete", issue: { code: "DB_READ_FAILED", retryable: true, recoverability: "retry", stage: "reconcile" } },
    });
    expect(experiments.rows.size).toBe(3);
    const run = await experimentRunService.createExperimentRun({ experimentId: "e1", title: "R2" }).catch((error: unknown) => error);
    expect(run).toMatchObject({ code: "EXPERIMENT_RUN_CREATE_MANUSCRIPT_PROVISIONING_INCOMPLETE", run: { title: "R2" }, provisioningResult: { issue: { code: "PROVISIONING_UNEXPECTED" } } });
    expect(runs.rows.size).toBe(2);
  });
});
