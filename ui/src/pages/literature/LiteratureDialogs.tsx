// The Literature page's modal editors: the literature editor, the project-specific notes editor,
// the path record editor and the result-item generation dialog. Thin: values in, events out.
import { useI18n } from "../../i18n/I18nProvider";
import { IMPORTANCE_LEVELS, PUBLICATION_TYPES, READING_STATUSES } from "../../services/literatureRecords";
import type { GeneratedResultItemDraft } from "../../services/resultItems/resultItemGeneration";
import { DataClearFooter } from "../../shell/DataClearFooter";
import { FileRefPathPicker } from "../../shell/FileRefPathActions";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { emptyLiteratureForm, type LiteratureForm, type NotesForm, type PathForm } from "./literatureModel";
import { pageText, vocabularyLabel, type PageTextKey } from "./literatureTexts";
import type { Row } from "../../data/row";

function useTexts() {
  const { t, language } = useI18n();
  const tx = (key: PageTextKey) => pageText(language, key);
  /** An editor's title naming the entry it writes to. */
  const titleOf = (editor: string, entryTitle: string) => t("literatureEditorOf").replace("{editor}", editor).replace("{title}", entryTitle || tx("untitled"));
  return { t, language, tx, titleOf };
}

function TextField({ label, value, onChange, multiline, placeholder, testId }: { label: string; value: string; onChange: (value: string) => void; multiline?: boolean; placeholder?: string; testId?: string }) {
  return (
    <label className="form-field">
      <span>{label}</span>
      {multiline
        ? <textarea value={value} placeholder={placeholder} data-testid={testId} onChange={(event) => onChange(event.target.value)} />
        : <input value={value} placeholder={placeholder} data-testid={testId} onChange={(event) => onChange(event.target.value)} />}
    </label>
  );
}

