// The result-item generation dialog: the draft's source, its duplicate hint and metric context, and
// the three texts the user may change before confirming.
import { useI18n } from "../../i18n/I18nProvider";
import type { ResultItemDraft } from "../../services/experimentOutputGeneration";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { Field } from "./ExperimentForms";

export interface GenerationForm {
  resultItemTitle: string;
  summary: string;
  sourceNote: string;
}

export const generationFormOf = (draft: ResultItemDraft): GenerationForm => ({ resultItemTitle: draft.resultItemTitle, summary: draft.summary, sourceNote: draft.sourceNote });

export function ResultItemDialog(props: {
  draft: ResultItemDraft;
  form: GenerationForm;
  saving: boolean;
  error?: string;
  onChange(form: GenerationForm): void;
  onConfirm(): void;
  onClose(): void;
}) {
  const { t } = useI18n();
  const { draft, form } = props;
  const set = (patch: Partial<GenerationForm>) => props.onChange({ ...form, ...patch });
  const metric = draft.metricContext;
  return (
    <PlanningDialog title={t("experimentGenerateResult")} className="experiment-form" testId="result-item-dialog" onClose={props.onClose}>
      <form onSubmit={(event) => { event.preventDefault(); props.onConfirm(); }}>
        <p data-testid="result-item-source">{t("experimentGenerateResultSource")}: {draft.sourceTitle}</p>
        {draft.duplicateHint && <p role="alert" data-testid="result-item-duplicate">{t("experimentGenerateResultDuplicateHint")} {draft.duplicateHint}</p>}
        {metric && (
          <p data-testid="result-item-metric">{t("experimentGenerateResultMetricAsContext")}: {String(metric.name ?? "")} {String(metric.value ?? "")}</p>
        )}
        <Field label={t("experimentGenerateResultTitle")}>
          <input data-testid="result-item-title" value={form.resultItemTitle} onChange={(e) => set({ resultItemTitle: e.target.value })} />
        </Field>
        <Field label={t("experimentGenerateResultSummary")}>
          <textarea data-testid="result-item-summary" value={form.summary} onChange={(e) => set({ summary: e.target.value })} />
        </Field>
        <Field label={t("experimentGenerateResultSourceNote")}>
          <textarea data-testid="result-item-note" value={form.sourceNote} onChange={(e) => set({ sourceNote: e.target.value })} />
        </Field>
        <DialogFailure text={props.error} testId="result-item-error" />
        <div className="button-row">
          <button type="submit" className="primary-button" data-testid="result-item-confirm" disabled={props.saving}>
            {t(props.saving ? "experimentGenerateResultSaving" : "experimentGenerateResultConfirm")}
          </button>
          <button type="button" className="secondary-button" onClick={props.onClose}>{t("cancel")}</button>
        </div>
      </form>
    </PlanningDialog>
  );
}
