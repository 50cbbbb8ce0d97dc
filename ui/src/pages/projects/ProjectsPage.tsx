// The Projects page: project tabs with the chosen project's introduction and figures, overview
// cards leading to the other planning pages, the Gantt and research trace, and the project editor.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import { nowIso } from "../../data/clock";
import { newRefreshEventId, type RefreshEvent } from "../../data/refreshEvents";
import { normalizeWriteFeedback, type MessageSeverity, type WriteFeedback } from "../../data/writeFeedback";
import type { Language, TextKey } from "../../i18n/types";
import { pushReloadErrorFeedback } from "../../shell/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { planningPageModels, planningService } from "../../services/planningFacade";
import type { ProjectsPageBaseModel } from "../../services/planningPageModels";
import { todayLocal } from "../../services/planningDates";
import type { ProjectOverviewSummary } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { clearSharedProjectSelection, ensureSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, reportFailure, reportWrite } from "../planning-kit/writeReport";
import type { ProjectRouteGantt } from "./ganttModel";
import "../planning-kit/planning.css";
import { ProjectRouteGanttView } from "./ProjectRouteGanttView";
import {
  clearedProjectForm, emptyProjectForm, PROJECT_PRIORITIES, PROJECT_STATUSES, projectDeleteImpacts, projectFormOf, projectRecordOf, type ProjectForm,
} from "./projectEditor";
import { loadProjectRouteGantt, loadResearchTrace } from "./projectViews";
import type { Density, ResearchTraceSelection } from "./researchTraceModel";
import { ResearchTracePanel } from "./ResearchTracePanel";
import { ResearcherProfilePanel } from "./ResearcherProfilePanel";
import { getResearcherProfile, type ResearcherProfile } from "../../services/planningResearcherProfile";
import { useLatestLoad } from "../../shell/useLatestLoad";

const PAGE = "projects";
const WATCHED = [
  "researchTrace.changed", "project.changed", "route.changed", "review.changed", "output.finding.changed", "output.candidate.changed", "output.gap.changed",
  "output.researchOutput.changed", "task.changed", "entityLink.changed", "reviewContext.changed", "aiContext.changed", "researcherProfile.changed", "global.changed",
];
const DELETE_NOTE = "Deleted from Projects page after explicit user confirmation.";

const withMessage = (feedback: WriteFeedback, severity: MessageSeverity, message: string): WriteFeedback =>
  normalizeWriteFeedback({ ...feedback, messages: [...feedback.messages, { severity, message }] });

// The Refresh button has no refresh event of its own; its failure is reported like a watched reload's.
const manualRefreshEvent = (): RefreshEvent => ({
  id: newRefreshEventId(), keys: [], affectedEntities: [], affectedScopes: [], source: PAGE, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
});

const localeDate = (iso: string, language: Language): string => formatDate(iso, language) ?? "-";

