// The Tasks page's data: the page model with its latest-load rule and reloads, the filters and
// open groups, focus from the address, and the tasks and routines the filters leave.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useLocation, useSearchParams } from "react-router";
import { pushReloadErrorFeedback, pushWriteFeedback } from "../../data/feedbackStore";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { errorFeedbackFromException } from "../../data/writeFeedback";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels } from "../../services/planningFacade";
import type { TasksPageModel } from "../../services/planningPageModels";
import type { TaskDisplay } from "../../services/planningSummaries";
import { ensureSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { filterTasks, inTimeRange, taskCounts, taskGroupOf, type TimeRange } from "./tasksModel";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { DEFAULT_OPEN, PAGE, WATCHED } from "./taskLabels";

export type TasksData = ReturnType<typeof useTasksData>;

export function useTasksData() {
  const location = useLocation();
  const [params] = useSearchParams();
  const [model, setModel] = useState<TasksPageModel>();
  const [error, setError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [routeFilter, setRouteFilter] = useState("all");
  const [timeRange, setTimeRange] = useState<TimeRange>("all");
  const [priority, setPriority] = useState("all");
  const [keyword, setKeyword] = useState("");
  const [open, setOpen] = useState(DEFAULT_OPEN);
  const [focusId, setFocusId] = useState<string>();
  const [remindersToken, refreshReminders] = useReducer((n: number) => n + 1, 0);
  const loads = useLatestLoad();
  // The turns of the page's dialogs: each opening begins one, and a filter change ends them all.
  const dialogs = useLatestLoad();
  const chosenRef = useRef<string | undefined>(undefined);
  chosenRef.current = projectId;
  const focusKey = useRef<string | undefined>(undefined);
  // Whether the latest load is still out: a filter change retries a failed load only when not.
  const latestRunning = useRef(false);
  // The operation of this page's write in progress, and the refresh events it caused: the page
  // reloads after its own writes, so the first such event is passed over.
  const writing = useRef<string | undefined>(undefined);
  const ownEvents = useRef(new Set<string>());
  const today = todayLocal();

  const load = useCallback(async () => {
    const isLatest = loads.begin();
    latestRunning.current = true;
    try {
      const next = await planningPageModels.getPlanningTasksPageModel();
      if (!isLatest()) return;
      setModel(next);
      setError(undefined);
      const current = chosenRef.current;
      setProjectId(current && next.projects.some((p) => p.id === current) ? current : ensureSharedProjectSelection(next.projects));
      return next;
    } catch (failure) {
      if (!isLatest()) return;
      setError(failure instanceof Error ? failure.message : String(failure));
      pushWriteFeedback(errorFeedbackFromException(failure, "planning.getPlanningTasksPageModel"), PAGE);
      return undefined;
    } finally {
      if (isLatest()) latestRunning.current = false;
    }
  }, []);

  /** Runs one of this page's writes, marking it as the write in progress. */
  const ownWrite = async <T,>(operation: string, write: () => Promise<T>): Promise<T> => {
    writing.current = operation;
    try {
      return await write();
    } finally {
      if (writing.current === operation) writing.current = undefined;
    }
  };

  // Loads on entry and whenever "/tasks" is navigated to anew.
  useEffect(() => {
    void load();
  }, [load, location.key]);

  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    onMatched: (event) => {
      if (event.source === "service.write" && writing.current !== undefined && event.operation === writing.current) {
        ownEvents.current.add(event.id);
        writing.current = undefined;
      }
    },
    reload: async (event) => {
      if (ownEvents.current.delete(event.id)) return;
      refreshReminders();
      await load();
    },
    onReloadError: (e, event) => pushReloadErrorFeedback(e, event, PAGE),
  });

  // Focus from the query parameters, once per distinct combination after a load without error.
  useEffect(() => {
    if (!model || error) return;
    const taskId = params.get("taskId") ?? params.get("focus") ?? "";
    const routeId = params.get("routeNodeId") ?? "";
    const project = params.get("projectId") ?? "";
    const key = `${taskId}|${routeId}|${project}`;
    if (key === "||" || focusKey.current === key) return;
    focusKey.current = key;
    const task = model.tasks.find((x) => x.id === taskId);
    if (task) {
      focusTask(task);
      return;
    }
    const route = model.routeNodes.find((r) => r.id === routeId && (!project || r.projectId === project));
    if (route) {
      setProjectId(route.projectId);
      setSharedProjectSelection(route.projectId);
      setRouteFilter(route.id);
      setTimeRange("all");
      return;
    }
    if (model.projects.some((p) => p.id === project)) {
      setProjectId(project);
      setSharedProjectSelection(project);
      setRouteFilter("all");
      setTimeRange("all");
    }
  });

  /**
   * Shows and marks one task. Focus from the address sets the route filter to the task's route; after
   * a save the filter moves only when it names another route.
   */
  const focusTask = (task: TaskDisplay, afterSave = false) => {
    setProjectId(task.projectId);
    setSharedProjectSelection(task.projectId);
    setRouteFilter((r) => (afterSave && (r === "all" || r === task.routeNodeId) ? r : task.routeNodeId || "all"));
    setTimeRange((r) => (inTimeRange(task, r, today) ? r : "all"));
    setPriority((p) => (p === "all" || p === task.priority ? p : "all"));
    setKeyword((k) => (k && filterTasks([task], task.projectId, { routeNodeId: "all", timeRange: "all", priority: "all", keyword: k }, today).length === 0 ? "" : k));
    setOpen((o) => ({ ...o, [taskGroupOf(task)]: true }));
    setFocusId(task.id);
  };

  const projectRoutes = useMemo(() => (model && projectId ? model.routeNodes.filter((r) => r.projectId === projectId) : []), [model, projectId]);
  const effectiveRoute = routeFilter !== "all" && !projectRoutes.some((r) => r.id === routeFilter) ? "all" : routeFilter;
  const visible = model && projectId ? filterTasks(model.tasks, projectId, { routeNodeId: effectiveRoute, timeRange, priority, keyword }, today) : [];
  const counts = taskCounts(visible, today);
  const routines = (projectId ? model?.projectRoutineSummariesByProjectId[projectId]?.summaries : undefined) ?? [];

  const resetGroups = () => setOpen(DEFAULT_OPEN);
  const filterChanged = () => {
    dialogs.drop();
    setFocusId(undefined);
    if ((!model || error) && !latestRunning.current) void load();
  };

  return {
    model, error, projectId, setProjectId, routeFilter, setRouteFilter, timeRange, setTimeRange, priority, setPriority, keyword, setKeyword, open, setOpen, focusId, setFocusId,
    remindersToken, today, load, ownWrite, dialogs, focusTask, projectRoutes, effectiveRoute, visible, counts, routines, resetGroups, filterChanged,
  };
}
