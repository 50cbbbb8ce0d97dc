// The summary card and path-record panel of an experiment or run, and the result-metric panel of a run.
import type { ReactNode } from "react";
import { shortPathDisplay } from "../../data/paths/display";
import { useI18n } from "../../i18n/I18nProvider";
import { isKeyResult } from "../../services/experimentRecords";
import { resolveFileRefOpenKind, type LocalFileActionResult } from "../../services/localFileActions";
import { FileRefPathActions, FileRefPathPicker } from "../../shell/FileRefPathActions";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { Field } from "./ExperimentForms";
import { pageText, VALUE_TYPE_LABELS, type PageTextKey } from "./experimentTexts";
import { pathRecordTitle, type MetricForm, type PathForm } from "./experimentsModel";
import type { Row } from "../../data/row";
import type { Bound } from "../../shell/currentRecord";

function usePageText() {
  const { language } = useI18n();
  return (key: PageTextKey) => pageText(language, key);
}

/** An experiment's or run's summary fields, each under its label, with the owner's actions below. */
export function SummaryCard({ testId, actionsTestId, fields, children }: { testId: string; actionsTestId: string; fields: [label: string, text: string][]; children: ReactNode }) {
  return (
    <section className="experiment-panel" data-testid={testId}>
      {fields.map(([label, text]) => <div key={label}><h5>{label}</h5><p>{text}</p></div>)}
      <div className="experiment-manuscript-entry" data-testid={actionsTestId}>{children}</div>
    </section>
  );
}

/** Bound to the experiment or run the path record belongs to. */
export interface PathEditorState extends Bound {
  ownerType: "experiment" | "experimentRun";
  experimentId: string;
  fileRefId?: string;
  form: PathForm;
  /** Why the last save failed. */
  error?: string;
}

const FILE_TYPES = ["other", "data_folder", "raw_data", "processed_data", "figure", "document", "code"];

function PathCard({ record, workspace, onEdit, onDelete, onResult }: { record: Row; workspace?: boolean; onEdit?: () => void; onDelete?: () => void; onResult: (result: LocalFileActionResult) => void }) {
  const tx = usePageText();
  const path = String(record.path ?? "");
  const folder = record.resourceKind === "folder" || resolveFileRefOpenKind(record.fileType, path) === "folder";
  return (
    <article className="path-record-card" data-testid={workspace ? "path-record-workspace" : "path-record-card"}>
      <strong>{workspace ? tx("workspaceFolder") : pathRecordTitle(record)}</strong>
      <p title={path}>{shortPathDisplay(path)}</p>
      <FileRefPathActions
        path={path}
        resourceKind={folder ? "folder" : "file"}
        openKind={folder ? "folder" : resolveFileRefOpenKind(record.fileType, path)}
        labels={folder ? { open: tx("openFolder"), reveal: tx("openFolder"), copy: tx("copyFolderPath") } : { open: tx("openFile"), reveal: tx("openContainingFolder"), copy: tx("copyPath") }}
        onResult={onResult}
      />
      {!workspace && (
        <div className="button-row">
          <button type="button" className="secondary-button" data-testid="path-record-edit" onClick={onEdit}>{tx("editPath")}</button>
          <button type="button" className="danger-button" data-testid="path-record-delete" onClick={onDelete}>{tx("delete")}</button>
        </div>
      )}
    </article>
  );
}

