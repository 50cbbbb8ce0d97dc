// Edit forms over the real local collections: an emptied field is stored empty, every other field
// (shown by the form or not) stays as it was, and an unchanged form saves back to itself.
import { beforeEach, describe, expect, it } from "vitest";
import { COLLECTIONS } from "../../data/collections/descriptors";
import { EntityCollectionRepository } from "../../data/collections/repository";
import type { Row } from "../../data/row";
import { provisioningNotConnected } from "../../services/experimentProvisioning";
import { createExperimentServices } from "../../services/experimentServices";
import { experimentEditFromForm, experimentFormOf, metricEditFromForm, metricFormOf, runEditFromForm, runFormOf, type ExperimentForm, type MetricForm, type RunForm } from "./experimentsModel";

const planning = { projects: [{ id: "p1" }], routeNodes: [{ id: "r1", projectId: "p1" }], tasks: [{ id: "t1", projectId: "p1", routeNodeId: "r1" }] };

function setup() {
  const experiments = new EntityCollectionRepository(COLLECTIONS.experiments);
  const runs = new EntityCollectionRepository(COLLECTIONS.experimentRuns);
  const metrics = new EntityCollectionRepository(COLLECTIONS.resultMetrics);
  const services = createExperimentServices({
    experiments, runs, metrics, planning: async () => planning,
    lifecycle: { softDeleteExperimentMetadata: async () => ({ changed: true }), softDeleteExperimentRunMetadata: async () => ({ changed: true }) },
    controlledAccess: async (id) => {
      const run = (await runs.getById(id))!;
      return { run, parent: (await experiments.getById(String(run.experimentId)))!, readOnly: false, ownerDeleted: false, parentDeleted: false };
    },
    provisioning: provisioningNotConnected,
    publish: (feedback) => feedback,
  });
  return { ...services, experiments, runs, metrics };
}

// Everything a stored record holds apart from what every write changes.
const kept = (record: Row | undefined, ...without: string[]): Row => {
  const copy: Row = { ...record };
  for (const field of ["updatedAt", ...without]) delete copy[field];
  return copy;
};

const hidden = {
  conditionItems: [{ id: "c1", name: "speed", value: 1200, unit: "rpm", role: "independent_variable", description: "" }],
  methodSteps: [{ id: "m1", order: 1, title: "Spin", description: "", toolOrMethod: "", parameters: {} }],
  customFields: [{ id: "f1", name: "rig", value: "B2", valueType: "text", unit: "", group: "", description: "" }],
  machineObject: "rotor", sensorConfig: "x3",
};

beforeEach(() => localStorage.clear());

describe("experiment edit form", () => {
  const full = {
    projectId: "p1", routeId: "r1", taskId: "t1", title: "Balance", purposeAndQuestion: "why", conditionSummary: "cond", methodSummary: "meth", resultSummary: "res",
    conclusionAndNextSteps: "next", other: "misc", rating: "good", tags: ["a", "b"], dataPath: "/data/x", status: "running", usableForPaper: true, ...hidden,
  };
  const seed = async () => {
    const services = setup();
    const { record } = await services.experimentService.createExperiment(full);
    return { ...services, id: record!.id };
  };
  const save = async (services: Awaited<ReturnType<typeof seed>>, edit: (form: ExperimentForm) => ExperimentForm) => {
    const before = (await services.experimentService.getExperimentById(services.id))!;
    const opened = experimentFormOf(before, false);
    await services.experimentService.updateExperiment(services.id, experimentEditFromForm(edit(opened), opened, before));
    return { before, after: (await services.experimentService.getExperimentById(services.id))! };
  };

  it.each([
    ["purposeAndQuestion", ""], ["conditionSummary", ""], ["methodSummary", ""], ["resultSummary", ""], ["conclusionAndNextSteps", ""], ["other", undefined],
    ["rating", undefined], ["tags", []], ["dataPath", ""],
  ] as const)("%s emptied is stored empty and nothing else moves", async (field, empty) => {
    const services = await seed();
    const { before, after } = await save(services, (form) => ({ ...form, [field]: "  " }));
    expect(after[field]).toEqual(empty);
    expect(kept(after, field)).toEqual(kept(before, field));
  });

  it("stores every optional field emptied at once, and a field emptied then typed again as typed", async () => {
    const services = await seed();
    const blank = { purposeAndQuestion: "", conditionSummary: "", methodSummary: "", resultSummary: "", conclusionAndNextSteps: "", other: "", rating: "", tags: "" };
    const { before, after } = await save(services, (form) => ({ ...form, ...blank, methodSummary: "again" }));
    expect(after).toMatchObject({ purposeAndQuestion: "", conditionSummary: "", resultSummary: "", conclusionAndNextSteps: "", methodSummary: "again", tags: [] });
    expect("other" in after || "rating" in after).toBe(false);
    expect(kept(after, ...Object.keys(blank))).toEqual(kept(before, ...Object.keys(blank)));
  });

  it("saves an untouched form back to the same record and the same form", async () => {
    const services = await seed();
    const { before, after } = await save(services, (form) => form);
    expect(kept(after)).toEqual(kept(before));
    expect(experimentFormOf(after, false)).toEqual(experimentFormOf(before, false));
  });
});

