// The experiment list beside the chosen experiment's detail: introduction with its manuscript entry,
// workspace issue, outline and path records.
import { ExperimentManuscriptEditorEntry } from "../../manuscriptWindows/ExperimentManuscriptEditorEntry";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { ProvisioningIssuePanel } from "../../manuscriptWindows/workspace/ProvisioningIssuePanel";
import { OUTLINE_LABELS } from "./ExperimentForms";
import { PathRecordPanel, SummaryCard } from "./ExperimentPanels";
import { STATUS_LABELS, vocabularyLabel } from "./experimentTexts";
import { attachmentsOf, emptyListTextKey, experimentWorkspaceFolder, joinTags, OUTLINE_FIELDS } from "./experimentsModel";
import { textField } from "../../data/row";
import { WindowedList } from "../../shell/WindowedList";
import { cardOpener } from "../../shell/cardOpener";
import type { ExperimentsPageState } from "./useExperimentsPage";
import type { ExperimentForms } from "./useExperimentForms";
import type { ResultRecords } from "./useResultRecords";
import type { ExperimentDeletes } from "./useExperimentDeletes";
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { isReplaced } from "../../shell/currentRecord";

export function ExperimentSection({ page, forms, records, deletes }: { page: ExperimentsPageState; forms: ExperimentForms; records: ResultRecords; deletes: ExperimentDeletes }) {
  const {
    t, language, tx, experimentMode, pathEditor, setPathEditor, expanded, setExpanded, saving, data, detail, filters, experiment, experimentReadFailure, issue, projectTitle, filled,
  } = page;
  const { openExperimentForm, recoverWorkspace } = forms;
  const { openGeneration, openPathEditor, submitPath, onFileAction } = records;
  const { deletePath } = deletes;
  const empty = emptyListTextKey(filters);
  const experimentRefs = detail ? detail.experimentFileRefs : [];
  // Between a pick and its detail landing, the detail drawn belongs to the experiment left: it gives
  // way to the picked one's title and offers no action; a read that failed says why there instead.
  const replaced = isReplaced(data.experimentId, experiment?.id) || (experimentReadFailure !== undefined && !detail);
  const picked = replaced ? data.experiments.find((item) => item.id === data.experimentId) : undefined;
  return (
    <section className="experiments-section">
      <header className="routes-panel__header">
        <h2>{t("experimentListTitle")}</h2>
        <button type="button" className="primary-button" data-testid="experiment-create" onClick={() => openExperimentForm("create")}>{t("newAction")}</button>
      </header>
      <div className="experiments-columns">
        <div className="experiments-list" data-testid="experiment-list">
          {data.listState !== "loaded" ? <p>{tx("listLoading")}</p>
            : data.listError ? <PageLoadFailure title={tx("listFailed")} detail={data.listError} onRetry={() => data.loadPageData()} />
              : data.experiments.length === 0 ? <p data-testid="experiment-list-empty">{empty === "experimentEmpty" ? t("experimentEmpty") : tx(empty)}</p>
                : <WindowedList items={data.experiments} itemKey={(item) => item.id} renderItem={(item) => (
                  <article className={`route-card${item.id === data.experimentId ? " is-focused" : ""}`} data-testid="experiment-card" aria-current={item.id === data.experimentId}
                    {...cardOpener(() => void data.selectExperiment(item.id))}>
                    <h3 className="route-card__title">{textField(item.title)}</h3>
                    <p>{projectTitle(item.projectId) || tx("noProject")}</p>
                    <span className="planning-pill">{vocabularyLabel(STATUS_LABELS, item.status, language)}</span>
                    {(item.tags as string[]).slice(0, 3).map((tag) => <span key={tag} className="experiment-tag">{tag}</span>)}
                  </article>
                )} />}
        </div>
        <div className="experiments-detail" data-testid="experiment-detail">
          <header className="routes-panel__header">
            <h3>{t("experimentDetailTitle")}</h3>
            {experiment && !replaced && experimentMode === "view" && <button type="button" className="secondary-button" data-testid="experiment-edit" onClick={() => openExperimentForm("edit")}>{t("edit")}</button>}
          </header>
          {replaced ? (
            <section className="experiment-panel" data-testid="experiment-reading" aria-busy={experimentReadFailure === undefined}>
              {picked && <h4 data-testid="experiment-detail-title">{textField(picked.title)}</h4>}
              <p role={experimentReadFailure === undefined ? "status" : "alert"}>{experimentReadFailure ?? tx("experimentReading")}</p>
            </section>
          ) : !experiment || !detail ? <p>{t("selectExperimentHint")}</p> : (
            <>
              {/* The current manuscript is one of the intro's rows; its actions sit on the summary card. */}
              <ExperimentManuscriptEditorEntry experimentId={textField(experiment.id)} experimentTitle={textField(experiment.title)} {...(textField(experiment.projectId) ? { projectId: textField(experiment.projectId) } : {})} blocked={!!issue}
                readonlyContextItems={OUTLINE_FIELDS.map((field) => ({ label: tx(OUTLINE_LABELS[field]), value: textField(experiment[field]) }))}
                layout={({ file, actions }) => (
                  <>
                    <section className="experiment-panel" data-testid="experiment-intro">
                      <h4 data-testid="experiment-detail-title">{textField(experiment.title)}</h4>
                      <p>{t("project")}: {textField(detail.project?.title) || t("unlinkedProject")}</p>
                      <p>{t("linkedRoute")}: {textField(detail.route?.title) || t("unlinkedRoute")}</p>
                      <p>{t("linkedTask")}: {textField(detail.task?.title) || tx("notLinked")}</p>
                      <p>{tx("tags")}: {joinTags(experiment.tags) || tx("notFilled")}</p>
                      <div className="experiment-manuscript-entry">{file}</div>
                    </section>
                    {issue && (
                      <div className="experiment-panel experiment-issue" data-testid="experiment-issue">
                        <ProvisioningIssuePanel issue={issue} tr={(zh) => translateEditorText(language, zh)} onRetry={() => void recoverWorkspace(experiment, issue)} />
                      </div>
                    )}
                    <SummaryCard testId="experiment-summary" actionsTestId="experiment-summary-actions" fields={OUTLINE_FIELDS.map((field) => [tx(OUTLINE_LABELS[field]), filled(experiment[field], "noContent")])}>
                      <button type="button" className="secondary-button" data-testid="experiment-generate" onClick={() => void openGeneration("experiment", experiment.id)}>{t("experimentGenerateResultFromExperiment")}</button>
                      {actions}
                    </SummaryCard>
                  </>
                )} />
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
  );
}
