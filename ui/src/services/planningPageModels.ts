// Page models of the planning pages: display records read through the planning service, with the
// progress summaries each page shows. Every call reads afresh.
import { nowIso } from "../data/clock";
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import { isLive } from "../data/planning/snapshotCommit";
import type { ContextCollection, ContextView } from "./entityContextService";
import { selectProjects, selectRouteNodes, selectTasks, type PlanningService } from "./planningService";
import {
  byTimeLabelThenTitle, projectOverviewSummary, projectRoutineSummary, routeCheckpointProgressSummary, routeTaskSummary, toProjectDisplay, toRouteDisplay,
  toTaskDisplay, type ProjectDisplay, type ProjectOverviewSummary, type ProjectRoutineSummary,
  type RouteCheckpointProgressSummary, type RouteDisplay, type RouteTaskSummary, type TaskDisplay,
} from "./planningSummaries";
import {
  idsWithOutputGaps, ResearchContextService, routeNodeOutputGapSummaries, taskOutputGapSummaries, type OutputGapTaskSummary, type ProjectOverviewContext,
  type RouteNodeOutputGapEntry,
} from "./researchContextService";
import type { Row } from "../data/row";

export interface PlanItems { routeNodes: RouteDisplay[]; tasks: TaskDisplay[] }
export interface ProjectsPageBaseModel { projects: ProjectDisplay[]; planItemsByProjectId: Record<string, PlanItems> }

export interface RoutesPageModel {
  projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; sourceRoutes: PlanningRecord[];
  outputGapSummariesByRouteNodeId: Record<string, RouteNodeOutputGapEntry[]>;
  checkpointSummariesByRouteNodeId: Record<string, RouteCheckpointProgressSummary>;
  taskSummariesByRouteNodeId: Record<string, RouteTaskSummary>;
}

export interface TasksPageModel {
  projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[];
  outputGapSummariesByTaskId: Record<string, OutputGapTaskSummary[]>; projectRoutineSummariesByProjectId: Record<string, ProjectRoutineSummary>;
}

export class PlanningPageModels {
  private readonly research: ResearchContextService;

  /** readCollection gives the live records of a collection the research context reads (none by default). */
  constructor(
    private readonly service: PlanningService,
    readCollection: (collection: ContextCollection) => Promise<Row[]> = async () => [],
    private readonly now: () => string = nowIso,
  ) {
    this.research = new ResearchContextService(service, { planning: () => service.snapshot(), list: readCollection }, now);
  }

  /** One snapshot read for the whole model. */
  private common(data: PlanningSnapshot, includeArchivedProjects = false): { projects: ProjectDisplay[]; routes: RouteDisplay[]; tasks: TaskDisplay[] } {
    const [projects, routes, tasks] = [selectProjects(data, { includeArchived: includeArchivedProjects }), selectRouteNodes(data), selectTasks(data)];
    return {
      projects: projects.map(toProjectDisplay),
      routes: byTimeLabelThenTitle(routes.map(toRouteDisplay)),
      tasks: byTimeLabelThenTitle(tasks.filter((task) => task.status !== "archived").map(toTaskDisplay)),
    };
  }

  /** Archived projects are left out unless asked for: only the Projects page lists them, to restore one. */
  async getPlanningProjectsPageBaseModel(options: { includeArchived?: boolean } = {}): Promise<ProjectsPageBaseModel> {
    const { projects, routes, tasks } = this.common(await this.service.snapshot(), options.includeArchived);
    const planItemsByProjectId: Record<string, PlanItems> = {};
    for (const project of projects) planItemsByProjectId[project.id] = { routeNodes: [], tasks: [] };
    for (const route of routes) planItemsByProjectId[route.projectId]?.routeNodes.push(route);
    for (const task of tasks) planItemsByProjectId[task.projectId]?.tasks.push(task);
    return { projects, planItemsByProjectId };
  }

  async getPlanningProjectOverviewSummaries(planItemsByProjectId: Record<string, PlanItems>): Promise<Record<string, ProjectOverviewSummary>> {
    // One view for all projects: the snapshot and each collection are read once; a failed read
    // becomes every project's fallback context.
    const view = this.research.view();
    const entries = await Promise.all(
      Object.entries(planItemsByProjectId).map(async ([projectId, items]) => {
        let context: ProjectOverviewContext | { error: unknown };
        try {
          context = await this.research.getProjectOverviewContext(projectId, view);
        } catch (error) {
          context = { error };
        }
        return [projectId, projectOverviewSummary(projectId, items.routeNodes, items.tasks, context, this.now())] as const;
      }),
    );
    return Object.fromEntries(entries);
  }

