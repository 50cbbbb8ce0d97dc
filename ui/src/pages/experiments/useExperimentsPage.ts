// The Experiments page's state: its forms and editors, the feedback it shows, the data it loads
// (through useExperimentsData) with focus from the address and reloads, and the filters.
import { useCallback, useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import type { WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import type { ResultItemDraft } from "../../services/experimentOutputGeneration";
import { experimentContextQueries, experimentProvisioning } from "../../services/windowExperimentServices";
import { pushPageFeedback, pushRefreshEventFeedback, pushReloadErrorFeedback, pushWriteFeedback, feedbackStore, removesRecord } from "../../data/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { answerFor, useCurrentRecord, type Bound, type Turn } from "../../shell/currentRecord";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { planningSaveFailureText, reportFailure, reportRefusal } from "../planning-kit/writeReport";
import type { RefusalFeedbackOptions, RefusalOptions } from "../../shell/refusal";
import type { MetricEditorState, PathEditorState } from "./ExperimentPanels";
import type { GenerationForm } from "./ResultItemDialog";
import { pageText, type PageTextKey } from "./experimentTexts";
import { emptyExperimentForm, emptyRunForm, EMPTY_FILTERS, goneRecordOf, EMPTY_RUN_FILTERS, filterRuns, queryFocusOf, type ExperimentFilters, type ExperimentForm, type RunFilters, type RunForm, type TimeRange } from "./experimentsModel";
import { useExperimentsData } from "./useExperimentsData";
import { pushWorkspaceNotice, runWorkspaceKey, workspaceKey } from "./workspaceNotice";
import { textField, type Row } from "../../data/row";

export type Mode = "view" | "create" | "edit";

export const PAGE = "experiments";
const WATCHED = [
  "project.changed", "task.changed", "experiment.changed", "experimentRun.changed", "resultMetric.changed", "fileRef.changed", "entityLink.changed",
  "reviewContext.changed", "aiContext.changed", "global.changed",
];
export const TIME_RANGES: [TimeRange, "allTime" | "today" | "thisWeek" | "thisMonth"][] = [["", "allTime"], ["today", "today"], ["week", "thisWeek"], ["month", "thisMonth"]];

export type GenerationKind = "experiment" | "run" | "metric";
export const GENERATION = {
  experiment: { draft: "buildExperimentResultItemDraft", create: "createResultItemFromExperiment" },
  run: { draft: "buildRunResultItemDraft", create: "createResultItemFromExperimentRun" },
  metric: { draft: "buildMetricResultItemDraft", create: "createResultItemFromResultMetric" },
} as const;

export type ExperimentsPageState = ReturnType<typeof useExperimentsPage>;

/**
 * A form as it opened: bound to the record it writes to (a new run: to its experiment; a new
 * experiment: to none, ""), with that record as it was read, so a save stores only what the person
 * changed. Its turn names it: a late answer closes it, or speaks in it, only while it is still open.
 */
export type OpenedForm<F> = Bound & { form: F; record?: Row };
/** A run form also keeps the experiment it adds to or edits under. */
export type OpenedRunForm = OpenedForm<RunForm> & { experiment: Row };

export function useExperimentsPage() {
  const { t, language } = useI18n();
  const tx = (key: PageTextKey) => pageText(language, key);
  const [params] = useSearchParams();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [experimentMode, setExperimentMode] = useState<Mode>("view");
  const [experimentForm, setExperimentForm] = useState<ExperimentForm>(emptyExperimentForm());
  const [runMode, setRunMode] = useState<Mode>("view");
  const [runForm, setRunForm] = useState<RunForm>(emptyRunForm());
  // Why the open experiment or run form's last save or delete failed, said inside the form.
  const [formFailure, setFormFailure] = useState<{ experiment?: string; run?: string }>({});
  const [runFilters, setRunFilters] = useState<RunFilters>(EMPTY_RUN_FILTERS);
  const openedForms = useRef<{ experiment?: OpenedForm<ExperimentForm>; run?: OpenedRunForm }>({});
  /** Whether the experiment or run form opened with `turn` is the one open now. */
  const formOpen = (form: "experiment" | "run", turn: Turn) => openedForms.current[form]?.turn === turn;
  // The form says why its save or delete failed, and what was typed stays; a late answer says it
  // only in the form it came from (`own`), never in one opened since.
  const formFailed = (form: "experiment" | "run", text: string | undefined, own?: Turn) => {
    if (own === undefined || formOpen(form, own)) setFormFailure((current) => ({ ...current, [form]: text }));
  };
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
  // Bound to the experiment (from the experiment) or to the run (from the run or one of its metrics).
  const [generation, setGeneration] = useState<Bound & { kind: GenerationKind; id: string; experimentId: string; draft: ResultItemDraft; form: GenerationForm; error?: string }>();

  // The experiment and the run the person is on. A move of the experiment is a move of the run too;
  // each move closes what was drawn in the pane of the record left. The experiment and run forms are
  // dialogs over the page, bound to their own record: the person cannot pick while one is open, so a
  // move then is the page's own (a delete answering, a reload settling on another record), and the
  // form stays with what was typed; its save says so inside it if its record is gone.
  const currentRun = useCurrentRecord(() => {
    setMetricEditor(undefined);
    setExpanded((current) => ({ ...current, run: false }));
    setPathEditor((editor) => (editor?.ownerType === "experimentRun" ? undefined : editor));
    setGeneration((open) => (open?.kind === "experiment" ? open : undefined));
  });
  const currentExperiment = useCurrentRecord(() => {
    currentRun.settle(undefined);
    setPathEditor(undefined);
    setExpanded({ experiment: false, run: false });
    setGeneration(undefined);
  });
  /**
   * Begun as a save starts whose answer selects its record: it holds while the person has picked
   * nothing, opened nothing and set no filter on either record since, since selecting would close
   * what they opened and clear the filters they set.
   */
  const beginStay = (): Turn => {
    const onExperiment = currentExperiment.begin();
    const onRun = currentRun.begin();
    return () => onExperiment() && onRun();
  };
  /** A late answer's text: it names its experiment or run when the person is no longer on it. */
  const answerOf = (ownerType: "experiment" | "experimentRun", bound: Pick<Bound, "recordId" | "title">, text: string) =>
    answerFor(t, ownerType === "experiment" ? currentExperiment : currentRun, bound, text);

  // The project of the list: none while it lists all projects.
  const listProject = useRef<string | undefined>(undefined);
  const report = (feedback: WriteFeedback) => pushWriteFeedback(feedback, PAGE, removesRecord(feedback) ? listProject.current : scopeProject.current);
  const fail = useCallback((error: unknown, operation: string) => void reportFailure(error, operation, PAGE, scopeProject.current), []);
  const notice = (severity: "info" | "warning" | "error" | "success", summary: string, operation: string, dedupeKey?: string) =>
    pushPageFeedback({ severity, title: summary, summary, operation, reason: operation, ...(dedupeKey ? { dedupeKey } : {}) }, PAGE, scopeProject.current);
  /**
   * The page's own words for a refusal it knows: a run changed since its form was opened (by its
   * code, whichever side raised it), the experiment or the record written to gone meanwhile.
   */
  const knownRefusal = (failure: unknown, feedback?: WriteFeedback, ownerType?: "experiment" | "experimentRun"): RefusalOptions => {
    if ((failure as { code?: unknown } | undefined)?.code === "EXPERIMENT_RUN_UPDATE_CONFLICT") return { known: tx("runChanged") };
    const gone = goneRecordOf(failure, feedback?.skipped, ownerType);
    return gone === "experiment" ? { gone: tx("experimentGone") } : gone ? { gone: true } : {};
  };
  /** A form's failed save in the page's words: a thrown write, or one the store refused (`feedback`). */
  const saveFailureText = (failure: unknown, feedback?: WriteFeedback, ownerType?: "experiment" | "experimentRun") =>
    planningSaveFailureText(feedback ? feedback.errors[0] ?? feedback.messages[0]?.message ?? feedback.skipped.join(", ") : failure, t, knownRefusal(failure, feedback, ownerType));
  /**
   * A refused write in the page's words, reported with the code and the store's words kept in the
   * entry (`said` names its record once the person has left it); the sentence for the form's line.
   */
  const refuse = (failure: unknown, operation: string, options: RefusalOptions & RefusalFeedbackOptions & { dedupeKey?: string } = {}) =>
    reportRefusal(failure, operation, PAGE, scopeProject.current, t, options);
  const dismissFeedback = (dedupeKey: string) =>
    feedbackStore.all().filter((entry) => entry.dedupeKey === dedupeKey).forEach((entry) => feedbackStore.dismiss(entry.id));

  const workspaceNotice = (experimentId: string | undefined, projectId: string | undefined, operation: string, issue: ProvisioningIssue | undefined, dedupeKey?: string) =>
    pushWorkspaceNotice(tx, PAGE, experimentId, projectId, operation, issue, dedupeKey);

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
    currentExperiment,
    currentRun,
  });
  const { detail, runContext, filters, planning } = data;
  /** After a write under `experimentId`: its detail is read again only while the person is on it, keeping the run they are on. */
  const reloadIfShown = async (experimentId: string) => {
    if (currentExperiment.is(experimentId)) await data.loadDetail(experimentId, { preferRunId: currentRun.id() ?? "", selectFirstRun: false });
  };

  // The run's workspace entry goes when another run is selected or the page is left, and as soon
  // as a reload finds the run's workspace complete (opening its editor prepares it again).
  useEffect(() => {
    const id = data.runId;
    return () => {
      if (id) dismissFeedback(runWorkspaceKey(id));
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data.runId]);
  useEffect(() => {
    const id = runContext?.run.id;
    if (!id || !feedbackStore.all().some((entry) => entry.dedupeKey === runWorkspaceKey(id))) return;
    void experimentProvisioning.inspectRun?.(id).then((inspection) => {
      if (inspection.state === "complete") dismissFeedback(runWorkspaceKey(id));
    }, () => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [runContext]);
  const selectedExperiment = useRef(data.experimentId);
  selectedExperiment.current = data.experimentId;
  scopeProject.current = textField(detail?.experiment.projectId) || filters.projectId || undefined;
  listProject.current = filters.projectId || undefined;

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

  // A filter the person sets is their next choice: a save answering later leaves the filters alone.
  const changeFilters = (patch: Partial<ExperimentFilters>) => {
    currentExperiment.drop();
    const next = { ...filters, ...patch };
    if (patch.projectId !== undefined && patch.projectId !== filters.projectId) {
      next.routeId = "";
      if (patch.projectId) setSharedProjectSelection(patch.projectId);
    }
    data.setFilters(next);
    if (data.listState === "loaded" && !data.listError) void data.runListQuery(next);
  };
  const changeRunFilters = (patch: Partial<RunFilters>) => {
    currentRun.drop();
    setRunFilters((current) => ({ ...current, ...patch }));
  };

  const experiment = detail?.experiment;
  const run = runContext?.run;
  // Why the picked experiment's or run's detail could not be read: said in its pane until it is picked again.
  const experimentReadFailure = data.experimentFailure?.id === data.experimentId ? data.experimentFailure?.text : undefined;
  const runReadFailure = data.runFailure?.id === data.runId ? data.runFailure?.text : undefined;
  const issue = experiment ? issues[experiment.id] : undefined;
  const runs = detail ? filterRuns(detail.runs, runFilters, Date.now()) : [];
  const projectTitle = (id: unknown) => textField(planning.projects.find((project) => project.id === id)?.title);
  const filled = (value: unknown, fallback: PageTextKey) => (textField(value).trim() ? textField(value) : tx(fallback));

  return {
    t, language, tx, requestConfirmation, confirmDialog, experimentMode, setExperimentMode, experimentForm, setExperimentForm, runMode, setRunMode, runForm, setRunForm, openedForms,
    formOpen, formFailed, formFailure, saveFailureText, knownRefusal, refuse,
    runFilters, setRunFilters, pathEditor, setPathEditor, metricEditor, setMetricEditor, expanded, setExpanded, saving, savingNow, setSaving, setIssues, recovering, scopeProject,
    generation, setGeneration, currentExperiment, currentRun, beginStay, answerOf, reloadIfShown, report, fail, notice, dismissFeedback, workspaceKey, workspaceNotice, runWorkspaceKey, data, detail, runContext, filters, planning, selectedExperiment, changeFilters, changeRunFilters,
    experiment, run, experimentReadFailure, runReadFailure, issue, runs, projectTitle, filled,
  };
}
