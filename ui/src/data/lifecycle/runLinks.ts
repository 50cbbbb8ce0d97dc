// An experiment run stays tied to its parent experiment's project; its route and task links must
// lie in that project and agree with each other. The experiment's own links are checked likewise.
import type { Row } from "../row";

const named = (value: Row, key: string): boolean => Object.hasOwn(value, key) && value[key] !== undefined;
const linkOf = (value: unknown): string | null => (typeof value === "string" ? value : null);
const isLive = (record: Row): boolean => record.deletedAt === undefined || record.deletedAt === null || record.deletedAt === "";

export function assertRunCreateInput(input: Row): void {
  if (input.projectId !== undefined && input.projectId !== null) throw new Error("ExperimentRun project is determined by the parent experiment at creation.");
}

export function assertRunUpdatePatch(patch: Row): void {
  if (named(patch, "experimentId")) throw new Error("ExperimentRun parent experiment cannot be changed by ordinary update.");
  if (named(patch, "projectId")) throw new Error("ExperimentRun project is fixed by the parent experiment.");
}

export function assertRunLinks(projectId: unknown, route: Row | null | undefined, task: Row | null | undefined): void {
  if (task && task.projectId !== projectId) throw new Error("ExperimentRun linked task must belong to the parent experiment project.");
  if (route && route.projectId !== projectId) throw new Error("ExperimentRun linked route must belong to the parent experiment project.");
  if (route && task && linkOf(task.routeNodeId) !== null && task.routeNodeId !== route.id) {
    throw new Error("ExperimentRun linked task route conflicts with the selected route.");
  }
}

export interface RunLinks {
  projectId: string | null;
  routeId: string | null;
  taskId: string | null;
}

/** The parent's project; route and task from the input when it names them (null clears), else the parent's. */
export function runLinksOnCreate(parent: Row, input: Row): RunLinks {
  const pick = (key: "routeId" | "taskId") => linkOf(named(input, key) ? input[key] : parent[key]);
  return { projectId: linkOf(parent.projectId), routeId: pick("routeId"), taskId: pick("taskId") };
}

export function runLinksOnUpdate(run: Row, patch: Row, parent: Row): RunLinks {
  if (linkOf(run.projectId) !== linkOf(parent.projectId)) throw new Error("ExperimentRun project does not match the parent experiment project.");
  const pick = (key: "routeId" | "taskId") => linkOf(named(patch, key) ? patch[key] : run[key]);
  return { projectId: linkOf(run.projectId), routeId: pick("routeId"), taskId: pick("taskId") };
}

export interface PlanningLinkTargets {
  projects: readonly Row[];
  routeNodes: readonly Row[];
  tasks: readonly Row[];
}

export interface PlanningLinkIds {
  projectId: string;
  routeId: string | null;
  taskId: string | null;
}

/** Throws the first broken planning link of an experiment or run; a given id must name a live record. */
export function assertPlanningLinks(links: PlanningLinkIds, planning: PlanningLinkTargets, requireProject: boolean): void {
  const find = (list: readonly Row[], id: string | null) => (id ? list.find((record) => record.id === id && isLive(record)) : undefined);
  if (requireProject && !find(planning.projects, links.projectId)) throw new Error("Experiment project does not exist or is unavailable.");
  const route = find(planning.routeNodes, links.routeId);
  if (links.routeId && !route) throw new Error("Experiment linked current Planning route is unavailable; reselect or explicitly clear it.");
  const task = find(planning.tasks, links.taskId);
  if (links.taskId && !task) throw new Error("Experiment linked current Planning task is unavailable; reselect or explicitly clear it.");
  assertRunLinks(links.projectId, route, task);
}

const idOf = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** Checks an experiment's project and its newly set route and task against the planning data. */
export async function assertExperimentLinks(experiment: Row, previous: Row | undefined, readPlanning: () => Promise<PlanningLinkTargets>): Promise<void> {
  if (previous && linkOf(previous.projectId) !== linkOf(experiment.projectId)) throw new Error("Experiment project cannot be changed by ordinary update.");
  const newlySet = (key: "routeId" | "taskId") => {
    const value = idOf(experiment[key]);
    return value !== null && value !== idOf(previous?.[key]);
  };
  if (!newlySet("routeId") && !newlySet("taskId")) return;
  const links = { projectId: linkOf(experiment.projectId) ?? "", routeId: idOf(experiment.routeId), taskId: idOf(experiment.taskId) };
  assertPlanningLinks(links, await readPlanning(), true);
}
