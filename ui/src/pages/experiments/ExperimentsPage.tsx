// The Experiments page: filtered experiments with the selected one's detail, its runs with the
// selected run's detail, result metrics and path records. Loading lives in useExperimentsData, the
// page's state in useExperimentsPage, its writes in the form, record and delete hooks; the rules
// live in experimentsModel.
import { EXPERIMENT_STATUSES, RUN_STATUSES } from "../../services/experimentRecords";
import { PageHeader } from "../../shell/PageHeader";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { ExperimentFormDialog, RunFormDialog } from "./ExperimentForms";
import { ResultItemDialog } from "./ResultItemDialog";
import { textField } from "../../data/row";
import "../planning-kit/planning.css";
import "./experiments.css";
import { ExperimentFilterBar } from "./ExperimentFilterBar";
import { ExperimentSection } from "./ExperimentSection";
import { RunSection } from "./RunSection";
import { useExperimentDeletes } from "./useExperimentDeletes";
import { useExperimentForms } from "./useExperimentForms";
import { PAGE, useExperimentsPage } from "./useExperimentsPage";
import { useResultRecords } from "./useResultRecords";

export function ExperimentsPage() {
  const page = useExperimentsPage();
  const forms = useExperimentForms(page);
  const records = useResultRecords(page);
  const deletes = useExperimentDeletes(page);
  const { saveExperiment, saveRun } = forms;
  const { confirmGeneration } = records;
  const { deleteExperiment, deleteRun } = deletes;
  const {
    t, tx, confirmDialog, experimentMode, setExperimentMode, experimentForm, setExperimentForm, runMode, setRunMode, runForm, setRunForm, saving, scopeProject,
    generation, setGeneration, planning, experiment, run, openedForms, formFailure,
  } = page;
  const ownerKeys = [...(experiment ? [`experiment:${experiment.id}:primary`] : []), ...(run ? [`experimentRun:${run.id}:primary`] : [])];

  return (
    <section className="app-page page-section experiments-page" data-testid="page-experiments">
      <PageHeader title={t("experiments")} description={t("experimentsDescription")} />
      <div role="region" aria-label={tx("feedbackRegion")}>
        <WriteFeedbackArea viewer={{ page: PAGE, ...(scopeProject.current ? { projectId: scopeProject.current } : {}), ownerKeys }} presentation="primary-page" />
      </div>
      <ExperimentFilterBar page={page} />

      <ExperimentSection page={page} forms={forms} records={records} deletes={deletes} />

      <RunSection page={page} forms={forms} records={records} deletes={deletes} />

      {experimentMode !== "view" && (
        <ExperimentFormDialog
          mode={experimentMode} form={experimentForm} onChange={setExperimentForm} planning={planning} statuses={EXPERIMENT_STATUSES} saving={saving}
          failure={formFailure.experiment} canDelete={experimentMode === "edit"} onSave={() => void saveExperiment()} onDelete={deleteExperiment}
          onClose={() => setExperimentMode("view")}
        />
      )}
      {runMode !== "view" && (
        <RunFormDialog
          mode={runMode} form={runForm} onChange={setRunForm} experimentTitle={textField(openedForms.current.run?.experiment.title)} statuses={RUN_STATUSES} saving={saving}
          failure={formFailure.run} canDelete={runMode === "edit"} onSave={() => void saveRun()} onDelete={deleteRun} onClose={() => setRunMode("view")}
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

