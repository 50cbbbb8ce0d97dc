import { beforeEach, describe, expect, it } from "vitest";
import type { GuardedWrite } from "../../data/authority/planningAuthority";
import { PlanningEnvelopeStore, type PlanningEnvelope, type PlanningRecord } from "../../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../../data/planning/normalize";
import { PlanningRepository } from "../../data/planning/repository";
import { PlanningService } from "../../services/planningService";
import { toProjectDisplay, toRouteDisplay, toTaskDisplay } from "../../services/planningSummaries";
import { projectEditOf, projectFormOf, type ProjectForm } from "../projects/projectEditor";
import { routeEditFromForm, routeFormOf, type RouteForm } from "../routes/routesModel";
import { routineEditOf, routineFormOf } from "../tasks/routineForm";
import { taskEditOf, taskFormOf } from "../tasks/taskForm";
import type { RoutineForm, TaskForm } from "../tasks/taskLabels";

function planning() {
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter({ processGeneration: "g", producerSessionGeneration: 1, transportGeneration: 1 });
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: { migrateReviewStructuredStates: async () => [], provisionReviewStructuredState: async () => { throw new Error("unused"); }, readReviewStructuredStates: async () => [] },
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => write.write(undefined, await repository.getPlanningFirstLayerRepositoryEnvelope() as PlanningEnvelope),
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  return new PlanningService(repository, () => "2025-05-05T10:00:00.000Z");
}

/** Every stored field but the update stamp. */
const kept = ({ updatedAt: _u, ...rest }: PlanningRecord) => rest;
type Case<F> = [string, Partial<F>, Record<string, unknown>];

/** `after` is `before` with exactly `changed` applied; an undefined value means the field is gone. */
function expectOnlyChanged(before: PlanningRecord, after: PlanningRecord, changed: Record<string, unknown>) {
  const expected: Record<string, unknown> = { ...kept(before), ...changed };
  for (const [field, value] of Object.entries(changed)) if (value === undefined) delete expected[field];
  expect(kept(after)).toEqual(expected);
}

beforeEach(() => localStorage.clear());

// An imported route carries what the editor does not show: expected output, "adjusted", progress, a day precision.
describe("route editor saves", () => {
  const imported = {
    title: "Heat", description: "Water bath", expectedOutput: "Curve of doneness", status: "adjusted", timePrecision: "day", nodeType: "experiment",
    customFields: { progress: 40, owner: "lab" }, startDate: "2025-01-01", endDate: "2025-03-31", captureState: "someday", timeLabel: "Winter run", showInGantt: true,
  };
  async function edit(change: Partial<RouteForm>, stored: Record<string, unknown> = imported) {
    const service = planning();
    const project = (await service.createProject({ title: "P" })).data!;
    const before = (await service.createRouteNode({ projectId: project.id, ...stored })).data!;
    const opened = routeFormOf(toRouteDisplay(before), false);
    const form = { ...opened, ...change };
    const after = (await service.updateRouteNode(before.id, routeEditFromForm(form, opened, before))).data!;
    return { before, after, form };
  }

  it.each<Case<RouteForm>>([
    ["nothing changed", {}, {}],
    ["a field emptied and typed again", { description: "Water bath" }, {}],
    ["the title alone", { title: " Heat II " }, { title: "Heat II" }],
    ["description emptied", { description: " " }, { description: undefined }],
    ["time label emptied", { timeLabel: "" }, { timeLabel: undefined }],
    ["both dates emptied", { startDate: "", endDate: "" }, { startDate: undefined, endDate: undefined, timePrecision: "week" }],
    ["end date moved", { endDate: "2025-12-31" }, { endDate: "2025-12-31", timePrecision: "phase" }],
    ["status set to completed", { status: "completed" }, { status: "completed", customFields: { progress: 100, owner: "lab" } }],
    ["capture state changed", { captureState: "scheduled" }, { captureState: "scheduled" }],
  ])("%s stores exactly that change", async (_name, change, changed) => {
    const { before, after } = await edit(change);
    expectOnlyChanged(before, after, changed);
  });

  it("keeps a computed time label out of the record and shows the saved form again", async () => {
    const { timeLabel: _l, ...undated } = imported;
    const { before, after, form } = await edit({ title: "Renamed", description: "New" }, undated);
    expect(routeFormOf(toRouteDisplay(before), false).timeLabel).not.toBe("");
    expect(after.timeLabel).toBeUndefined();
    expect(routeFormOf(toRouteDisplay(after), false)).toEqual(form);
  });
});