describe("run edit form", () => {
  const full = {
    title: "Run A", runLabel: "A-1", rating: "usable", conditionSummary: "c", variableParameterSummary: "v", methodSummary: "m", resultSummary: "r", conclusion: "k",
    summaryOther: "o", tags: ["t"], status: "completed", startedAt: "2026-01-01T10:00:00.000Z", ...hidden,
  };
  const seed = async () => {
    const services = setup();
    const { record: experiment } = await services.experimentService.createExperiment({ projectId: "p1", title: "E" });
    const { record } = await services.experimentRunService.createExperimentRun({ ...full, experimentId: experiment!.id });
    return { ...services, id: record!.id };
  };
  const save = async (services: Awaited<ReturnType<typeof seed>>, edit: (form: RunForm) => RunForm) => {
    const before = (await services.runs.getById(services.id))!;
    const opened = runFormOf(before, false);
    await services.experimentRunService.updateExperimentRun(services.id, runEditFromForm(edit(opened), opened));
    return { before, after: (await services.runs.getById(services.id))! };
  };

  it.each([
    ["runLabel", ""], ["conditionSummary", ""], ["variableParameterSummary", ""], ["methodSummary", ""], ["resultSummary", ""], ["conclusion", ""],
    ["summaryOther", undefined], ["rating", undefined], ["tags", []],
  ] as const)("%s emptied is stored empty and nothing else moves", async (field, empty) => {
    const services = await seed();
    const { before, after } = await save(services, (form) => ({ ...form, [field]: "" }));
    expect(after[field]).toEqual(empty);
    expect(kept(after, field)).toEqual(kept(before, field));
  });

  it("saves an untouched form back to the same record and the same form", async () => {
    const services = await seed();
    const { before, after } = await save(services, (form) => form);
    expect(kept(after)).toEqual(kept(before));
    expect(runFormOf(after, false)).toEqual(runFormOf(before, false));
  });
});

