// The Experiments page: filtered experiments with the selected one's detail, its runs with the
// selected run's detail, result metrics and path records. Loading lives in useExperimentsData;
// the rules live in experimentsModel; this file renders and hands events to the services.
import { useCallback, useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { publishWriteFeedback } from "../../data/refreshEvents";
import { trimWhiteSpace } from "../../data/paths/text";
import type { WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import { EXPERIMENT_STATUSES, RUN_STATUSES } from "../../services/experimentRecords";
import { ExperimentManuscriptEditorEntry } from "../../manuscript/ExperimentManuscriptEditorEntry";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { ProvisioningIssuePanel } from "../../manuscript/workspace/ProvisioningIssuePanel";
import { RunManuscriptEditorEntry } from "../../manuscript/workspace/RunManuscriptEditorEntry";
import {
  ExperimentManuscriptProvisioningIncompleteError, ExperimentManuscriptProvisioningPreflightError, ExperimentRunManuscriptProvisioningIncompleteError, type ProvisioningIssue,
} from "../../services/experimentProvisioning";
import { experimentRunLifecycleService } from "../../services/experimentRunLifecycle";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { createOperationLog } from "../../services/operationLogService";
import { fileRefService } from "../../services/windowFileRefService";
import type { ResultItemDraft } from "../../services/experimentOutputGeneration";
import { experimentContextQueries, experimentOutputGenerationService, experimentRunService, experimentService, resultMetricService } from "../../services/windowExperimentServices";
import { recycleBinService } from "../../services/windowRecycleBin";
import { pushPageFeedback, pushRefreshEventFeedback, pushReloadErrorFeedback, pushWriteFeedback, feedbackStore } from "../../shell/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { publishToast } from "../../shell/toastStore";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { WindowedList } from "../../shell/WindowedList";
import "../planning-kit/planning.css";
import { saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, reportFailure, withOutcomeTexts } from "../planning-kit/writeReport";
import { ExperimentFormDialog, OUTLINE_LABELS, RUN_SUMMARY_LABELS, RunFormDialog } from "./ExperimentForms";
import { MetricPanel, PathRecordPanel, type MetricEditorState, type PathEditorState } from "./ExperimentPanels";
import { generationFormOf, ResultItemDialog, type GenerationForm } from "./ResultItemDialog";
import { outcomeOfLifecycleReply, recordSoftDelete, type DeleteOutcome } from "./experimentDeletes";
import { pageText, STATUS_LABELS, vocabularyLabel, type PageTextKey } from "./experimentTexts";
import {
  attachmentsOf, deletePlan, emptyExperimentForm, emptyListTextKey, emptyMetricForm, emptyPathForm, emptyRunForm, EMPTY_FILTERS, EMPTY_RUN_FILTERS,
  experimentFormOf, experimentRecordFromForm, experimentWorkspaceFolder, filterRuns, joinTags, metricFormOf, metricRecordFromForm, OUTLINE_FIELDS,
  pathRecordFromForm, queryFocusOf, RUN_SUMMARY_FIELDS, runFormOf, runRecordFromForm, runWorkspaceFolder, validExperimentForm, withFormProject,
  type DeleteKind, type ExperimentFilters, type ExperimentForm, type RunFilters, type RunForm, type TimeRange,
} from "./experimentsModel";
import { useExperimentsData } from "./useExperimentsData";
import "./experiments.css";
import { type Row, textField } from "../../data/row";

type Mode = "view" | "create" | "edit";

const PAGE = "experiments";
const WATCHED = [
  "project.changed", "task.changed", "experiment.changed", "experimentRun.changed", "resultMetric.changed", "fileRef.changed", "entityLink.changed",
  "reviewContext.changed", "aiContext.changed", "global.changed",
];
const TIME_RANGES: [TimeRange, "allTime" | "today" | "thisWeek" | "thisMonth"][] = [["", "allTime"], ["today", "today"], ["week", "thisWeek"], ["month", "thisMonth"]];

type GenerationKind = "experiment" | "run" | "metric";
const GENERATION = {
  experiment: { draft: "buildExperimentResultItemDraft", create: "createResultItemFromExperiment" },
  run: { draft: "buildRunResultItemDraft", create: "createResultItemFromExperimentRun" },
  metric: { draft: "buildMetricResultItemDraft", create: "createResultItemFromResultMetric" },
} as const;

export function ExperimentsPage() {
  const { t, language } = useI18n();
  const tx = (key: PageTextKey) => pageText(language, key);
  const [params] = useSearchParams();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [experimentMode, setExperimentMode] = useState<Mode>("view");
  const [experimentForm, setExperimentForm] = useState<ExperimentForm>(emptyExperimentForm());
  const [runMode, setRunMode] = useState<Mode>("view");
  const [runForm, setRunForm] = useState<RunForm>(emptyRunForm());
  const [runFilters, setRunFilters] = useState<RunFilters>(EMPTY_RUN_FILTERS);
  const [pathEditor, setPathEditor] = useState<PathEditorState>();
  const [metricEditor, setMetricEditor] = useState<MetricEditorState>();
  const [expanded, setExpanded] = useState({ experiment: false, run: false });
  const [saving, setSavingState] = useState(false);
  // The ref answers at once, so a second click in the same tick cannot start a second write.
  const savingNow = useRef(false);
  const setSaving = (value: boolean) => {
    savingNow.current = value;
    setSavingState(value);
  };
  const [issues, setIssues] = useState<Record<string, ProvisioningIssue>>({});
  // The experiment whose workspace is being prepared again; one recovery at a time.
  const recovering = useRef<string | undefined>(undefined);
  const focusKey = useRef<string | undefined>(undefined);
  const scopeProject = useRef<string | undefined>(undefined);
  const [generation, setGeneration] = useState<{ kind: GenerationKind; id: string; draft: ResultItemDraft; form: GenerationForm; error?: string }>();

  const report = (feedback: WriteFeedback) => pushWriteFeedback(feedback, PAGE, scopeProject.current);
  const fail = useCallback((error: unknown, operation: string) => void reportFailure(error, operation, PAGE, scopeProject.current), []);
  const notice = (severity: "info" | "warning" | "error" | "success", summary: string, operation: string, dedupeKey?: string) =>
    pushPageFeedback({ severity, title: summary, summary, operation, reason: operation, ...(dedupeKey ? { dedupeKey } : {}) }, PAGE, scopeProject.current);
  const dismissFeedback = (dedupeKey: string) =>
    feedbackStore.all().filter((entry) => entry.dedupeKey === dedupeKey).forEach((entry) => feedbackStore.dismiss(entry.id));

  // One feedback entry per experiment's workspace, replaced as its issue or its recovery moves on.
  const workspaceKey = (experimentId: string) => `experiment:${experimentId}:manuscript-incomplete`;
  const workspaceNotice = (experimentId: string, projectId: string | undefined, operation: string, issue: ProvisioningIssue | undefined) => {
    const pathTooLong = issue?.causeCode === "PATH_TOO_LONG";
    const line = (key: PageTextKey, value: string) => `${tx(key)}: ${value}`;
    pushPageFeedback({
      severity: !issue ? "info" : issue.retryable ? "warning" : "error",
      title: tx(!issue ? "workspacePreparing" : pathTooLong ? "workspacePathTitle" : "workspaceIssueTitle"),
      summary: tx(!issue ? "workspacePreparing" : pathTooLong ? "workspacePathSummary" : "workspaceIssueSummary"),
      operation, operationLabel: tx("workspaceOperation"), reason: operation, dedupeKey: workspaceKey(experimentId),
      details: issue ? [
        line("workspacePhase", issue.stage), line("workspaceErrorCategory", issue.code), ...(issue.causeCode ? [line("workspaceCause", issue.causeCode)] : []),
        line("workspaceMetadataKind", issue.metadataKind), line("workspaceOperationId", issue.operationId ?? ""), line("workspaceRecovery", issue.recoverability),
      ] : [],
      scope: { classification: "owner", page: PAGE, ...(projectId ? { projectId } : {}), ownerType: "experiment", ownerId: experimentId },
    }, PAGE, projectId);
  };

  const data = useExperimentsData({
    onFailure: fail,
    onIssue: (experiment, issue) => {
      const id = String(experiment.id);
      setIssues((current) => {
        const next = { ...current };
        if (issue) next[id] = { ...issue, requestState: recovering.current === id ? "retrying" : "idle" };
        else delete next[id];
        return next;
      });
      if (!issue) dismissFeedback(workspaceKey(id));
      // A recovery under way keeps its own entry until it answers.
      else if (recovering.current !== id) workspaceNotice(id, textField(experiment.projectId) || undefined, "experiment.manuscript.inspectIncomplete", issue);
    },
    onSelectionChanged: (kind) => {
      setMetricEditor(undefined);
      setRunMode("view");
      setExpanded((current) => ({ ...current, run: false }));
      if (kind === "experiment") {
        setPathEditor(undefined);
        setExperimentMode("view");
        setExpanded({ experiment: false, run: false });
      } else setPathEditor((editor) => (editor?.ownerType === "experimentRun" ? undefined : editor));
    },
  });
  const { detail, runContext, filters, planning } = data;
  const selectedExperiment = useRef(data.experimentId);
  selectedExperiment.current = data.experimentId;
  scopeProject.current = textField(detail?.experiment.projectId) || filters.projectId || undefined;

  useEffect(() => {
    void data.loadPageData();
    // The first load only; later loads come from events and filters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Query focus: once per combination, after the list loaded without error.
  useEffect(() => {
    if (data.listState !== "loaded" || data.listError) return;
    const { focus, key } = queryFocusOf(params);
    if (focus.kind === "none" || key === focusKey.current) return;
    focusKey.current = key;
    void (async () => {
      try {
        if (focus.kind === "run") {
          const context = await experimentContextQueries.getExperimentRunContext(focus.id);
          if (!context) return void notice("info", tx("queryRunMissing"), "experiment.queryFocus");
          const next = { ...EMPTY_FILTERS, projectId: textField(context.experiment.projectId), routeId: textField(context.experiment.routeId) };
          data.setFilters(next);
          await data.runListQuery(next, { preferExperimentId: context.experiment.id, preferRunId: context.run.id });
        } else if (focus.kind === "experiment") {
          const context = await experimentContextQueries.getExperimentDetailContext(focus.id);
          if (!context) return void notice("info", tx("queryExperimentMissing"), "experiment.queryFocus");
          const next = { ...EMPTY_FILTERS, projectId: textField(context.experiment.projectId), routeId: textField(context.experiment.routeId) };
          data.setFilters(next);
          await data.runListQuery(next, { preferExperimentId: context.experiment.id });
        } else if (focus.kind === "task") {
          const task = planning.tasks.find((candidate) => candidate.id === focus.id);
          if (!task) return void notice("info", tx("queryTaskMissing"), "experiment.queryFocus");
          const next = { ...EMPTY_FILTERS, projectId: textField(task.projectId), routeId: textField(task.routeNodeId) };
          const first = (await experimentContextQueries.queryExperiments({ taskId: focus.id }))[0];
          data.setFilters(next);
          await data.runListQuery(next, first ? { preferExperimentId: first.id } : { preserveSelection: true });
        } else if (focus.kind === "project") {
          if (!planning.projects.some((project) => project.id === focus.id)) return void notice("info", tx("queryProjectMissing"), "experiment.queryFocus");
          const next = { ...EMPTY_FILTERS, projectId: focus.id };
          data.setFilters(next);
          await data.runListQuery(next);
        }
      } catch (error) {
        fail(error, "experiment.queryFocus");
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data.listState, data.listError, params]);

  // A refresh caused while one of this page's writes is under way (a new experiment's workspace
  // takes a while) waits for the write: reloading earlier would select the record, close the form
  // that is still saving and swallow the next edit behind the busy flag.
  const reloadAfterSave = useRef(false);
  useEffect(() => {
    if (saving || !reloadAfterSave.current) return;
    reloadAfterSave.current = false;
    void data.loadPageData();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [saving]);

  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    reload: () => {
      if (!savingNow.current) return data.loadPageData();
      reloadAfterSave.current = true;
      return Promise.resolve(true);
    },
    onRefreshFeedback: (event) => void pushRefreshEventFeedback(event, PAGE, scopeProject.current),
    onReloadError: (error, event) => void pushReloadErrorFeedback(error, event, PAGE, scopeProject.current),
  });

  const changeFilters = (patch: Partial<ExperimentFilters>) => {
    const next = { ...filters, ...patch };
    if (patch.projectId !== undefined && patch.projectId !== filters.projectId) {
      next.routeId = "";
      if (patch.projectId) setSharedProjectSelection(patch.projectId);
    }
    data.setFilters(next);
    if (data.listState === "loaded" && !data.listError) void data.runListQuery(next);
  };

  const experiment = detail?.experiment;
  const run = runContext?.run;
  const issue = experiment ? issues[experiment.id] : undefined;
  const runs = detail ? filterRuns(detail.runs, runFilters, Date.now()) : [];
  const projectTitle = (id: unknown) => textField(planning.projects.find((project) => project.id === id)?.title);

  // Saving the experiment form.
  const saveExperiment = async () => {
    if (savingNow.current) return;
    const creating = experimentMode === "create";
    const operation = creating ? "experiment.createExperiment" : "experiment.updateExperiment";
    if (!validExperimentForm(experimentForm)) {
      notice("warning", tx("validateExperiment"), "experiment.validate");
      publishToast({ objectType: "experiment", action: creating ? "create" : "update", result: "failure" });
      return;
    }
    const loaded = !creating && experiment ? experiment : undefined;
    if (!creating && !loaded) return;
    setSaving(true);
    try {
      const record = experimentRecordFromForm(experimentForm, loaded);
      const outcome = creating ? await experimentService.createExperiment(record) : await experimentService.updateExperiment(loaded!.id, record);
      report(outcome.feedback);
      if (!outcome.record) {
        publishToast({ objectType: "experiment", action: creating ? "create" : "update", result: "failure" });
        return;
      }
      await afterExperimentSaved(outcome.record, experimentForm.researchTraceDisplayChecked, creating ? false : data.traceChecked.experiment);
    } catch (error) {
      if (error instanceof ExperimentManuscriptProvisioningIncompleteError) {
        // The experiment is stored: show its workspace issue, never an invitation to create it again.
        const id = String(error.experiment.id);
        const shown = error.provisioningResult.issue;
        if (shown) setIssues((current) => ({ ...current, [id]: { ...shown, requestState: "idle" } }));
        await afterExperimentSaved(error.experiment, experimentForm.researchTraceDisplayChecked, false);
        if (shown) workspaceNotice(id, textField(error.experiment.projectId) || undefined, "experiment.manuscript.provisioningIncomplete", shown);
        else notice("warning", tx("workspaceIssueTitle"), "experiment.manuscript.provisioningIncomplete", workspaceKey(id));
      } else if (error instanceof ExperimentManuscriptProvisioningPreflightError) {
        // Nothing was stored: the form stays open with the workspace issue.
        publishToast({ objectType: "experiment", action: "create", result: "failure" });
        notice("error", `${tx("workspaceIssueTitle")}: ${error.issue.summary}`, "experiment.manuscript.createPreflight", `experiment:create:${experimentForm.projectId}:manuscript-preflight`);
      } else fail(error, operation);
    } finally {
      setSaving(false);
    }
  };

  const afterExperimentSaved = async (record: Row, checked: boolean, wasChecked: boolean) => {
    const id = String(record.id);
    const projectId = textField(record.projectId);
    const preflightKey = `experiment:create:${projectId}:manuscript-preflight`;
    feedbackStore.all().filter((entry) => entry.dedupeKey === preflightKey).forEach((entry) => feedbackStore.dismiss(entry.id));
    if (checked !== wasChecked) {
      try {
        await saveTraceCheckbox(projectId, "experiment", id, false, checked);
      } catch (error) {
        fail(error, "researchTrace.preference.save");
      }
    }
    const next = { ...EMPTY_FILTERS, projectId };
    data.setFilters(next);
    try {
      await data.reloadPlanning();
    } catch (error) {
      fail(error, "experiment.references.refresh");
    }
    setExperimentMode("view");
    await data.runListQuery(next, { preferExperimentId: id, selectFirstRun: false });
  };

  // Preparing an incomplete workspace again; the editor stays closed until it is complete.
  const recoverWorkspace = async (target: Row, shown: ProvisioningIssue) => {
    if (recovering.current) return;
    const id = String(target.id);
    const projectId = textField(target.projectId) || undefined;
    const setRequestState = (requestState: ProvisioningIssue["requestState"]) =>
      setIssues((current) => (current[id] ? { ...current, [id]: { ...current[id], requestState } } : current));
    recovering.current = id;
    setRequestState("retrying");
    workspaceNotice(id, projectId, "experiment.manuscript.recover", undefined);
    try {
      const result = await experimentService.ensureExperimentManuscriptProvisioned(id);
      if (result.completionState !== "complete") {
        const next = result.issue ?? shown;
        setIssues((current) => ({ ...current, [id]: { ...next, requestState: "idle" } }));
        workspaceNotice(id, projectId, "experiment.manuscript.recover", next);
        return;
      }
      setIssues((current) => {
        const next = { ...current };
        delete next[id];
        return next;
      });
      recovering.current = undefined;
      if (selectedExperiment.current === id) await data.loadDetail(id, { selectFirstRun: false });
      dismissFeedback(workspaceKey(id));
      notice("success", tx(result.status === "skipped" ? "workspaceReady" : "workspacePrepared"), "experiment.manuscript.recover");
    } catch (error) {
      // The issue still stands: its entry comes back beside the failure.
      workspaceNotice(id, projectId, "experiment.manuscript.recover", shown);
      fail(error, "experiment.manuscript.recover");
    } finally {
      recovering.current = undefined;
      setRequestState("idle");
    }
  };

  // Result-item generation from the experiment, the run or a metric.
  const openGeneration = async (kind: GenerationKind, id: string | undefined) => {
    if (!id) {
      notice("warning", t("experimentGenerateResultInvalidSource"), "experimentOutputGeneration.open");
      return;
    }
    const build = GENERATION[kind];
    try {
      const draft = await experimentOutputGenerationService[build.draft](id);
      setGeneration({ kind, id, draft, form: generationFormOf(draft) });
    } catch (error) {
      fail(error, `experimentOutputGeneration.${build.draft === "buildExperimentResultItemDraft" ? "buildExperimentDraft" : build.draft === "buildRunResultItemDraft" ? "buildRunDraft" : "buildMetricDraft"}`);
      notice("error", t(kind === "metric" ? "experimentGenerateResultInvalidSource" : "experimentGenerateResultFailed"), "experimentOutputGeneration.open");
    }
  };

  const confirmGeneration = async () => {
    if (!generation || savingNow.current) return;
    setSaving(true);
    try {
      const created = await experimentOutputGenerationService[GENERATION[generation.kind].create](generation.id, { confirmedByUser: true, ...generation.form, resultType: generation.draft.resultType });
      setGeneration(undefined);
      if (data.experimentId) await data.loadDetail(data.experimentId, { ...(data.runId ? { preferRunId: data.runId } : {}) });
      notice("success", `${t("experimentGenerateResultSuccess")} ${textField(created.resultItem.title)}`, "experimentOutputGeneration.createResultItem");
    } catch (error) {
      const message = error instanceof Error && error.message ? error.message : t("experimentGenerateResultFailed");
      setGeneration((current) => current && { ...current, error: message });
      notice("error", t("experimentGenerateResultFailed"), "experimentOutputGeneration.createResultItem");
    } finally {
      setSaving(false);
    }
  };

  // Saving the run form.
  const saveRun = async () => {
    if (savingNow.current) return;
    const creating = runMode === "create";
    const operation = creating ? "experimentRun.createExperimentRun" : "experimentRun.updateExperimentRun";
    const toastFailure = () => publishToast({ objectType: "experimentRun", action: creating ? "create" : "update", result: "failure" });
    if (!data.experimentId || !trimWhiteSpace(runForm.title)) {
      notice("warning", tx("validateRun"), "experimentRun.validate");
      return toastFailure();
    }
    if (!experiment || experiment.id !== data.experimentId) {
      notice("warning", tx("waitForDetail"), "experimentRun.validate");
      return toastFailure();
    }
    if (!creating && !run) return;
    setSaving(true);
    try {
      const record = runRecordFromForm(runForm, creating ? experiment.id : undefined);
      const outcome = creating ? await experimentRunService.createExperimentRun(record) : await experimentRunService.updateExperimentRun(run!.id, record, { expectedUpdatedAt: textField(run!.updatedAt) || undefined });
      report(outcome.feedback);
      if (!outcome.record) return toastFailure();
      const saved = outcome.record;
      if (textField(saved.projectId) && runForm.researchTraceDisplayChecked !== (creating ? false : data.traceChecked.run)) {
        try {
          await saveTraceCheckbox(textField(saved.projectId), "experimentRun", saved.id, false, runForm.researchTraceDisplayChecked);
        } catch (error) {
          fail(error, "researchTrace.preference.save");
        }
      }
      setRunFilters(EMPTY_RUN_FILTERS);
      setRunMode("view");
      await data.loadDetail(experiment.id, { preferRunId: saved.id, selectFirstRun: false });
    } catch (error) {
      if (error instanceof ExperimentRunManuscriptProvisioningIncompleteError) {
        setRunMode("view");
        await data.loadDetail(experiment.id, { preferRunId: String(error.run.id), selectFirstRun: false });
        fail(error, "experimentRun.manuscript.provisioningIncomplete");
      } else fail(error, operation);
    } finally {
      setSaving(false);
    }
  };

  // Soft delete of an experiment, a run or a metric.
  const softDelete = async (kind: DeleteKind, entity: { type: string; id: string; title: string; parentId?: string }, counts: Parameters<typeof deletePlan>[2], action: () => Promise<DeleteOutcome>, after: () => Promise<unknown>) => {
    const plan = deletePlan(kind, entity, counts, language);
    if (!(await requestConfirmation(plan.preview))) {
      report(cancelledFeedback(plan.operation, tx("deleteCancelled")));
      return;
    }
    try {
      const outcome = await action();
      const feedback = await recordSoftDelete(entity, plan, outcome, { success: tx(plan.successKey), skipped: tx(plan.skippedKey), logFailed: tx("logFailed"), recycleFailed: tx("recycleFailed") }, {
        createLog: createOperationLog, recordRecycleEntry: (entry) => recycleBinService.recordRecycleEntry(entry),
      });
      report(publishWriteFeedback(feedback, { source: "service.write", reason: `${entity.type} soft deleted from Experiments page` }));
      await after();
    } catch (error) {
      fail(error, plan.operation);
    }
  };

  const deleteExperiment = () => {
    if (!detail) return;
    const metrics = Object.values(detail.metricsByRunId).reduce((sum, list) => sum + list.length, 0);
    void softDelete("experiment", { type: "experiment", id: detail.experiment.id, title: textField(detail.experiment.title) }, { runs: detail.runs.length, metrics, fileRefs: detail.relatedFileRefs.length },
      async () => outcomeOfLifecycleReply((await experimentRunLifecycleService.softDeleteExperimentMetadata(detail.experiment.id)) as Row),
      async () => {
        setExperimentMode("view");
        await data.selectExperiment(undefined);
        await data.runListQuery(filters, { preferExperimentId: "" });
      });
  };

  const deleteRun = () => {
    if (!runContext || !detail) return;
    const generated = runContext.metrics.filter((metric) => data.generatedByMetric[metric.id]).length;
    void softDelete("run", { type: "experimentRun", id: runContext.run.id, title: textField(runContext.run.title) || textField(runContext.run.runLabel) || runContext.run.id, parentId: detail.experiment.id },
      { metrics: runContext.metrics.length, fileRefs: runContext.fileRefs.length, generated },
      async () => outcomeOfLifecycleReply((await experimentRunLifecycleService.softDeleteExperimentRunMetadata(runContext.run.id)) as Row),
      async () => {
        setRunMode("view");
        data.clearRun();
        await data.loadDetail(detail.experiment.id, { selectFirstRun: false, preferRunId: "" });
      });
  };

  const deleteMetric = (metric: Row) => {
    if (!detail || !run) return;
    const item = data.generatedByMetric[String(metric.id)];
    void softDelete("metric", { type: "resultMetric", id: String(metric.id), title: textField(metric.name), parentId: run.id },
      item ? { generatedItem: { id: String(item.id), title: textField(item.title) || String(item.id) } } : {},
      async () => ({ changed: await resultMetricService.deleteResultMetric(String(metric.id)) }),
      async () => {
        setMetricEditor((editor) => (editor?.metricId === metric.id ? undefined : editor));
        await data.loadDetail(detail.experiment.id, { preferRunId: run.id });
      });
  };

  // Result metrics.
  const submitMetric = async () => {
    if (!metricEditor || savingNow.current || !run || !detail) return;
    const stored = metricEditor.metricId ? runContext?.metrics.find((metric) => metric.id === metricEditor.metricId) : undefined;
    const check = metricRecordFromForm(metricEditor.form, stored?.customFields);
    if (!check.ok) return void notice("warning", tx(check.problem), "resultMetric.validate");
    const operation = stored ? "resultMetric.updateResultMetric" : "resultMetric.createResultMetric";
    setSaving(true);
    try {
      const outcome = stored ? await resultMetricService.updateResultMetric(stored.id, check.record) : await resultMetricService.createResultMetric({ ...check.record, runId: run.id, experimentId: detail.experiment.id });
      if (!outcome.record) return void notice("error", tx("metricSaveFailed"), operation);
      setMetricEditor(undefined);
      await data.loadDetail(detail.experiment.id, { preferRunId: run.id });
      notice("success", tx(stored ? "metricUpdated" : "metricAdded"), operation);
    } catch (error) {
      fail(error, operation);
      notice("error", tx("metricSaveFailed"), operation);
    } finally {
      setSaving(false);
    }
  };

  const toggleKeyResult = async (metric: Row) => {
    if (!detail || !run || savingNow.current) return;
    const flag = metricFormOf(metric).isKeyResult === false;
    setSaving(true);
    try {
      await resultMetricService.setResultMetricKeyResult(String(metric.id), flag);
      await data.loadDetail(detail.experiment.id, { preferRunId: run.id });
      notice("success", tx(flag ? "keyMarked" : "keyUnmarked"), "resultMetric.setKeyResult");
    } catch (error) {
      fail(error, "resultMetric.setKeyResult");
      notice("error", tx("keyFailed"), "resultMetric.setKeyResult");
    } finally {
      setSaving(false);
    }
  };

  // Path records.
  const onFileAction = (result: LocalFileActionResult) => {
    const feedback = fileRefService.toFileRefActionFeedback(result);
    notice(feedback.severity, feedback.message, feedback.operation);
  };

  const openPathEditor = (ownerType: "experiment" | "experimentRun", record?: Row) => {
    setPathEditor({
      ownerType, ...(record ? { fileRefId: String(record.id) } : {}),
      form: record ? { fileType: textField(record.fileType) || "other", path: textField(record.path), title: textField(record.title), description: textField(record.description) } : emptyPathForm(),
    });
    setExpanded((current) => ({ ...current, [ownerType === "experiment" ? "experiment" : "run"]: true }));
  };

  const submitPath = async () => {
    if (!pathEditor || savingNow.current) return;
    const ownerId = pathEditor.ownerType === "experiment" ? experiment?.id : run?.id;
    if (!trimWhiteSpace(pathEditor.form.path)) return void notice("warning", tx("pathBlank"), "fileRef.validate");
    if (!ownerId || !detail) return void notice("warning", tx("pathOwnerMissing"), "fileRef.validate");
    const operation = pathEditor.fileRefId ? "fileRef.updateFileRef" : "fileRef.registerFileRef";
    const record = pathRecordFromForm(pathEditor.form);
    setSaving(true);
    try {
      const saved = pathEditor.fileRefId
        ? await fileRefService.replaceFileRefPath(pathEditor.fileRefId, record as Row & { path: string })
        : await fileRefService.registerFileRef({ ownerType: pathEditor.ownerType, ownerId, ...(record as { path: string }) });
      if (!saved.fileRef) return void notice("error", tx("pathSaveFailed"), operation);
      setPathEditor(undefined);
      await data.loadDetail(detail.experiment.id, { ...(run ? { preferRunId: run.id } : {}) });
    } catch (error) {
      fail(error, operation);
    } finally {
      setSaving(false);
    }
  };

  const deletePath = async (ownerType: "experiment" | "experimentRun", record: Row) => {
    if (!detail) return;
    const title = textField(record.title) || textField(record.path);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title }, summary: tx("pathDeleteSummary"), affectedEntityCount: 1,
      affectedItems: [{ entityType: ownerType, entityId: String(record.ownerId), title: tx("pathDeleteOwnerImpact"), severity: "info" }],
      warnings: [tx("pathDeleteNoDiskChange"), tx("pathDeleteNoRead"), tx("noPermanentDelete")], canProceed: true, confirmLabel: tx("moveToRecycle"),
    });
    if (!confirmed) return void report(cancelledFeedback("fileRef.deleteFileRef.safe", tx("deleteCancelled")));
    try {
      const feedback = await fileRefService.deleteFileRefWithAudit({
        id: String(record.id), title, refreshKeys: ["fileRef.changed", "experiment.changed", "experimentRun.changed"],
        summary: `FileRef metadata for ${ownerType}/${String(record.ownerId)} was soft-deleted. No local file was read, moved, or deleted.`,
      });
      report(withOutcomeTexts(feedback, { success: tx("pathDeleted"), skipped: tx("pathDeleteSkipped") }));
      if (feedback.data === true) {
        setPathEditor((editor) => (editor?.fileRefId === record.id ? undefined : editor));
        await data.loadDetail(detail.experiment.id, { preferRunId: ownerType === "experimentRun" ? String(record.ownerId) : run?.id ?? "" });
      }
    } catch (error) {
      fail(error, "fileRef.deleteFileRef.safe");
    }
  };

  const openExperimentForm = (mode: "create" | "edit") => {
    if (mode === "create") {
      const projectId = filters.projectId || textField(planning.projects[0]?.id);
      const route = planning.routeNodes.find((node) => node.id === filters.routeId && node.projectId === projectId);
      setExperimentForm(withFormProject(emptyExperimentForm(projectId, route ? String(route.id) : ""), projectId, planning));
    } else if (experiment) setExperimentForm(experimentFormOf(experiment, data.traceChecked.experiment));
    setExperimentMode(mode);
  };

  const openRunForm = (mode: "create" | "edit") => {
    if (mode === "create" && !data.experimentId) return void notice("warning", t("selectExperimentBeforeRun"), "experimentRun.create");
    setRunForm(mode === "edit" && run ? runFormOf(run, data.traceChecked.run) : emptyRunForm());
    setRunMode(mode);
  };

  const addMetric = () => {
    if (!run) return void notice("warning", tx("selectRunFirst"), "resultMetric.create");
    setMetricEditor({ form: emptyMetricForm() });
  };

  const empty = emptyListTextKey(filters);
  const experimentRefs = detail ? detail.experimentFileRefs : [];
  const runRefs = runContext ? runContext.fileRefs : [];
  const ownerKeys = [...(experiment ? [`experiment:${experiment.id}:primary`] : []), ...(run ? [`experimentRun:${run.id}:primary`] : [])];
  const filled = (value: unknown, fallback: PageTextKey) => (textField(value).trim() ? textField(value) : tx(fallback));

  return (
    <section className="app-page page-section experiments-page" data-testid="page-experiments">
      <PageHeader title={t("experiments")} description={t("experimentsDescription")} />
      <div aria-label={tx("feedbackRegion")}>
        <WriteFeedbackArea viewer={{ page: PAGE, ...(scopeProject.current ? { projectId: scopeProject.current } : {}), ownerKeys }} presentation="primary-page" />
      </div>
      <section className="routes-panel experiments-filters" data-testid="experiment-filters">
        <label className="planning-field planning-field--inline"><span>{t("project")}</span>
          <select data-testid="experiment-filter-project" value={filters.projectId} onChange={(e) => changeFilters({ projectId: e.target.value })}>
            <option value="">{tx("allProjects")}</option>
            {planning.projects.map((p) => <option key={String(p.id)} value={String(p.id)}>{textField(p.title) || String(p.id)}</option>)}
          </select>
        </label>
        <label className="planning-field planning-field--inline"><span>{t("routeFilter")}</span>
          <select data-testid="experiment-filter-route" value={filters.routeId} onChange={(e) => changeFilters({ routeId: e.target.value })}>
            <option value="">{t("allRoutes")}</option>
            {planning.routeNodes.filter((node) => !filters.projectId || node.projectId === filters.projectId).map((node) => <option key={String(node.id)} value={String(node.id)}>{textField(node.title) || String(node.id)}</option>)}
          </select>
        </label>
        <label className="planning-field planning-field--inline"><span>{t("timeRange")}</span>
          <select data-testid="experiment-filter-time" value={filters.timeRange} onChange={(e) => changeFilters({ timeRange: e.target.value as TimeRange })}>
            {TIME_RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
          </select>
        </label>
        <label className="planning-field planning-field--inline"><span>{tx("status")}</span>
          <select data-testid="experiment-filter-status" value={filters.status} onChange={(e) => changeFilters({ status: e.target.value })}>
            <option value="">{tx("allStatuses")}</option>
            {EXPERIMENT_STATUSES.map((status) => <option key={status} value={status}>{vocabularyLabel(STATUS_LABELS, status, language)}</option>)}
          </select>
        </label>
        <label className="planning-field planning-field--inline"><span>{tx("tags")}</span>
          <input data-testid="experiment-filter-tags" placeholder={tx("tagsFilterPlaceholder")} value={filters.tags} onChange={(e) => changeFilters({ tags: e.target.value })} />
        </label>
        <label className="planning-field planning-field--inline"><span>{tx("keyword")}</span>
          <input data-testid="experiment-filter-keyword" placeholder={tx("keywordPlaceholder")} value={filters.keyword} onChange={(e) => changeFilters({ keyword: e.target.value })} />
        </label>
      </section>

      <section className="experiments-section">
        <header className="routes-panel__header">
          <h2>{t("experimentListTitle")}</h2>
          <button type="button" className="primary-button" data-testid="experiment-create" onClick={() => openExperimentForm("create")}>{t("newAction")}</button>
        </header>
        <div className="experiments-columns">
          <div className="experiments-list" data-testid="experiment-list">
            {data.listState !== "loaded" ? <p>{tx("listLoading")}</p>
              : data.listError ? <p className="planning-error">{tx("listFailed")}</p>
                : data.experiments.length === 0 ? <p data-testid="experiment-list-empty">{empty === "experimentEmpty" ? t("experimentEmpty") : tx(empty)}</p>
                  : <WindowedList items={data.experiments} itemKey={(item) => item.id} renderItem={(item) => (
                    <article className={`route-card${item.id === data.experimentId ? " is-focused" : ""}`} data-testid="experiment-card" aria-current={item.id === data.experimentId}
                      onClick={() => void data.selectExperiment(item.id)}>
                      <h4>{textField(item.title)}</h4>
                      <p>{projectTitle(item.projectId) || tx("noProject")}</p>
                      <span className="planning-pill">{vocabularyLabel(STATUS_LABELS, item.status, language)}</span>
                      {(item.tags as string[]).slice(0, 3).map((tag) => <span key={tag} className="experiment-tag">{tag}</span>)}
                    </article>
                  )} />}
          </div>
          <div className="experiments-detail" data-testid="experiment-detail">
            <header className="routes-panel__header">
              <h3>{t("experimentDetailTitle")}</h3>
              {experiment && experimentMode === "view" && <button type="button" className="secondary-button" data-testid="experiment-edit" onClick={() => openExperimentForm("edit")}>{t("edit")}</button>}
              {experiment && <button type="button" className="secondary-button" data-testid="experiment-generate" onClick={() => void openGeneration("experiment", detail ? experiment.id : undefined)}>{t("experimentGenerateResult")}</button>}
            </header>
            {!experiment || !detail ? <p>{t("selectExperimentHint")}</p> : (
              <>
                <section className="experiment-panel" data-testid="experiment-intro">
                  <h4 data-testid="experiment-detail-title">{textField(experiment.title)}</h4>
                  <p>{t("project")}: {textField(detail.project?.title) || t("unlinkedProject")}</p>
                  <p>{t("linkedRoute")}: {textField(detail.route?.title) || t("unlinkedRoute")}</p>
                  <p>{t("linkedTask")}: {textField(detail.task?.title) || tx("notLinked")}</p>
                  <p>{tx("tags")}: {joinTags(experiment.tags) || tx("notFilled")}</p>
                  <ExperimentManuscriptEditorEntry experimentId={textField(experiment.id)} experimentTitle={textField(experiment.title)} {...(textField(experiment.projectId) ? { projectId: textField(experiment.projectId) } : {})} blocked={!!issue} />
                </section>
                {issue && (
                  <div className="experiment-panel experiment-issue" data-testid="experiment-issue">
                    <ProvisioningIssuePanel issue={issue} tr={(zh) => translateEditorText(language, zh)} onRetry={() => void recoverWorkspace(experiment, issue)} />
                  </div>
                )}
                <section className="experiment-panel" data-testid="experiment-summary">
                  {OUTLINE_FIELDS.map((field) => (
                    <div key={field}><h5>{tx(OUTLINE_LABELS[field])}</h5><p>{filled(experiment[field], "noContent")}</p></div>
                  ))}
                </section>
                <PathRecordPanel
                  ownerType="experiment" workspace={experimentWorkspaceFolder(experimentRefs, detail.manuscriptBinding, experiment.id)} attachments={attachmentsOf(experimentRefs, "experiment")}
                  expanded={expanded.experiment} onToggle={() => setExpanded((current) => ({ ...current, experiment: !current.experiment }))} editor={pathEditor} saving={saving}
                  onOpenEditor={(record) => openPathEditor("experiment", record)} onEditorChange={(form) => setPathEditor((editor) => editor && { ...editor, form })}
                  onCloseEditor={() => setPathEditor(undefined)} onSubmit={() => void submitPath()} onDelete={(record) => void deletePath("experiment", record)} onResult={onFileAction}
                />
              </>
            )}
          </div>
        </div>
      </section>

      <section className="experiments-section">
        <header className="routes-panel__header"><h2>{t("runListTitle")}</h2></header>
        <div className="experiments-columns">
          <div className="experiments-list" data-testid="run-list">
            <div className="planning-filters">
              <select aria-label={t("timeRange")} value={runFilters.timeRange} onChange={(e) => setRunFilters({ ...runFilters, timeRange: e.target.value as TimeRange })}>
                {TIME_RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
              </select>
              <select aria-label={tx("status")} value={runFilters.status} onChange={(e) => setRunFilters({ ...runFilters, status: e.target.value })}>
                <option value="">{tx("allStatuses")}</option>
                {RUN_STATUSES.map((status) => <option key={status} value={status}>{vocabularyLabel(STATUS_LABELS, status, language)}</option>)}
              </select>
              <input aria-label={tx("keyword")} data-testid="run-filter-keyword" placeholder={t("runKeywordPlaceholder")} value={runFilters.keyword} onChange={(e) => setRunFilters({ ...runFilters, keyword: e.target.value })} />
              <button type="button" className="primary-button" data-testid="run-create" disabled={!data.experimentId} onClick={() => openRunForm("create")}>{t("newAction")}</button>
            </div>
            {!detail ? <p>{t("selectExperimentBeforeRun")}</p> : runs.length === 0 ? <p>{t("runEmpty")}</p> : runs.map((item) => (
              <article key={String(item.id)} className={`route-card${item.id === data.runId ? " is-focused" : ""}`} data-testid="run-card" aria-current={item.id === data.runId}
                onClick={() => void data.selectRun(String(item.id))}>
                <h4>{textField(item.title) || textField(item.runLabel) || String(item.id)}</h4>
                <p>{textField(detail.experiment.title) || t("noExperiment")}</p>
                <span className="planning-pill">{vocabularyLabel(STATUS_LABELS, item.status, language)}</span>
                {(Array.isArray(item.tags) ? (item.tags as string[]) : []).slice(0, 3).map((tag) => <span key={tag} className="experiment-tag">{tag}</span>)}
              </article>
            ))}
          </div>
          <div className="experiments-detail" data-testid="run-detail">
            <header className="routes-panel__header">
              <h3>{t("runDetailTitle")}</h3>
              {run && runMode === "view" && <button type="button" className="secondary-button" data-testid="run-edit" onClick={() => openRunForm("edit")}>{t("edit")}</button>}
              {run && <button type="button" className="secondary-button" data-testid="run-generate" onClick={() => void openGeneration("run", runContext ? run.id : undefined)}>{t("experimentGenerateResult")}</button>}
            </header>
            {!run || !runContext ? <p>{t("selectRunHint")}</p> : (
              <>
                <section className="experiment-panel" data-testid="run-intro">
                  <h4>{tx("runIntro")}</h4>
                  <p data-testid="run-detail-title">{textField(run.title) || textField(run.runLabel) || run.id}</p>
                  <p>{t("project")}: {textField(runContext.project?.title) || t("unlinkedProject")}</p>
                  <p>{t("experimentRunExperiment")}: {textField(runContext.experiment.title) || tx("untitledExperiment")}</p>
                  <p>{tx("tags")}: {joinTags(run.tags) || tx("notFilled")}</p>
                  <RunManuscriptEditorEntry runId={run.id} runTitle={textField(run.title) || textField(run.runLabel) || run.id} />
                </section>
                <section className="experiment-panel" data-testid="run-summary">
                  {RUN_SUMMARY_FIELDS.map((field) => (
                    <div key={field}><h5>{tx(RUN_SUMMARY_LABELS[field])}</h5><p>{filled(run[field], "noContent")}</p></div>
                  ))}
                </section>
                <MetricPanel
                  metrics={runContext.metrics} generated={data.generatedByMetric} editor={metricEditor} saving={saving} onAdd={addMetric}
                  onEdit={(metric) => setMetricEditor({ metricId: String(metric.id), form: metricFormOf(metric) })}
                  onEditorChange={(form) => setMetricEditor((editor) => editor && { ...editor, form })} onCloseEditor={() => setMetricEditor(undefined)}
                  onSubmit={() => void submitMetric()} onToggleKey={(metric) => void toggleKeyResult(metric)} onDelete={deleteMetric}
                  onGenerate={(metric) => void openGeneration("metric", String(metric.id))}
                />
                <PathRecordPanel
                  ownerType="experimentRun" workspace={runWorkspaceFolder(runRefs, run.id)} attachments={attachmentsOf(runRefs, "experimentRun")}
                  expanded={expanded.run} onToggle={() => setExpanded((current) => ({ ...current, run: !current.run }))} editor={pathEditor} saving={saving}
                  onOpenEditor={(record) => openPathEditor("experimentRun", record)} onEditorChange={(form) => setPathEditor((editor) => editor && { ...editor, form })}
                  onCloseEditor={() => setPathEditor(undefined)} onSubmit={() => void submitPath()} onDelete={(record) => void deletePath("experimentRun", record)} onResult={onFileAction}
                />
              </>
            )}
          </div>
        </div>
      </section>

      {experimentMode !== "view" && (
        <ExperimentFormDialog
          mode={experimentMode} form={experimentForm} onChange={setExperimentForm} planning={planning} statuses={EXPERIMENT_STATUSES} saving={saving}
          canDelete={experimentMode === "edit" && !!experiment} onSave={() => void saveExperiment()} onDelete={deleteExperiment}
          onClose={() => setExperimentMode("view")}
        />
      )}
      {runMode !== "view" && (
        <RunFormDialog
          mode={runMode} form={runForm} onChange={setRunForm} experimentTitle={textField(experiment?.title)} statuses={RUN_STATUSES} saving={saving}
          canDelete={runMode === "edit" && !!run} onSave={() => void saveRun()} onDelete={deleteRun} onClose={() => setRunMode("view")}
        />
      )}
      {generation && (
        <ResultItemDialog
          draft={generation.draft} form={generation.form} saving={saving} {...(generation.error ? { error: generation.error } : {})}
          onChange={(form) => setGeneration((current) => current && { ...current, form })} onConfirm={() => void confirmGeneration()} onClose={() => setGeneration(undefined)}
        />
      )}
      {confirmDialog}
    </section>
  );
}

