// The experiment and run forms: opening them, saving them (with the research-trace choice and the
// workspace an experiment gets), and preparing an incomplete workspace again.
import { trimWhiteSpace } from "../../data/paths/text";
import { ExperimentManuscriptProvisioningIncompleteError, ExperimentManuscriptProvisioningPreflightError, ExperimentRunManuscriptProvisioningIncompleteError, type ProvisioningIssue } from "../../services/experimentProvisioning";
import { experimentRunService, experimentService } from "../../services/windowExperimentServices";
import { pushWriteFeedback } from "../../data/feedbackStore";
import { errorFeedbackFromException } from "../../data/writeFeedback";
import { publishToast } from "../../data/toastStore";
import { reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import {
  emptyExperimentForm, emptyRunForm, EMPTY_FILTERS, EMPTY_RUN_FILTERS, experimentEditFromForm, experimentFormOf, experimentRecordFromForm, runEditFromForm, runFormOf, runRecordFromForm,
  runDisplayTitle, validExperimentForm, withFormProject,
} from "./experimentsModel";
import { type Row, textField } from "../../data/row";
import type { Turn } from "../../shell/currentRecord";
import { PAGE, type ExperimentsPageState } from "./useExperimentsPage";

export type ExperimentForms = ReturnType<typeof useExperimentForms>;

const preflightKey = (projectId: string) => `experiment:create:${projectId}:manuscript-preflight`;
/** The entry of an experiment form's refused save, taken away once a save of that record (or a create) goes through. */
const refusedSaveKey = (recordId: string) => `experiment:${recordId || "create"}:save-refused`;

export function useExperimentForms(page: ExperimentsPageState) {
  const {
    t, tx, experimentMode, setExperimentMode, experimentForm, setExperimentForm, runMode, setRunMode, runForm, setRunForm, openedForms, setRunFilters, savingNow, setSaving, setIssues,
    recovering, report, fail, notice, dismissFeedback, workspaceKey, workspaceNotice, runWorkspaceKey, scopeProject, data, filters, planning, selectedExperiment, experiment, run,
    currentExperiment, currentRun, beginStay, formFailed, saveFailureText, knownRefusal, refuse, answerOf, formOpen,
  } = page;

  /**
   * A research-trace choice refused beside a save that went through: the save stands, and the entry
   * says both in the page's words, naming the record once the person has left it.
   */
  const traceRefused = (error: unknown, ownerType: "experiment" | "experimentRun", bound: { recordId: string; title: string }) =>
    void reportTraceChoiceRefused(error, PAGE, scopeProject.current, t, (text) => answerOf(ownerType, bound, text));

  // Saving the experiment form.
  const saveExperiment = async () => {
    if (savingNow.current) return;
    const creating = experimentMode === "create";
    const operation = creating ? "experiment.createExperiment" : "experiment.updateExperiment";
    if (!validExperimentForm(experimentForm)) {
      notice("warning", tx("validateExperiment"), "experiment.validate");
      formFailed("experiment", tx("validateExperiment"));
      publishToast({ objectType: "experiment", action: creating ? "create" : "update", result: "failure" });
      return;
    }
    // An edit writes to the experiment it was opened on, as it was read then.
    const opened = openedForms.current.experiment;
    if (!opened) return;
    const loaded = creating ? undefined : opened.record;
    if (!creating && !loaded) return;
    const own = opened.turn;
    const stayed = beginStay();
    formFailed("experiment", undefined);
    setSaving(true);
    try {
      const outcome = loaded
        ? await experimentService.updateExperiment(String(loaded.id), experimentEditFromForm(experimentForm, opened.form, loaded))
        : await experimentService.createExperiment(experimentRecordFromForm(experimentForm, undefined));
      report(outcome.feedback);
      if (!outcome.record) {
        publishToast({ objectType: "experiment", action: creating ? "create" : "update", result: "failure" });
        formFailed("experiment", saveFailureText(undefined, outcome.feedback), own);
        return;
      }
      dismissFeedback(refusedSaveKey(opened.recordId));
      await afterExperimentSaved(outcome.record, experimentForm.researchTraceDisplayChecked, loaded ? opened.form.researchTraceDisplayChecked : false, own, stayed);
    } catch (error) {
      if (error instanceof ExperimentManuscriptProvisioningIncompleteError) {
        // The experiment is stored: show its workspace issue, never an invitation to create it again.
        const id = String(error.experiment.id);
        const shown = error.provisioningResult.issue;
        publishToast({ objectType: "experiment", action: "create", result: "success" });
        dismissFeedback(refusedSaveKey(opened.recordId));
        if (shown) setIssues((current) => ({ ...current, [id]: { ...shown, requestState: "idle" } }));
        await afterExperimentSaved(error.experiment, experimentForm.researchTraceDisplayChecked, false, own, stayed);
        if (shown) workspaceNotice(id, textField(error.experiment.projectId) || undefined, "experiment.manuscript.provisioningIncomplete", shown);
        else notice("warning", tx("workspaceIssueTitle"), "experiment.manuscript.provisioningIncomplete", workspaceKey(id));
      } else if (error instanceof ExperimentManuscriptProvisioningPreflightError) {
        // Nothing was stored: the form stays open with the workspace issue, shown in the page's own
        // scope, since the form's project may be one the page is not showing.
        publishToast({ objectType: "experiment", action: "create", result: "failure" });
        workspaceNotice(undefined, scopeProject.current, "experiment.manuscript.createPreflight", error.issue, preflightKey(experimentForm.projectId));
        formFailed("experiment", tx(error.issue.causeCode === "PATH_TOO_LONG" ? "workspacePathSummary" : "workspaceIssueSummary"), own);
      } else {
        // A late refusal names its experiment once the person has left it.
        const said = loaded ? { said: (text: string) => answerOf("experiment", { recordId: String(loaded.id), title: textField(loaded.title) }, text) } : {};
        formFailed("experiment", refuse(error, operation, { ...knownRefusal(error), ...said, dedupeKey: refusedSaveKey(opened.recordId) }), own);
      }
    } finally {
      setSaving(false);
    }
  };

  /**
   * `own`: the form saved, closed only while it is still the one open. `stayed`: the person is still
   * where the save began and opened nothing since, so the saved experiment is selected.
   */
  const afterExperimentSaved = async (record: Row, checked: boolean, wasChecked: boolean, own: Turn, stayed: Turn) => {
    const id = String(record.id);
    const projectId = textField(record.projectId);
    dismissFeedback(preflightKey(projectId));
    if (checked !== wasChecked) {
      try {
        await saveTraceCheckbox(projectId, "experiment", id, false, checked);
      } catch (error) {
        traceRefused(error, "experiment", { recordId: id, title: textField(record.title) });
      }
    }
    try {
      await data.reloadPlanning();
    } catch (error) {
      fail(error, "experiment.references.refresh");
    }
    if (formOpen("experiment", own)) setExperimentMode("view");
    if (!stayed()) return;
    const next = { ...EMPTY_FILTERS, projectId };
    data.setFilters(next);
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

  // A stored run keeps the trace choice of its form, also when its workspace is not ready yet.
  const saveRunTrace = async (saved: Row, wasChecked: boolean) => {
    const projectId = textField(saved.projectId);
    if (!projectId || runForm.researchTraceDisplayChecked === wasChecked) return;
    try {
      await saveTraceCheckbox(projectId, "experimentRun", String(saved.id), false, runForm.researchTraceDisplayChecked);
    } catch (error) {
      traceRefused(error, "experimentRun", { recordId: String(saved.id), title: runDisplayTitle(saved) });
    }
  };

  // Saving the run form.
  const saveRun = async () => {
    if (savingNow.current) return;
    const creating = runMode === "create";
    const operation = creating ? "experimentRun.createExperimentRun" : "experimentRun.updateExperimentRun";
    const toastFailure = () => publishToast({ objectType: "experimentRun", action: creating ? "create" : "update", result: "failure" });
    // The form writes to the run it was opened on, or adds a run to the experiment it was opened on.
    const opened = openedForms.current.run;
    if (!opened || !trimWhiteSpace(runForm.title)) {
      notice("warning", tx("validateRun"), "experimentRun.validate");
      formFailed("run", tx("validateRun"));
      return toastFailure();
    }
    const owner = opened.experiment;
    const edited = creating ? undefined : opened.record;
    if (!creating && !edited) return;
    // A saved run is selected only while the person is still on its experiment and on the run they
    // saved from, and opened nothing since; else the run they are on stays selected, with the run
    // filters they set on it. The form closes only while it is still the one open.
    const own = opened.turn;
    const stayed = beginStay();
    const select = async (id: string) => {
      if (formOpen("run", own)) setRunMode("view");
      if (!currentExperiment.is(String(owner.id))) return;
      if (stayed()) setRunFilters(EMPTY_RUN_FILTERS);
      await data.loadDetail(String(owner.id), { preferRunId: stayed() ? id : currentRun.id() ?? "", selectFirstRun: false });
    };
    formFailed("run", undefined);
    setSaving(true);
    try {
      const outcome = edited
        ? await experimentRunService.updateExperimentRun(String(edited.id), runEditFromForm(runForm, opened.form), { expectedUpdatedAt: textField(edited.updatedAt) || undefined })
        : await experimentRunService.createExperimentRun(runRecordFromForm(runForm, String(owner.id)));
      report(outcome.feedback);
      if (!outcome.record) {
        formFailed("run", saveFailureText(undefined, outcome.feedback), own);
        return toastFailure();
      }
      const saved = outcome.record;
      await saveRunTrace(saved, edited ? opened.form.researchTraceDisplayChecked : false);
      await select(String(saved.id));
    } catch (error) {
      if (error instanceof ExperimentRunManuscriptProvisioningIncompleteError) {
        // The run is stored: one record per Save, and its workspace is prepared again on opening.
        const id = String(error.run.id);
        publishToast({ objectType: "experimentRun", action: "create", result: "success" });
        await saveRunTrace(error.run, false);
        await select(id);
        const feedback = errorFeedbackFromException(error, "experimentRun.manuscript.provisioningIncomplete");
        pushWriteFeedback({ ...feedback, messages: [...feedback.messages, { severity: "warning", message: tx("runCreatedWorkspaceIncomplete") }] }, PAGE, scopeProject.current, undefined, runWorkspaceKey(id));
      } else {
        // A late refusal names its run (a new one: its experiment) once the person has left it.
        const said = (text: string) => (edited ? answerOf("experimentRun", { recordId: String(edited.id), title: runDisplayTitle(edited) }, text) : answerOf("experiment", { recordId: String(owner.id), title: textField(owner.title) }, text));
        formFailed("run", refuse(error, operation, { ...knownRefusal(error), said }), own);
      }
    } finally {
      setSaving(false);
    }
  };

  const openExperimentForm = (mode: "create" | "edit") => {
    formFailed("experiment", undefined);
    if (mode === "create") {
      const projectId = filters.projectId || textField(planning.projects[0]?.id);
      const route = planning.routeNodes.find((node) => node.id === filters.routeId && node.projectId === projectId);
      const form = withFormProject(emptyExperimentForm(projectId, route ? String(route.id) : ""), projectId, planning);
      openedForms.current.experiment = { ...currentExperiment.bind(""), form };
      setExperimentForm(form);
    } else {
      // Only the experiment the person is on and whose detail has landed can be edited.
      if (!experiment || !currentExperiment.is(experiment.id)) return;
      const form = experimentFormOf(experiment, data.traceChecked.experiment);
      openedForms.current.experiment = { ...currentExperiment.bind(experiment.id), form, record: experiment };
      setExperimentForm(form);
    }
    setExperimentMode(mode);
  };

  const openRunForm = (mode: "create" | "edit") => {
    if (mode === "create" && !data.experimentId) return void notice("warning", t("selectExperimentBeforeRun"), "experimentRun.create");
    if (!experiment || !currentExperiment.is(experiment.id)) return;
    formFailed("run", undefined);
    if (mode === "edit") {
      if (!run || !currentRun.is(run.id)) return;
      const form = runFormOf(run, data.traceChecked.run);
      openedForms.current.run = { ...currentRun.bind(run.id), form, record: run, experiment };
      setRunForm(form);
    } else {
      openedForms.current.run = { ...currentExperiment.bind(experiment.id), form: emptyRunForm(), experiment };
      setRunForm(emptyRunForm());
    }
    setRunMode(mode);
  };

  return { saveExperiment, recoverWorkspace, saveRun, openExperimentForm, openRunForm };
}