export function LiteratureEditor(props: {
  mode: "create" | "edit";
  /** The stored title of the entry edited. */
  entryTitle?: string;
  form: LiteratureForm;
  onChange: (form: LiteratureForm) => void;
  projects: Row[];
  orphanedProjectId?: string;
  archived: boolean;
  saving: boolean;
  /** Why the last save failed. */
  error?: string | undefined;
  onSave: () => void;
  onClose: () => void;
  onDelete?: () => void;
  onArchiveToggle?: () => void;
}) {
  const { t, language, tx, titleOf } = useTexts();
  const { form, onChange } = props;
  const set = <K extends keyof LiteratureForm>(key: K) => (value: LiteratureForm[K]) => onChange({ ...form, [key]: value });
  const options = (values: readonly string[], vocabulary: "publicationType" | "readingStatus" | "importance") =>
    values.map((value) => <option key={value} value={value}>{vocabularyLabel(language, vocabulary, value)}</option>);
  return (
    <PlanningDialog title={props.mode === "create" ? t("literatureNewTitle") : titleOf(t("literatureEditTitle"), props.entryTitle ?? "")} className="literature-editor page-dialog-wide" onClose={props.onClose} testId="literature-editor">
      <form onSubmit={(event) => { event.preventDefault(); props.onSave(); }}>
        <fieldset>
          <legend>{tx("basicInfo")}</legend>
          <TextField label={tx("title")} value={form.title} onChange={set("title")} testId="literature-title" />
          <label className="form-field"><span>{tx("readingStatus")}</span>
            <select value={form.readingStatus} onChange={(event) => set("readingStatus")(event.target.value)}>{options(READING_STATUSES, "readingStatus")}</select>
          </label>
          <TextField label={tx("authors")} value={form.authors} onChange={set("authors")} placeholder={tx("authorsPlaceholder")} testId="literature-authors" />
          <TextField label={tx("year")} value={form.year} onChange={set("year")} testId="literature-year" />
          <label className="form-field literature-editor__project"><span>{tx("project")}</span>
            <select value={form.primaryProjectId} data-testid="literature-project" onChange={(event) => set("primaryProjectId")(event.target.value)}>
              <option value="">{tx("noProject")}</option>
              {props.orphanedProjectId && <option value={props.orphanedProjectId}>{tx("relationOrphaned")}</option>}
              {props.projects.map((project) => <option key={String(project.id)} value={String(project.id)}>{String(project.title ?? project.id)}</option>)}
            </select>
          </label>
          <label className="form-field"><span>{tx("type")}</span>
            <select value={form.publicationType} onChange={(event) => set("publicationType")(event.target.value)}><option value="">{tx("notSet")}</option>{options(PUBLICATION_TYPES, "publicationType")}</select>
          </label>
          <TextField label={tx("venue")} value={form.venue} onChange={set("venue")} />
          <TextField label="DOI" value={form.doi} onChange={set("doi")} />
          <TextField label="URL" value={form.url} onChange={set("url")} />
          <label className="form-field"><span>{tx("importance")}</span>
            <select value={form.importance} onChange={(event) => set("importance")(event.target.value)}><option value="">{tx("notSet")}</option>{options(IMPORTANCE_LEVELS, "importance")}</select>
          </label>
          <TextField label={tx("keywords")} value={form.keywords} onChange={set("keywords")} placeholder={tx("commaSeparated")} />
          <TextField label={tx("tags")} value={form.tags} onChange={set("tags")} placeholder={tx("commaSeparated")} />
          <label className="form-check"><input type="checkbox" checked={form.researchTraceDisplayChecked} onChange={(event) => set("researchTraceDisplayChecked")(event.target.checked)} />{tx("showInTrace")}</label>
        </fieldset>
        <fieldset>
          <legend>{tx("outlineSection")}</legend>
          <TextField label={tx("abstract")} value={form.abstract} onChange={set("abstract")} multiline testId="literature-abstract" />
          <fieldset><legend>{tx("researchQuestionAndObject")}</legend>
            <TextField label={tx("researchQuestion")} value={form.outlineResearchProblem} onChange={set("outlineResearchProblem")} multiline />
            <TextField label={tx("applicationObject")} value={form.outlineApplicationObject} onChange={set("outlineApplicationObject")} multiline />
          </fieldset>
          <TextField label={tx("methodOverview")} value={form.outlineMethodOverview} onChange={set("outlineMethodOverview")} multiline />
          <TextField label={tx("mainConclusions")} value={form.outlineMainConclusion} onChange={set("outlineMainConclusion")} multiline />
          <TextField label={tx("limitations")} value={form.outlineLimitations} onChange={set("outlineLimitations")} multiline />
          <TextField label={tx("other")} value={form.outlineOther} onChange={set("outlineOther")} multiline />
        </fieldset>
        <DialogFailure text={props.error} testId="literature-editor-error" />
        <DataClearFooter
          contextKey={props.mode} label={tx("dataClearing")} clearLabel={t("clear")}
          onClear={() => onChange({ ...emptyLiteratureForm(), pdfPath: form.pdfPath, localFilePath: form.localFilePath, bibtexKey: form.bibtexKey, citationKey: form.citationKey, externalIdsText: form.externalIdsText })}
          {...(props.onDelete ? { deleteLabel: tx("delete"), onDelete: props.onDelete } : {})}
        >
          {props.onArchiveToggle && <button type="button" className="secondary-button" disabled={props.saving} onClick={props.onArchiveToggle}>{tx(props.archived ? "restore" : "archive")}</button>}
          <button type="submit" className="primary-button" disabled={props.saving} data-testid="literature-save">{t("save")}</button>
        </DataClearFooter>
      </form>
    </PlanningDialog>
  );
}

const NOTES_FIELDS: [keyof Omit<NotesForm, "researchTraceDisplayChecked">, PageTextKey][] = [
  ["projectSummary", "summary"], ["projectRelevance", "projectRelevance"], ["relatedObjectNotes", "relatedObjects"],
  ["reusableMethods", "reusableMethods"], ["comparableConclusions", "comparableConclusions"], ["other", "other"],
];