describe("metric edit form", () => {
  const seed = async () => {
    const services = setup();
    const { record: experiment } = await services.experimentService.createExperiment({ projectId: "p1", title: "E" });
    const { record: run } = await services.experimentRunService.createExperimentRun({ title: "R", experimentId: experiment!.id });
    const { record } = await services.resultMetricService.createResultMetric({
      runId: run!.id, name: "RMS", value: 0.4, valueType: "number", unit: "mm/s", metricGroup: "vibration", description: "peak", baselineValue: 0.9, tags: ["k"],
    });
    return { ...services, id: record!.id };
  };
  const save = async (services: Awaited<ReturnType<typeof seed>>, edit: (form: MetricForm) => MetricForm) => {
    const before = (await services.metrics.getById(services.id))!;
    const opened = metricFormOf(before);
    const check = metricEditFromForm(edit(opened), opened, before.customFields);
    if (!check.ok) throw new Error(check.problem);
    await services.resultMetricService.updateResultMetric(services.id, check.record);
    return { before, after: (await services.metrics.getById(services.id))! };
  };

  it.each(["unit", "metricGroup", "description"] as const)("%s emptied is stored empty and nothing else moves", async (field) => {
    const services = await seed();
    const { before, after } = await save(services, (form) => ({ ...form, [field]: " " }));
    expect(after[field]).toBe("");
    expect(kept(after, field)).toEqual(kept(before, field));
  });

  it("saves an untouched form back to the same form, keeping fields the form does not show", async () => {
    const services = await seed();
    const { before, after } = await save(services, (form) => form);
    expect(metricFormOf(after)).toEqual(metricFormOf(before));
    expect(after).toMatchObject({ baselineValue: 0.9, tags: ["k"], value: 0.4 });
  });
});

describe("stored values the form would write differently", () => {
  // Texts with outer white space, tags holding a comma, and metric values whose type the form's
  // text field would change: a save that did not touch them keeps them as stored.
  it("keeps an experiment's untouched texts, tags and data path when only the title changes", async () => {
    const services = setup();
    const { record } = await services.experimentService.createExperiment({ projectId: "p1", title: "E" });
    const odd = { purposeAndQuestion: "why\n", conditionSummary: "  c", tags: ["a, b", " x "], dataPath: " /d " };
    await services.experiments.update(record!.id, odd);
    const before = (await services.experimentService.getExperimentById(record!.id))!;
    const opened = experimentFormOf(before, false);
    await services.experimentService.updateExperiment(record!.id, experimentEditFromForm({ ...opened, title: "E2" }, opened, before));
    expect(await services.experimentService.getExperimentById(record!.id)).toMatchObject({ ...odd, title: "E2" });
  });

  it("keeps a run's untouched label, summary and tags when only the title changes", async () => {
    const services = setup();
    const { record: experiment } = await services.experimentService.createExperiment({ projectId: "p1", title: "E" });
    const { record } = await services.experimentRunService.createExperimentRun({ title: "R", experimentId: experiment!.id });
    const odd = { runLabel: " L ", methodSummary: "m\n", tags: ["q,r"] };
    await services.runs.update(record!.id, odd);
    const before = (await services.runs.getById(record!.id))!;
    const opened = runFormOf(before, false);
    await services.experimentRunService.updateExperimentRun(record!.id, runEditFromForm({ ...opened, title: "R2" }, opened));
    expect(await services.runs.getById(record!.id)).toMatchObject({ ...odd, title: "R2" });
  });

  it.each([
    ["a number stored as text type", { value: 8.4, valueType: "text" }],
    ["a number of an unknown type", { value: 8.4, valueType: "ratio" }],
    ["a yes/no value without a type", { value: true, valueType: "" }],
    ["a numeric text of the number type", { value: "1500", valueType: "number" }],
  ])("keeps %s, its type and the custom fields when only the metric's name changes", async (_name, stored) => {
    const services = setup();
    const { record: experiment } = await services.experimentService.createExperiment({ projectId: "p1", title: "E" });
    const { record: run } = await services.experimentRunService.createExperimentRun({ title: "R", experimentId: experiment!.id });
    const { record } = await services.resultMetricService.createResultMetric({ runId: run!.id, name: "RMS", customFields: [{ name: "rig", value: 2 }], ...stored });
    const before = (await services.metrics.getById(record!.id))!;
    const opened = metricFormOf(before);
    const check = metricEditFromForm({ ...opened, name: "Peak" }, opened, before.customFields);
    if (!check.ok) throw new Error(check.problem);
    await services.resultMetricService.updateResultMetric(record!.id, check.record);
    expect(await services.metrics.getById(record!.id)).toEqual({ ...before, name: "Peak", updatedAt: expect.any(String) });
  });
});
