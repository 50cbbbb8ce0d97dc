// Page models of the planning pages: display records read through the planning service, with the
// progress summaries each page shows. Every call reads afresh.
import { nowIso } from "../data/clock";
import type { PlanningRecord } from "../data/planning/envelope";
import { isLive } from "../data/planning/snapshotCommit";
import type { PlanningService } from "./planningService";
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

export class PlanningPageModels {
  constructor(private readonly service: PlanningService, private readonly now: () => string = nowIso) {}

  private async common(): Promise<{ projects: ProjectDisplay[]; routes: RouteDisplay[]; tasks: TaskDisplay[] }> {
    const [projects, routes, tasks] = await Promise.all([this.service.queryProjects(), this.service.queryRouteNodes(), this.service.queryTasks()]);
    return {
      projects: projects.map(toProjectDisplay),
      routes: byTimeLabelThenTitle(routes.map(toRouteDisplay)),
      tasks: byTimeLabelThenTitle(tasks.filter((task) => task.status !== "archived").map(toTaskDisplay)),
    };
  }

  async getPlanningProjectsPageBaseModel(): Promise<ProjectsPageBaseModel> {
    const { projects, routes, tasks } = await this.common();
    const planItemsByProjectId: Record<string, PlanItems> = {};
    for (const project of projects) {
      planItemsByProjectId[project.id] = { routeNodes: routes.filter((r) => r.projectId === project.id), tasks: tasks.filter((t) => t.projectId === project.id) };
    }
    return { projects, planItemsByProjectId };
  }

  /** The research context of a project as far as planning data holds it: its reviews. */
  async getProjectOverviewContext(projectId: string): Promise<ProjectOverviewContext> {
    const reviews = await this.service.queryReviewFirstLayerIdentities({ projectId });
    return {
      reviews: reviews.map((r) => ({ title: String(r.title ?? ""), updatedAt: r.updatedAt as string | undefined, createdAt: r.createdAt as string | undefined })),
      experimentEvidenceCount: 0, literatureEvidenceCount: 0, outputEvidenceCount: 0, outputGapCount: 0,
      warnings: [], missingReferenceCount: 0, partial: false, generatedAt: this.now(),
    };
  }

  async getPlanningProjectOverviewSummaries(planItemsByProjectId: Record<string, PlanItems>): Promise<Record<string, ProjectOverviewSummary>> {
    const entries = await Promise.all(
      Object.entries(planItemsByProjectId).map(async ([projectId, items]) => {
        let context: ProjectOverviewContext | { error: unknown };
        try {
          context = await this.getProjectOverviewContext(projectId);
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
    const [{ projects, routes }, snapshot] = await Promise.all([this.common(), this.service.snapshot()]);
    const ids = routes.map((r) => r.id);
    const checkpoints = await this.service.queryRouteCheckpointsByRouteNodes(ids);
    const checkpointSummariesByRouteNodeId: Record<string, RouteCheckpointProgressSummary> = {};
    const taskSummariesByRouteNodeId: Record<string, RouteTaskSummary> = {};
    const liveTasks = snapshot.tasks.filter(isLive);
    for (const id of ids) {
      checkpointSummariesByRouteNodeId[id] = routeCheckpointProgressSummary(id, checkpoints.get(id) ?? []);
      taskSummariesByRouteNodeId[id] = routeTaskSummary(id, liveTasks.filter((t) => t.routeNodeId === id));
    }
    return {
      projects, routeNodes: routes, sourceRoutes: snapshot.routeNodes, outputGapSummariesByRouteNodeId: {}, checkpointSummariesByRouteNodeId, taskSummariesByRouteNodeId,
    };
  }

  async getPlanningTasksPageModel(date: Date = new Date()): Promise<TasksPageModel> {
    const [{ projects, routes, tasks }, routines] = await Promise.all([this.common(), this.service.queryResearchRoutines()]);
    const checkIns = await this.service.queryRoutineCheckIns({ routineIds: routines.map((r) => r.id) });
    const projectRoutineSummariesByProjectId: Record<string, ProjectRoutineSummary> = {};
    for (const project of projects) projectRoutineSummariesByProjectId[project.id] = projectRoutineSummary(project.id, routines, checkIns, date);
    return { projects, routeNodes: routes, tasks, outputGapSummariesByTaskId: {}, projectRoutineSummariesByProjectId };
  }

  async getPlanningReviewTargetsModel(): Promise<{ projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[] }> {
    const { projects, routes, tasks } = await this.common();
    return { projects, routeNodes: routes, tasks };
  }
}