export function PathRecordPanel(props: {
  ownerType: "experiment" | "experimentRun";
  workspace?: Row;
  attachments: Row[];
  expanded: boolean;
  onToggle: () => void;
  editor?: PathEditorState;
  saving: boolean;
  onOpenEditor: (record?: Row) => void;
  onEditorChange: (form: PathForm) => void;
  onCloseEditor: () => void;
  onSubmit: () => void;
  onDelete: (record: Row) => void;
  onResult: (result: LocalFileActionResult) => void;
}) {
  const { t } = useI18n();
  const tx = usePageText();
  const editor = props.editor?.ownerType === props.ownerType ? props.editor : undefined;
  const open = props.expanded || !!editor;
  const testPrefix = props.ownerType === "experiment" ? "experiment-paths" : "run-paths";
  return (
    <section className="experiment-panel path-record-panel" data-testid={testPrefix}>
      <button type="button" className="route-group__toggle" aria-expanded={open} onClick={props.onToggle}>{open ? "▾" : "▸"} {tx("pathRecords")}</button>
      {open && (
        <>
          <button type="button" className="secondary-button" data-testid={`${testPrefix}-add`} onClick={() => props.onOpenEditor()}>{tx("addPath")}</button>
          {props.workspace && <PathCard record={props.workspace} workspace onResult={props.onResult} />}
          {props.attachments.map((record) => (
            <PathCard key={String(record.id)} record={record} onEdit={() => props.onOpenEditor(record)} onDelete={() => props.onDelete(record)} onResult={props.onResult} />
          ))}
          {!props.workspace && props.attachments.length === 0 && <p>{tx("noPathRecords")}</p>}
          {editor && (
            <form className="path-record-editor" data-testid={`${testPrefix}-editor`} onSubmit={(event) => { event.preventDefault(); props.onSubmit(); }}>
              <Field label={tx("fileType")}>
                <select value={editor.form.fileType} onChange={(e) => props.onEditorChange({ ...editor.form, fileType: e.target.value })}>
                  {[...new Set([...FILE_TYPES, editor.form.fileType])].map((type) => <option key={type} value={type}>{type}</option>)}
                </select>
              </Field>
              <Field label={tx("path")}><input data-testid={`${testPrefix}-path`} value={editor.form.path} onChange={(e) => props.onEditorChange({ ...editor.form, path: e.target.value, fileType: "other" })} /></Field>
              <FileRefPathPicker fileLabel={tx("chooseFile")} folderLabel={tx("chooseFolder")} onResult={(result) => {
                if (result.ok) props.onEditorChange({ ...editor.form, path: result.path, fileType: result.actionType === "select_folder" ? "data_folder" : "other" });
                props.onResult(result);
              }} />
              <Field label={tx("title")}><input data-testid={`${testPrefix}-title`} value={editor.form.title} onChange={(e) => props.onEditorChange({ ...editor.form, title: e.target.value })} /></Field>
              <Field label={tx("description")}><textarea value={editor.form.description} onChange={(e) => props.onEditorChange({ ...editor.form, description: e.target.value })} /></Field>
              <DialogFailure text={editor.error} testId={`${testPrefix}-error`} />
              <div className="button-row">
                <button type="submit" className="primary-button" data-testid={`${testPrefix}-save`} disabled={props.saving}>{t("save")}</button>
                <button type="button" className="secondary-button" onClick={props.onCloseEditor}>{t("cancel")}</button>
              </div>
            </form>
          )}
        </>
      )}
    </section>
  );
}

/** Bound to the metric's run. */
export interface MetricEditorState extends Bound {
  experimentId: string;
  /** The stored metric edited, as it was read. */
  metric?: Row;
  form: MetricForm;
  /** The form as a stored metric opened. */
  opened?: MetricForm;
  /** Why the last save failed. */
  error?: string;
}

