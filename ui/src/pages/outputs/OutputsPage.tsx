// The Outputs page: five layers of one project's results, from result items to research outputs,
// with their details, forms, deposition into the next layer, sources, feedback cards, path records
// and the confirmed metadata-only delete.
import { memo, useMemo } from "react";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import { InterruptedSaveAsNotice } from "../../manuscriptWindows/InterruptedSaveAsNotice";
import { PageHeader } from "../../shell/PageHeader";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { OUTPUT_LAYER_SPECS, OUTPUT_LAYERS, type OutputLayer } from "../../services/outputLayers";
import type { OutputListRow } from "../../services/outputEntityQueries";
import { DepositionDialog, FeedbackCardDialog, ObjectFormDialog, PathEditorDialog, sourceRefusal } from "./OutputsDialogs";
import { clearedForm, filterRows, LAYER_PILL, LAYER_TITLE, outlineLabel, sourceErrorKey, statusKey, type ListFilter } from "./outputsModel";
import { OutputManuscriptEditors } from "../../manuscriptWindows/outputs/OutputManuscriptEditors";
import "../planning-kit/planning.css";
import "./outputs.css";
import { OutputDetail } from "./OutputDetail";
import { useOutputObjectForm } from "./useOutputObjectForm";
import { useOutputRecords } from "./useOutputRecords";
import { PAGE, useOutputsPage } from "./useOutputsPage";
import { WindowedList } from "../../shell/WindowedList";
import { PageLoadFailure } from "../../shell/PageLoadFailure";

