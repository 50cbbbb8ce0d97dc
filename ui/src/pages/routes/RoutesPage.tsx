// The Routes page: the chosen project's research goal, progress timeline, grouped route list and
// the route editor with its checkpoints.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import type { PlanningRecord } from "../../data/planning/envelope";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { pushReloadErrorFeedback } from "../../shell/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels, planningService } from "../../services/planningFacade";
import type { RoutesPageModel } from "../../services/planningPageModels";
import type { RouteDisplay } from "../../services/planningSummaries";
import { CheckpointSection } from "../planning-kit/CheckpointSection";
import { OutputFeedbackReminders } from "../planning-kit/OutputFeedbackReminders";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import "../planning-kit/planning.css";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { readSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, reportFailure, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay, routeDisplayedByDefault } from "../projects/researchTraceModel";
import { nowIso } from "../../data/clock";
import {
  filterRoutes, formStatusOfRoute, isUndatedPlaceholder, routeDeleteImpacts, latestRouteUpdate, researchProgressItems, ROUTE_GROUPS, routeGroupOf, routeRecordFromForm, timelineLayoutClass,
  type RouteForm, type RouteGroup,
} from "./routesModel";
import { useLatestLoad } from "../../shell/useLatestLoad";

const PAGE = "routes";
const WATCHED = ["project.changed", "route.changed", "task.changed", "output.gap.changed", "entityLink.changed", "review.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];
const GROUP_KEYS: Record<RouteGroup, TextKey> = { completed: "routeGroupCompleted", active: "routeGroupActive", idea: "routeGroupIdea", planned: "routeGroupPlanned" };
const PILL: Record<string, TextKey> = { completed: "routeStatusCompleted", archived: "routeStatusCompleted", in_progress: "routeStatusActive", blocked: "routeStatusBlocked" };
const FORM_STATUSES = [["planned", "routeStatusPlanned"], ["in_progress", "routeStatusActive"], ["blocked", "routeStatusBlocked"], ["completed", "routeStatusCompleted"]] as const;
const DEFAULT_OPEN: Record<RouteGroup, boolean> = { completed: false, active: true, idea: true, planned: false };
const STORED_OF_FORM: Record<string, string> = { in_progress: "active", blocked: "paused", completed: "completed", planned: "planned" };
// A route delete reaches the project summaries, the task lists and everything global as well.
const ROUTE_DELETE_EXTRA_KEYS = ["project.changed", "task.changed", "global.changed"];


interface Editor { id?: string; form: RouteForm; traceTouched: boolean; traceDefault: boolean }

export function RoutesPage() {
  const { t, language } = useI18n();
  const [params] = useSearchParams();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [model, setModel] = useState<RoutesPageModel>();
  const [state, setState] = useState<"idle" | "loading" | "success" | "empty" | "error">("idle");
  const [error, setError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [statusFilter, setStatusFilter] = useState<"all" | RouteGroup>("all");
  const [keyword, setKeyword] = useState("");
  const [open, setOpen] = useState(DEFAULT_OPEN);
  const [focusId, setFocusId] = useState<string>();
  const [editor, setEditor] = useState<Editor>();
  const [saving, setSaving] = useState(false);
  const [remindersToken, refreshReminders] = useReducer((n: number) => n + 1, 0);
  const request = useLatestLoad();
  const userChose = useRef(false);
  const focusDone = useRef(false);
  const requested = useRef<string | undefined>(undefined);
  const timeline = useRef<HTMLDivElement>(null);

  const load = useCallback(async (wanted?: string) => {
    const isLatest = request.begin();
    setState((s) => (s === "idle" ? "loading" : s));
    try {
      const next = await planningPageModels.getPlanningRoutesPageModel();
      if (!isLatest()) return;
      const focusRoute = params.get("routeNodeId") ?? params.get("focus");
      const focused = !userChose.current && focusRoute ? next.sourceRoutes.find((r) => r.id === focusRoute && !r.deletedAt) : undefined;
      const exists = (id: string | undefined) => !!id && next.projects.some((p) => p.id === id);
      const shared = readSharedProjectSelection();
      const chosen = exists(wanted) ? wanted
        : focused && exists(String(focused.projectId)) ? String(focused.projectId)
          : exists(params.get("projectId") ?? undefined) ? (params.get("projectId") as string)
            : exists(shared) ? shared : next.projects[0]?.id;
      // The first project is the fallback of every planning page, so it becomes the shared choice.
      if (chosen && chosen === next.projects[0]?.id && !exists(shared)) setSharedProjectSelection(chosen);
      requested.current = chosen;
      setModel(next);
      setProjectId(chosen);
      setError(undefined);
      // Whether there is progress to show does not depend on the language of its texts.
      const items = chosen ? researchProgressItems(chosen, next.sourceRoutes, "en") : [];
      setState(items.length > 0 ? "success" : "empty");
      if (focused && !focusDone.current) {
        focusDone.current = true;
        const display = next.routeNodes.find((r) => r.id === focused.id);
        if (display) {
          const group = routeGroupOf(display);
          setStatusFilter((current) => (current === "all" || current === group ? current : "all"));
          setKeyword((current) => (current && !filterRoutes([display], "all", current).length ? "" : current));
          setOpen((o) => ({ ...o, [group]: true }));
          setFocusId(display.id);
        }
      }
    } catch (failure) {
      if (!isLatest()) return;
      setState("error");
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  }, [params]);

  useEffect(() => {
    void load(requested.current);
  }, [load]);

  // Another project's progress starts at its top.
  useEffect(() => {
    if (timeline.current) timeline.current.scrollTop = 0;
  }, [projectId]);

  usePageReloadWatcher({ page: PAGE, keys: WATCHED, reload: () => { refreshReminders(); return load(requested.current); }, onReloadError: (e, event) => pushReloadErrorFeedback(e, event, PAGE) });

  const chooseProject = (id: string) => {
    userChose.current = true;
    setSharedProjectSelection(id);
    setFocusId(undefined);
    void load(id);
  };

  const project = model?.projects.find((p) => p.id === projectId);
  const routes = useMemo(() => (model && projectId ? model.routeNodes.filter((r) => r.projectId === projectId) : []), [model, projectId]);
  const progressItems = useMemo(() => (model && projectId ? researchProgressItems(projectId, model.sourceRoutes, language) : []), [model, projectId, language]);
  const filtered = filterRoutes(routes, statusFilter, keyword);
  const latest = project ? latestRouteUpdate(project.id, model?.sourceRoutes ?? [], project.updatedAt) : undefined;
  const today = todayLocal();

  const openEditor = async (route?: RouteDisplay) => {
    if (!route) {
      const form: RouteForm = { projectId: projectId ?? model?.projects[0]?.id ?? "", title: "", description: "", timeLabel: "", startDate: "", endDate: "", status: "planned", showInGantt: true, researchTraceDisplayChecked: false, captureState: "scheduled" };
      setEditor({ form, traceTouched: false, traceDefault: false });
      return;
    }
    const source = model?.sourceRoutes.find((r) => r.id === route.id);
    const traceDefault = source ? routeDisplayedByDefault(source, today) : false;
    const form: RouteForm = {
      projectId: route.projectId, title: route.title, description: route.description, timeLabel: route.timeLabel, startDate: route.startDate, endDate: route.endDate,
      status: formStatusOfRoute(route.status), showInGantt: route.showInGantt, researchTraceDisplayChecked: traceDefault, captureState: route.captureState || "scheduled",
    };
    setEditor({ id: route.id, form, traceTouched: false, traceDefault });
    try {
      const preference = await getTracePreference(route.projectId, "route", route.id);
      setEditor((e) => e && e.id === route.id && !e.traceTouched ? { ...e, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, traceDefault) } } : e);
    } catch (failure) {
      reportFailure(failure, "researchTrace.preference.load", PAGE, route.projectId);
    }
  };

  /** A new route's trace box follows the default rule until the user touches it. */
  const changeForm = (patch: Partial<RouteForm>) => setEditor((e) => {
    if (!e) return e;
    const form = { ...e.form, ...patch };
    if (!e.id && !e.traceTouched) {
      form.researchTraceDisplayChecked = routeDisplayedByDefault({ startDate: form.startDate, endDate: form.endDate, status: STORED_OF_FORM[form.status], captureState: form.captureState }, today);
    }
    return { ...e, form };
  });

  const save = async () => {
    if (!editor || saving || !editor.form.title.trim()) return;
    setSaving(true);
    const existing = editor.id ? model?.sourceRoutes.find((r) => r.id === editor.id) : undefined;
    const record = routeRecordFromForm(editor.form, existing, routes.length);
    const operation = editor.id ? "planning.updateRouteNode" : "planning.createRouteNode";
    try {
      const result = editor.id ? await planningService.updateRouteNode(editor.id, record) : await planningService.createRouteNode(record);
      // Nothing returned: skipped, and the dialog stays open with what was typed.
      reportWrite(withOutcomeTexts(result.feedback, { success: t(editor.id ? "routeUpdated" : "routeCreated"), skipped: t("routeSaveSkipped") }), PAGE, editor.form.projectId);
      if (result.data) {
        const saved = result.data as PlanningRecord;
        const byDefault = routeDisplayedByDefault(saved, today);
        try {
          await saveTraceCheckbox(String(saved.projectId), "route", saved.id, byDefault, editor.form.researchTraceDisplayChecked);
        } catch (failure) {
          reportFailure(failure, "researchTrace.preference.save", PAGE, editor.form.projectId);
        }
        setEditor(undefined);
        await load(String(saved.projectId));
      }
    } catch (failure) {
      // The dialog stays open with what was typed.
      reportFailure(failure, operation, PAGE, editor.form.projectId);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id || !model) return;
    const id = editor.id;
    let checkpoints: number;
    try {
      checkpoints = (await planningService.queryRouteCheckpointsByRouteNode(id)).length;
    } catch (failure) {
      reportFailure(failure, "planning.queryRouteCheckpoints", PAGE, projectId);
      return;
    }
    const impacts = routeDeleteImpacts({
      checkpoints, tasks: model.taskSummariesByRouteNodeId[id]?.total ?? 0, gaps: model.outputGapSummariesByRouteNodeId[id]?.length ?? 0,
    }).map(([key, count]) => `${t(key)}: ${count}`);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: editor.form.title }, summary: t("confirmDeleteRoute"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((title, index) => ({ entityType: "impact", entityId: String(index), title, severity: "warning" })),
      warnings: [t("routeDeleteNotRestorable"), t("routeDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteRouteNode", t("routeDeleteCancelled")), PAGE, projectId);
      return;
    }
    try {
      const result = await planningService.deleteRouteNode(id);
      let feedback = withOutcomeTexts(
        { ...result.feedback, refreshKeys: [...new Set([...result.feedback.refreshKeys, ...ROUTE_DELETE_EXTRA_KEYS])] },
        { success: t("routeDeleted"), skipped: t("routeDeleteSkipped") },
      );
      if (result.data) {
        publishRefreshEvent({
          id: newRefreshEventId(), keys: ROUTE_DELETE_EXTRA_KEYS, affectedEntities: [], affectedScopes: [], source: "service.write", operation: feedback.operation,
          writeFeedbackStatus: feedback.status, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
        });
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "route", entityId: id, title: editor.form.title, summary: t("deleteRoute"), description: editor.form.description, riskLevel: "critical",
          impactSummary: impacts, notRestorableText: t("routeDeleteNotRestorable"), auditWarningText: t("routeDeleteAuditTrailWarning"),
        });
        setEditor(undefined);
      }
      reportWrite(feedback, PAGE, projectId);
      await load(projectId);
    } catch (failure) {
      reportFailure(failure, "planning.deleteRouteNode", PAGE, projectId);
    }
  };

  if (model && model.projects.length === 0) {
    return (
      <section className="app-page page-section routes-page" data-testid="page-routes">
        <PageHeader title={t("routes")} description={t("routesDescription")} />
        <WriteFeedbackArea viewer={{ page: PAGE }} />
        <div className="empty-state">
          <h3>{t("routeNoProjectTitle")}</h3>
          <p>{t("routeNoProjectDescription")}</p>
        </div>
      </section>
    );
  }

  return (
    <section className="app-page page-section routes-page" data-testid="page-routes">
      <PageHeader title={t("routes")} description={t("routesDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId }} />
      <section className="routes-panel">
        <div className="routes-panel__header">
          <label className="planning-field planning-field--inline">
            <span>{t("project")}</span>
            <select data-testid="routes-project-select" value={projectId ?? ""} onChange={(event) => chooseProject(event.target.value)}>
              {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
            </select>
          </label>
        </div>
        <p><strong>{t("routeResearchGoal")}:</strong> {project?.objective || project?.description || t("notProvided")}</p>
        <p className="task-counts" aria-label={t("routeProgressSummary")}>
          {ROUTE_GROUPS.map((g) => <span key={g}>{t(GROUP_KEYS[g])}: {routes.filter((r) => routeGroupOf(r) === g).length}</span>)}
          <span>{t("routeLatestUpdate")}: {latest === undefined ? "—" : new Date(latest).toLocaleDateString(language)}</span>
        </p>
      </section>
      <div className="routes-layout">
        <section className="routes-panel routes-progress-panel" ref={timeline}>
          <h2>{t("routeResearchProgress")}</h2>
          {state === "error" ? (
            <div><h3>{t("operationLogStatusError")}</h3><p className="planning-error">{error}</p></div>
          ) : state === "loading" || state === "idle" ? <p>{t("routeResearchProgressLoading")}</p> : progressItems.length === 0 ? <p>{t("routeResearchProgressEmpty")}</p> : (
            <ol className={`routes-timeline routes-timeline--${timelineLayoutClass(progressItems.length)}`} data-testid="routes-progress">
              {progressItems.map((item) => (
                <li key={item.routeId} className={`routes-timeline__item is-${item.colorState}${item.routeId === focusId ? " is-focused" : ""}`} data-testid="routes-progress-item"
                  onClick={() => { const route = routes.find((r) => r.id === item.routeId); if (route && state === "success") void openEditor(route); }}>
                  <strong>{item.title}</strong>
                  <p>{item.timeText}</p>
                </li>
              ))}
            </ol>
          )}
          <OutputFeedbackReminders kind="route" projectId={projectId} page={PAGE} refreshToken={remindersToken} />
        </section>
        <section className="routes-panel">
          <header className="routes-panel__header">
            <h2>{t("routeList")}</h2>
            <button type="button" className="primary-button" data-testid="route-create" onClick={() => void openEditor()}>{t("createRouteShort")}</button>
          </header>
          <div className="planning-filters">
            <select aria-label={t("statusFilter")} value={statusFilter} onChange={(event) => { setStatusFilter(event.target.value as "all" | RouteGroup); setFocusId(undefined); }}>
              <option value="all">{t("allRoutes")}</option>
              {ROUTE_GROUPS.map((g) => <option key={g} value={g}>{t(GROUP_KEYS[g])}</option>)}
            </select>
            <input aria-label={t("routeKeywordSearch")} placeholder={t("routeKeywordPlaceholder")} value={keyword} onChange={(event) => { setKeyword(event.target.value); setFocusId(undefined); }} />
          </div>
          {filtered.length === 0 && <p>{t(routes.length > 0 ? "routeListFilterNoResultHint" : "routeListNoRoutesHint")}</p>}
          {ROUTE_GROUPS.map((group) => {
            const members = filtered.filter((r) => routeGroupOf(r) === group);
            return (
              <div key={group} className="route-group" data-testid={`route-group-${group}`}>
                <button type="button" className="route-group__toggle" aria-expanded={open[group]} onClick={() => setOpen({ ...open, [group]: !open[group] })}>
                  {open[group] ? "▾" : "▸"} {t(GROUP_KEYS[group])} ({members.length})
                </button>
                {open[group] && (members.length === 0 ? <p>{t("routeGroupEmpty")}</p> : members.map((route) => {
                  const summary = model?.checkpointSummariesByRouteNodeId[route.id];
                  const undated = !route.startDate && !route.endDate && isUndatedPlaceholder(route.timeLabel);
                  const updated = formatDate(route.updatedAt, language);
                  return (
                    <article key={route.id} className={`route-card${route.id === focusId ? " is-focused" : ""}`} data-testid="route-card" onClick={() => void openEditor(route)}>
                      <h4>{route.title}<span className="planning-pill">{t(PILL[route.status] ?? "routeStatusPlanned")}</span></h4>
                      {route.description.trim() && <p>{route.description}</p>}
                      {!undated && <p>{route.timeLabel}</p>}
                      <p>{t("routeCheckpointProgress")} {summary?.completionRate ?? 0}%</p>
                      {updated && <p>{t("routeLastUpdated")} {updated}</p>}
                    </article>
                  );
                }))}
              </div>
            );
          })}
        </section>
      </div>
      {editor && (
        <PlanningDialog title={t(editor.id ? "editRoute" : "createRoute")} className="route-editor" testId="route-editor" onClose={() => setEditor(undefined)}>
          <form className="route-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
            <label className="planning-field"><span>{t("currentProject")}</span>
              <select value={editor.form.projectId} onChange={(event) => changeForm({ projectId: event.target.value })}>
                {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
              </select>
            </label>
            <label className="planning-field"><span>{t("title")}</span><input data-testid="route-form-title" required value={editor.form.title} onChange={(event) => changeForm({ title: event.target.value })} /></label>
            <label className="planning-field"><span>{t("description")}</span><textarea data-testid="route-form-description" value={editor.form.description} onChange={(event) => changeForm({ description: event.target.value })} /></label>
            <label className="planning-field"><span>{t("startDate")}</span><input type="date" data-testid="route-form-start" value={editor.form.startDate} onChange={(event) => changeForm({ startDate: event.target.value })} /></label>
            <label className="planning-field"><span>{t("endDate")}</span><input type="date" data-testid="route-form-end" value={editor.form.endDate} onChange={(event) => changeForm({ endDate: event.target.value })} /></label>
            <label className="planning-field"><span>{t("status")}</span>
              <select data-testid="route-form-status" value={editor.form.status} onChange={(event) => changeForm({ status: event.target.value as RouteForm["status"] })}>
                {FORM_STATUSES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
              </select>
            </label>
            <details>
              <summary>{t("routeMoreFields")}</summary>
              <label className="planning-field"><span>{t("timeLabel")}</span><input placeholder={t("timeLabelPlaceholder")} value={editor.form.timeLabel} onChange={(event) => changeForm({ timeLabel: event.target.value })} /></label>
            </details>
            <label className="planning-field--inline"><input type="checkbox" checked={editor.form.showInGantt} onChange={(event) => changeForm({ showInGantt: event.target.checked })} />{t("showInGantt")}</label>
            <label className="planning-field--inline"><input type="checkbox" data-testid="route-form-trace" checked={editor.form.researchTraceDisplayChecked} onChange={(event) => setEditor({ ...editor, traceTouched: true, form: { ...editor.form, researchTraceDisplayChecked: event.target.checked } })} />{t("showInResearchTrace")}</label>
            <label className="planning-field--inline"><input type="checkbox" checked={editor.form.captureState === "idea"} onChange={(event) => changeForm({ captureState: event.target.checked ? "idea" : "scheduled" })} />{t("markAsIdea")}</label>
            <div className="button-row">
              <button type="submit" className="primary-button" data-testid="route-form-save" disabled={saving || !editor.form.title.trim()}>{t("save")}</button>
              <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
              <button type="button" className="secondary-button" onClick={() => setEditor({ ...editor, traceTouched: true, form: { ...editor.form, title: "", description: "", timeLabel: "", startDate: "", endDate: "", researchTraceDisplayChecked: false } })}>{t("dataClearing")}</button>
            </div>
          </form>
          {editor.id ? (
            <CheckpointSection owner="route" ownerId={editor.id} ownerTitle={editor.form.title} page={PAGE} projectId={projectId} requestConfirmation={requestConfirmation} />
          ) : <p>{t("routeCheckpointCreateHintAfterRouteSave")}</p>}
          {editor.id && (
            <div className="planning-danger-zone">
              <h4>{t("dangerZone")}</h4>
              <button type="button" className="danger-button" data-testid="route-delete" onClick={() => void remove()}>{t("deleteRoute")}</button>
            </div>
          )}
        </PlanningDialog>
      )}
      {confirmDialog}
    </section>
  );
}
