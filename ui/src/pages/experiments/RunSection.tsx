// The runs of the chosen experiment with their filters, beside the chosen run's detail: introduction
// with its manuscript entry, summary, result metrics and path records.
import { RUN_STATUSES } from "../../services/experimentRecords";
import { RunManuscriptEditorEntry } from "../../manuscriptWindows/workspace/RunManuscriptEditorEntry";
import { RUN_SUMMARY_LABELS } from "./ExperimentForms";
import { MetricPanel, PathRecordPanel, SummaryCard } from "./ExperimentPanels";
import { STATUS_LABELS, vocabularyLabel } from "./experimentTexts";
import { attachmentsOf, joinTags, RUN_SUMMARY_FIELDS, runWorkspaceFolder, type TimeRange } from "./experimentsModel";
import { textField } from "../../data/row";
import { cardOpener } from "../../shell/cardOpener";
import { TIME_RANGES, type ExperimentsPageState } from "./useExperimentsPage";
import type { ExperimentForms } from "./useExperimentForms";
import type { ResultRecords } from "./useResultRecords";
import type { ExperimentDeletes } from "./useExperimentDeletes";
import { isReplaced } from "../../shell/currentRecord";

export function RunSection({ page, forms, records, deletes }: { page: ExperimentsPageState; forms: ExperimentForms; records: ResultRecords; deletes: ExperimentDeletes }) {
  const {
    t, language, tx, runMode, runFilters, changeRunFilters, pathEditor, setPathEditor, metricEditor, setMetricEditor, expanded, setExpanded, saving, data, detail,
    runContext, run, runs, filled, experimentReadFailure, runReadFailure,
  } = page;
  const { openRunForm } = forms;
  const { openGeneration, submitMetric, toggleKeyResult, openPathEditor, submitPath, onFileAction, openMetricEditor } = records;
  const { deleteMetric, deletePath } = deletes;
  const runRefs = runContext ? runContext.fileRefs : [];
  // While another experiment's detail is read, its runs are not known yet; while another run's
  // detail is read, the run drawn gives way to the picked one's title. Neither offers an action. A
  // read that failed says why in place of the reading line.
  const experimentRead = isReplaced(data.experimentId, detail?.experiment.id) || (experimentReadFailure !== undefined && !detail);
  const runRead = !experimentRead && (isReplaced(data.runId, run?.id) || (runReadFailure !== undefined && !runContext));
  const experimentReading = experimentReadFailure ?? tx("experimentReading");
  const pickedRun = runRead ? detail?.runs.find((item) => item.id === data.runId) : undefined;
  return (
    <section className="experiments-section">
      <header className="routes-panel__header"><h2>{t("runListTitle")}</h2></header>
      <div className="experiments-columns">
        <div className="experiments-list" data-testid="run-list">
          <div className="planning-filters">
            <select aria-label={t("timeRange")} value={runFilters.timeRange} onChange={(e) => changeRunFilters({ timeRange: e.target.value as TimeRange })}>
              {TIME_RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
            </select>
            <select aria-label={tx("status")} value={runFilters.status} onChange={(e) => changeRunFilters({ status: e.target.value })}>
              <option value="">{tx("allStatuses")}</option>
              {RUN_STATUSES.map((status) => <option key={status} value={status}>{vocabularyLabel(STATUS_LABELS, status, language)}</option>)}
            </select>
            <input aria-label={tx("keyword")} data-testid="run-filter-keyword" placeholder={t("runKeywordPlaceholder")} value={runFilters.keyword} onChange={(e) => changeRunFilters({ keyword: e.target.value })} />
            <button type="button" className="primary-button" data-testid="run-create" disabled={!data.experimentId || experimentRead} onClick={() => openRunForm("create")}>{t("newAction")}</button>
          </div>
          {experimentRead ? <p>{experimentReading}</p> : !detail ? <p>{t("selectExperimentBeforeRun")}</p> : runs.length === 0 ? <p>{t("runEmpty")}</p> : runs.map((item) => (
            <article key={String(item.id)} className={`route-card${item.id === data.runId ? " is-focused" : ""}`} data-testid="run-card" aria-current={item.id === data.runId}
              {...cardOpener(() => void data.selectRun(String(item.id)))}>
              <h3 className="route-card__title">{textField(item.title) || textField(item.runLabel) || String(item.id)}</h3>
              <p>{textField(detail.experiment.title) || t("noExperiment")}</p>
              <span className="planning-pill">{vocabularyLabel(STATUS_LABELS, item.status, language)}</span>
              {(Array.isArray(item.tags) ? (item.tags as string[]) : []).slice(0, 3).map((tag) => <span key={tag} className="experiment-tag">{tag}</span>)}
            </article>
          ))}
        </div>
        <div className="experiments-detail" data-testid="run-detail">
          <header className="routes-panel__header">
            <h3>{t("runDetailTitle")}</h3>
            {run && !experimentRead && !runRead && runMode === "view" && <button type="button" className="secondary-button" data-testid="run-edit" onClick={() => openRunForm("edit")}>{t("edit")}</button>}
          </header>
          {experimentRead ? <p data-testid="run-reading">{experimentReading}</p> : runRead ? (
            <section className="experiment-panel" data-testid="run-reading" aria-busy={runReadFailure === undefined}>
              {pickedRun && <p data-testid="run-detail-title">{textField(pickedRun.title) || textField(pickedRun.runLabel) || String(pickedRun.id)}</p>}
              <p role={runReadFailure === undefined ? "status" : "alert"}>{runReadFailure ?? tx("runReading")}</p>
            </section>
          ) : !run || !runContext ? <p>{t("selectRunHint")}</p> : (
            <>
              <RunManuscriptEditorEntry runId={run.id} runTitle={textField(run.title) || textField(run.runLabel) || run.id} {...(textField(run.projectId) ? { projectId: textField(run.projectId) } : {})} onSwitched={() => void data.loadRunDetail(run.id)}
                readonlyContextItems={RUN_SUMMARY_FIELDS.map((field) => ({ label: tx(RUN_SUMMARY_LABELS[field]), value: textField(run[field]) }))}
                layout={({ file, actions }) => (
                  <>
                    <section className="experiment-panel" data-testid="run-intro">
                      <h4>{tx("runIntro")}</h4>
                      <p data-testid="run-detail-title">{textField(run.title) || textField(run.runLabel) || run.id}</p>
                      <p>{t("project")}: {textField(runContext.project?.title) || t("unlinkedProject")}</p>
                      <p>{t("experimentRunExperiment")}: {textField(runContext.experiment.title) || tx("untitledExperiment")}</p>
                      <p>{tx("tags")}: {joinTags(run.tags) || tx("notFilled")}</p>
                      <div className="experiment-manuscript-entry">{file}</div>
                    </section>
                    <SummaryCard testId="run-summary" actionsTestId="run-manuscript-entry" fields={RUN_SUMMARY_FIELDS.map((field) => [tx(RUN_SUMMARY_LABELS[field]), filled(run[field], "noContent")])}>
                      <button type="button" className="secondary-button" data-testid="run-generate" onClick={() => void openGeneration("run", run.id)}>{t("experimentGenerateResultFromRun")}</button>
                      {actions}
                    </SummaryCard>
                  </>
                )} />
              <MetricPanel
                metrics={runContext.metrics} generated={data.generatedByMetric} editor={metricEditor} saving={saving} onAdd={() => openMetricEditor()} onEdit={openMetricEditor}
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
  );
}
