// The review editor: basic information, the five object pickers with their filters, one text field
// per outline section, and the footer with clear and delete. The page owns saving and deleting.
import { useMemo, useState } from "react";
import { REVIEW_TYPES, type PlanningReviewType } from "../../data/review/reviewTypes";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { todayLocal } from "../../services/planningDates";
import type { ProjectDisplay, RouteDisplay, TaskDisplay } from "../../services/planningSummaries";
import { DataClearFooter } from "../../shell/DataClearFooter";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import {
  changeReviewProject, changeReviewType, clearReviewForm, DEFAULT_PICKER_FILTER, filterPicker, isDefaultFilter, PICKER_OPTIONS, pickerExperiments, pickerLiterature,
  pickerRoutes, pickerRuns, pickerTasks, tagOptions, tickPlanningTarget, tickTarget, type PickerFilter, type PickerKind, type ReviewForm, type SelectionField,
} from "./reviewsModel";
import { reviewText, selectedCount, showingCount, type ReviewTextKey } from "./reviewTexts";
import { type Row, textField } from "../../data/row";

export const TYPE_KEYS: Record<PlanningReviewType, TextKey> = {
  stage: "reviewTypeStage", periodic: "reviewTypePeriodic", experiment_comparison: "reviewTypeExperimentComparison",
  literature_comparison: "reviewTypeLiteratureComparison", custom: "reviewTypeCustom",
};

/** "reviewOutline" followed by the key in camel case. */
export const outlineKeyOf = (key: string): TextKey =>
  `reviewOutline${key.split("_").map((part) => part.charAt(0).toUpperCase() + part.slice(1)).join("")}` as TextKey;

export interface EditorOptions {
  projects: readonly ProjectDisplay[];
  routes: readonly RouteDisplay[];
  tasks: readonly TaskDisplay[];
  experiments: readonly Row[];
  runs: readonly Row[];
  literature: readonly Row[];
  loading: boolean;
  failed: boolean;
}

export interface ReviewEditorProps {
  mode: "create" | "edit";
  form: ReviewForm;
  onChange: (form: ReviewForm) => void;
  options: EditorOptions;
  error?: string;
  openSections: ReadonlySet<SelectionField>;
  onToggleSection: (field: SelectionField) => void;
  saving: boolean;
  onSave: () => void;
  onDelete?: () => void;
  onClose: () => void;
}