export function MetricPanel(props: {
  metrics: Row[];
  generated: Record<string, Row>;
  editor?: MetricEditorState;
  saving: boolean;
  onAdd: () => void;
  onEdit: (metric: Row) => void;
  onEditorChange: (form: MetricForm) => void;
  onCloseEditor: () => void;
  onSubmit: () => void;
  onToggleKey: (metric: Row) => void;
  onDelete: (metric: Row) => void;
  onGenerate: (metric: Row) => void;
}) {
  const { t } = useI18n();
  const tx = usePageText();
  const editor = props.editor;
  const set = (patch: Partial<MetricForm>) => editor && props.onEditorChange({ ...editor.form, ...patch });
  return (
    <section className="experiment-panel" data-testid="metric-panel">
      <header className="routes-panel__header">
        <h3>{tx("metrics")}</h3>
        <button type="button" className="secondary-button" data-testid="metric-add" onClick={props.onAdd}>{tx("addMetric")}</button>
      </header>
      {props.metrics.length === 0 && <p>{tx("metricsEmpty")}</p>}
      {props.metrics.map((metric) => {
        const id = String(metric.id);
        const key = isKeyResult(metric);
        const value = metric.value === undefined || metric.value === null ? "" : String(metric.value);
        return (
          <article key={id} className="metric-card" data-testid="metric-card">
            <strong>{String(metric.name ?? "")}</strong>
            {key && <span className="planning-pill" data-testid="metric-key-badge">{tx("keyResult")}</span>}
            {props.generated[id] && <span className="planning-pill">{tx("generated")}</span>}
            <p data-testid="metric-value">{value}{metric.unit ? ` ${String(metric.unit)}` : ""}</p>
            {typeof metric.description === "string" && metric.description && <p>{metric.description}</p>}
            <div className="button-row">
              <button type="button" className="secondary-button" onClick={() => props.onEdit(metric)}>{tx("editMetric")}</button>
              <button type="button" className="secondary-button" data-testid="metric-key-toggle" onClick={() => props.onToggleKey(metric)}>{tx(key ? "unmarkKey" : "markKey")}</button>
              <button type="button" className="secondary-button" data-testid="metric-generate" onClick={() => props.onGenerate(metric)}>
                {props.generated[id] ? tx("generateAgain") : t("experimentGenerateResult")}
              </button>
              <button type="button" className="danger-button" data-testid="metric-delete" onClick={() => props.onDelete(metric)}>{tx("delete")}</button>
            </div>
          </article>
        );
      })}
      {editor && (
        <form className="metric-editor" data-testid="metric-editor" onSubmit={(event) => { event.preventDefault(); props.onSubmit(); }}>
          {editor.metric && props.generated[String(editor.metric.id)] && <p>{tx("generatedNote")}</p>}
          <Field label={tx("metricName")}><input data-testid="metric-form-name" value={editor.form.name} onChange={(e) => set({ name: e.target.value })} /></Field>
          <Field label={tx("metricValue")}><input data-testid="metric-form-value" value={editor.form.value} onChange={(e) => set({ value: e.target.value })} /></Field>
          <Field label={tx("metricUnit")}><input data-testid="metric-form-unit" value={editor.form.unit} onChange={(e) => set({ unit: e.target.value })} /></Field>
          <Field label={tx("metricGroup")}><input value={editor.form.metricGroup} onChange={(e) => set({ metricGroup: e.target.value })} /></Field>
          <Field label={tx("metricDescription")}><textarea value={editor.form.description} onChange={(e) => set({ description: e.target.value })} /></Field>
          <Field label={tx("valueType")}>
            <select data-testid="metric-form-type" value={editor.form.valueType} onChange={(e) => set({ valueType: e.target.value })}>
              {Object.entries(VALUE_TYPE_LABELS).map(([value, label]) => <option key={value} value={value}>{label}</option>)}
            </select>
          </Field>
          <label className="planning-field--inline"><input type="checkbox" checked={editor.form.isKeyResult} onChange={(e) => set({ isKeyResult: e.target.checked })} />{tx("keyResult")}</label>
          <DialogFailure text={editor.error} testId="metric-form-error" />
          <div className="button-row">
            <button type="submit" className="primary-button" data-testid="metric-form-save" disabled={props.saving}>{props.saving ? tx("saving") : tx("saveMetric")}</button>
            <button type="button" className="secondary-button" disabled={props.saving} onClick={props.onCloseEditor}>{t("cancel")}</button>
          </div>
        </form>
      )}
    </section>
  );
}