export function ProjectsPage() {
  const { t, language } = useI18n();
  const navigate = useNavigate();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [base, setBase] = useState<ProjectsPageBaseModel>();
  const [summaries, setSummaries] = useState<Record<string, ProjectOverviewSummary>>({});
  const [loadError, setLoadError] = useState<string>();
  const [chosen, setChosen] = useState<string>();
  const [view, setView] = useState<"gantt" | "trace">("gantt");
  const [density, setDensity] = useState<Density>("standard");
  const [gantt, setGantt] = useState<{ model?: ProjectRouteGantt; loading: boolean; error?: string }>({ loading: false });
  const [trace, setTrace] = useState<{ selection?: ResearchTraceSelection; loading: boolean; error?: string }>({ loading: false });
  const [editor, setEditor] = useState<{ id?: string; form: ProjectForm }>();
  const [saving, setSaving] = useState(false);
  const [profile, setProfile] = useState<ResearcherProfile | undefined>(() => getResearcherProfile());
  const loads = useLatestLoad();
  const viewLoads = useLatestLoad();
  const chosenRef = useRef<string | undefined>(undefined);
  chosenRef.current = chosen;
  const today = todayLocal();

  const loadViews = useCallback(async (projectId: string | undefined) => {
    const isLatest = viewLoads.begin();
    if (!projectId) {
      setGantt({ loading: false });
      setTrace({ loading: false });
      return;
    }
    setGantt((g) => ({ ...g, loading: g.model?.projectId !== projectId }));
    setTrace((s) => ({ ...s, loading: s.selection?.projectId !== projectId }));
    const [g, s] = await Promise.allSettled([loadProjectRouteGantt(planningService, projectId), loadResearchTrace(planningService, projectId, todayLocal())]);
    if (!isLatest()) return;
    setGantt(g.status === "fulfilled" ? { model: g.value, loading: false } : { loading: false, error: String((g.reason as Error)?.message ?? g.reason) });
    setTrace(s.status === "fulfilled" ? { selection: s.value, loading: false } : { loading: false, error: String((s.reason as Error)?.message ?? s.reason) });
  }, []);

  const load = useCallback(async () => {
    const isLatest = loads.begin();
    const model = await planningPageModels.getPlanningProjectsPageBaseModel();
    if (!isLatest()) return;
    setBase(model);
    setProfile(getResearcherProfile());
    setLoadError(undefined);
    const current = chosenRef.current;
    const next = current && model.projects.some((p) => p.id === current) ? current : ensureSharedProjectSelection(model.projects);
    // The views loaded right after this load read the ref before the next render.
    chosenRef.current = next;
    setChosen(next);
    setTimeout(() => {
      if (!isLatest()) return;
      // A failed computation keeps the summaries of the previous load.
      planningPageModels.getPlanningProjectOverviewSummaries(model.planItemsByProjectId).then(
        (result) => {
          if (isLatest()) setSummaries(result);
        },
        () => undefined,
      );
    }, 200);
  }, []);

  useEffect(() => {
    load().catch((error: unknown) => setLoadError(error instanceof Error ? error.message : String(error)));
  }, [load]);

  useEffect(() => {
    const timer = setTimeout(() => void loadViews(chosen), 200);
    return () => clearTimeout(timer);
  }, [chosen, loadViews]);

  usePageReloadWatcher({
    page: PAGE,
    keys: WATCHED,
    reload: async () => {
      await load();
      await loadViews(chosenRef.current);
    },
    onReloadError: (error, event) => pushReloadErrorFeedback(error, event, PAGE),
  });

  const refresh = () => {
    load()
      .then(() => loadViews(chosenRef.current))
      .catch((error: unknown) => pushReloadErrorFeedback(error, manualRefreshEvent(), PAGE));
  };

  // The ref follows at once so a reload started in the same turn keeps the new choice.
  const choose = (id: string | undefined) => {
    if (id) setSharedProjectSelection(id);
    else clearSharedProjectSelection();
    chosenRef.current = id;
    setChosen(id);
  };

  const projects = base?.projects ?? [];
  const project = projects.find((p) => p.id === chosen);
  const items = chosen ? base?.planItemsByProjectId[chosen] : undefined;
  const summary = chosen ? summaries[chosen] : undefined;

  const save = async () => {
    if (!editor || saving) return;
    const form = editor.form;
    if (!form.name.trim()) return;
    setSaving(true);
    const existing = editor.id ? projects.find((p) => p.id === editor.id) : undefined;
    const operation = editor.id ? "planning.updateProject" : "planning.createProject";
    try {
      const result = editor.id
        ? await planningService.updateProject(editor.id, projectRecordOf(form, existing))
        : await planningService.createProject({ ...projectRecordOf(form), orderIndex: projects.length });
      const feedback = result.data
        ? withMessage(result.feedback, "success", t(editor.id ? "projectSaved" : "projectCreated"))
        : withMessage(result.feedback, "warning", t("projectSaveSkipped"));
      reportWrite(feedback, PAGE, result.data?.id ?? editor.id);
      if (result.data && !editor.id) choose(result.data.id);
      setEditor(undefined);
      await load();
    } catch (error) {
      // The dialog stays open with everything the user typed.
      reportFailure(error, operation, PAGE, editor.id);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id) return;
    const target = projects.find((p) => p.id === editor.id);
    if (!target) return;
    const impacts = projectDeleteImpacts(summaries[target.id], base?.planItemsByProjectId[target.id]);
    const impactLines = impacts.map((impact) => `${t(impact.key)}: ${impact.count}`);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: target.title }, summary: t("deleteProjectConfirmBody"),
      affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: impact.key, entityId: target.id, title: impactLines[index] as string, severity: "warning" })),
      warnings: [t("deleteProjectRestoreUnsupportedHint"), t("projectDeleteCrossModuleWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteProject", t("projectDeleteCancelled")), PAGE);
      return;
    }
    try {
      const result = await planningService.deleteProject(target.id, { note: DELETE_NOTE });
      let feedback: WriteFeedback;
      if (result.data) {
        feedback = withMessage(withMessage(result.feedback, "success", t("deleteProjectSuccess")), "warning", t("deleteProjectRestoreUnsupportedHint"));
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "project", entityId: target.id, title: target.title, summary: t("deleteProject"), description: target.description, riskLevel: "critical",
          impactSummary: impactLines, notRestorableText: t("deleteProjectRestoreUnsupportedHint"),
          auditWarningText: t("projectDeleteAuditTrailWarning"), auditWarningCode: "project_delete_audit_trail_failed",
        });
        choose(projects.find((p) => p.id !== target.id)?.id);
        setEditor(undefined);
      } else {
        feedback = withMessage(result.feedback, "warning", t("deleteProjectSkipped"));
      }
      reportWrite(feedback, PAGE);
      await load();
    } catch (error) {
      reportFailure(error, "planning.deleteProject", PAGE, target.id);
    }
  };

  const field = (key: keyof ProjectForm, label: TextKey, multiline = false, placeholder?: TextKey) => (
    <label className="project-form__field">
      <span>{t(label)}</span>
      {multiline ? (
        <textarea data-testid={`project-form-${key}`} value={editor?.form[key] ?? ""} placeholder={placeholder ? t(placeholder) : undefined} onChange={(event) => setEditor((e) => e && { ...e, form: { ...e.form, [key]: event.target.value } })} />
      ) : (
        <input data-testid={`project-form-${key}`} value={editor?.form[key] ?? ""} onChange={(event) => setEditor((e) => e && { ...e, form: { ...e.form, [key]: event.target.value } })} />
      )}
    </label>
  );

  const joiner = language === "zh-CN" ? "、" : ", ";
  const routeCount = summary?.progress.routeTotal ?? items?.routeNodes.length ?? 0;

  return (
    <section className="app-page page-section projects-page" data-testid="page-projects">
      <PageHeader title={t("projects")} description={t("projectsDescription")} />
      <WriteFeedbackArea viewer={chosen ? { page: PAGE, projectId: chosen, ownerKeys: [`project:${chosen}:`] } : { page: PAGE }} />
      <ResearcherProfilePanel profile={profile} onSaved={setProfile} />
      {loadError && <p className="project-load-error is-error">{t("operationLogStatusError")}: {loadError}</p>}
      <section className="project-panel">
        <header className="project-panel__header">
          <h2>{t("projectOverview")}</h2>
          <div className="button-row">
            <button type="button" className="primary-button" data-testid="project-create" onClick={() => setEditor({ form: emptyProjectForm() })}>+ {t("createProject")}</button>
            {project && <button type="button" className="secondary-button" data-testid="project-edit" onClick={() => setEditor({ id: project.id, form: projectFormOf(project) })}>{t("editProject")}</button>}
            <button type="button" className="secondary-button" data-testid="projects-refresh" onClick={refresh}>{t("refresh")}</button>
          </div>
        </header>
        {base && projects.length === 0 ? (
          <div className="empty-state" data-testid="projects-empty">
            <h3>{t("noProjectsTitle")}</h3>
            <p>{t("noProjectsDescription")}</p>
            <button type="button" className="primary-button" onClick={() => setEditor({ form: emptyProjectForm() })}>{t("createFirstProject")}</button>
          </div>
        ) : (
          <div className="project-tabs" role="tablist" aria-label={t("projectTabs")}>
            {projects.map((p) => (
              <button key={p.id} type="button" role="tab" aria-selected={p.id === chosen} className={p.id === chosen ? "project-tab is-active" : "project-tab"} data-testid="project-tab" onClick={() => choose(p.id)}>
                {p.title || t("noProjectSelected")}
              </button>
            ))}
          </div>
        )}
        {project && (
          <div className="project-detail" data-testid="project-detail">
            <h3 data-testid="project-detail-title">{project.title}</h3>
            <dl className="project-detail__intro">
              <dt>{t("projectIntroduction")}</dt><dd>{project.description || t("notProvided")}</dd>
              <dt>{t("researchObjective")}</dt><dd>{project.objective || project.description || t("noObjectiveAvailable")}</dd>
              <dt>{t("significance")}</dt><dd>{project.significance || t("notProvided")}</dd>
              <dt>{t("keyQuestions")}</dt><dd>{project.keyQuestions.length > 0 ? project.keyQuestions.join(joiner) : t("notProvided")}</dd>
            </dl>
            <dl className="project-detail__stats" aria-label={t("projectStats")}>
              <dt>{t("projectStatus")}</dt><dd data-testid="project-detail-status">{t(project.status)}</dd>
              <dt>{t("projectPriority")}</dt><dd>{(PROJECT_PRIORITIES as readonly string[]).includes(project.priority) ? t(project.priority as TextKey) : project.priority}</dd>
              <dt>{t("progress")}</dt><dd>{project.progress}%</dd>
              <dt>{t("routeNodeCount")}</dt><dd>{routeCount}</dd>
              <dt>{t("createdAt")}</dt><dd>{localeDate(project.createdAt, language)}</dd>
              <dt>{t("updatedAt")}</dt><dd>{localeDate(project.updatedAt, language)}</dd>
            </dl>
          </div>
        )}
      </section>
      {project && (
        <section className="project-planning" aria-label={t("projectResearchPlanning")}>
          {summary ? (
            <div className="project-overview-cards">
              <article className="project-overview-card" data-testid="project-card-routes">
                <h3>{t("routes")}</h3>
                <p>{t("routeNodeCount")}: {summary.progress.routeTotal}</p>
                <p>{t("activeRoutes")}: {summary.progress.routeActive}</p>
                <button type="button" className="secondary-button" disabled={summary.progress.routeTotal === 0} onClick={() => navigate(`/routes?projectId=${encodeURIComponent(project.id)}`)}>{t("viewRoutes")}</button>
              </article>
              <article className="project-overview-card" data-testid="project-card-tasks">
                <h3>{t("projectOverviewTasksTitle")}</h3>
                <p>{t("taskCount")}: {summary.progress.taskTotal}</p>
                <p>{t("activeTasks")}: {summary.progress.taskActive}</p>
                <button type="button" className="secondary-button" disabled={summary.progress.taskTotal === 0} onClick={() => navigate(`/tasks?projectId=${encodeURIComponent(project.id)}`)}>{t("viewTasks")}</button>
              </article>
              <article className="project-overview-card">
                <h3>{t("reviews")}</h3>
                <p>{t("reviewCount")}: {summary.progress.reviewTotal}</p>
                <p>{t("latestReview")}: {summary.progress.latestReviewTitle ?? t("noLatestReview")}</p>
                <button type="button" className="secondary-button" onClick={() => navigate(`/reviews?projectId=${encodeURIComponent(project.id)}`)}>{t("viewReviews")}</button>
              </article>
              <article className="project-overview-card">
                <h3>{t("projectOverviewAssetsTitle")}</h3>
                <p>{t("experimentEvidence")}: {summary.researchContext.experimentEvidenceCount}</p>
                <p>{t("literatureEvidence")}: {summary.researchContext.literatureEvidenceCount}</p>
                <p>{t("outputEvidence")}: {summary.researchContext.outputEvidenceCount}</p>
                <p>{t("outputGaps")}: {summary.researchContext.outputGapCount}</p>
              </article>
            </div>
          ) : (
            <div className="empty-state">
              <h3>{t("emptyPlanningTitle")}</h3>
              <p>{t("emptyPlanningDescription")}</p>
            </div>
          )}
          <section className="project-visualization">
            <div className="project-visualization__bar">
              <div className="project-visualization__switch" role="group" aria-label={t("projectVisualizationSwitchLabel")}>
                <button type="button" className={view === "gantt" ? "secondary-button is-active" : "secondary-button"} aria-pressed={view === "gantt"} data-testid="project-view-gantt" onClick={() => setView("gantt")}>{t("projectVisualizationViewGantt")}</button>
                <button type="button" className={view === "trace" ? "secondary-button is-active" : "secondary-button"} aria-pressed={view === "trace"} data-testid="project-view-trace" onClick={() => setView("trace")}>{t("projectVisualizationViewTrace")}</button>
              </div>
              {view === "trace" ? (
                <>
                  <label>
                    {t("projectResearchTraceDisplayDensity")}{" "}
                    <select value={density} onChange={(event) => setDensity(event.target.value as Density)}>
                      <option value="compact">{t("projectResearchTraceDisplayDensityCompact")}</option>
                      <option value="standard">{t("projectResearchTraceDisplayDensityStandard")}</option>
                      <option value="relaxed">{t("projectResearchTraceDisplayDensityRelaxed")}</option>
                    </select>
                  </label>
                  <span>{trace.selection?.rangeStart ? `${trace.selection.rangeStart} ${t("projectResearchTraceRangeSeparator")} ${trace.selection.rangeEnd}` : t("projectResearchTraceNoDateRange")}</span>
                </>
              ) : (
                <>
                  <span>{gantt.model?.rangeStart ? `${gantt.model.rangeStart} ${t("projectRouteGanttRangeSeparator")} ${gantt.model.rangeEnd}` : t("projectRouteGanttRangeUnavailable")}</span>
                  <span>{t("projectRouteGanttToday")}: {today}</span>
                </>
              )}
            </div>
            {view === "gantt" ? (
              <ProjectRouteGanttView projectId={chosen} model={gantt.model} loading={gantt.loading} error={gantt.error} today={today} />
            ) : (
              <ResearchTracePanel selection={trace.selection?.projectId === chosen ? trace.selection : undefined} density={density} loading={trace.loading} error={trace.error} today={today} />
            )}
          </section>
        </section>
      )}
      {editor && (
        <PlanningDialog title={t(editor.id ? "editProject" : "createProject")} className="project-editor" testId="project-editor" onClose={() => setEditor(undefined)}>
          <form className="project-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
            {field("name", "name")}
            {field("description", "description", true)}
            {field("significance", "significance", true)}
            {field("objective", "objective", true)}
            {field("methodSummary", "methodSummary", true, "methodSummaryPlaceholder")}
            {field("expectedOutputs", "expectedOutputs", true, "expectedOutputsPlaceholder")}
            {field("keyQuestions", "keyQuestions", true, "oneQuestionPerLine")}
            <label className="project-form__field">
              <span>{t("priority")}</span>
              <select data-testid="project-form-priority" value={editor.form.priority} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, priority: event.target.value } })}>
                {PROJECT_PRIORITIES.map((p) => <option key={p} value={p}>{t(p)}</option>)}
              </select>
            </label>
            <label className="project-form__field">
              <span>{t("stage")}</span>
              <select data-testid="project-form-status" value={editor.form.status} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, status: event.target.value } })}>
                {PROJECT_STATUSES.map((s) => <option key={s} value={s}>{t(s)}</option>)}
              </select>
            </label>
            <label className="project-form__field">
              <span>{t("progress")}</span>
              <input type="number" min={0} max={100} data-testid="project-form-progress" value={editor.form.progress} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, progress: event.target.value } })} />
            </label>
            <div className="button-row">
              <button type="submit" className="primary-button" data-testid="project-form-save" disabled={saving || !editor.form.name.trim()}>{t("save")}</button>
              <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
              <button type="button" className="secondary-button" data-testid="project-form-clear" onClick={() => setEditor({ ...editor, form: clearedProjectForm(editor.form) })}>{t("clear")}</button>
            </div>
          </form>
          {editor.id && (
            <div className="planning-danger-zone" aria-label={t("dataClearing")}>
              <h3>{t("dataClearing")}</h3>
              <button type="button" className="danger-button" data-testid="project-delete" onClick={() => void remove()}>{t("deleteProject")}</button>
            </div>
          )}
        </PlanningDialog>
      )}
      {confirmDialog}
    </section>
  );
}
