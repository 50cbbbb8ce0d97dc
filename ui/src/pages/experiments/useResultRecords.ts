// The records under an experiment and its runs: result items generated from them, result metrics
// and path records.
import { trimWhiteSpace } from "../../data/paths/text";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { fileRefService } from "../../services/windowFileRefService";
import { experimentOutputGenerationService, resultMetricService } from "../../services/windowExperimentServices";
import { storedItemFailureText } from "../planning-kit/writeReport";
import { pathSaveRefusal, reusedPathRecordText } from "../planning-kit/pathRecordAnswers";
import { generationFormOf } from "./ResultItemDialog";
import { emptyMetricForm, emptyPathForm, metricEditFromForm, metricFormOf, metricRecordFromForm, pathRecordFromForm, runDisplayTitle } from "./experimentsModel";
import { type Row, textField } from "../../data/row";
import { changingOwn, closingOwn } from "../../shell/currentRecord";
import { GENERATION, type GenerationKind, type ExperimentsPageState } from "./useExperimentsPage";
import { errorText } from "../../data/writeFeedback";

/** The generation service's words when the experiment, run or metric it was asked from was deleted meanwhile. */
const SOURCE_GONE = /^(Experiment|ExperimentRun|ResultMetric) was not found\.$/;

export type ResultRecords = ReturnType<typeof useResultRecords>;

