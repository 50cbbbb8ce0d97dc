// The records under an experiment and its runs: result items generated from them, result metrics
// and path records.
import { trimWhiteSpace } from "../../data/paths/text";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { fileRefService } from "../../services/windowFileRefService";
import { experimentOutputGenerationService, resultMetricService } from "../../services/windowExperimentServices";
import { storedItemFailureText } from "../planning-kit/writeReport";
import { pathRecordFailureText, reusedPathRecordText } from "../planning-kit/pathRecordAnswers";
import { generationFormOf } from "./ResultItemDialog";
import { emptyMetricForm, emptyPathForm, metricEditFromForm, metricFormOf, metricRecordFromForm, pathRecordFromForm } from "./experimentsModel";
import { type Row, textField } from "../../data/row";
import { GENERATION, type GenerationKind, type ExperimentsPageState } from "./useExperimentsPage";

export type ResultRecords = ReturnType<typeof useResultRecords>;

export function useResultRecords(page: ExperimentsPageState) {
  const {
    t, tx, pathEditor, setPathEditor, metricEditor, setMetricEditor, setExpanded, savingNow, setSaving, generation, setGeneration, fail, notice, data, detail, runContext,
    experiment, run,
  } = page;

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
      const stored = storedItemFailureText(error, t);
      if (stored?.kept) {
        setGeneration(undefined);
        if (data.experimentId) await data.loadDetail(data.experimentId, { ...(data.runId ? { preferRunId: data.runId } : {}) });
        notice("warning", stored.text, "experimentOutputGeneration.createResultItem");
        return;
      }
      const message = stored?.text ?? (error instanceof Error && error.message ? error.message : t("experimentGenerateResultFailed"));
      setGeneration((current) => current && { ...current, error: message });
      notice("error", t("experimentGenerateResultFailed"), "experimentOutputGeneration.createResultItem");
    } finally {
      setSaving(false);
    }
  };

  // Result metrics.
  const submitMetric = async () => {
    if (!metricEditor || savingNow.current || !run || !detail) return;
    const stored = metricEditor.metricId ? runContext?.metrics.find((metric) => metric.id === metricEditor.metricId) : undefined;
    const check = stored
      ? metricEditFromForm(metricEditor.form, metricEditor.opened ?? metricFormOf(stored), stored.customFields)
      : metricRecordFromForm(metricEditor.form, undefined, "create");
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
    const record = pathRecordFromForm(pathEditor.form, pathEditor.fileRefId ? "edit" : "create");
    setSaving(true);
    try {
      const saved = pathEditor.fileRefId
        ? await fileRefService.replaceFileRefPath(pathEditor.fileRefId, record as Row & { path: string })
        : await fileRefService.registerFileRef({ ownerType: pathEditor.ownerType, ownerId, ...(record as { path: string }) });
      if (!saved.fileRef) return void notice("error", tx("pathSaveFailed"), operation);
      setPathEditor(undefined);
      await data.loadDetail(detail.experiment.id, { ...(run ? { preferRunId: run.id } : {}) });
      const reused = pathEditor.fileRefId ? undefined : reusedPathRecordText(saved, t);
      if (reused) notice("info", reused, operation);
    } catch (error) {
      fail(new Error(pathRecordFailureText(error, t)), operation);
    } finally {
      setSaving(false);
    }
  };

  const addMetric = () => {
    if (!run) return void notice("warning", tx("selectRunFirst"), "resultMetric.create");
    setMetricEditor({ form: emptyMetricForm() });
  };

  return { openGeneration, confirmGeneration, submitMetric, toggleKeyResult, onFileAction, openPathEditor, submitPath, addMetric };
}
