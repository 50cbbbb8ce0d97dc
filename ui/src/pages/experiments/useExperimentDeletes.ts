// Confirmed deletes on the Experiments page: experiments, runs and metrics go to the recycle bin
// with an audit entry; a path record's metadata is removed without touching the disk.
import { publishWriteFeedback } from "../../data/refreshEvents";
import { experimentRunLifecycleService } from "../../services/experimentRunLifecycle";
import { fileRefService } from "../../services/windowFileRefService";
import { resultMetricService } from "../../services/windowExperimentServices";
import { cancelledFeedback, withOutcomeTexts } from "../planning-kit/writeReport";
import type { Turn } from "../../shell/currentRecord";
import type { RecordWrites } from "../../data/collections/recordWrites";
import { deleteTrail, outcomeOfLifecycleReply, recordSoftDelete, type DeleteOutcome } from "./experimentDeletes";
import { deletePlan, runDisplayTitle, type DeleteKind } from "./experimentsModel";
import { type Row, textField } from "../../data/row";
import type { ExperimentsPageState } from "./useExperimentsPage";

export type ExperimentDeletes = ReturnType<typeof useExperimentDeletes>;

export function useExperimentDeletes(page: ExperimentsPageState) {
  const {
    language, tx, requestConfirmation, setExperimentMode, setRunMode, setPathEditor, setMetricEditor, report, refuse, answerOf, data, detail, runContext, run, openedForms,
    formOpen, formFailed, currentExperiment, currentRun, reloadIfShown,
  } = page;

  /** The experiment or run a delete's answer names once the person has left it. */
  type Owner = { ownerType: "experiment" | "experimentRun"; recordId: string; title: string };

  // Soft delete of an experiment, a run or a metric.
  const softDelete = async (
    kind: DeleteKind, entity: { type: string; id: string; title: string; parentId?: string }, owner: Owner, counts: Parameters<typeof deletePlan>[2],
    action: (trail: (writes: RecordWrites) => void) => Promise<DeleteOutcome>, after: () => Promise<unknown>, form?: { name: "experiment" | "run"; turn: Turn },
  ) => {
    const plan = deletePlan(kind, entity, counts, language);
    const said = (message: string) => answerOf(owner.ownerType, owner, message);
    const texts = { success: tx(plan.successKey), skipped: tx(plan.skippedKey), logFailed: tx("logFailed"), recycleFailed: tx("recycleFailed"), said };
    if (!(await requestConfirmation(plan.preview))) {
      report(cancelledFeedback(plan.operation, tx("deleteCancelled")));
      return;
    }
    try {
      const outcome = await action(deleteTrail(entity, plan, texts));
      const feedback = await recordSoftDelete(entity, plan, outcome, texts);
      report(publishWriteFeedback(feedback, { source: "service.write", reason: `${entity.type} soft deleted from Experiments page` }));
      await after();
    } catch (error) {
      // Said as a refused delete, naming its record once the person has left it; asked from a form,
      // the form says why too, while it is still the one open.
      const text = refuse(error, plan.operation, { act: "delete", said: (sentence) => answerOf(owner.ownerType, owner, sentence) });
      if (form) formFailed(form.name, text, form.turn);
    }
  };

  // Asked from the experiment form: about the experiment the form was opened on.
  const deleteExperiment = () => {
    const opened = openedForms.current.experiment;
    if (!opened) return;
    // Its delete landed while the form was open: the form says so, and nothing is asked.
    if (detail?.experiment.id !== opened.recordId) return formFailed("experiment", tx("experimentGoneNotDeleted"), opened.turn);
    const id = opened.recordId;
    const title = textField(opened.record?.title);
    const metrics = Object.values(detail.metricsByRunId).reduce((sum, list) => sum + list.length, 0);
    void softDelete("experiment", { type: "experiment", id, title }, { ownerType: "experiment", recordId: id, title }, { runs: detail.runs.length, metrics, fileRefs: detail.relatedFileRefs.length },
      async () => outcomeOfLifecycleReply((await experimentRunLifecycleService.softDeleteExperimentMetadata(id)) as Row),
      async () => {
        // The list is read again; the selection moves only when the person is still on the deleted experiment.
        if (!currentExperiment.is(id)) return void (await data.reloadList());
        if (formOpen("experiment", opened.turn)) setExperimentMode("view");
        await data.selectExperiment(undefined);
        await data.reloadList({ preferExperimentId: "" });
      },
      { name: "experiment", turn: opened.turn });
  };

  // Asked from the run form: about the run the form was opened on.
  const deleteRun = () => {
    const opened = openedForms.current.run;
    if (!opened?.record) return;
    // Its delete (or its experiment's) landed while the form was open: the form says so, and nothing is asked.
    if (detail?.experiment.id !== String(opened.experiment.id)) return formFailed("run", tx("experimentGoneNotDeleted"), opened.turn);
    if (runContext?.run.id !== opened.recordId) return formFailed("run", tx("runGoneNotDeleted"), opened.turn);
    const id = opened.recordId;
    const experimentId = String(opened.experiment.id);
    const title = runDisplayTitle(opened.record);
    const generated = runContext.metrics.filter((metric) => data.generatedByMetric[metric.id]).length;
    void softDelete("run", { type: "experimentRun", id, title, parentId: experimentId }, { ownerType: "experimentRun", recordId: id, title },
      { metrics: runContext.metrics.length, fileRefs: runContext.fileRefs.length, generated },
      async () => outcomeOfLifecycleReply((await experimentRunLifecycleService.softDeleteExperimentRunMetadata(id)) as Row),
      async () => {
        if (currentRun.is(id)) {
          if (formOpen("run", opened.turn)) setRunMode("view");
          data.clearRun();
        }
        await reloadIfShown(experimentId);
      },
      { name: "run", turn: opened.turn });
  };

  const deleteMetric = (metric: Row) => {
    if (!detail || !run) return;
    const experimentId = detail.experiment.id;
    const item = data.generatedByMetric[String(metric.id)];
    void softDelete("metric", { type: "resultMetric", id: String(metric.id), title: textField(metric.name), parentId: run.id }, { ownerType: "experimentRun", recordId: run.id, title: runDisplayTitle(run) },
      item ? { generatedItem: { id: String(item.id), title: textField(item.title) || String(item.id) } } : {},
      // The metric, its log and its recycle entry are one list.
      async (trail) => ({ changed: await resultMetricService.deleteResultMetric(String(metric.id), trail), trailStored: true }),
      async () => {
        setMetricEditor((editor) => (editor?.metric?.id === metric.id ? undefined : editor));
        await reloadIfShown(experimentId);
      });
  };

  const deletePath = async (ownerType: "experiment" | "experimentRun", record: Row) => {
    if (!detail) return;
    const experimentId = detail.experiment.id;
    // The owner the card was drawn under, named by the answer once the person has left it.
    const owner = ownerType === "experiment" ? { recordId: experimentId, title: textField(detail.experiment.title) } : run ? { recordId: run.id, title: runDisplayTitle(run) } : undefined;
    if (!owner) return;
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
      report(withOutcomeTexts(feedback, { success: answerOf(ownerType, owner, tx("pathDeleted")), skipped: answerOf(ownerType, owner, tx("pathDeleteSkipped")) }));
      if (feedback.data === true) {
        setPathEditor((editor) => (editor?.fileRefId === record.id ? undefined : editor));
        await reloadIfShown(experimentId);
      }
    } catch (error) {
      // Said as a refused delete, naming its owner once the person has left it.
      refuse(error, "fileRef.deleteFileRef.safe", { act: "delete", said: (sentence) => answerOf(ownerType, owner, sentence) });
    }
  };

  return { deleteExperiment, deleteRun, deleteMetric, deletePath };
}
