// The Tasks page: filters and counts, research routines with check-ins, the grouped task board and
// the task editor with its checkpoints.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useLocation, useSearchParams } from "react-router";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { pushReloadErrorFeedback, pushWriteFeedback } from "../../shell/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { errorFeedbackFromException } from "../../data/writeFeedback";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels, planningService } from "../../services/planningFacade";
import type { TasksPageModel } from "../../services/planningPageModels";
import type { PlanningWriteResult } from "../../services/planningService";
import type { RoutineCurrentPeriodSummary, TaskDisplay } from "../../services/planningSummaries";
import { CheckpointSection } from "../planning-kit/CheckpointSection";
import { OutputFeedbackReminders } from "../planning-kit/OutputFeedbackReminders";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import "../planning-kit/planning.css";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { ensureSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, reportFailure, reportWrite, runWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay } from "../projects/researchTraceModel";
import {
  captureStateOfDates, checkInDateLabel, filterTasks, inTimeRange, isOverdue, isValidTargetCount, TASK_GROUPS, taskCounts, taskGroupOf, taskSaveOperation,
  type TaskGroup, type TimeRange,
} from "./tasksModel";
import { useLatestLoad } from "../../shell/useLatestLoad";

const PAGE = "tasks";
const WATCHED = ["project.changed", "route.changed", "task.changed", "routine.changed", "routine.checkin.changed", "output.gap.changed", "entityLink.changed", "review.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];
const GROUP_KEYS: Record<TaskGroup, TextKey> = { completed: "taskGroupCompleted", in_progress: "taskGroupActive", idea: "taskGroupIdea", planned: "taskGroupPlanned" };
const DEFAULT_OPEN: Record<TaskGroup, boolean> = { completed: false, in_progress: true, idea: true, planned: false };
const STATUS_LABEL: Record<string, TextKey> = { todo: "planned", doing: "in_progress", blocked: "blocked", delayed: "taskDelayed", done: "completed", cancelled: "taskCancelled", archived: "archived" };
const STATUSES = ["todo", "doing", "blocked", "delayed", "done", "cancelled"] as const;
const RANGES: [TimeRange, TextKey][] = [["all", "allTime"], ["this_week", "thisWeek"], ["this_month", "thisMonth"], ["last_7_days", "last7Days"], ["last_30_days", "last30Days"]];
const FREQ_LABEL: Record<string, TextKey> = { daily: "routineDaily", weekly: "routineWeekly", monthly: "routineMonthly" };
const PROGRESS_LABEL: Record<string, TextKey> = { daily: "routineTodayProgress", weekly: "routineThisWeekProgress", monthly: "routineThisMonthProgress" };
const DONE_LABEL: Record<string, [TextKey, TextKey]> = {
  daily: ["routineTodayDone", "routineTodayNotDone"], weekly: ["routineThisWeekChecked", "routineThisWeekNotChecked"], monthly: ["routineThisMonthChecked", "routineThisMonthNotChecked"],
};

interface TaskForm {
  title: string; description: string; projectId: string; routeNodeId: string; timeLabel: string; startDate: string; endDate: string; status: string; priority: string;
  acceptanceCriteria: string; resultNote: string; researchTraceDisplayChecked: boolean; taskType: string;
}
interface RoutineForm {
  id?: string; title: string; description: string; frequency: string; targetType: string; targetCount: string; targetDescription: string; projectId: string;
  isActive: boolean; startDate: string; endDate: string; error?: TextKey;
}

export function TasksPage() {
  const { t } = useI18n();
  const location = useLocation();
  const [params] = useSearchParams();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [model, setModel] = useState<TasksPageModel>();
  const [error, setError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [routeFilter, setRouteFilter] = useState("all");
  const [timeRange, setTimeRange] = useState<TimeRange>("all");
  const [priority, setPriority] = useState("all");
  const [keyword, setKeyword] = useState("");
  const [open, setOpen] = useState(DEFAULT_OPEN);
  const [focusId, setFocusId] = useState<string>();
  const [editor, setEditor] = useState<{ id?: string; storedStatus?: string; form: TaskForm }>();
  const [routine, setRoutine] = useState<RoutineForm>();
  const [checking, setChecking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [remindersToken, refreshReminders] = useReducer((n: number) => n + 1, 0);
  const loads = useLatestLoad();
  const chosenRef = useRef<string | undefined>(undefined);
  chosenRef.current = projectId;
  const focusKey = useRef<string | undefined>(undefined);
  const loadsRunning = useRef(0);
  // The operation of this page's write in progress, and the refresh events it caused: the page
  // reloads after its own writes, so the first such event is passed over.
  const writing = useRef<string | undefined>(undefined);
  const ownEvents = useRef(new Set<string>());
  const today = todayLocal();

  const load = useCallback(async () => {
    const isLatest = loads.begin();
    loadsRunning.current += 1;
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
      loadsRunning.current -= 1;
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
    setFocusId(undefined);
    if ((!model || error) && loadsRunning.current === 0) void load();
  };

  const newTask = () => {
    const form: TaskForm = {
      title: "", description: "", projectId: projectId ?? model?.projects[0]?.id ?? "", routeNodeId: effectiveRoute === "all" ? "" : effectiveRoute, timeLabel: "",
      startDate: "", endDate: "", status: "todo", priority: "medium", acceptanceCriteria: "", resultNote: "", researchTraceDisplayChecked: false, taskType: "analysis",
    };
    setEditor({ form });
  };

  const openTask = async (task: TaskDisplay) => {
    const form: TaskForm = {
      title: task.title, description: task.description, projectId: task.projectId, routeNodeId: task.routeNodeId, timeLabel: task.timeLabel === "Unscheduled" ? "" : task.timeLabel,
      startDate: task.startDate, endDate: task.endDate, status: task.planningStatus || "todo", priority: task.priority === "critical" ? "high" : task.priority || "medium",
      acceptanceCriteria: task.acceptanceCriteria, resultNote: task.resultNote, researchTraceDisplayChecked: false, taskType: task.taskType,
    };
    setEditor({ id: task.id, storedStatus: task.planningStatus, form });
    try {
      const preference = await getTracePreference(task.projectId, "task", task.id);
      setEditor((e) => (e && e.id === task.id ? { ...e, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, false) } } : e));
    } catch (failure) {
      reportFailure(failure, "researchTrace.preference.load", PAGE, task.projectId);
    }
  };

  const setForm = (patch: Partial<TaskForm>) => setEditor((e) => e && { ...e, form: { ...e.form, ...patch } });

  const save = async () => {
    if (!editor || saving || !editor.form.title.trim()) return;
    const f = editor.form;
    const patch: Record<string, unknown> = {
      projectId: f.projectId, routeNodeId: f.routeNodeId || undefined, title: f.title.trim(), description: f.description, taskType: f.taskType, priority: f.priority,
      scheduledDate: f.startDate || undefined, dueDate: f.endDate || undefined, acceptanceCriteria: f.acceptanceCriteria.trim() || undefined, timeLabel: f.timeLabel,
      timeBucket: "none", captureState: captureStateOfDates(f.startDate, f.endDate),
    };
    const operation = taskSaveOperation(editor.id ? editor.storedStatus : undefined, f.status);
    const note = f.resultNote.trim() || undefined;
    setSaving(true);
    try {
      if (editor.id && !model?.tasks.some((x) => x.id === editor.id)) throw new Error(`Task was not found: ${editor.id}.`);
      const id = editor.id as string;
      const result: PlanningWriteResult = await ownWrite(operation, () => {
        if (operation === "planning.completeTask") return planningService.completeTask(id, { patch, completionNote: note });
        if (operation === "planning.reopenTask") return planningService.reopenTask(id, { status: f.status, patch: { ...patch, resultNote: note } });
        if (operation === "planning.postponeTask") return planningService.postponeTask(id, { dueDate: patch.dueDate as string | undefined, scheduledDate: patch.scheduledDate as string | undefined, patch });
        if (operation === "planning.updateTask") return planningService.updateTask(id, { ...patch, status: f.status, resultNote: note });
        return planningService.createTask({ ...patch, status: f.status, resultNote: note });
      });
      if (!result.data) throw new Error(`Task write did not return a saved task: ${operation}.`);
      reportWrite(result.feedback, PAGE, f.projectId);
      const saved = result.data;
      try {
        await saveTraceCheckbox(f.projectId, "task", saved.id, false, f.researchTraceDisplayChecked);
      } catch (failure) {
        reportFailure(failure, "researchTrace.preference.save", PAGE, f.projectId);
      }
      setEditor(undefined);
      const next = await load();
      const display = next?.tasks.find((x) => x.id === saved.id);
      if (display) focusTask(display, true);
    } catch (failure) {
      // The dialog stays open; nothing typed is lost.
      reportFailure(failure, operation, PAGE, f.projectId);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id) return;
    const f = editor.form;
    const projectName = model?.projects.find((p) => p.id === f.projectId)?.title ?? "";
    const routeTitle = projectRoutes.find((r) => r.id === f.routeNodeId)?.title;
    const statusText = t(STATUS_LABEL[editor.storedStatus ?? "todo"] ?? "planned");
    const impacts = [
      { title: `${t("taskDeleteImpactProject")}: ${projectName}`, severity: "info" },
      ...(routeTitle ? [{ title: `${t("taskDeleteImpactRoute")}: ${routeTitle}`, severity: "info" }] : []),
      { title: `${t("taskDeleteImpactStatus")}: ${statusText}`, severity: "warning" },
    ];
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: f.title }, summary: t("confirmDeleteTask"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: "impact", entityId: String(index), ...impact })),
      warnings: [t("taskDeleteNotRestorable"), t("taskDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteTask", t("taskDeleteCancelled")), PAGE, f.projectId);
      return;
    }
    try {
      const id = editor.id;
      const result = await ownWrite("planning.deleteTask", () => planningService.deleteTask(id));
      let feedback = withOutcomeTexts(result.feedback, { success: t("taskDeleted"), skipped: t("taskDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "task", entityId: id, title: f.title, summary: t("deleteTask"), description: f.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("taskDeleteNotRestorable"), auditWarningText: t("taskDeleteAuditTrailWarning"),
        });
        setEditor(undefined);
        setFocusId(undefined);
      }
      reportWrite(feedback, PAGE, f.projectId);
      await load();
    } catch (failure) {
      reportFailure(failure, "planning.deleteTask", PAGE, f.projectId);
    }
  };

  const checkIn = async (summary: RoutineCurrentPeriodSummary) => {
    setChecking(true);
    const operation = "planning.createRoutineCheckIn";
    const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => planningService.createRoutineCheckIn({ routineId: summary.routineId, checkedAt: new Date().toISOString(), count: 1 })), {
      success: t("routineChecked"), skipped: t("routineSaveSkipped"),
    });
    setChecking(false);
    if (result?.data) await load();
  };

  const saveRoutine = async () => {
    if (!routine) return;
    const r = routine;
    if (!r.title.trim()) return setRoutine({ ...r, error: "routineTitleRequired" });
    if (r.targetType === "count" && !isValidTargetCount(r.targetCount)) return setRoutine({ ...r, error: "routineTargetCountRequired" });
    if (r.targetType === "description" && !r.targetDescription.trim()) return setRoutine({ ...r, error: "routineTargetDescriptionRequired" });
    const record: Record<string, unknown> = {
      title: r.title.trim(), description: r.description.trim() || undefined, frequency: r.frequency, targetType: r.targetType,
      targetCount: r.targetType === "count" ? Number(r.targetCount) : undefined, targetDescription: r.targetType === "description" ? r.targetDescription : undefined,
      projectId: r.projectId || undefined, isActive: r.isActive, startDate: r.startDate || undefined, endDate: r.endDate || undefined,
    };
    if (!r.id) record.orderIndex = routines.length;
    const operation = r.id ? "planning.updateResearchRoutine" : "planning.createResearchRoutine";
    const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => (r.id ? planningService.updateResearchRoutine(r.id, record) : planningService.createResearchRoutine(record))), {
      success: t(r.id ? "routineUpdated" : "routineCreated"), skipped: t("routineSaveSkipped"),
    });
    if (result?.data) {
      setRoutine(undefined);
      await load();
    }
  };

  const removeRoutine = async () => {
    if (!routine?.id) return;
    const r = routine;
    const impacts = [
      { title: `${t("routineDeleteImpactProject")}: ${model?.projects.find((p) => p.id === r.projectId)?.title ?? t("routineGlobalProject")}`, severity: "info" },
      { title: `${t("routineDeleteImpactFrequency")}: ${t(FREQ_LABEL[r.frequency] ?? "routineDaily")}`, severity: "info" },
      { title: `${t("routineDeleteImpactTarget")}: ${r.targetType === "count" ? r.targetCount : r.targetDescription}`, severity: "warning" },
    ];
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: r.title }, summary: t("confirmDeleteRoutine"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: "impact", entityId: String(index), ...impact })),
      warnings: [t("routineDeleteNotRestorable"), t("routineDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteResearchRoutine", t("routineDeleteCancelled")), PAGE, projectId);
      return;
    }
    try {
      const result = await ownWrite("planning.deleteResearchRoutine", () => planningService.deleteResearchRoutine(r.id as string));
      let feedback = withOutcomeTexts(result.feedback, { success: t("routineDeleted"), skipped: t("routineDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "researchRoutine", entityId: r.id as string, title: r.title, summary: t("deleteRoutine"), description: r.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("routineDeleteNotRestorable"), auditWarningText: t("taskDeleteAuditTrailWarning"),
        });
        setRoutine(undefined);
      }
      reportWrite(feedback, PAGE, projectId);
      await load();
    } catch (failure) {
      reportFailure(failure, "planning.deleteResearchRoutine", PAGE, projectId);
    }
  };

  const editRoutine = (s?: RoutineCurrentPeriodSummary) => {
    const r = s?.routine;
    setRoutine(r ? {
      id: r.id, title: String(r.title ?? ""), description: String(r.description ?? ""), frequency: String(r.frequency ?? "daily"), targetType: String(r.targetType ?? "count"),
      targetCount: String(r.targetCount ?? "1"), targetDescription: String(r.targetDescription ?? ""), projectId: String(r.projectId ?? ""), isActive: r.isActive !== false,
      startDate: String(r.startDate ?? ""), endDate: String(r.endDate ?? ""),
    } : { title: "", description: "", frequency: "daily", targetType: "count", targetCount: "1", targetDescription: "", projectId: projectId ?? "", isActive: true, startDate: "", endDate: "" });
  };

  if (model && model.projects.length === 0) {
    return (
      <section className="app-page page-section tasks-page" data-testid="page-tasks">
        <PageHeader title={t("tasks")} description={t("tasksDescription")} />
        <WriteFeedbackArea viewer={{ page: PAGE }} />
        <div className="empty-state"><h3>{t("taskNoProjectTitle")}</h3><p>{t("taskNoProjectDescription")}</p></div>
      </section>
    );
  }

  const failedPanel = <div className="planning-failed"><h3>{t("operationLogStatusError")}</h3><p className="planning-error">{error}</p></div>;

  const field = (key: keyof TaskForm, label: TextKey, type: "text" | "date" | "area" = "text") => (
    <label className="planning-field">
      <span>{t(label)}</span>
      {type === "area"
        ? <textarea data-testid={`task-form-${key}`} value={String(editor?.form[key] ?? "")} onChange={(event) => setForm({ [key]: event.target.value })} />
        : <input type={type} data-testid={`task-form-${key}`} value={String(editor?.form[key] ?? "")} onChange={(event) => setForm({ [key]: event.target.value })} />}
    </label>
  );

  return (
    <section className="app-page page-section tasks-page" data-testid="page-tasks">
      <PageHeader title={t("tasks")} description={t("tasksDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId }} />
      <section className="tasks-panel" aria-label={t("taskFilterSummary")}>
        <div className="planning-filters">
          <label className="planning-field"><span>{t("project")}</span>
            <select data-testid="tasks-project-select" value={projectId ?? ""} onChange={(event) => { setProjectId(event.target.value); setSharedProjectSelection(event.target.value); setRouteFilter("all"); resetGroups(); filterChanged(); }}>
              {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
            </select>
          </label>
          <label className="planning-field"><span>{t("routeFilter")}</span>
            <select data-testid="tasks-route-filter" value={effectiveRoute} disabled={projectRoutes.length === 0} onChange={(event) => { setRouteFilter(event.target.value); resetGroups(); filterChanged(); }}>
              <option value="all">{t("allRoutes")}</option>
              {projectRoutes.map((r) => <option key={r.id} value={r.id}>{r.title}</option>)}
            </select>
          </label>
          <label className="planning-field"><span>{t("timeRange")}</span>
            <select value={timeRange} onChange={(event) => { setTimeRange(event.target.value as TimeRange); resetGroups(); filterChanged(); }}>
              {RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
            </select>
          </label>
          <label className="planning-field"><span>{t("priorityFilter")}</span>
            <select value={priority} onChange={(event) => { setPriority(event.target.value); filterChanged(); }}>
              <option value="all">{t("allPriorities")}</option>
              {(["high", "medium", "low"] as const).map((p) => <option key={p} value={p}>{t(p)}</option>)}
            </select>
          </label>
          <label className="planning-field"><span>{t("taskSearch")}</span>
            <input placeholder={t("taskSearchPlaceholder")} value={keyword} onChange={(event) => { setKeyword(event.target.value); filterChanged(); }} />
          </label>
        </div>
        {error ? <p className="planning-error">{t("operationLogStatusError")}: {error}</p> : (
          <p className="task-counts" data-testid="task-counts">
            <span>{t("taskTotal")}: {counts.total}</span><span>{t("taskDueSoonCount")}: {counts.dueSoon}</span><span>{t("taskActiveCount")}: {counts.active}</span>
            <span>{t("taskIdeaCount")}: {counts.idea}</span><span>{t("taskBlockedCount")}: {counts.blocked}</span><span>{t("taskPlannedCount")}: {counts.planned}</span>
            <span>{t("taskCompletedCount")}: {counts.completed}</span>
          </p>
        )}
      </section>
      <div className="tasks-layout">
        <section className="tasks-panel">
          <header className="tasks-panel__header">
            <h2>{t("researchRoutines")}</h2>
            <button type="button" className="secondary-button" data-testid="routine-create" onClick={() => editRoutine()}>{t("newRoutine")}</button>
          </header>
          {error ? failedPanel : routines.length === 0 ? <p>{t("noResearchRoutines")}</p> : routines.map((s) => (
            <div key={s.routineId} className="routine-item" data-testid="routine-item">
              <button type="button" className={s.isCompleted ? "routine-item__check is-checked" : "routine-item__check"} aria-label={t("routineCheckIn")} disabled={checking} data-testid="routine-check" onClick={() => void checkIn(s)}>{s.isCompleted ? "✓" : ""}</button>
              <div>
                <strong>{s.title}</strong>{" "}
                <button type="button" className="secondary-button" onClick={() => editRoutine(s)}>{t("edit")}</button>
                <p>{s.targetType === "count" ? `${t(FREQ_LABEL[s.frequency] ?? "routineDaily")} ${s.targetCount} ${t("routineCountUnit")}` : t(FREQ_LABEL[s.frequency] ?? "routineDaily")}</p>
                <p data-testid="routine-progress">{s.targetType === "count" ? `${t(PROGRESS_LABEL[s.frequency] ?? "routineTodayProgress")} ${s.totalCount}/${s.targetCount}` : t((DONE_LABEL[s.frequency] ?? DONE_LABEL.daily!)[s.isCompleted ? 0 : 1])}</p>
                {s.latestCheckIn && <p>{t("routineLatestCheckIn")}: {checkInDateLabel(String(s.latestCheckIn.checkedAt ?? ""))}</p>}
              </div>
            </div>
          ))}
          <OutputFeedbackReminders kind="task" projectId={projectId} page={PAGE} refreshToken={remindersToken} pageError={error} />
        </section>
        <section className="tasks-panel">
          <header className="tasks-panel__header">
            <h2>{t("taskBoard")}</h2>
            <button type="button" className="primary-button" data-testid="task-create" onClick={newTask}>{t("createTaskShort")}</button>
          </header>
          {error ? failedPanel : !model && <p>{t("taskBoard")}...</p>}
          {model && !error && projectRoutes.length === 0 && <p>{t("noRoutesForProject")}</p>}
          {model && !error && TASK_GROUPS.map((group) => {
            const members = visible.filter((x) => taskGroupOf(x) === group);
            return (
              <div key={group} className="task-group" data-testid={`task-group-${group}`}>
                <button type="button" className="task-group__toggle" aria-expanded={open[group]} onClick={() => setOpen({ ...open, [group]: !open[group] })}>
                  {open[group] ? "▾" : "▸"} {t(GROUP_KEYS[group])} ({members.length})
                </button>
                {open[group] && (members.length === 0 ? <p>{t("taskGroupEmpty")}</p> : members.map((task) => {
                  const classes = ["task-card", isOverdue(task, today) ? "is-overdue" : "", task.planningStatus === "blocked" ? "is-risk" : "", task.id === focusId ? "is-focused" : ""].filter(Boolean).join(" ");
                  return (
                    <article key={task.id} className={classes} data-testid="task-card" onClick={() => void openTask(task)}>
                      <h4>{task.title}<span className="planning-pill" data-testid="task-card-status">{t(STATUS_LABEL[task.planningStatus] ?? "planned")}</span></h4>
                      {task.description && <p>{task.description}</p>}
                      <p>{t("priority")}: {task.priority ? t((task.priority === "critical" ? "high" : task.priority) as TextKey) : t("unset")}</p>
                      <p>{t("due")}: {task.endDate || t("unset")}</p>
                      <p>{t("relatedRoute")}: {projectRoutes.find((r) => r.id === task.routeNodeId)?.title ?? t("unlinkedRoute")}</p>
                    </article>
                  );
                }))}
              </div>
            );
          })}
        </section>
      </div>
      {editor && (
        <PlanningDialog title={t(editor.id ? "editTask" : "createTask")} className="task-editor" testId="task-editor" onClose={() => setEditor(undefined)}>
          <form className="task-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
            {field("title", "title")}
            {field("description", "description", "area")}
            <label className="planning-field"><span>{t("currentProject")}</span>
              <select value={editor.form.projectId} onChange={(event) => setForm({ projectId: event.target.value, routeNodeId: "" })}>
                {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
              </select>
            </label>
            <label className="planning-field"><span>{t("relatedRoute")}</span>
              <select value={editor.form.routeNodeId} onChange={(event) => setForm({ routeNodeId: event.target.value })}>
                <option value="">{t("unlinkedRoute")}</option>
                {model?.routeNodes.filter((r) => r.projectId === editor.form.projectId).map((r) => <option key={r.id} value={r.id}>{r.title}</option>)}
              </select>
            </label>
            <label className="planning-field"><span>{t("status")}</span>
              <select data-testid="task-form-status" value={editor.form.status} onChange={(event) => setForm({ status: event.target.value })}>
                {STATUSES.map((s) => <option key={s} value={s}>{t(STATUS_LABEL[s] ?? "planned")}</option>)}
              </select>
            </label>
            <label className="planning-field"><span>{t("priority")}</span>
              <select value={editor.form.priority} onChange={(event) => setForm({ priority: event.target.value })}>
                {(["high", "medium", "low"] as const).map((p) => <option key={p} value={p}>{t(p)}</option>)}
              </select>
            </label>
            {field("startDate", "startDate", "date")}
            {field("endDate", "endDate", "date")}
            {editor.form.status === "done" && field("resultNote", "taskCompletionNote", "area")}
            <details>
              <summary>{t("moreTaskFields")}</summary>
              {field("timeLabel", "timeLabel")}
              {field("acceptanceCriteria", "taskAcceptanceCriteria", "area")}
            </details>
            <label className="planning-field--inline"><input type="checkbox" checked={editor.form.taskType === "idea"} onChange={(event) => setForm({ taskType: event.target.checked ? "idea" : "analysis" })} />{t("markAsTaskIdea")}</label>
            <label className="planning-field--inline"><input type="checkbox" data-testid="task-form-trace" checked={editor.form.researchTraceDisplayChecked} onChange={(event) => setForm({ researchTraceDisplayChecked: event.target.checked })} />{t("showInResearchTrace")}</label>
            <div className="button-row">
              <button type="submit" className="primary-button" data-testid="task-form-save" disabled={saving || !editor.form.title.trim()}>{t("save")}</button>
              <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
              <button type="button" className="secondary-button" onClick={() => setForm({ title: "", description: "", timeLabel: "", startDate: "", endDate: "", acceptanceCriteria: "", resultNote: "", researchTraceDisplayChecked: false })}>{t("dataClearing")}</button>
            </div>
          </form>
          {editor.id ? (
            <CheckpointSection owner="task" ownerId={editor.id} ownerTitle={editor.form.title} page={PAGE} projectId={editor.form.projectId} requestConfirmation={requestConfirmation} onChanged={() => void load()} />
          ) : <p>{t("taskCheckpointCreateHintAfterTaskSave")}</p>}
          {editor.id && (
            <div className="planning-danger-zone">
              <h4>{t("dangerZone")}</h4>
              <button type="button" className="danger-button" data-testid="task-delete" onClick={() => void remove()}>{t("deleteTask")}</button>
            </div>
          )}
        </PlanningDialog>
      )}
      {routine && (
        <PlanningDialog title={t(routine.id ? "editRoutine" : "newRoutine")} className="routine-editor" testId="routine-editor" onClose={() => setRoutine(undefined)}>
          <form className="routine-form" onSubmit={(event) => { event.preventDefault(); void saveRoutine(); }}>
            <label className="planning-field"><span>{t("routineTitle")}</span><input data-testid="routine-form-title" value={routine.title} onChange={(event) => setRoutine({ ...routine, title: event.target.value })} /></label>
            <label className="planning-field"><span>{t("routineDescription")}</span><textarea value={routine.description} onChange={(event) => setRoutine({ ...routine, description: event.target.value })} /></label>
            <label className="planning-field"><span>{t("routineFrequency")}</span>
              <select value={routine.frequency} onChange={(event) => setRoutine({ ...routine, frequency: event.target.value })}>
                {Object.entries(FREQ_LABEL).map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
              </select>
            </label>
            <label className="planning-field"><span>{t("routineTargetType")}</span>
              <select value={routine.targetType} onChange={(event) => setRoutine({ ...routine, targetType: event.target.value })}>
                <option value="count">{t("routineTargetCount")}</option>
                <option value="description">{t("routineTargetDescription")}</option>
              </select>
            </label>
            {routine.targetType === "count"
              ? <label className="planning-field"><span>{t("routineTargetCount")}</span><input data-testid="routine-form-count" value={routine.targetCount} onChange={(event) => setRoutine({ ...routine, targetCount: event.target.value })} /></label>
              : <label className="planning-field"><span>{t("routineTargetDescription")}</span><input value={routine.targetDescription} onChange={(event) => setRoutine({ ...routine, targetDescription: event.target.value })} /></label>}
            <label className="planning-field"><span>{t("routineProject")}</span>
              <select value={routine.projectId} onChange={(event) => setRoutine({ ...routine, projectId: event.target.value })}>
                <option value="">{t("routineGlobalProject")}</option>
                {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
              </select>
            </label>
            <label className="planning-field--inline"><input type="checkbox" checked={routine.isActive} onChange={(event) => setRoutine({ ...routine, isActive: event.target.checked })} />{t("routineIsActive")}</label>
            <label className="planning-field"><span>{t("startDate")}</span><input type="date" data-testid="routine-form-start" value={routine.startDate} onChange={(event) => setRoutine({ ...routine, startDate: event.target.value })} /></label>
            <label className="planning-field"><span>{t("endDate")}</span><input type="date" data-testid="routine-form-end" value={routine.endDate} onChange={(event) => setRoutine({ ...routine, endDate: event.target.value })} /></label>
            {routine.error && <p className="planning-error" data-testid="routine-form-error">{t(routine.error)}</p>}
            <div className="button-row">
              <button type="submit" className="primary-button" data-testid="routine-form-save">{t("save")}</button>
              <button type="button" className="secondary-button" onClick={() => setRoutine(undefined)}>{t("cancel")}</button>
            </div>
          </form>
          {routine.id && (
            <div className="planning-danger-zone">
              <h4>{t("dangerZone")}</h4>
              <p>{t("routineDeleteDescription")}</p>
              <button type="button" className="danger-button" data-testid="routine-delete" onClick={() => void removeRoutine()}>{t("deleteRoutine")}</button>
            </div>
          )}
        </PlanningDialog>
      )}
      {confirmDialog}
    </section>
  );
}