export function useResultRecords(page: ExperimentsPageState) {
  const {
    t, tx, pathEditor, setPathEditor, metricEditor, setMetricEditor, setExpanded, savingNow, setSaving, generation, setGeneration, fail, notice, detail,
    experiment, run, currentExperiment, currentRun, answerOf, reloadIfShown, saveFailureText, knownRefusal, refuse,
  } = page;

  // Result-item generation from the experiment, the run or a metric; the dialog is bound to the
  // experiment or run it was asked on and opens only while the person is still there.
  const openGeneration = async (kind: GenerationKind, id: string | undefined) => {
    if (!id || !experiment) {
      notice("warning", t("experimentGenerateResultInvalidSource"), "experimentOutputGeneration.open");
      return;
    }
    const build = GENERATION[kind];
    const bound = kind === "experiment" ? currentExperiment.bind(experiment.id) : run ? currentRun.bind(run.id) : undefined;
    if (!bound) return;
    try {
      const draft = await experimentOutputGenerationService[build.draft](id);
      if (!bound.turn()) return;
      setGeneration({ ...bound, kind, id, experimentId: experiment.id, draft, form: generationFormOf(draft) });
    } catch (error) {
      fail(error, `experimentOutputGeneration.${build.draft === "buildExperimentResultItemDraft" ? "buildExperimentDraft" : build.draft === "buildRunResultItemDraft" ? "buildRunDraft" : "buildMetricDraft"}`);
      notice("error", t(kind === "metric" ? "experimentGenerateResultInvalidSource" : "experimentGenerateResultFailed"), "experimentOutputGeneration.open");
    }
  };

  const confirmGeneration = async () => {
    if (!generation || savingNow.current) return;
    const asked = generation;
    setSaving(true);
    try {
      const created = await experimentOutputGenerationService[GENERATION[asked.kind].create](asked.id, { confirmedByUser: true, ...asked.form, resultType: asked.draft.resultType });
      setGeneration(closingOwn(asked.turn));
      await reloadIfShown(asked.experimentId);
      notice("success", `${t("experimentGenerateResultSuccess")} ${textField(created.resultItem.title)}`, "experimentOutputGeneration.createResultItem");
    } catch (error) {
      const stored = storedItemFailureText(error, t);
      if (stored) {
        // The item and its source link are stored: the dialog's work is done, and confirming again would make a second one.
        setGeneration(closingOwn(asked.turn));
        await reloadIfShown(asked.experimentId);
        notice("warning", stored.text, "experimentOutputGeneration.createResultItem");
        return;
      }
      // One entry says that no result asset was made and why, the store's words kept in it; the
      // dialog keeps what was typed, and confirming again makes the one item with it.
      const failed = t("experimentGenerateResultFailed");
      const source = SOURCE_GONE.exec(errorText(error))?.[1];
      const known = source ? { gone: source === "Experiment" ? tx("experimentGone") : true } : error instanceof Error && error.message ? {} : { known: failed };
      const message = refuse(error, "experimentOutputGeneration.createResultItem", { ...known, said: (text: string) => (text === failed ? text : `${failed} ${text}`) });
      setGeneration(changingOwn(asked.turn, (current) => ({ ...current, error: message })));
    } finally {
      setSaving(false);
    }
  };

  // Result metrics. The editor writes to the metric or run it was opened on; an edit stays an edit.
  const openMetricEditor = (metric?: Row) => {
    if (!run || !experiment) return void notice("warning", tx("selectRunFirst"), "resultMetric.create");
    const form = metric ? metricFormOf(metric) : emptyMetricForm();
    setMetricEditor({ ...currentRun.bind(run.id, runDisplayTitle(run)), experimentId: experiment.id, form, ...(metric ? { metric, opened: form } : {}) });
  };

  const submitMetric = async () => {
    if (!metricEditor || savingNow.current) return;
    const editor = metricEditor;
    const stored = editor.metric;
    const check = stored
      ? metricEditFromForm(editor.form, editor.opened ?? metricFormOf(stored), stored.customFields)
      : metricRecordFromForm(editor.form, undefined, "create");
    // The editor says why its save failed and keeps what was typed.
    const failed = (error: string) => setMetricEditor(changingOwn(editor.turn, (open) => ({ ...open, error })));
    if (!check.ok) {
      notice("warning", tx(check.problem), "resultMetric.validate");
      return failed(tx(check.problem));
    }
    const operation = stored ? "resultMetric.updateResultMetric" : "resultMetric.createResultMetric";
    setMetricEditor(changingOwn(editor.turn, (open) => ({ ...open, error: undefined })));
    setSaving(true);
    try {
      const outcome = stored
        ? await resultMetricService.updateResultMetric(String(stored.id), check.record)
        : await resultMetricService.createResultMetric({ ...check.record, runId: editor.recordId, experimentId: editor.experimentId });
      if (!outcome.record) {
        // The metric edited was deleted meanwhile: said as gone.
        const gone = outcome.feedback.skipped.includes("result_metric_not_found") ? saveFailureText(undefined, outcome.feedback) : undefined;
        notice("error", answerOf("experimentRun", editor, gone ? `${tx("metricSaveFailed")} ${gone}` : tx("metricSaveFailed")), operation);
        return failed(gone ?? tx("metricSaveFailed"));
      }
      setMetricEditor(closingOwn(editor.turn));
      await reloadIfShown(editor.experimentId);
      notice("success", answerOf("experimentRun", editor, tx(stored ? "metricUpdated" : "metricAdded")), operation);
    } catch (error) {
      // One entry says that the metric was not saved and why, the store's words kept in it; a late
      // refusal names its run.
      failed(refuse(error, operation, { ...knownRefusal(error), said: (text) => answerOf("experimentRun", editor, `${tx("metricSaveFailed")} ${text}`) }));
    } finally {
      setSaving(false);
    }
  };

  const toggleKeyResult = async (metric: Row) => {
    if (!detail || !run || savingNow.current) return;
    const experimentId = detail.experiment.id;
    const owner = { recordId: run.id, title: runDisplayTitle(run) };
    const flag = metricFormOf(metric).isKeyResult === false;
    setSaving(true);
    try {
      await resultMetricService.setResultMetricKeyResult(String(metric.id), flag);
      await reloadIfShown(experimentId);
      notice("success", answerOf("experimentRun", owner, tx(flag ? "keyMarked" : "keyUnmarked")), "resultMetric.setKeyResult");
    } catch (error) {
      // One entry says that the status was not changed and why, the store's words kept in it; a late
      // refusal names its run.
      refuse(error, "resultMetric.setKeyResult", { ...knownRefusal(error), said: (text) => answerOf("experimentRun", owner, `${tx("keyFailed")} ${text}`) });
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
    const owner = ownerType === "experiment" ? experiment : run;
    if (!owner || !experiment) return void notice("warning", tx("pathOwnerMissing"), "fileRef.validate");
    setPathEditor({
      ...(ownerType === "experiment" ? currentExperiment.bind(owner.id, textField(owner.title)) : currentRun.bind(owner.id, runDisplayTitle(owner))), ownerType, experimentId: experiment.id, ...(record ? { fileRefId: String(record.id) } : {}),
      form: record ? { fileType: textField(record.fileType) || "other", path: textField(record.path), title: textField(record.title), description: textField(record.description) } : emptyPathForm(),
    });
    setExpanded((current) => ({ ...current, [ownerType === "experiment" ? "experiment" : "run"]: true }));
  };

  const submitPath = async () => {
    if (!pathEditor || savingNow.current) return;
    const editor = pathEditor;
    // The editor says why its save failed and keeps what was typed, as the feedback area does.
    const failed = (error: string | undefined) => setPathEditor(changingOwn(editor.turn, (open) => ({ ...open, error })));
    if (!trimWhiteSpace(editor.form.path)) {
      notice("warning", tx("pathBlank"), "fileRef.validate");
      return failed(tx("pathBlank"));
    }
    const operation = editor.fileRefId ? "fileRef.updateFileRef" : "fileRef.registerFileRef";
    const record = pathRecordFromForm(editor.form, editor.fileRefId ? "edit" : "create");
    failed(undefined);
    setSaving(true);
    try {
      const saved = editor.fileRefId
        ? await fileRefService.replaceFileRefPath(editor.fileRefId, record as Row & { path: string })
        : await fileRefService.registerFileRef({ ownerType: editor.ownerType, ownerId: editor.recordId, ...(record as { path: string }) });
      if (!saved.fileRef) {
        notice("error", answerOf(editor.ownerType, editor, tx("pathSaveFailed")), operation);
        return failed(tx("pathSaveFailed"));
      }
      setPathEditor(closingOwn(editor.turn));
      await reloadIfShown(editor.experimentId);
      const reused = editor.fileRefId ? undefined : reusedPathRecordText(saved, t);
      if (reused) notice("info", answerOf(editor.ownerType, editor, reused), operation);
    } catch (error) {
      // The entry keeps the store's words; a path already in the recycle bin, a new path's record
      // stored beside the old one, or the record or its owner gone meanwhile, is said in the page's words.
      failed(refuse(error, operation, { ...knownRefusal(error, undefined, editor.ownerType), ...pathSaveRefusal(error, t), said: (text) => answerOf(editor.ownerType, editor, text) }));
    } finally {
      setSaving(false);
    }
  };

  return { openGeneration, confirmGeneration, openMetricEditor, submitMetric, toggleKeyResult, onFileAction, openPathEditor, submitPath };
}
