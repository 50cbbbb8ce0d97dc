import { describe, expect, it } from "vitest";
import { assertExperimentLinks, assertRunCreateInput, assertRunLinks, assertRunUpdatePatch, runLinksOnCreate, runLinksOnUpdate } from "./runLinks";

const planning = {
  projects: [{ id: "p1" }, { id: "p2" }, { id: "p-gone", deletedAt: "2025-01-01T00:00:00.000Z" }],
  routeNodes: [{ id: "route1", projectId: "p1" }, { id: "route2", projectId: "p1" }, { id: "route-p2", projectId: "p2" }],
  tasks: [{ id: "t1", projectId: "p1", routeNodeId: "route1" }, { id: "t-free", projectId: "p1" }, { id: "t-p2", projectId: "p2" }],
};
const readPlanning = async () => planning;
const route = (id: string) => planning.routeNodes.find((r) => r.id === id);
const task = (id: string) => planning.tasks.find((t) => t.id === id);

describe("run links", () => {
  it("keeps the project and parent out of ordinary inputs", () => {
    expect(() => assertRunCreateInput({ projectId: "p1" })).toThrow("ExperimentRun project is determined by the parent experiment at creation.");
    expect(() => assertRunCreateInput({ title: "x", projectId: null })).not.toThrow();
    expect(() => assertRunUpdatePatch({ experimentId: "e2" })).toThrow("ExperimentRun parent experiment cannot be changed by ordinary update.");
    expect(() => assertRunUpdatePatch({ projectId: null })).toThrow("ExperimentRun project is fixed by the parent experiment.");
  });

  it.each<[string, string | undefined, string | undefined, string | undefined]>([
    ["a task of the project on the chosen route", "route1", "t1", undefined],
    ["a task without route under a chosen route", "route2", "t-free", undefined],
    ["a task of another project", undefined, "t-p2", "ExperimentRun linked task must belong to the parent experiment project."],
    ["a route of another project", "route-p2", undefined, "ExperimentRun linked route must belong to the parent experiment project."],
    ["a task on another route", "route2", "t1", "ExperimentRun linked task route conflicts with the selected route."],
  ])("%s", (_label, routeId, taskId, message) => {
    const check = () => assertRunLinks("p1", routeId ? route(routeId) : undefined, taskId ? task(taskId) : undefined);
    if (message) expect(check).toThrow(message);
    else expect(check).not.toThrow();
  });

  it("takes links from the input or patch when named (null clears), else from the parent or run", () => {
    const parent = { projectId: "p1", routeId: "route1", taskId: "t1" };
    expect(runLinksOnCreate(parent, { taskId: null })).toEqual({ projectId: "p1", routeId: "route1", taskId: null });
    expect(runLinksOnCreate({ projectId: "p1" }, {})).toEqual({ projectId: "p1", routeId: null, taskId: null });
    const run = { projectId: "p1", routeId: "route2", taskId: null };
    expect(runLinksOnUpdate(run, { taskId: "t-free" }, parent)).toEqual({ projectId: "p1", routeId: "route2", taskId: "t-free" });
    expect(() => runLinksOnUpdate({ ...run, projectId: "p2" }, {}, parent)).toThrow("ExperimentRun project does not match the parent experiment project.");
  });
});

describe("experiment links", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown> | undefined, string | undefined]>([
    ["a changed project", { projectId: "p2" }, { projectId: "p1" }, "Experiment project cannot be changed by ordinary update."],
    ["unchanged links on a missing project", { projectId: "p-gone", routeId: "route1" }, { projectId: "p-gone", routeId: "route1" }, undefined],
    ["a new route in a deleted project", { projectId: "p-gone", routeId: "route1" }, undefined, "Experiment project does not exist or is unavailable."],
    ["a missing route", { projectId: "p1", routeId: "route-x" }, undefined, "Experiment linked current Planning route is unavailable; reselect or explicitly clear it."],
    ["a missing task", { projectId: "p1", routeId: "route1", taskId: "t-x" }, { projectId: "p1", routeId: "route1" }, "Experiment linked current Planning task is unavailable; reselect or explicitly clear it."],
    ["a task of another project", { projectId: "p1", taskId: "t-p2" }, undefined, "ExperimentRun linked task must belong to the parent experiment project."],
    ["a valid route and task", { projectId: "p1", routeId: "route1", taskId: "t1" }, undefined, undefined],
  ])("%s", async (_label, experiment, previous, message) => {
    const check = assertExperimentLinks(experiment, previous, readPlanning);
    if (message) await expect(check).rejects.toThrow(message);
    else await expect(check).resolves.toBeUndefined();
  });
});