describe("task editor saves", () => {
  const imported = {
    title: "Taste panel", description: "Five people", taskType: "meeting", timeBucket: "this_week", captureState: "someday", priority: "critical", status: "doing",
    scheduledDate: "2025-02-01", dueDate: "2025-02-03", acceptanceCriteria: "Scores", resultNote: "Good", timeLabel: "Week 5",
  };
  async function edit(change: Partial<TaskForm>) {
    const service = planning();
    const project = (await service.createProject({ title: "P" })).data!;
    const before = (await service.createTask({ projectId: project.id, ...imported })).data!;
    const opened = taskFormOf(toTaskDisplay(before));
    const form = { ...opened, ...change };
    const after = (await service.updateTask(before.id, taskEditOf(form, opened))).data!;
    return { before, after, form };
  }

  it.each<Case<TaskForm>>([
    ["nothing changed", {}, {}],
    ["the title alone", { title: "Panel" }, { title: "Panel" }],
    ["a field emptied and typed again", { resultNote: "Good" }, {}],
    ["every optional text emptied", { description: "", acceptanceCriteria: " ", resultNote: "", timeLabel: "" },
      { description: undefined, acceptanceCriteria: undefined, resultNote: undefined, timeLabel: undefined }],
    ["dates emptied", { startDate: "", endDate: "" }, { scheduledDate: undefined, dueDate: undefined, captureState: "unscheduled" }],
    ["type chosen", { taskType: "writing" }, { taskType: "writing" }],
  ])("%s stores exactly that change", async (_name, change, changed) => {
    const { before, after } = await edit(change);
    expectOnlyChanged(before, after, changed);
  });

  it("shows the saved form again", async () => {
    const { after, form } = await edit({ title: "Panel II", description: "Six people", priority: "low" });
    expect(taskFormOf(toTaskDisplay(after))).toEqual(form);
  });
});

describe("project editor saves", () => {
  const imported = {
    title: "Fish", description: "Vinegar fish", objective: "Tender", researchQuestion: "How long?", status: "active", priority: "high", progress: 30,
    customFields: { significance: "Classic", methodSummary: "Trials", owner: "lab" },
  };
  async function edit(change: Partial<ProjectForm>) {
    const service = planning();
    const before = (await service.createProject(imported)).data!;
    const display = toProjectDisplay(before);
    const opened = projectFormOf(display);
    const form = { ...opened, ...change };
    const after = (await service.updateProject(before.id, projectEditOf(form, opened, display))).data!;
    return { before, after, form };
  }

  it.each<Case<ProjectForm>>([
    ["nothing changed", {}, {}],
    ["the name alone", { name: "Fish II" }, { title: "Fish II" }],
    ["description and objective emptied", { description: "", objective: " " }, { description: undefined, objective: undefined }],
    ["significance emptied", { significance: "" }, { customFields: { significance: "", methodSummary: "Trials", owner: "lab" } }],
    ["key questions emptied", { keyQuestions: "" }, { researchQuestion: undefined, customFields: { significance: "Classic", methodSummary: "Trials", owner: "lab", keyQuestions: [] } }],
  ])("%s stores exactly that change", async (_name, change, changed) => {
    const { before, after } = await edit(change);
    expectOnlyChanged(before, after, changed);
  });

  it("shows the saved form again", async () => {
    const { after, form } = await edit({ name: "Fish II", keyQuestions: "Why?\nHow?", progress: "55", methodSummary: "" });
    expect(projectFormOf(toProjectDisplay(after))).toEqual(form);
    expect(after).toMatchObject({ purposeAndQuestion: "Why?" });
  });
});

// A count routine keeps a target description the form shows only for description targets.
describe("routine editor saves", () => {
  const imported = {
    title: "Read", description: " Morning papers\n", frequency: "weekly", targetType: "count", targetCount: 3, targetDescription: "One review paper", startDate: "2025-01-01",
  };
  async function edit(change: Partial<RoutineForm>) {
    const service = planning();
    const project = (await service.createProject({ title: "P" })).data!;
    const before = (await service.createResearchRoutine({ projectId: project.id, ...imported })).data!;
    const opened = routineFormOf(before);
    const after = (await service.updateResearchRoutine(before.id, routineEditOf({ ...opened, ...change }, opened))).data!;
    return { before, after };
  }

  it.each<Case<RoutineForm>>([
    ["nothing changed", {}, {}],
    ["the title alone", { title: " Read more " }, { title: "Read more" }],
    ["the count alone", { targetCount: "5" }, { targetCount: 5 }],
    ["description emptied", { description: "" }, { description: undefined }],
    ["the target switched to its description", { targetType: "description" }, { targetType: "description", targetCount: undefined }],
  ])("%s stores exactly that change", async (_name, change, changed) => {
    const { before, after } = await edit(change);
    expectOnlyChanged(before, after, changed);
  });
});
