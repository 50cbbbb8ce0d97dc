// The experiment and run form dialogs: labelled fields, the clear and delete region, save and cancel.
import type { ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { RATINGS } from "../../services/experimentRecords";
import { DataClearFooter } from "../../shell/DataClearFooter";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { pageText, RATING_LABELS, STATUS_LABELS, vocabularyLabel, type PageTextKey } from "./experimentTexts";
import {
  clearedExperimentForm, clearedRunForm, formOptions, OUTLINE_FIELDS, RUN_SUMMARY_FIELDS, withFormProject, withFormTask, type ExperimentForm, type RunForm,
} from "./experimentsModel";
import type { Row } from "../../data/row";

export function Field({ label, children, testId }: { label: string; children: ReactNode; testId?: string }) {
  return (
    <label className="planning-field" data-testid={testId}>
      <span>{label}</span>
      {children}
    </label>
  );
}

function usePageText() {
  const { language } = useI18n();
  return (key: PageTextKey) => pageText(language, key);
}

function VocabularySelect({ value, values, table, empty, onChange, testId }: { value: string; values: readonly string[]; table: Record<string, readonly [string, string]>; empty?: string; onChange: (value: string) => void; testId?: string }) {
  const { language } = useI18n();
  return (
    <select value={value} data-testid={testId} onChange={(event) => onChange(event.target.value)}>
      {empty !== undefined && <option value="">{empty}</option>}
      {values.map((item) => <option key={item} value={item}>{vocabularyLabel(table, item, language)}</option>)}
    </select>
  );
}

const OUTLINE_LABELS: Record<(typeof OUTLINE_FIELDS)[number], PageTextKey> = {
  purposeAndQuestion: "purposeAndQuestion", conditionSummary: "conditionSummary", methodSummary: "methodSummary", resultSummary: "resultSummary",
  conclusionAndNextSteps: "conclusionAndNextSteps", other: "other",
};
export const RUN_SUMMARY_LABELS: Record<(typeof RUN_SUMMARY_FIELDS)[number], PageTextKey> = {
  conditionSummary: "runConditionSummary", variableParameterSummary: "variableParameterSummary", methodSummary: "runMethodSummary",
  resultSummary: "runResultSummary", conclusion: "conclusion", summaryOther: "other",
};
export { OUTLINE_LABELS };

interface DialogCommon {
  saving: boolean;
  /** Why the last save failed. */
  failure?: string | undefined;
  canDelete: boolean;
  onSave: () => void;
  onClose: () => void;
  onDelete: () => void;
}

export function ExperimentFormDialog({ mode, form, onChange, planning, statuses, ...common }: DialogCommon & {
  mode: "create" | "edit"; form: ExperimentForm; onChange: (form: ExperimentForm) => void; planning: { projects: Row[]; routeNodes: Row[]; tasks: Row[] }; statuses: readonly string[];
}) {
  const { t } = useI18n();
  const tx = usePageText();
  const { routes, tasks } = formOptions(form, planning);
  const set = (patch: Partial<ExperimentForm>) => onChange({ ...form, ...patch });
  return (
    <PlanningDialog title={t(mode === "create" ? "experimentCreateTitle" : "experimentEditTitle")} className="experiment-form" testId="experiment-form" onClose={common.onClose}>
      <form onSubmit={(event) => { event.preventDefault(); common.onSave(); }}>
        <h3>{tx("experimentBasics")}</h3>
        <Field label={tx("experimentTitle")}><input data-testid="experiment-form-title" value={form.title} onChange={(e) => set({ title: e.target.value })} /></Field>
        <Field label={tx("formProject")}>
          <select data-testid="experiment-form-project" value={form.projectId} disabled={mode === "edit"} onChange={(e) => onChange(withFormProject(form, e.target.value, planning))}>
            <option value="">{tx("selectProject")}</option>
            {planning.projects.map((p) => <option key={String(p.id)} value={String(p.id)}>{String(p.title ?? p.id)}</option>)}
          </select>
        </Field>
        <Field label={tx("status")}><VocabularySelect testId="experiment-form-status" value={form.status} values={statuses} table={STATUS_LABELS} onChange={(status) => set({ status })} /></Field>
        <Field label={tx("linkedRoute")}>
          <select data-testid="experiment-form-route" value={form.routeId} onChange={(e) => set({ routeId: e.target.value, taskId: "" })}>
            <option value="">{tx("noLinkedRoute")}</option>
            {routes.map((r) => <option key={r.id} value={r.id}>{r.label}</option>)}
          </select>
        </Field>
        <Field label={tx("linkedTask")}>
          <select data-testid="experiment-form-task" value={form.taskId} onChange={(e) => onChange(withFormTask(form, e.target.value, planning))}>
            <option value="">{tx("noLinkedTask")}</option>
            {tasks.map((task) => <option key={task.id} value={task.id}>{task.label}</option>)}
          </select>
        </Field>
        <Field label={tx("rating")}><VocabularySelect value={form.rating} values={RATINGS} table={RATING_LABELS} empty={tx("notRated")} onChange={(rating) => set({ rating })} /></Field>
        <Field label={tx("tags")}><input data-testid="experiment-form-tags" placeholder={tx("tagsPlaceholder")} value={form.tags} onChange={(e) => set({ tags: e.target.value })} /></Field>
        <label className="planning-field--inline"><input type="checkbox" data-testid="experiment-form-trace" checked={form.researchTraceDisplayChecked} onChange={(e) => set({ researchTraceDisplayChecked: e.target.checked })} />{tx("showInTrace")}</label>
        <h3>{tx("experimentSummary")}</h3>
        {OUTLINE_FIELDS.map((field) => (
          <Field key={field} label={tx(OUTLINE_LABELS[field])}><textarea data-testid={`experiment-form-${field}`} value={form[field]} onChange={(e) => set({ [field]: e.target.value })} /></Field>
        ))}
        <DialogFooter {...common} onClear={() => onChange(clearedExperimentForm(form))} testPrefix="experiment-form" />
      </form>
    </PlanningDialog>
  );
}

export function RunFormDialog({ mode, form, onChange, experimentTitle, statuses, ...common }: DialogCommon & {
  mode: "create" | "edit"; form: RunForm; onChange: (form: RunForm) => void; experimentTitle: string; statuses: readonly string[];
}) {
  const { t } = useI18n();
  const tx = usePageText();
  const set = (patch: Partial<RunForm>) => onChange({ ...form, ...patch });
  return (
    <PlanningDialog title={t(mode === "create" ? "runCreateTitle" : "runEditTitle")} className="experiment-form" testId="run-form" onClose={common.onClose}>
      <form onSubmit={(event) => { event.preventDefault(); common.onSave(); }}>
        <h3>{tx("runBasics")}</h3>
        <Field label={tx("runTitle")}><input data-testid="run-form-title" value={form.title} onChange={(e) => set({ title: e.target.value })} /></Field>
        <Field label={tx("runLabel")}><input data-testid="run-form-label" value={form.runLabel} onChange={(e) => set({ runLabel: e.target.value })} /></Field>
        <Field label={tx("runExperiment")}><input readOnly value={experimentTitle || tx("untitledExperiment")} /></Field>
        <Field label={tx("status")}><VocabularySelect testId="run-form-status" value={form.status} values={statuses} table={STATUS_LABELS} onChange={(status) => set({ status })} /></Field>
        <Field label={tx("rating")}><VocabularySelect value={form.rating} values={RATINGS} table={RATING_LABELS} empty={tx("notRated")} onChange={(rating) => set({ rating })} /></Field>
        <Field label={tx("tags")}><input placeholder={tx("tagsPlaceholder")} value={form.tags} onChange={(e) => set({ tags: e.target.value })} /></Field>
        <label className="planning-field--inline"><input type="checkbox" checked={form.researchTraceDisplayChecked} onChange={(e) => set({ researchTraceDisplayChecked: e.target.checked })} />{tx("showInTrace")}</label>
        <h3>{tx("runSummary")}</h3>
        {RUN_SUMMARY_FIELDS.map((field) => (
          <Field key={field} label={tx(RUN_SUMMARY_LABELS[field])}><textarea data-testid={`run-form-${field}`} value={form[field]} onChange={(e) => set({ [field]: e.target.value })} /></Field>
        ))}
        <DialogFooter {...common} onClear={() => onChange(clearedRunForm(form))} testPrefix="run-form" />
      </form>
    </PlanningDialog>
  );
}

function DialogFooter({ saving, failure, canDelete, onClose, onDelete, onClear, testPrefix }: DialogCommon & { onClear: () => void; testPrefix: string }) {
  const { t } = useI18n();
  const tx = usePageText();
  return (
    <>
      <DialogFailure text={failure} testId={`${testPrefix}-error`} />
      <DataClearFooter
        contextKey={testPrefix} testId={testPrefix} label={tx("dataClearing")} clearLabel={t("clear")} onClear={onClear}
        {...(canDelete ? { deleteLabel: tx("delete"), onDelete } : {})}
      >
        <button type="submit" className="primary-button" data-testid={`${testPrefix}-save`} disabled={saving}>{t("save")}</button>
        <button type="button" className="secondary-button" onClick={onClose}>{t("cancel")}</button>
      </DataClearFooter>
    </>
  );
}