export function NotesEditor(props: { entryTitle: string; form: NotesForm; onChange: (form: NotesForm) => void; saving: boolean; error?: string | undefined; onSave: () => void; onClose: () => void; onDelete: () => void }) {
  const { t, tx, titleOf } = useTexts();
  const { form, onChange } = props;
  return (
    <PlanningDialog title={titleOf(tx("notesEditorTitle"), props.entryTitle)} className="literature-notes-editor" onClose={props.onClose} testId="literature-notes-editor">
      <form onSubmit={(event) => { event.preventDefault(); props.onSave(); }}>
        {NOTES_FIELDS.map(([key, label]) => <TextField key={key} label={tx(label)} value={form[key]} onChange={(value) => onChange({ ...form, [key]: value })} multiline testId={`literature-notes-${key}`} />)}
        <label className="form-check"><input type="checkbox" checked={form.researchTraceDisplayChecked} onChange={(event) => onChange({ ...form, researchTraceDisplayChecked: event.target.checked })} />{tx("showInTrace")}</label>
        <DialogFailure text={props.error} testId="literature-notes-error" />
        <DataClearFooter
          contextKey="notes" label={tx("dataClearing")} clearLabel={t("clear")} deleteLabel={tx("delete")} onDelete={props.onDelete}
          onClear={() => onChange({ projectSummary: "", projectRelevance: "", relatedObjectNotes: "", reusableMethods: "", comparableConclusions: "", other: "", researchTraceDisplayChecked: false })}
        >
          <button type="submit" className="primary-button" disabled={props.saving} data-testid="literature-notes-save">{t("save")}</button>
        </DataClearFooter>
      </form>
    </PlanningDialog>
  );
}

export function PathEditor(props: { form: PathForm; saving: boolean; error?: string | undefined; onChange: (form: PathForm) => void; onSave: () => void; onClose: () => void; onPicked: (result: LocalFileActionResult) => void }) {
  const { t, tx } = useTexts();
  const { form, onChange } = props;
  return (
    <div className="literature-path-editor" data-testid="literature-path-editor">
      <label className="form-field"><span>{tx("resourceKind")}</span>
        <select value={form.resourceKind} onChange={(event) => onChange({ ...form, resourceKind: event.target.value as PathForm["resourceKind"] })}>
          <option value="file">{tx("file")}</option><option value="folder">{tx("folder")}</option>
        </select>
      </label>
      <TextField label={tx("path")} value={form.path} onChange={(path) => onChange({ ...form, path, fileType: "other" })} testId="literature-path-input" />
      <FileRefPathPicker fileLabel={tx("chooseFile")} folderLabel={tx("chooseFolder")} onResult={props.onPicked} />
      <TextField label={tx("title")} value={form.title} onChange={(title) => onChange({ ...form, title })} />
      <TextField label={tx("description")} value={form.description} onChange={(description) => onChange({ ...form, description })} />
      <DialogFailure text={props.error} testId="literature-path-error" />
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={props.onClose}>{tx("cancel")}</button>
        <button type="button" className="primary-button" data-testid="literature-path-save" disabled={props.saving} onClick={props.onSave}>{t("save")}</button>
      </div>
    </div>
  );
}

export function ResultItemDialog(props: { draft: GeneratedResultItemDraft; error?: string; saving: boolean; onChange: (draft: GeneratedResultItemDraft) => void; onConfirm: () => void; onClose: () => void }) {
  const { t, tx } = useTexts();
  const { draft, onChange } = props;
  return (
    <PlanningDialog title={t("literatureGenerateResult")} className="literature-result-dialog" onClose={props.onClose} testId="literature-result-dialog">
      <p>{draft.sourceTitle}</p>
      <p>{t("externalGenerateResultSource")}: {t("outputSourceTypeLiterature")}</p>
      {draft.duplicateHint && <p role="status">{t("externalGenerateResultDuplicateHint")}</p>}
      <TextField label={t("externalGenerateResultTitle")} value={draft.resultItemTitle} onChange={(resultItemTitle) => onChange({ ...draft, resultItemTitle })} testId="literature-result-title" />
      <TextField label={t("externalGenerateResultSummary")} value={draft.summary} onChange={(summary) => onChange({ ...draft, summary })} multiline />
      <TextField label={t("externalGenerateResultSourceNote")} value={draft.sourceNote} onChange={(sourceNote) => onChange({ ...draft, sourceNote })} multiline />
      <DialogFailure text={props.error} testId="literature-result-error" />
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={props.onClose}>{tx("cancel")}</button>
        <button type="button" className="primary-button" disabled={props.saving} data-testid="literature-result-confirm" onClick={props.onConfirm}>
          {t(props.saving ? "externalGenerateResultSaving" : "externalGenerateResultConfirm")}
        </button>
      </div>
    </PlanningDialog>
  );
}
