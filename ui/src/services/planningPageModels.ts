// Page models of the planning pages: display records read through the planning service, with the
// progress summaries each page shows. Every call reads afresh.
import { nowIso } from "../data/clock";
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import { isLive } from "../data/planning/snapshotCommit";
import { selectProjects, selectReviews, selectRouteNodes, selectTasks, type PlanningService } from "./planningService";
import {
  byTimeLabelThenTitle, projectOverviewSummary, projectRoutineSummary, routeCheckpointProgressSummary, routeTaskSummary, toProjectDisplay, toRouteDisplay,
  toTaskDisplay, type ProjectDisplay, type ProjectOverviewContext, type ProjectOverviewSummary, type ProjectRoutineSummary,
  type RouteCheckpointProgressSummary, type RouteDisplay, type RouteTaskSummary, type TaskDisplay,
} from "./planningSummaries";

export interface PlanItems { routeNodes: RouteDisplay[]; tasks: TaskDisplay[] }
export interface ProjectsPageBaseModel { projects: ProjectDisplay[]; planItemsByProjectId: Record<string, PlanItems> }

export interface RoutesPageModel {
  projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; sourceRoutes: PlanningRecord[];
  outputGapSummariesByRouteNodeId: Record<string, unknown[]>;
  checkpointSummariesByRouteNodeId: Record<string, RouteCheckpointProgressSummary>;
  taskSummariesByRouteNodeId: Record<string, RouteTaskSummary>;
}

export interface TasksPageModel {
  projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[];
  outputGapSummariesByTaskId: Record<string, unknown[]>; projectRoutineSummariesByProjectId: Record<string, ProjectRoutineSummary>;
}

/** The records of the other modules a project's evidence counts read. */
export interface EvidenceSources {
  experiments: Row[]; experimentRuns: Row[]; literature: Row[]; resultItems: Row[]; findings: Row[]; outputCandidates: Row[]; outputGaps: Row[]; outputs: Row[];
}
type Row = Record<string, unknown>;

export class PlanningPageModels {
  constructor(
    private readonly service: PlanningService,
    private readonly readEvidence: () => Promise<EvidenceSources> = async () => ({
      experiments: [], experimentRuns: [], literature: [], resultItems: [], findings: [], outputCandidates: [], outputGaps: [], outputs: [],
    }),
    private readonly now: () => string = nowIso,
  ) {}

  /** One snapshot read for the whole model. */
  private common(data: PlanningSnapshot): { projects: ProjectDisplay[]; routes: RouteDisplay[]; tasks: TaskDisplay[] } {
    const [projects, routes, tasks] = [selectProjects(data), selectRouteNodes(data), selectTasks(data)];
    return {
      projects: projects.map(toProjectDisplay),
      routes: byTimeLabelThenTitle(routes.map(toRouteDisplay)),
      tasks: byTimeLabelThenTitle(tasks.filter((task) => task.status !== "archived").map(toTaskDisplay)),
    };
  }

  async getPlanningProjectsPageBaseModel(): Promise<ProjectsPageBaseModel> {
    const { projects, routes, tasks } = this.common(await this.service.snapshot());
    const planItemsByProjectId: Record<string, PlanItems> = {};
    for (const project of projects) planItemsByProjectId[project.id] = { routeNodes: [], tasks: [] };
    for (const route of routes) planItemsByProjectId[route.projectId]?.routeNodes.push(route);
    for (const task of tasks) planItemsByProjectId[task.projectId]?.tasks.push(task);
    return { projects, planItemsByProjectId };
  }

  /** The research context of a project as far as planning data holds it: its reviews. */
  /**
   * A project's reviews and evidence counts: records of the project together with the records its
   * entity links reach, each counted once.
   */
  async getProjectOverviewContext(projectId: string, data?: PlanningSnapshot, evidence?: EvidenceSources): Promise<ProjectOverviewContext> {
    const snapshot = data ?? (await this.service.snapshot());
    const sources = evidence ?? (await this.readEvidence());
    const reviews = selectReviews(snapshot, { projectId });
    const linked = new Map<string, Set<string>>();
    const link = (type: unknown, id: unknown) => {
      if (typeof type !== "string" || typeof id !== "string") return;
      const set = linked.get(type) ?? new Set<string>();
      set.add(id);
      linked.set(type, set);
    };
    for (const l of snapshot.entityLinks) {
      if (l.sourceType === "project" && l.sourceId === projectId) link(l.targetType, l.targetId);
      if (l.targetType === "project" && l.targetId === projectId) link(l.sourceType, l.sourceId);
    }
    const live = (rows: Row[]) => rows.filter((r) => !r.deletedAt);
    const own = (rows: Row[], field = "projectId") => live(rows).filter((r) => r[field] === projectId).map((r) => String(r.id));
    const count = (type: string, ids: string[]) => new Set([...ids, ...(linked.get(type) ?? [])]).size;
    const experiments = own(sources.experiments);
    const experimentSet = new Set(experiments);
    const runs = live(sources.experimentRuns).filter((r) => experimentSet.has(String(r.experimentId))).map((r) => String(r.id));
    return {
      reviews: reviews.map((r) => ({ title: String(r.title ?? ""), updatedAt: r.updatedAt as string | undefined, createdAt: r.createdAt as string | undefined })),
      experimentEvidenceCount: count("experiment", experiments) + count("experimentRun", runs),
      literatureEvidenceCount: count("literature", own(sources.literature, "primaryProjectId")),
      outputEvidenceCount: count("resultItem", own(sources.resultItems)) + count("finding", own(sources.findings)) +
        count("outputCandidate", own(sources.outputCandidates)) + count("output", own(sources.outputs)),
      outputGapCount: count("outputGap", own(sources.outputGaps)),
      warnings: [], missingReferenceCount: 0, partial: false, generatedAt: this.now(),
    };
  }

  async getPlanningProjectOverviewSummaries(planItemsByProjectId: Record<string, PlanItems>): Promise<Record<string, ProjectOverviewSummary>> {
    let data: PlanningSnapshot | undefined;
    let evidence: EvidenceSources | undefined;
    try {
      [data, evidence] = await Promise.all([this.service.snapshot(), this.readEvidence()]);
    } catch {
      // Each project then reports its own read failure below.
    }
    const entries = await Promise.all(
      Object.entries(planItemsByProjectId).map(async ([projectId, items]) => {
        let context: ProjectOverviewContext | { error: unknown };
        try {
          context = await this.getProjectOverviewContext(projectId, data, evidence);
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
    return {
      projects, routeNodes: routes, sourceRoutes: snapshot.routeNodes, outputGapSummariesByRouteNodeId: {}, checkpointSummariesByRouteNodeId, taskSummariesByRouteNodeId,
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
    return { projects, routeNodes: routes, tasks, outputGapSummariesByTaskId: {}, projectRoutineSummariesByProjectId };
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
