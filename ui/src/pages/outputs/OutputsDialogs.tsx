// The Outputs page's modal editors: the object form with its source manager, the deposition modal,
// the path record editor and the gap feedback card editor.
import { useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { fileNameOf } from "../../data/paths/display";
import { selectFile, selectFolder } from "../../services/localFileActions";
import { getOutputRecord } from "../../services/outputConversionService";
import { outlineFields, type OutputLayer } from "../../services/outputLayers";
import { ALLOWED_SOURCES, createOutputSourceLink, removeOutputSourceLink, updateOutputSourceLink, type OutputSourceSummary } from "../../services/outputSourceLinkService";
import type { OutputListRow } from "../../services/outputEntityQueries";
import { DataClearFooter } from "../../shell/DataClearFooter";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { useOneWrite } from "../planning-kit/useOneWrite";
import type { Turn } from "../../shell/currentRecord";
import type { RefusalOptions, RefusedAct } from "../../shell/refusal";
import {
  DEPOSITION_TEXTS, DEPOSITION_TYPES, LAYER_NOUN, LEVELS, LEVELS_FULL, levelKey, outlineLabel, refusalText, sameManualTitle, sourceErrorKey, statusKey, TYPE_OPTIONS, typeKey,
  type DepositionDraft, type ObjectForm, withFormField,
} from "./outputsModel";
import { OUTPUT_LAYER_SPECS } from "../../services/outputLayers";

const SOURCE_TYPE_KEY: Record<string, TextKey> = {
  experiment: "outputSourceTypeExperiment", experimentRun: "outputSourceTypeExperimentRun", literature: "outputSourceTypeLiterature", review: "outputSourceTypeReview",
  other: "outputSourceTypeOther", resultItem: "outputSourceTypeResultItem", finding: "outputSourceTypeFinding", outputCandidate: "outputSourceTypeOutputCandidate",
};
export const sourceTypeKey = (type: string): TextKey => SOURCE_TYPE_KEY[type] ?? "outputSourceTypeOther";

function Select({ label, value, options, onChange, testId }: { label: string; value: string; options: readonly { value: string; label: string }[]; onChange: (value: string) => void; testId?: string }) {
  return (
    <label className="form-field">
      <span>{label}</span>
      <select value={value} data-testid={testId} onChange={(event) => onChange(event.target.value)}>
        {options.map((option) => <option key={option.value} value={option.value}>{option.label}</option>)}
      </select>
    </label>
  );
}

export interface SourceCandidate {
  type: string;
  id: string;
  title: string;
  summary: string;
}

export interface ObjectFormDialogProps {
  form: ObjectForm;
  projectTitle: string;
  candidates: readonly OutputListRow[];
  error?: string;
  saving: boolean;
  sources?: OutputSourceSummary;
  sourceCandidates?: readonly SourceCandidate[] | "loading" | "failed";
  onChange: (form: ObjectForm) => void;
  onSave: () => void;
  onClear: () => void;
  onDelete?: () => void;
  onClose: () => void;
  onSourcesChanged: (message: TextKey) => void;
  /** Runs one of the form's own source writes (`act`: what a refusal did not do); the page reads the sources again itself afterwards. */
  runWrite: (write: () => Promise<unknown>, act: RefusedAct) => Promise<void>;
}

export function ObjectFormDialog(props: ObjectFormDialogProps) {
  const { t } = useI18n();
  const { form, onChange } = props;
  const set = (patch: Partial<ObjectForm>) => onChange(withFormField(form, patch));
  const layer = form.layer;
  const titleKey = form.mode === "create" ? "outputsFormCreateTitle" : "outputsFormEditTitle";
  const statusOptions = OUTPUT_LAYER_SPECS[layer].statuses.map((value) => ({ value, label: t(statusKey(value)) }));
  const typeOptions = TYPE_OPTIONS[layer].map((value) => ({ value, label: t(typeKey(value)) }));
  const levels = (full: boolean) => (full ? LEVELS_FULL : LEVELS).map((value) => ({ value, label: t(levelKey(value)) }));
  const statusSelect = <Select label={t("outputsFormStatus")} value={form.status} options={statusOptions} onChange={(status) => set({ status })} testId="outputs-form-status" />;
  const descriptionLabel: TextKey = layer === "resultItem" ? "outputsFormBriefNote" : layer === "outputGap" ? "outputsFormGapDescription" : "outputsFormDescription";
  return (
    <PlanningDialog title={t(titleKey).replace("{noun}", t(LAYER_NOUN[layer]))} className="outputs-object-form" onClose={props.onClose} busy={props.saving} testId="outputs-object-form">
      <label className="form-field">
        <span>{t(layer === "researchOutput" ? "outputsFormOutputName" : "outputsFormTitle")}</span>
        <input value={form.title} data-testid="outputs-form-title" onChange={(event) => set({ title: event.target.value })} />
      </label>
      <label className="form-field"><span>{t("project")}</span><input value={props.projectTitle} readOnly /></label>
      {/* A result item shows its status before its type; every other layer its type first. */}
      {layer === "resultItem" && statusSelect}
      <Select label={t("outputsFormType")} value={form.type} options={typeOptions} onChange={(type) => set({ type })} testId="outputs-form-type" />
      {layer !== "resultItem" && statusSelect}
      {layer === "finding" && <Select label={t("outputsFormConfidence")} value={form.confidence} options={levels(true)} onChange={(confidence) => set({ confidence })} testId="outputs-form-confidence" />}
      {(layer === "outputCandidate" || layer === "outputGap") && <Select label={t("outputsFormPriority")} value={form.priority} options={levels(false)} onChange={(priority) => set({ priority })} testId="outputs-form-priority" />}
      {(layer === "finding" || layer === "outputCandidate") && <Select label={t("outputsFormMaturity")} value={form.maturity} options={levels(layer === "finding")} onChange={(maturity) => set({ maturity })} testId="outputs-form-maturity" />}
      {layer === "outputGap" && form.mode === "create" && (
        props.candidates.length === 0
          ? <p className="form-error">{t("outputsGapNeedsCandidate")}</p>
          : <Select label={t("outputsFormLinkedCandidate")} value={form.candidateId} options={props.candidates.map((c) => ({ value: c.id, label: c.title || c.id }))} onChange={(candidateId) => set({ candidateId })} />
      )}
      {layer === "resultItem" && (
        <>
          <label className="form-field"><span>{t("outputsFormValue")}</span><input value={form.value} onChange={(event) => set({ value: event.target.value })} /></label>
          <label className="form-field"><span>{t("outputsFormUnit")}</span><input value={form.unit} onChange={(event) => set({ unit: event.target.value })} /></label>
        </>
      )}
      <label className="form-field">
        <span>{t(descriptionLabel)}</span>
        <textarea value={form.description} data-testid="outputs-form-description" onChange={(event) => set({ description: event.target.value })} />
      </label>
      {layer === "researchOutput" && (
        <label className="checkbox-field"><input type="checkbox" checked={form.usableForPaper} onChange={(event) => set({ usableForPaper: event.target.checked })} />{t("outputsFormUsableForPaper")}</label>
      )}
      <label className="checkbox-field"><input type="checkbox" checked={form.traceChecked} onChange={(event) => set({ traceChecked: event.target.checked })} />{t("outputsFormTrace")}</label>
      <SourceManager {...props} />
      <fieldset className="outputs-outline">
        <legend>{t("outputsFormOutline")}</legend>
        {outlineFields(layer).map((field) => (
          <label className="form-field" key={field.stableKey}>
            <span>{outlineLabel(t, layer, field.stableKey, field.displayLabel)}</span>
            <textarea value={form.outline[field.stableKey] ?? ""} data-testid={`outputs-outline-${field.stableKey}`} onChange={(event) => set({ outline: { ...form.outline, [field.stableKey]: event.target.value } })} />
          </label>
        ))}
      </fieldset>
      <DialogFailure text={props.error} testId="outputs-form-error" />
      <DataClearFooter
        contextKey={form.id || "new"} className="outputs-data-clear" testId="outputs-form" label={t("outputsFormDataClear")}
        clearLabel={t("outputsFormClear")} onClear={props.onClear}
        {...(props.onDelete ? { deleteLabel: t("outputsFormDelete"), onDelete: props.onDelete, deleteDisabled: props.saving } : {})}
      >
        <button type="button" className="primary-button" data-testid="outputs-form-save" disabled={props.saving} onClick={props.onSave}>{t(props.saving ? "outputsFormSaving" : "outputsFormSave")}</button>
        <button type="button" className="secondary-button" disabled={props.saving} onClick={props.onClose}>{t("outputsFormCancel")}</button>
      </DataClearFooter>
    </PlanningDialog>
  );
}

/** A source added to an object deleted meanwhile. */
class SourceOwnerGone extends Error {}

/** How a refused source write is said, in the manager and in the page's feedback alike. */
export const sourceRefusal = (failure: unknown, act: RefusedAct): RefusalOptions => ({ act, ...(failure instanceof SourceOwnerGone ? { gone: true } : {}) });

function SourceManager({ form, sources, sourceCandidates, saving, onSourcesChanged, runWrite }: ObjectFormDialogProps) {
  const { t } = useI18n();
  const allowed = ALLOWED_SOURCES[form.layer] ?? [];
  const [type, setType] = useState(allowed[0] ?? "other");
  const [objectId, setObjectId] = useState("");
  const [manualTitle, setManualTitle] = useState("");
  const [note, setNote] = useState("");
  const [error, setError] = useState<string>();
  const [editing, setEditing] = useState<{ id: string; note: string; title: string }>();
  const [removing, setRemoving] = useState<string>();
  // An add, a card's save or its removal runs alone: a second press meanwhile would write twice.
  const writing = useOneWrite();
  if (form.mode === "create" || !form.id) return <p className="outputs-source-hint">{t("outputSourceSaveOwnerFirst")}</p>;
  const ownerId = form.id;
  const cards = sources?.cards ?? [];
  const options = Array.isArray(sourceCandidates) ? sourceCandidates.filter((c) => c.type === type && !(c.type === form.layer && c.id === ownerId)) : [];
  const run = async (work: () => Promise<unknown>, success: TextKey, act: RefusedAct = "save") => !!(await writing.run(async () => {
    try {
      await runWrite(work, act);
      setError(undefined);
      onSourcesChanged(success);
      return true;
    } catch (failure) {
      setError(refusalText(failure, t, sourceErrorKey, sourceRefusal(failure, act)));
      return false;
    }
  }));
  const refuse = (key: TextKey) => setError(t(key));
  const add = async () => {
    if (type === "other" && manualTitle.trim() === "") return refuse("outputSourceManualTitleRequired");
    if (type !== "other" && objectId === "") return refuse("outputSourceObjectRequired");
    if (type === form.layer && objectId === ownerId) return refuse("outputSourceSelfInvalid");
    const duplicate = cards.some((card) => (type === "other" ? card.sourceType === "other" && sameManualTitle(card.sourceTitleSnapshot, manualTitle) : card.sourceType === type && card.sourceId === objectId));
    if (duplicate) return refuse("outputSourceDuplicate");
    const chosen = options.find((c) => c.id === objectId);
    const done = await run(async () => {
      // The object was deleted meanwhile (its form kept open over it): nothing is linked to it.
      if (!(await getOutputRecord(form.layer, ownerId))) throw new SourceOwnerGone();
      return createOutputSourceLink({
        projectId: form.projectId, ownerType: form.layer, ownerId, sourceType: type, sourceId: type === "other" ? null : objectId,
        sourceTitleSnapshot: type === "other" ? manualTitle : chosen?.title ?? objectId, sourceSummarySnapshot: type === "other" ? null : chosen?.summary ?? null,
        sourceNote: note, relationType: type === "other" ? "manual" : "supporting",
      });
    }, "outputSourceAdded");
    if (done) {
      setObjectId("");
      setManualTitle("");
      setNote("");
    }
    return undefined;
  };
  return (
    <section className="outputs-source-manager" data-testid="outputs-source-manager">
      <h3>{t("outputSourceManage")}</h3>
      <p className="muted">{t("outputSourceManageBoundary")}</p>
      {/* The form's save closes the form when it answers: nothing new is typed here meanwhile. */}
      {saving && <p className="muted" role="status" data-testid="outputs-source-saving">{t("outputSourceWaitForSave")}</p>}
      <fieldset className="outputs-source-fields" disabled={saving || writing.busy}>
      {cards.length > 0 && <ul>
        {cards.map((card) => (
          <li key={card.id} data-testid="outputs-source-manager-card">
            <strong>{card.sourceTitle}</strong> · {t(sourceTypeKey(card.sourceType))}{card.sourceNote ? ` · ${card.sourceNote}` : ""}
            {editing?.id === card.id ? (
              <span>
                {card.sourceType === "other" && <input aria-label={t("outputSourceManualTitle")} value={editing.title} onChange={(event) => setEditing({ ...editing, title: event.target.value })} />}
                <input aria-label={t("outputSourceNote")} value={editing.note} onChange={(event) => setEditing({ ...editing, note: event.target.value })} />
                <button type="button" className="primary-button" onClick={() => void run(() => updateOutputSourceLink(card.id, card.sourceType === "other" ? { sourceNote: editing.note, sourceTitleSnapshot: editing.title } : { sourceNote: editing.note }), "outputSourceUpdated").then((ok) => ok && setEditing(undefined))}>{t("save")}</button>
                <button type="button" className="secondary-button" onClick={() => setEditing(undefined)}>{t("cancel")}</button>
              </span>
            ) : removing === card.id ? (
              <span>
                {t("outputSourceRemoveConfirm")}
                <button type="button" className="danger-button" onClick={() => void run(async () => {
                  if (!(await removeOutputSourceLink(card.id))) throw new Error("Source relation could not be removed.");
                }, "outputSourceRemoved", "delete").then(() => setRemoving(undefined))}>{t("delete")}</button>
                <button type="button" className="secondary-button" onClick={() => setRemoving(undefined)}>{t("cancel")}</button>
              </span>
            ) : (
              <span>
                <button type="button" className="secondary-button" onClick={() => setEditing({ id: card.id, note: card.sourceNote ?? "", title: card.sourceTitleSnapshot })}>{t("edit")}</button>
                <button type="button" className="secondary-button" onClick={() => setRemoving(card.id)}>{t("delete")}</button>
              </span>
            )}
          </li>
        ))}
      </ul>}
      <div className="outputs-source-add">
        <Select label={t("outputSourceType")} value={type} options={allowed.map((value) => ({ value, label: t(sourceTypeKey(value)) }))} onChange={(value) => { setType(value); setObjectId(""); }} testId="outputs-source-type" />
        {type === "other" ? (
          <label className="form-field"><span>{t("outputSourceManualTitle")}</span><input value={manualTitle} data-testid="outputs-source-manual-title" onChange={(event) => setManualTitle(event.target.value)} /></label>
        ) : sourceCandidates === "loading" ? (
          <p>{t("outputSourceCandidatesLoading")}</p>
        ) : sourceCandidates === "failed" ? (
          <p className="form-error">{t("outputSourceCandidatesFailed")}</p>
        ) : (
          <Select label={t("outputSourceObject")} value={objectId} testId="outputs-source-object"
            options={[{ value: "", label: options.length === 0 ? t("outputSourceNoCandidates") : t("outputSourceObjectPlaceholder") }, ...options.map((c) => ({ value: c.id, label: c.title }))]}
            onChange={setObjectId} />
        )}
        <label className="form-field"><span>{t("outputSourceNote")}</span><input value={note} onChange={(event) => setNote(event.target.value)} /></label>
        <button type="button" className="secondary-button" data-testid="outputs-source-add" onClick={() => void add()}>{t("outputSourceAdd")}</button>
        <DialogFailure text={error} testId="outputs-source-error" />
      </div>
      </fieldset>
    </section>
  );
}

export interface DepositionState {
  sourceLayer: OutputLayer;
  sourceId: string;
  /** The source's title as drawn when the deposition was asked, for an answer once the person has left it. */
  sourceTitle?: string;
  target: OutputLayer;
  tab: "createNew" | "addExisting";
  draft: DepositionDraft;
  search: string;
  targetId: string;
  note: string;
  saving: boolean;
  error?: string;
  turn: Turn;
}

export function DepositionDialog({ state, existing, duplicateIds, onChange, onSubmit, onClose }: {
  state: DepositionState; existing: readonly OutputListRow[]; duplicateIds: ReadonlySet<string>;
  onChange: (state: DepositionState) => void; onSubmit: () => void; onClose: () => void;
}) {
  const { t } = useI18n();
  const texts = DEPOSITION_TEXTS[state.target];
  if (!texts) return null;
  const set = (patch: Partial<DepositionState>) => onChange({ ...state, ...patch });
  const setDraft = (patch: Partial<DepositionDraft>) => set({ draft: { ...state.draft, ...patch } });
  const matches = existing.filter((row) => row.title.toLowerCase().includes(state.search.trim().toLowerCase()));
  const duplicate = state.tab === "addExisting" && duplicateIds.has(state.targetId);
  return (
    <PlanningDialog title={t(texts.title)} className="outputs-deposition" onClose={onClose} busy={state.saving} testId="outputs-deposition">
      <p>{t("outputDepositionTarget")}{t("outputsLabelSeparator")}{t(texts.target)}</p>
      <div className="tabs" role="tablist">
        {(["createNew", "addExisting"] as const).map((tab) => (
          <button key={tab} type="button" role="tab" aria-selected={state.tab === tab} className={state.tab === tab ? "primary-button" : "secondary-button"} data-testid={`outputs-deposition-tab-${tab}`} onClick={() => set({ tab, error: undefined })}>
            {t(tab === "createNew" ? "outputDepositionCreateNew" : "outputDepositionAddExisting")}
          </button>
        ))}
      </div>
      {state.tab === "createNew" ? (
        <>
          <label className="form-field"><span>{t("outputDepositionNewTitle")}</span><input value={state.draft.title} data-testid="outputs-deposition-title" onChange={(event) => setDraft({ title: event.target.value })} /></label>
          <Select label={t("outputDepositionObjectType")} value={state.draft.entityType} options={(DEPOSITION_TYPES[state.target] ?? []).map((value) => ({ value, label: t(typeKey(value)) }))} onChange={(entityType) => setDraft({ entityType })} />
          {state.target !== "researchOutput" && (
            <label className="form-field"><span>{t("outputDepositionDescription")}</span><textarea value={state.draft.description} onChange={(event) => setDraft({ description: event.target.value })} /></label>
          )}
        </>
      ) : (
        <>
          <label className="form-field"><span>{t("outputDepositionSearchExisting")}</span><input value={state.search} onChange={(event) => set({ search: event.target.value })} /></label>
          {existing.length === 0 ? <p>{t("outputDepositionNoExisting")}</p> : (
            <Select label={t("outputDepositionSelectExisting")} value={state.targetId} testId="outputs-deposition-existing"
              options={[{ value: "", label: t("outputDepositionSelectExistingPlaceholder") }, ...matches.map((row) => ({ value: row.id, label: row.title || row.id }))]} onChange={(targetId) => set({ targetId, error: undefined })} />
          )}
          {duplicate && <p className="form-error" data-testid="outputs-deposition-duplicate">{t("outputDepositionDuplicate")}</p>}
        </>
      )}
      <label className="form-field"><span>{t("outputDepositionSourceNote")}</span><input value={state.note} data-testid="outputs-deposition-note" onChange={(event) => set({ note: event.target.value })} /></label>
      <p className="muted">{t("outputDepositionSourceNoteBoundary")}</p>
      <DialogFailure text={state.error} testId="outputs-deposition-error" />
      <div className="dialog-actions">
        <button type="button" className="primary-button" data-testid="outputs-deposition-submit" disabled={state.saving || duplicate || (state.tab === "addExisting" && state.targetId === "")} onClick={onSubmit}>
          {t(state.saving ? "outputDepositionSaving" : state.tab === "createNew" ? texts.confirmCreate : texts.confirmAdd)}
        </button>
        <button type="button" className="secondary-button" disabled={state.saving} onClick={onClose}>{t("outputSourceCancel")}</button>
      </div>
    </PlanningDialog>
  );
}

export interface PathEditorState {
  layer: OutputLayer;
  ownerId: string;
  /** The owner's title as drawn at the opening, for an answer once the person has left it. */
  ownerTitle?: string;
  id?: string;
  title: string;
  path: string;
  notes: string;
  fileType: string;
  error?: string;
  saving: boolean;
  /** An edited record's fields as filled, so a save sends only what changed since. */
  opened?: Pick<PathEditorState, "title" | "path" | "notes">;
  turn: Turn;
}

export function PathEditorDialog({ state, onChange, onSave, onClose }: { state: PathEditorState; onChange: (state: PathEditorState) => void; onSave: () => void; onClose: () => void }) {
  const { t } = useI18n();
  const set = (patch: Partial<PathEditorState>) => onChange({ ...state, ...patch });
  const choose = async (kind: "file" | "folder") => {
    const result = await (kind === "file" ? selectFile() : selectFolder());
    if (result.ok) {
      const chosen = result.path || result.paths[0] || "";
      if (chosen) set({ path: chosen, fileType: kind === "folder" ? "folder" : state.fileType, title: state.title || fileNameOf(chosen) });
    } else if (result.status === "failed") {
      set({ error: result.errorMessage || t("outputPathActionFailed") });
    }
  };
  return (
    <PlanningDialog title={t(state.id ? "outputEditPathRecord" : "outputAddPathRecord")} className="outputs-path-editor" onClose={onClose} busy={state.saving} testId="outputs-path-editor">
      <label className="form-field"><span>{t("outputsPathTitleLabel")}</span><input value={state.title} placeholder={t("outputPathTitlePlaceholder")} data-testid="outputs-path-title" onChange={(event) => set({ title: event.target.value })} /></label>
      <label className="form-field">
        <span>{t("outputPathField")}</span>
        <input value={state.path} placeholder={t("outputPathInputPlaceholder")} data-testid="outputs-path-input" onChange={(event) => set({ path: event.target.value })} />
      </label>
      {!state.id && (
        <div className="file-ref-path-actions">
          <button type="button" className="secondary-button" onClick={() => void choose("file")}>{t("outputSelectFile")}</button>
          <button type="button" className="secondary-button" onClick={() => void choose("folder")}>{t("outputSelectFolder")}</button>
        </div>
      )}
      <label className="form-field"><span>{t("outputNotesField")}</span><textarea value={state.notes} data-testid="outputs-path-notes" onChange={(event) => set({ notes: event.target.value })} /></label>
      {state.path.trim() === "" && <p className="muted">{t("outputPathRequired")}</p>}
      <DialogFailure text={state.error} testId="outputs-path-error" />
      <div className="dialog-actions">
        <button type="button" className="primary-button" data-testid="outputs-path-save" disabled={state.saving || state.path.trim() === ""} onClick={onSave}>{t("save")}</button>
        <button type="button" className="secondary-button" disabled={state.saving} onClick={onClose}>{t("cancel")}</button>
      </div>
    </PlanningDialog>
  );
}

export interface CardEditorState {
  gapId: string;
  /** The gap's title as drawn at the opening, for an answer once the person has left it. */
  gapTitle?: string;
  id?: string;
  type: "route" | "task";
  title: string;
  description: string;
  /** A new card whose description is left blank gets this one, in the page's language. */
  defaultDescription?: string;
  status: string;
  priority: string;
  error?: string;
  saving: boolean;
  /** An edited card's fields as filled, so a save sends only what changed since. */
  opened?: Pick<CardEditorState, "title" | "description" | "status" | "priority">;
  turn: Turn;
}

export function FeedbackCardDialog({ state, onChange, onSave, onClose }: { state: CardEditorState; onChange: (state: CardEditorState) => void; onSave: () => void; onClose: () => void }) {
  const { t } = useI18n();
  const set = (patch: Partial<CardEditorState>) => onChange({ ...state, ...patch });
  const title: TextKey = state.id ? "outputGapFeedbackCardEdit" : state.type === "route" ? "outputGapFeedbackCardCreateRouteTitle" : "outputGapFeedbackCardCreateTaskTitle";
  return (
    <PlanningDialog title={t(title)} className="outputs-card-editor" onClose={onClose} busy={state.saving} testId="outputs-card-editor">
      <label className="form-field"><span>{t("outputsCardTitleLabel")}</span><input value={state.title} data-testid="outputs-card-title" onChange={(event) => set({ title: event.target.value })} /></label>
      <label className="form-field"><span>{t("outputsCardDescriptionLabel")}</span><textarea value={state.description} onChange={(event) => set({ description: event.target.value })} /></label>
      <Select label={t("outputsCardStatusLabel")} value={state.status} options={[{ value: "pending", label: t("outputGapFeedbackCardPending") }, { value: "resolved", label: t("outputGapFeedbackCardResolved") }]} onChange={(status) => set({ status })} />
      <Select label={t("outputsCardPriorityLabel")} value={state.priority}
        options={[{ value: "high", label: t("outputGapFeedbackCardPriorityHigh") }, { value: "medium", label: t("outputGapFeedbackCardPriorityMedium") }, { value: "low", label: t("outputGapFeedbackCardPriorityLow") }]}
        onChange={(priority) => set({ priority })} />
      <DialogFailure text={state.error} testId="outputs-card-error" />
      <div className="dialog-actions">
        <button type="button" className="primary-button" data-testid="outputs-card-save" disabled={state.saving} onClick={onSave}>{t("save")}</button>
        <button type="button" className="secondary-button" disabled={state.saving} onClick={onClose}>{t("cancel")}</button>
      </div>
    </PlanningDialog>
  );
}
