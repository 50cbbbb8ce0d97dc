// The Reviews page: the chosen project's review records filtered by type and time, the selected
// review's objects, content and path records, and the editor that creates, edits and deletes.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { EntityRecord } from "../../data/collections/repository";
import type { PlanningRecord } from "../../data/planning/envelope";
import type { ReviewTargetView } from "../../data/review/reviewCore";
import { REVIEW_TYPES, type PlanningReviewType } from "../../data/review/reviewTypes";
import { errorText, normalizeWriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { collectionReviewTargetRecords, type ReviewCatalogEntry } from "../../services/planningReviews";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels, planningService, reviewDeleteSafetyService } from "../../services/planningFacade";
import type { ProjectDisplay, RouteDisplay, TaskDisplay } from "../../services/planningSummaries";
import { reviewFileRefService } from "../../services/reviews/windowReviewServices";
import { pushPageFeedback, pushReloadErrorFeedback } from "../../shell/feedbackStore";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { useLatestLoad } from "../../shell/useLatestLoad";
import "../planning-kit/planning.css";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { ensureSharedProjectSelection, readSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { reportFailure, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay } from "../projects/researchTraceModel";
import { outlineKeyOf, ReviewEditorDialog, TYPE_KEYS, type EditorOptions } from "./ReviewEditorDialog";
import { ReviewManuscriptWorkflow } from "../../manuscript/review/ReviewManuscriptWorkflow";
import type { ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { ReviewList } from "./ReviewList";
import { ReviewPathRecords } from "./ReviewPathRecords";
import { ReviewResultItemDialog } from "./ReviewResultItemDialog";
import {
  checkReviewForm, chooseSelectedReview, deleteFailureClass, filterReviewList, formFromReview, newReviewForm, REVIEW_TIME_RANGES, reviewDisplayTitle, reviewInRange,
  reviewListDate, reviewRecordOfForm, saveFailureText, sectionsOfProblem, pickerExperiments, pickerLiterature, pickerRuns,
  type ReviewForm, type ReviewFormProblem, type ReviewTimeRange, type SaveFailureText, type SelectionField,
} from "./reviewsModel";
import { reviewText, type ReviewTextKey } from "./reviewTexts";
import "./reviews.css";
import { type Row, textField } from "../../data/row";

const PAGE = "reviews";
const WATCHED = [
  "review.changed", "reviewContext.changed", "fileRef.changed", "project.changed", "route.changed", "task.changed", "experiment.changed", "literature.changed",
  "output.*", "entityLink.changed", "literatureLink.changed", "aiContext.changed", "global.changed",
];
const RANGE_KEYS: Record<ReviewTimeRange, { dict?: TextKey; own?: ReviewTextKey }> = {
  all: { dict: "allTime" }, this_week: { dict: "thisWeek" }, this_month: { dict: "thisMonth" }, last_30_days: { dict: "last30Days" }, this_quarter: { dict: "reviewThisQuarter" },
};
const PROBLEM_TEXTS: Record<ReviewFormProblem, { dict?: TextKey; own?: ReviewTextKey }> = {
  projectRequired: { dict: "reviewProjectRequired" }, optionsLoading: { own: "optionsLoadingSave" }, optionsFailed: { own: "optionsFailed" },
  periodPair: { dict: "reviewPeriodPairRequired" }, periodOrder: { dict: "reviewPeriodOrderInvalid" }, periodicPeriod: { dict: "reviewPeriodicPeriodRequired" },
  experimentComparison: { own: "experimentComparison" }, literatureComparison: { own: "literatureComparison" }, invalidTargets: { own: "invalidTargets" },
};
const FAILURE_TEXTS: Record<SaveFailureText, { dict?: TextKey; own?: ReviewTextKey }> = {
  experimentComparison: { own: "experimentComparison" }, literatureComparison: { own: "literatureComparison" }, invalidTargets: { own: "invalidTargets" },
  periodOrder: { dict: "reviewPeriodOrderInvalid" }, projectUnavailable: { own: "projectUnavailable" }, projectRequired: { dict: "reviewProjectRequired" },
  dataChanged: { own: "dataChanged" }, targetsNotSaved: { own: "targetsNotSaved" }, manuscriptIncomplete: { own: "manuscriptIncomplete" },
  creationUnavailable: { own: "creationUnavailable" }, invalidObjects: { dict: "reviewInvalidObjects" }, saveFailed: { own: "saveFailed" },
};
const KIND_TITLES: [string, TextKey | ReviewTextKey][] = [
  ["routeNode", "reviewRelatedRoutes"], ["task", "reviewRelatedTasks"], ["experiment", "reviewRelatedExperiments"], ["experimentRun", "runSection"], ["literature", "reviewRelatedLiterature"],
];

interface Model { projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[] }
interface Detail { reviewId: string; review?: PlanningRecord; targets: ReviewTargetView[]; refs: EntityRecord[] }
interface Editor { mode: "create" | "edit"; id?: string; form: ReviewForm; error?: string; openSections: Set<SelectionField>; saving: boolean; traceTouched: boolean }

const isLive = (record: Row): boolean => !record.deletedAt;

/** Runs the application's leave sequencing for the current editors, then the action. */
function afterLeave(action: () => void): void {
  editorLifecycleCoordinator.requestSequence({ trigger: "owner-change", continuationIntent: "OWNER_CHANGE", continuation: action });
}

export function ReviewsPage() {
  const { t, language } = useI18n();
  const rt = useCallback((key: ReviewTextKey) => reviewText(language, key), [language]);
  const label = (entry: { dict?: TextKey; own?: ReviewTextKey }) => (entry.dict ? t(entry.dict) : rt(entry.own as ReviewTextKey));
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [model, setModel] = useState<Model>();
  const [catalog, setCatalog] = useState<ReviewCatalogEntry[]>([]);
  const [loadError, setLoadError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [typeFilter, setTypeFilter] = useState<"all" | PlanningReviewType>("all");
  const [timeRange, setTimeRange] = useState<ReviewTimeRange>("all");
  const [selectedId, setSelectedId] = useState<string>();
  const [detail, setDetail] = useState<Detail>();
  const [detailLoading, setDetailLoading] = useState(false);
  const [editor, setEditor] = useState<Editor>();
  const [records, setRecords] = useState<{ experiments: Row[]; runs: Row[]; literature: Row[]; loading: boolean; failed: boolean }>({ experiments: [], runs: [], literature: [], loading: false, failed: false });
  const [resultFor, setResultFor] = useState<string>();
  const [manuscriptState, setManuscriptState] = useState<ReviewManuscriptPageState>();
  const loads = useLatestLoad();
  const detailLoads = useLatestLoad();
  const selectedRef = useRef<string | undefined>(undefined);
  selectedRef.current = selectedId;
  const today = todayLocal();

  const load = useCallback(async (wantedProject?: string) => {
    const isLatest = loads.begin();
    try {
      const [next, entries] = await Promise.all([planningPageModels.getPlanningReviewTargetsModel(), planningService.queryReviewCatalog()]);
      if (!isLatest()) return;
      setModel(next);
      setCatalog(entries);
      setLoadError(undefined);
      const exists = (id: string | undefined) => !!id && next.projects.some((p) => p.id === id);
      setProjectId((current) => (exists(wantedProject) ? wantedProject : exists(current) ? current : exists(readSharedProjectSelection()) ? readSharedProjectSelection() : ensureSharedProjectSelection(next.projects)));
    } catch (failure) {
      if (!isLatest()) return;
      setLoadError(rt("loadFailed"));
      console.warn("Failed to load Review page data.", failure);
      pushPageFeedback({ severity: "error", title: rt("loadFailed"), operation: "reviews.load" }, PAGE);
    }
  }, [rt]);

  const loadDetail = useCallback(async (reviewId: string, operation: "reviewTargets.load" | "reviewTargets.reload") => {
    const isLatest = detailLoads.begin();
    setDetailLoading(true);
    try {
      const [review, targets, refs] = await Promise.all([
        planningService.getReviewById(reviewId), planningService.queryReviewTargets(reviewId), reviewFileRefService.queryAllReviewFileRefs(reviewId),
      ]);
      // Answers apply only while that review is still the selected one.
      if (!isLatest() || selectedRef.current !== reviewId) return;
      setDetail({ reviewId, review, targets, refs });
    } catch (failure) {
      if (!isLatest() || selectedRef.current !== reviewId) return;
      const title = rt(operation === "reviewTargets.load" ? "targetsLoadFailed" : "targetsRefreshFailed");
      console.warn(title, failure);
      pushPageFeedback({ severity: "warning", title, operation }, PAGE);
    } finally {
      if (isLatest()) setDetailLoading(false);
    }
  }, [rt]);

  useEffect(() => {
    void load();
  }, [load]);

  const list = useMemo(() => filterReviewList(catalog, { projectId, reviewType: typeFilter, timeRange }, today), [catalog, projectId, typeFilter, timeRange, today]);
  const listEntries = useMemo(() => list.map((entry) => {
    const typeLabel = entry.structuredStateStatus === "available" && entry.reviewType ? t(TYPE_KEYS[entry.reviewType]) : rt("noStructuredState");
    return { id: entry.id, title: reviewDisplayTitle(entry) ?? t("reviewUntitled"), meta: `${typeLabel} · ${reviewListDate(entry)}` };
  }), [list, t, rt]);

  // The selection follows the list: kept while listed, else the first review with a structured state.
  useEffect(() => {
    const next = chooseSelectedReview(list, selectedRef.current);
    if (next !== selectedRef.current) setSelectedId(next);
  }, [list]);

  useEffect(() => {
    setDetail(undefined);
    setManuscriptState(undefined);
    if (selectedId) void loadDetail(selectedId, "reviewTargets.load");
  }, [selectedId, loadDetail]);

  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    reload: async () => {
      await load(projectId);
      if (selectedRef.current) await loadDetail(selectedRef.current, "reviewTargets.reload");
    },
    onReloadError: (error, event) => pushReloadErrorFeedback(error, event, PAGE, projectId),
  });

  const chooseProject = (id: string) => afterLeave(() => {
    setSharedProjectSelection(id);
    setProjectId(id);
  });
  const chooseReview = (id: string) => {
    if (id !== selectedId) afterLeave(() => setSelectedId(id));
  };
  // The list's cards keep one handler for the page's life, so a new selection redraws two cards only.
  const chooseReviewRef = useRef(chooseReview);
  chooseReviewRef.current = chooseReview;
  const chooseListed = useCallback((id: string) => chooseReviewRef.current(id), []);

  // ---- editor

  const loadOptions = useCallback(async () => {
    setRecords((r) => ({ ...r, loading: true, failed: false }));
    try {
      const [experiments, runs, literature] = await Promise.all([
        collectionReviewTargetRecords.experiments(), collectionReviewTargetRecords.experimentRuns(), collectionReviewTargetRecords.literatures(),
      ]);
      setRecords({ experiments, runs, literature, loading: false, failed: false });
    } catch {
      setRecords({ experiments: [], runs: [], literature: [], loading: false, failed: true });
    }
  }, []);

  const openCreate = () => {
    const project = projectId ?? model?.projects[0]?.id ?? "";
    setEditor({ mode: "create", form: newReviewForm(project), openSections: new Set(), saving: false, traceTouched: false });
    void loadOptions();
  };

  const openEdit = async () => {
    if (!detail?.review) return;
    const review = detail.review;
    const form = formFromReview(review, detail.targets);
    setEditor({ mode: "edit", id: review.id, form, openSections: new Set(), saving: false, traceTouched: false });
    void loadOptions();
    try {
      const preference = await getTracePreference(form.projectId, "review", review.id);
      setEditor((e) => (e && e.id === review.id && !e.traceTouched
        ? { ...e, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, e.form.reviewType === "stage") } } : e));
    } catch (failure) {
      reportFailure(failure, "researchTrace.preference.load", PAGE, form.projectId);
    }
  };

  const editorOptions: EditorOptions = {
    projects: model?.projects ?? [], routes: model?.routeNodes ?? [], tasks: model?.tasks ?? [],
    experiments: records.experiments, runs: records.runs, literature: records.literature, loading: records.loading, failed: records.failed,
  };

  const saveContext = (form: ReviewForm) => {
    const ids = (rows: readonly Row[]) => new Set(rows.map((row) => textField(row.id)));
    const routes = model?.routeNodes ?? [];
    const tasks = model?.tasks ?? [];
    const experiments = pickerExperiments(records.experiments, form.projectId);
    return {
      projectIds: new Set((model?.projects ?? []).map((p) => p.id)), optionsLoading: records.loading, optionsFailed: records.failed,
      known: {
        routeNodeIds: ids(routes as unknown as Row[]), taskIds: ids(tasks as unknown as Row[]), experimentIds: ids(records.experiments),
        experimentRunIds: ids(records.runs), literatureIds: ids(records.literature),
      },
      valid: {
        routeNodeIds: new Set(routes.filter((r) => r.projectId === form.projectId).map((r) => r.id)),
        taskIds: new Set(tasks.filter((task) => task.projectId === form.projectId).map((task) => task.id)),
        experimentIds: ids(experiments), experimentRunIds: ids(pickerRuns(records.runs, experiments, form.projectId)),
        literatureIds: ids(pickerLiterature(records.literature, form.projectId)),
      },
    };
  };

  const save = async () => {
    if (!editor || editor.saving) return;
    const checked = checkReviewForm(editor.form, saveContext(editor.form));
    if ("problem" in checked) {
      const problem = checked.problem;
      setEditor({ ...editor, error: label(PROBLEM_TEXTS[problem]), openSections: new Set([...editor.openSections, ...sectionsOfProblem(problem)]) });
      return;
    }
    const form = checked.form;
    const operation = editor.mode === "create" ? "planning.createReviewWithTargets" : "planning.updateReview";
    setEditor({ ...editor, saving: true, error: undefined });
    try {
      const record = reviewRecordOfForm(form);
      const result = editor.mode === "create" || !editor.id
        ? await planningService.createReviewWithTargets(record as never)
        : await planningService.updateReview(editor.id, record as never);
      const saved = result.data as PlanningRecord | undefined;
      if (!saved) throw new Error(rt("notSaved"));
      const incomplete = editor.mode === "create" && "provisioning" in result && (result.provisioning as { completionState?: string } | undefined)?.completionState !== "complete";
      const successText = t(editor.mode === "create" ? "createReview" : "editReview");
      const feedback = incomplete
        ? normalizeWriteFeedback({ ...result.feedback, status: "partial", messages: [{ severity: "warning", message: rt("createdIncompleteNotice") }, ...result.feedback.messages] })
        : withOutcomeTexts(result.feedback, { success: successText });
      reportWrite(feedback, PAGE, form.projectId);
      const savedProject = textField(saved.projectId) || form.projectId;
      setSharedProjectSelection(savedProject);
      setProjectId(savedProject);
      if (typeFilter !== "all" && typeFilter !== form.reviewType) setTypeFilter("all");
      if (!reviewInRange({ ...record, updatedAt: saved.updatedAt, createdAt: saved.createdAt }, timeRange, today)) setTimeRange("all");
      try {
        await saveTraceCheckbox(savedProject, "review", saved.id, form.reviewType === "stage", form.researchTraceDisplayChecked);
      } catch (failure) {
        reportFailure(failure, "researchTrace.preference.save", PAGE, savedProject);
      }
      selectedRef.current = saved.id;
      setSelectedId(saved.id);
      setEditor(undefined);
      await load(savedProject);
      await loadDetail(saved.id, "reviewTargets.reload");
    } catch (failure) {
      const message = label(FAILURE_TEXTS[saveFailureText(errorText(failure))]);
      // The dialog keeps what was typed.
      setEditor((e) => (e ? { ...e, saving: false, error: message } : e));
      pushPageFeedback({ severity: "error", title: message, operation }, PAGE, form.projectId);
    }
  };

  const remove = () => {
    const id = editor?.id;
    if (!id) return;
    afterLeave(() => void (async () => {
      const preview = await reviewDeleteSafetyService.getReviewDeleteImpactPreview(id, "soft_delete").catch(() => undefined);
      const confirmed = await requestConfirmation({
        operation: "review.softDelete", target: { title: reviewDisplayTitle(detail?.review ?? {}) ?? t("reviewUntitled") }, summary: preview?.headline,
        affectedItems: (preview?.items ?? []).map((item) => ({ entityType: item.entityType, entityId: item.entityId, title: item.title, description: item.note })),
        canProceed: true, confirmLabel: rt("delete"),
      });
      if (!confirmed) return;
      const feedback = await reviewDeleteSafetyService.softDeleteReview(id, { confirmedByUser: true });
      if (feedback.status === "success" || feedback.status === "partial") {
        reportWrite(withOutcomeTexts(feedback, { success: t("reviewSoftDeleteSuccess") }), PAGE, projectId);
        selectedRef.current = undefined;
        setSelectedId(undefined);
        setEditor(undefined);
        await load(projectId);
        return;
      }
      const data = (feedback.data ?? {}) as { status?: unknown };
      const code = feedback.errors[0] ?? feedback.skipped[0] ?? "";
      const failureClass = deleteFailureClass(textField(data.status), code);
      const summary = t(failureClass === "planning_unavailable" ? "reviewLifecyclePlanningUnavailable" : failureClass === "state_changed" ? "reviewLifecycleStateChanged" : "reviewLifecycleAuthorityUnavailable");
      pushPageFeedback({ severity: "error", title: t("reviewSoftDeleteFailed"), summary, operation: "review.softDelete" }, PAGE, projectId);
    })());
  };

  // ---- rendering

  const selected = catalog.find((entry) => entry.id === selectedId);
  const review = detail?.reviewId === selectedId ? detail?.review : undefined;
  const deleted = !!selected?.deletedAt;
  const live = (detail?.refs ?? []).filter(isLive);
  const workspace = live.find((ref) => ref.fileRole === "defaultFolder");
  const attachments = live.filter((ref) => ref.fileRole === "attachment");
  const manuscriptCount = live.filter((ref) => ref.fileRole === "manuscript").length;
  const title = (row: Row) => reviewDisplayTitle(row) ?? t("reviewUntitled");

  return (
    <section className="app-page page-section reviews-page" data-testid="page-reviews">
      <PageHeader title={t("reviews")} description={t("reviewsDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId, ownerKeys: selectedId ? [`review:${selectedId}:primary`] : [] }} />
      {loadError && <p className="planning-error" role="alert">{loadError}</p>}
      <section className="planning-filter-bar review-filters page-filter-panel" aria-label={t("reviewFilterSummary")}>
        <label>
          {t("project")}
          <select data-testid="reviews-project" value={projectId ?? ""} onChange={(event) => chooseProject(event.target.value)}>
            {(model?.projects ?? []).map((project) => <option key={project.id} value={project.id}>{project.title}</option>)}
          </select>
        </label>
        <label>
          {t("reviewFormType")}
          <select data-testid="reviews-type-filter" value={typeFilter} onChange={(event) => setTypeFilter(event.target.value as "all" | PlanningReviewType)}>
            <option value="all">{t("allReviews")}</option>
            {REVIEW_TYPES.map((type) => <option key={type} value={type}>{t(TYPE_KEYS[type])}</option>)}
          </select>
        </label>
        <label>
          {t("reviewTimeRange")}
          <select data-testid="reviews-time-filter" value={timeRange} onChange={(event) => setTimeRange(event.target.value as ReviewTimeRange)}>
            {REVIEW_TIME_RANGES.map((range) => <option key={range} value={range}>{label(RANGE_KEYS[range])}</option>)}
          </select>
        </label>
      </section>
      <div className="reviews-columns page-split">
        <section className="reviews-list page-card" aria-label={t("reviewList")}>
          <header className="reviews-list__header page-card__header">
            <h2>{t("reviewList")}</h2>
            <button type="button" className="primary-button" data-testid="reviews-new" disabled={!model?.projects.length} onClick={openCreate}>{t("reviewCreateShort")}</button>
          </header>
          {list.length === 0 ? <p className="muted" data-testid="reviews-empty">{t("reviewEmptyTitle")}</p> : (
            <ReviewList entries={listEntries} selectedId={selectedId} onChoose={chooseListed} />
          )}
        </section>
        <section className="reviews-detail page-card" data-testid="reviews-detail">
          {!selected ? <p className="muted">{t("reviewSelectTitle")}</p> : (
            <>
              <header className="reviews-detail__header page-card__header">
                <h2 data-testid="reviews-detail-title">{title(review ?? selected)}</h2>
                {!deleted && <button type="button" className="secondary-button" data-testid="reviews-edit" disabled={detailLoading || !review} onClick={() => void openEdit()}>{t("editReview")}</button>}
              </header>
              {textField(selected.description).trim() && <p>{textField(selected.description).trim()}</p>}
              <details className="reviews-objects page-card page-card--inset" open>
                <summary>{t("reviewObjects")}</summary>
                {detailLoading && !detail ? <p>{t("reviewObjectsLoading")}</p> : KIND_TITLES.map(([kind, key]) => {
                  const items = (detail?.targets ?? []).filter((target) => target.targetType === kind);
                  const heading = key === "runSection" ? rt("runSection") : t(key as TextKey);
                  return (
                    <div key={kind} data-testid={`reviews-objects-${kind}`}>
                      <h4>{heading} ({items.length})</h4>
                      {items.length === 0 ? <p className="muted">{t("reviewNoRelations")}</p> : <ul className="reviews-objects__list">{items.map((item) => <li key={item.targetId}>{textField(item.title) || item.targetId}</li>)}</ul>}
                    </div>
                  );
                })}
              </details>
              <section className="reviews-content page-card page-card--inset">
                <h3>{t("reviewContent")}</h3>
                {(review?.outlineSections as { key: string; content: string }[] | undefined ?? []).map((section) => (
                  <div key={section.key} className="reviews-content__block" data-testid={`reviews-content-${section.key}`}>
                    <h4>{t(outlineKeyOf(section.key))}</h4>
                    {section.content.trim() ? section.content.trim().split(/\r?\n/).map((line, index) => <p key={index}>{line}</p>) : <p>{t("reviewNoContent")}</p>}
                  </div>
                ))}
                <div className="button-row">
                  <button type="button" className="secondary-button" data-testid="reviews-generate-result" disabled={deleted || !review} onClick={() => setResultFor(selected.id)}>{t("reviewGenerateResult")}</button>
                  <button type="button" className="secondary-button" disabled>{rt("aiAnalysis")}</button>
                  <ReviewManuscriptWorkflow
                    reviewId={selected.id} projectId={textField(selected.projectId)} reviewTitle={title(review ?? selected)} reviewType={textField(review?.reviewType ?? selected.reviewType)}
                    refreshKey={`${textField(selected.updatedAt)}|${manuscriptCount}|${workspace ? 1 : 0}`} disabled={deleted}
                    openEditorLabel={rt("openEditor")} retryLabel={rt("provisioningRetry")} retryText={rt("provisioningRetryText")}
                    onChanged={() => void loadDetail(selected.id, "reviewTargets.reload")} onState={setManuscriptState}
                  />
                </div>
              </section>
              <ReviewPathRecords
                reviewId={selected.id} projectId={textField(selected.projectId)} workspace={(manuscriptState?.workspaceFolder as EntityRecord | undefined) ?? workspace}
                records={attachments} disabled={deleted} {...(manuscriptState?.warning ? { warning: manuscriptState.warning } : {})}
                onChanged={() => void loadDetail(selected.id, "reviewTargets.reload")}
              />
            </>
          )}
        </section>
      </div>
      {editor && (
        <ReviewEditorDialog
          mode={editor.mode} form={editor.form} options={editorOptions} error={editor.error} openSections={editor.openSections} saving={editor.saving}
          onChange={(form) => setEditor((e) => (e ? { ...e, form, traceTouched: e.traceTouched || form.researchTraceDisplayChecked !== e.form.researchTraceDisplayChecked } : e))}
          onToggleSection={(field) => setEditor((e) => {
            if (!e) return e;
            const open = new Set(e.openSections);
            if (open.has(field)) open.delete(field);
            else open.add(field);
            return { ...e, openSections: open };
          })}
          onSave={() => void save()}
          {...(editor.mode === "edit" ? { onDelete: remove } : {})}
          onClose={() => setEditor(undefined)}
        />
      )}
      {resultFor && <ReviewResultItemDialog reviewId={resultFor} projectId={projectId} onClose={() => setResultFor(undefined)} onCreated={() => void load(projectId)} />}
      {confirmDialog}
    </section>
  );
}