  async getPlanningProjectsPageModel() {
    const base = await this.getPlanningProjectsPageBaseModel();
    return { ...base, projectSummariesByProjectId: await this.getPlanningProjectOverviewSummaries(base.planItemsByProjectId) };
  }

  async getPlanningRoutesPageModel(): Promise<RoutesPageModel> {
    const snapshot = await this.service.snapshot();
    const { projects, routes } = this.common(snapshot);
    const checkpoints = groupBy(snapshot.routeCheckpoints.filter(isLive), "routeNodeId");
    const tasksByRoute = groupBy(snapshot.tasks.filter(isLive), "routeNodeId");
    const checkpointSummariesByRouteNodeId: Record<string, RouteCheckpointProgressSummary> = {};
    const taskSummariesByRouteNodeId: Record<string, RouteTaskSummary> = {};
    for (const { id } of routes) {
      checkpointSummariesByRouteNodeId[id] = routeCheckpointProgressSummary(id, checkpoints.get(id) ?? []);
      taskSummariesByRouteNodeId[id] = routeTaskSummary(id, tasksByRoute.get(id) ?? []);
    }
    const outputGapSummariesByRouteNodeId = await this.outputGapsBy(routes, snapshot, "routeNode", (view, id) => routeNodeOutputGapSummaries(view, id));
    return {
      projects, routeNodes: routes, sourceRoutes: snapshot.routeNodes, outputGapSummariesByRouteNodeId, checkpointSummariesByRouteNodeId, taskSummariesByRouteNodeId,
    };
  }

  async getPlanningTasksPageModel(date: Date = new Date()): Promise<TasksPageModel> {
    const snapshot = await this.service.snapshot();
    const { projects, routes, tasks } = this.common(snapshot);
    const routines = snapshot.researchRoutines.filter(isLive);
    const routineIds = new Set(routines.map((r) => r.id));
    const checkIns = snapshot.routineCheckIns.filter((c) => isLive(c) && routineIds.has(String(c.routineId)));
    const projectRoutineSummariesByProjectId: Record<string, ProjectRoutineSummary> = {};
    for (const project of projects) projectRoutineSummariesByProjectId[project.id] = projectRoutineSummary(project.id, routines, checkIns, date);
    const outputGapSummariesByTaskId = await this.outputGapsBy(tasks, snapshot, "task", (view, id) => taskOutputGapSummaries(view, id));
    return { projects, routeNodes: routes, tasks, outputGapSummariesByTaskId, projectRoutineSummariesByProjectId };
  }

  /**
   * The output gaps of each shown record over one view of the model's snapshot. A failed read of the
   * gap records leaves every list empty so the page still shows its plan.
   */
  private async outputGapsBy<T>(
    items: readonly { id: string }[],
    snapshot: PlanningSnapshot,
    type: "task" | "routeNode",
    read: (view: ContextView, id: string) => Promise<{ outputGaps: T[] }>,
  ): Promise<Record<string, T[]>> {
    const view = this.research.view(snapshot);
    const lists: Record<string, T[]> = {};
    for (const { id } of items) lists[id] = [];
    try {
      const candidates = await idsWithOutputGaps(view, type);
      await Promise.all(items.filter(({ id }) => candidates.has(id)).map(async ({ id }) => { lists[id] = (await read(view, id)).outputGaps; }));
      return lists;
    } catch (error) {
      console.warn("Output gap summaries could not be read.", error);
      return Object.fromEntries(items.map(({ id }) => [id, []]));
    }
  }

  async getPlanningReviewTargetsModel(): Promise<{ projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[] }> {
    const { projects, routes, tasks } = this.common(await this.service.snapshot());
    return { projects, routeNodes: routes, tasks };
  }
}

function groupBy(records: readonly PlanningRecord[], field: string): Map<string, PlanningRecord[]> {
  const groups = new Map<string, PlanningRecord[]>();
  for (const record of records) {
    const key = String(record[field] ?? "");
    const list = groups.get(key);
    if (list) list.push(record);
    else groups.set(key, [record]);
  }
  return groups;
}