export function ReviewEditorDialog(props: ReviewEditorProps) {
  const { t, language } = useI18n();
  const rt = (key: ReviewTextKey) => reviewText(language, key);
  const { form, onChange, options } = props;
  const [filters, setFilters] = useState<Record<PickerKind, PickerFilter>>({
    routes: DEFAULT_PICKER_FILTER, tasks: DEFAULT_PICKER_FILTER, experiments: DEFAULT_PICKER_FILTER, runs: DEFAULT_PICKER_FILTER, literature: DEFAULT_PICKER_FILTER,
  });
  const today = todayLocal();
  const planning = { routes: options.routes, tasks: options.tasks };
  const routes = pickerRoutes(options.routes, form.projectId);
  const tasks = pickerTasks(options.tasks, form.projectId, form.routeNodeIds, form.taskIds);
  const experiments = useMemo(() => pickerExperiments(options.experiments, form.projectId), [options.experiments, form.projectId]);
  const runs = useMemo(() => pickerRuns(options.runs, experiments, form.projectId), [options.runs, experiments, form.projectId]);
  const literature = useMemo(() => pickerLiterature(options.literature, form.projectId), [options.literature, form.projectId]);
  const routeTitle = (id: string) => options.routes.find((route) => route.id === id)?.title ?? "";

  const section = (kind: PickerKind, field: SelectionField, title: string, items: readonly Row[], empty: string, describe: (item: Row) => string, tick: (item: Row, on: boolean) => void) => {
    const filter = filters[kind];
    const visible = filterPicker(kind, items, filter, form[field], today);
    const setFilter = (patch: Partial<PickerFilter>) => setFilters((all) => ({ ...all, [kind]: { ...all[kind], ...patch } }));
    const select = (label: string, key: keyof PickerFilter, values: readonly string[]) => (
      <label>
        {label}
        <select value={String(filter[key])} onChange={(event) => setFilter({ [key]: event.target.value } as Partial<PickerFilter>)}>
          {key !== "time" && <option value="">{rt("all")}</option>}
          {values.map((value) => <option key={value} value={value}>{value}</option>)}
        </select>
      </label>
    );
    const open = props.openSections.has(field);
    return (
      <section className="review-picker" data-testid={`review-picker-${kind}`}>
        <button type="button" className="route-group__toggle" aria-expanded={open} onClick={() => props.onToggleSection(field)}>
          {open ? "▾" : "▸"} {title} · {selectedCount(language, form[field].length)}
        </button>
        {open && (
          <>
            <div className="review-picker__filters">
              {kind === "routes" && select(rt("statusFilter"), "status", PICKER_OPTIONS.routeStatus)}
              {kind === "tasks" && select(rt("statusFilter"), "status", PICKER_OPTIONS.taskStatus)}
              {kind === "experiments" && select(rt("statusFilter"), "status", PICKER_OPTIONS.experimentStatus)}
              {kind === "runs" && select(rt("statusFilter"), "status", PICKER_OPTIONS.runStatus)}
              {(kind === "routes" || kind === "tasks" || kind === "runs") && select(rt("timeFilter"), "time", PICKER_OPTIONS.time)}
              {kind === "tasks" && select(rt("priorityFilter"), "priority", ["high", "medium", "low"])}
              {kind === "experiments" && select(rt("ratingFilter"), "rating", PICKER_OPTIONS.rating)}
              {(kind === "experiments" || kind === "runs") && select(rt("tagFilter"), "tag", tagOptions(items))}
              {kind === "literature" && select(rt("readingStatusFilter"), "readingStatus", PICKER_OPTIONS.readingStatus)}
              {kind === "literature" && select(rt("importanceFilter"), "importance", PICKER_OPTIONS.importance)}
              {(kind === "routes" || kind === "literature") && (
                <label>{rt("keywordFilter")}<input value={filter.keyword} onChange={(event) => setFilter({ keyword: event.target.value })} /></label>
              )}
              <label><input type="checkbox" checked={filter.selectedOnly} onChange={(event) => setFilter({ selectedOnly: event.target.checked })} />{rt("selectedOnly")}</label>
              <button type="button" className="secondary-button" disabled={isDefaultFilter(filter)} onClick={() => setFilter(DEFAULT_PICKER_FILTER)}>{rt("reset")}</button>
            </div>
            <p className="review-picker__counters">{selectedCount(language, form[field].length)} · {showingCount(language, visible.length, items.length)}</p>
            {items.length === 0 ? <p>{empty}</p> : visible.length === 0 ? <p>{filter.selectedOnly ? rt("noSelected") : rt("noMatching")}</p> : (
              <ul className="review-picker__list">
                {visible.map((item) => {
                  const id = textField(item.id);
                  return (
                    <li key={id}>
                      <label>
                        <input type="checkbox" checked={form[field].includes(id)} onChange={(event) => tick(item, event.target.checked)} />
                        {textField(item.title) || id}
                        {describe(item) && <small> · {describe(item)}</small>}
                      </label>
                    </li>
                  );
                })}
              </ul>
            )}
          </>
        )}
      </section>
    );
  };

  const tickPlanning = (kind: "routeNodeIds" | "taskIds") => (item: Row, on: boolean) =>
    onChange(tickPlanningTarget(form, kind, { id: textField(item.id), projectId: textField(item.projectId) }, on, planning));
  const tickOther = (field: SelectionField) => (item: Row, on: boolean) => onChange(tickTarget(form, field, textField(item.id), on));
  const optionsHint = options.loading ? rt("optionsLoadingHint") : options.failed ? rt("optionsFailed") : undefined;

  return (
    <PlanningDialog title={t(props.mode === "create" ? "createReview" : "editReview")} className="review-dialog" onClose={props.onClose} testId="review-editor">
      <form className="planning-form" onSubmit={(event) => { event.preventDefault(); props.onSave(); }}>
        {/* Closing on its own save would drop anything changed after the press: nothing opens or changes until it answers. */}
        <fieldset className="form-fields-lock" disabled={props.saving}>
          <h3>{t("reviewBasicInformation")}</h3>
          <label>{t("reviewTitle")}<input data-testid="review-title" value={form.title} onChange={(event) => onChange({ ...form, title: event.target.value })} /></label>
          <label>{rt("briefDescription")}<textarea value={form.description} onChange={(event) => onChange({ ...form, description: event.target.value })} /></label>
          <label>
            {t("reviewRelatedProject")}
            <select data-testid="review-project" value={form.projectId} onChange={(event) => onChange(changeReviewProject(form, event.target.value, planning))}>
              <option value="" />
              {options.projects.map((project) => <option key={project.id} value={project.id}>{project.title}</option>)}
            </select>
          </label>
          <label>
            {t("reviewFormType")}
            <select data-testid="review-type" value={form.reviewType} onChange={(event) => onChange(changeReviewType(form, event.target.value as PlanningReviewType))}>
              {REVIEW_TYPES.map((type) => <option key={type} value={type}>{t(TYPE_KEYS[type])}</option>)}
            </select>
          </label>
          <label>{t("periodLabel")}<input data-testid="review-period-label" value={form.periodLabel} onChange={(event) => onChange({ ...form, periodLabel: event.target.value })} /></label>
          <label>{t("periodStart")}<input type="date" data-testid="review-period-start" value={form.periodStart} onChange={(event) => onChange({ ...form, periodStart: event.target.value })} /></label>
          <label>{t("periodEnd")}<input type="date" data-testid="review-period-end" value={form.periodEnd} onChange={(event) => onChange({ ...form, periodEnd: event.target.value })} /></label>
          <label>
            <input type="checkbox" data-testid="review-form-trace" checked={form.researchTraceDisplayChecked} onChange={(event) => onChange({ ...form, researchTraceDisplayChecked: event.target.checked })} />
            {t("showInResearchTrace")}
          </label>

          <h3>{t("reviewObjectsAndRelations")}</h3>
          {optionsHint && <p className="planning-hint">{optionsHint}</p>}
          {section("routes", "routeNodeIds", t("reviewRelatedRoutes"), routes as unknown as Row[], t("reviewNoRoutes"), (item) => textField(item.status), tickPlanning("routeNodeIds"))}
          {section("tasks", "taskIds", t("reviewRelatedTasks"), tasks as unknown as Row[], t("reviewNoTasks"),
            (item) => (routeTitle(textField(item.routeNodeId)) ? `${t("reviewTaskDerivedRoute")}: ${routeTitle(textField(item.routeNodeId))}` : ""), tickPlanning("taskIds"))}
          {section("experiments", "experimentIds", t("reviewRelatedExperiments"), experiments, rt("noExperiments"),
            (item) => [textField(item.status), textField(item.rating)].filter(Boolean).join(" · "), tickOther("experimentIds"))}
          {section("runs", "experimentRunIds", rt("runSection"), runs, rt("noExperiments"), (item) => textField(item.status), tickOther("experimentRunIds"))}
          {section("literature", "literatureIds", t("reviewRelatedLiterature"), literature, rt("noLiterature"),
            (item) => [textField(item.venue), item.year ? String(item.year) : "", item.isArchived ? rt("archived") : ""].filter(Boolean).join(" · "), tickOther("literatureIds"))}

          <h3>{t("reviewContent")}</h3>
          {form.outlineSections.map((outline, index) => (
            <label key={outline.key}>
              {t(outlineKeyOf(outline.key))}
              <textarea
                data-testid={`review-outline-${outline.key}`}
                value={outline.content}
                onChange={(event) => onChange({ ...form, outlineSections: form.outlineSections.map((s, i) => (i === index ? { ...s, content: event.target.value } : s)) })}
              />
            </label>
          ))}
        </fieldset>
        {props.saving && <p className="planning-hint" role="status" data-testid="review-editor-saving">{t("reviewFormLockedWhileSaving")}</p>}
        <DialogFailure text={props.error} testId="review-editor-error" />
        <DataClearFooter
          contextKey={props.mode}
          label={rt("dataClearing")}
          clearLabel={rt("clear")}
          onClear={() => onChange(clearReviewForm(form))}
          clearDisabled={props.saving}
          deleteDisabled={props.saving}
          {...(props.onDelete ? { deleteLabel: rt("delete"), onDelete: props.onDelete } : {})}
        >
          <button type="button" className="secondary-button" onClick={props.onClose}>{rt("cancel")}</button>
          <button type="submit" className="primary-button" data-testid="review-save" disabled={props.saving}>{rt("save")}</button>
        </DataClearFooter>
      </form>
    </PlanningDialog>
  );
}