export function OutputsPage() {
  const page = useOutputsPage();
  const objectForm = useOutputObjectForm(page);
  const records = useOutputRecords(page);
  const {
    t, ws, manuscripts, manuscript, confirmDialog, filters, form, setForm, sourceCandidates, deposition, setDeposition, depositionDuplicates, pathEditor, setPathEditor,
    cardEditor, setCardEditor, project, success, reportRefused, answered, own, setLayerFilter, selectRow,
  } = page;
  const { openCreate, closeForm, saveForm, deleteFromForm } = objectForm;
  const { submitDeposition, savePath, saveCard } = records;

  const renderLayer = (layer: OutputLayer) => {
    const state = ws.layers[layer];
    const disabled = !ws.projectId || ws.loading;
    return (
      <section key={layer} id={`outputs-layer-${layer}`} className="outputs-layer page-card" data-testid={`outputs-layer-${layer}`}>
        <header className="outputs-layer__header page-card__header">
          <h2>{t(LAYER_TITLE[layer])} <span className="count page-count">{state.rows.length}</span></h2>
          <button type="button" className="primary-button" data-testid={`outputs-new-${layer}`} disabled={disabled}
            title={ws.projectId ? t("outputsNewHint").replace("{layer}", t(LAYER_TITLE[layer])) : t("outputsSelectProjectHint")} onClick={() => openCreate(layer)}>{t("new")}</button>
        </header>
        <div className="outputs-layer__body page-split">
          <LayerList layer={layer} rows={filters[layer].status === "archived" ? state.archivedRows : state.rows} selectedId={state.selectedId} loading={ws.loading} failed={!!ws.error} filter={filters[layer]} onFilter={setLayerFilter} onSelect={selectRow} />
          <div className="outputs-detail-pane"><OutputDetail page={page} objectForm={objectForm} records={records} layer={layer} /></div>
        </div>
      </section>
    );
  };

  const formDetail = form?.form.id ? ws.layers[form.form.layer] : undefined;
  return (
    <section className="app-page page-section outputs-page" data-testid="page-outputs">
      <PageHeader title={t("outputs")} description={t("outputsDescription")} />
      <InterruptedSaveAsNotice ownerKeys={OUTPUT_LAYERS.flatMap((layer) => (ws.layers[layer].selectedId ? [`${layer}:${ws.layers[layer].selectedId}`] : []))} />
      <WriteFeedbackArea viewer={{
        page: PAGE, ...(ws.projectId ? { projectId: ws.projectId } : {}),
        ownerKeys: OUTPUT_LAYERS.flatMap((layer) => (ws.layers[layer].selectedId ? [`${layer}:${ws.layers[layer].selectedId}:primary`] : [])),
      }} />
      <section className="outputs-guide page-card">
        <label className="form-field">
          <span>{t("project")}</span>
          <select value={ws.projectId} data-testid="outputs-project" onChange={(event) => {
            const id = event.target.value;
            void manuscripts.requestProjectSwitch(id, async () => {
              closeForm();
              await ws.changeProject(id);
            }).then((answer) => answered("output.markdown.selectionChange", answer));
          }}>
            {!ws.projectId && <option value="" />}
            {ws.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
        <p className="outputs-flow">{t("outputConversionFlow")}：{t("outputFormalFlow")}</p>
        <div className="outputs-pills">
          {OUTPUT_LAYERS.map((layer) => (
            <button key={layer} type="button" className="pill outputs-pill" data-testid={`outputs-pill-${layer}`}
              onClick={() => document.getElementById(`outputs-layer-${layer}`)?.scrollIntoView?.({ behavior: "smooth" })}>
              {t(LAYER_PILL[layer])}：{ws.layers[layer].rows.length}
            </button>
          ))}
        </div>
      </section>
      {ws.error && <PageLoadFailure detail={ws.error} onRetry={ws.enter} />}
      {manuscript.error && !manuscript.session && <p className="form-error" role="alert" data-testid="outputs-manuscript-error">{manuscript.error}</p>}
      {manuscript.status === "opening" && <p className="muted" role="status" data-testid="outputs-manuscript-opening">{t("outputsManuscriptOpening")}</p>}
      {OUTPUT_LAYERS.map(renderLayer)}
      {form && (
        <ObjectFormDialog
          form={form.form} projectTitle={project?.title ?? ""} candidates={ws.layers.outputCandidate.rows} error={form.error} saving={form.saving}
          sources={formDetail?.sources} sourceCandidates={sourceCandidates}
          onChange={(next) => setForm({ ...form, form: next })} onSave={() => void own(saveForm)} onClear={() => setForm({ ...form, form: clearedForm(form.form) })}
          {...(form.form.mode === "edit" ? { onDelete: () => void own(deleteFromForm) } : {})}
          onClose={closeForm}
          runWrite={(write, act) => own(async () => {
            try {
              await write();
            } catch (failure) {
              // The manager says why inside the form; the feedback area keeps the store's words.
              reportRefused(failure, "output.sourceLink.change", { ...sourceRefusal(failure, act), keyOf: sourceErrorKey });
              throw failure;
            }
          })}
          onSourcesChanged={(message) => {
            if (form.form.id) void ws.refreshSources(form.form.layer, form.form.id);
            success("output.sourceLink.change", t(message));
          }}
        />
      )}
      {deposition && (
        <DepositionDialog state={deposition} existing={ws.layers[deposition.target].rows} duplicateIds={depositionDuplicates}
          onChange={setDeposition} onSubmit={() => void own(submitDeposition)} onClose={() => setDeposition(undefined)} />
      )}
      {pathEditor && <PathEditorDialog state={pathEditor} onChange={setPathEditor} onSave={() => void own(savePath)} onClose={() => setPathEditor(undefined)} />}
      {cardEditor && <FeedbackCardDialog state={cardEditor} onChange={setCardEditor} onSave={() => void own(saveCard)} onClose={() => setCardEditor(undefined)} />}
      <OutputManuscriptEditors workspace={manuscripts} state={manuscript} onAnswer={answered}
        {...(manuscript.snapshot && manuscript.owner ? {
          readonlyContextItems: manuscript.snapshot.structuredSummary.map((entry) => ({ label: outlineLabel(t, manuscript.owner!.ownerType as OutputLayer, entry.key, entry.label), value: entry.value })),
        } : {})} />
      {confirmDialog}
    </section>
  );
}

interface LayerListProps {
  layer: OutputLayer;
  rows: readonly OutputListRow[];
  selectedId: string | undefined;
  loading: boolean;
  /** The last load failed (told above the layers): an empty list is not called empty then. */
  failed: boolean;
  filter: ListFilter;
  onFilter: (layer: OutputLayer, patch: Partial<ListFilter>) => void;
  onSelect: (layer: OutputLayer, id: string) => void;
}

// About what a layer's list box (420 px high) shows with the list's overscan.
const LIST_FIRST_DRAW = 20;

// A layer's filters and cards; it renders again only when its own rows, filter or selection change.
const LayerList = memo(function LayerList({ layer, rows, selectedId, loading, failed, filter, onFilter, onSelect }: LayerListProps) {
  const { t, language } = useI18n();
  // The same list while rows and filter stay, so a new selection does not make the list measure again.
  const visible = useMemo(() => filterRows(rows, filter), [rows, filter]);
  return (
    <div className="outputs-list">
      <div className="outputs-list__filters">
        <label className="form-field">
          <span>{t("outputStatusFilter")}</span>
          <select value={filter.status} onChange={(event) => onFilter(layer, { status: event.target.value })}>
            <option value="">{t("outputAllStatuses")}</option>
            {OUTPUT_LAYER_SPECS[layer].statuses.map((status) => <option key={status} value={status}>{t(statusKey(status))}</option>)}
          </select>
        </label>
        <label className="form-field">
          <span>{t("outputKeywordFilter")}</span>
          <input value={filter.keyword} onChange={(event) => onFilter(layer, { keyword: event.target.value })} />
        </label>
      </div>
      {visible.length === 0 ? !(failed && !loading && rows.length === 0) && <p className="muted">{t(loading ? "outputsLoading" : "outputLayerEmpty")}</p> : (
        <ul className="outputs-list__cards page-card-list">
          <WindowedList items={visible} itemKey={(row) => row.id} spacer="li" firstDraw={LIST_FIRST_DRAW} renderItem={(row) => (
            <li>
              <button type="button" className={`outputs-list-card page-entry-card${row.id === selectedId ? " is-selected" : ""}`} data-testid="outputs-list-card" onClick={() => onSelect(layer, row.id)}>
                <strong title={row.title || row.id}>{row.title || row.id}</strong>
                <span>{t(statusKey(row.status))} · {formatDate(row.updatedAt, language) ?? ""}</span>
              </button>
            </li>
          )} />
        </ul>
      )}
    </div>
  );
});
