// The detail of the chosen object of a layer: sources, outline, actions with the manuscript entry,
// the feedback cards of a gap and the path records.
import { FileRefPathActions } from "../../shell/FileRefPathActions";
import { RecordBeingRead } from "../../shell/RecordBeingRead";
import { isReplaced } from "../../shell/currentRecord";
import type { OutputLayer } from "../../services/outputLayers";
import { sourceTypeKey } from "./OutputsDialogs";
import { DEPOSITION_ACTIONS, DEPOSITION_TEXTS, detailDescription, detailTitle, LAYER_SELECT_HINT, outlineLabel } from "./outputsModel";
import { provisioningIssueOf } from "../../manuscriptWindows/outputs/OutputManuscriptEditors";
import { ProvisioningIssuePanel } from "../../manuscriptWindows/workspace/ProvisioningIssuePanel";
import { CurrentManuscriptQuickAnalysis } from "../../shell/aiThread/CurrentManuscriptQuickAnalysis";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { afterDrawn } from "../../shell/useLatestLoad";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { FeedbackCardItem } from "./FeedbackCardItem";
import type { OutputObjectForm } from "./useOutputObjectForm";
import type { OutputRecords } from "./useOutputRecords";
import type { OutputsPageState } from "./useOutputsPage";

// The quick-analysis button reads its owner's binding once the detail has been drawn, so showing
// the detail does not wait behind that read.
const resolveOnceDrawn: typeof manuscriptBindingService.resolveIdentity = async (request) => {
  await afterDrawn();
  return manuscriptBindingService.resolveIdentity(request);
};

export function OutputDetail({ page, objectForm, records, layer }: { page: OutputsPageState; objectForm: OutputObjectForm; records: OutputRecords; layer: OutputLayer }) {
  const { t, language, ws, manuscript, expanded, setPathEditor, showArchived, setShowArchived, reportError, success, openManuscript, own, toggle, opening } = page;
  const { openEdit } = objectForm;
  const { openDeposition, removePath, openCard } = records;
  const state = ws.layers[layer];
  const detail = state.detail;
  if (!state.selectedId) return <p className="muted">{t(LAYER_SELECT_HINT[layer])}</p>;
  // The picked object's detail is on its way: its title and a reading line, no action on the one left.
  if (!detail || isReplaced(state.selectedId, detail.id)) {
    const picked = [...state.rows, ...state.archivedRows].find((row) => row.id === state.selectedId);
    return <RecordBeingRead title={picked?.title} error={state.readError} />;
  }
  const title = detailTitle(layer, detail);
  const sources = state.sources;
  const counts = sources ? Object.entries(sources.countsBySourceType).filter(([, n]) => n > 0).map(([type, n]) => `${t(sourceTypeKey(type))} ${n}`).join(" · ") : "";
  const sourceKey = `${layer}:sources`;
  const pathKey = `${layer}:paths`;
  const gap = layer === "outputGap" ? ws.gapSummary : undefined;
  return (
    <div className="outputs-detail page-card" data-testid={`outputs-detail-${layer}`}>
      <h3 data-testid="outputs-detail-title">{title}</h3>
      {detailDescription(layer, detail.entity) && <p>{detailDescription(layer, detail.entity)}</p>}
      <button type="button" className="link-button" data-testid="outputs-source-toggle" onClick={() => toggle(sourceKey)}>
        {t("outputSourceSummary")}{t("outputsLabelSeparator")}{sources && sources.total > 0 ? counts : t("outputSourceEmpty")}
        {sources?.hasMissingSources && <span className="warning"> {t("outputSourceHasMissing")}</span>}
      </button>
      {expanded[sourceKey] && sources && (
        <ul className="outputs-source-cards page-card-list">
          {sources.cards.map((card) => (
            <li key={card.id} className="outputs-source-card" data-testid="outputs-source-card">
              <strong>{card.sourceStatus === "missing" ? card.sourceTitleSnapshot : card.sourceTitle}</strong> · {t(sourceTypeKey(card.sourceType))}
              {card.sourceNote && <p>{card.sourceNote}</p>}
              {card.sourceSummarySnapshot && <p className="muted">{card.sourceSummarySnapshot}</p>}
              {card.sourceStatus === "missing" && <p className="warning">{t("outputSourceMissing")}</p>}
            </li>
          ))}
        </ul>
      )}
      <div className="outputs-detail__edit"><button type="button" className="secondary-button" data-testid="outputs-edit" onClick={() => void openEdit(layer)}>{t("edit")}</button></div>
      <section className="outputs-outline">
        <h4>{t("outputStructuredOutline")}</h4>
        {detail.structuredSummary.some((entry) => entry.value.trim() !== "") ? (
          <dl className="outputs-outline-view page-dl">
            {detail.structuredSummary.map((entry) => (
              <div key={entry.key}><dt>{outlineLabel(t, layer, entry.key, entry.label)}</dt><dd>{entry.value.trim() === "" ? t("outputNoContent") : entry.value}</dd></div>
            ))}
          </dl>
        ) : <p className="muted">{t("outputNoContent")}</p>}
      </section>
      <div className="outputs-actions">
        {(DEPOSITION_ACTIONS[layer] ?? []).map((target) => (
          <button key={target} type="button" className="secondary-button" data-testid={`outputs-deposit-${target}`} onClick={() => openDeposition(layer, target)}>{t(DEPOSITION_TEXTS[target]?.action ?? "outputDeposition")}</button>
        ))}
        {layer === "outputGap" && (
          <>
            <button type="button" className="secondary-button" data-testid="outputs-card-create-route" onClick={() => openCard(detail.id, title, "route")}>{t("outputGapFeedbackCardCreateRoute")}</button>
            <button type="button" className="secondary-button" data-testid="outputs-card-create-task" onClick={() => openCard(detail.id, title, "task")}>{t("outputGapFeedbackCardCreateTask")}</button>
          </>
        )}
        <button type="button" className="secondary-button" data-testid="outputs-open-editor" disabled={manuscript.status === "opening"} onClick={() => openManuscript(layer, detail.id)}>{t("outputOpenEditor")}</button>
        <CurrentManuscriptQuickAnalysis owner={{ ownerType: layer, ownerId: detail.id, channel: "primary", ...(ws.projectId ? { projectId: ws.projectId } : {}) }} refreshKey={manuscript.status} resolve={resolveOnceDrawn} />
      </div>
      {manuscript.provisioning?.owner.ownerType === layer && manuscript.provisioning.owner.ownerId === detail.id && (
        <ProvisioningIssuePanel issue={provisioningIssueOf(manuscript.provisioning, manuscript.status === "opening")} tr={(zh) => translateEditorText(language, zh)}
          onRetry={() => openManuscript(layer, detail.id)} />
      )}
      {layer === "outputGap" && gap && (
        <section className="outputs-feedback-cards" data-testid="outputs-feedback-cards">
          <h4>{t("outputGapFeedbackCards")}</h4>
          {gap.activeCards.length === 0 ? <p className="muted">{t("outputGapFeedbackCardActiveEmpty")}</p> : <ul className="outputs-feedback-card-list page-card-list">{gap.activeCards.map((card) => <FeedbackCardItem key={card.id} page={page} records={records} card={card} gapTitle={title} archived={false} />)}</ul>}
          <button type="button" className="link-button" onClick={() => setShowArchived((s) => !s)}>{t("outputGapFeedbackCardArchivedCount").replace("{count}", String(gap.archivedCards.length))}</button>
          {showArchived && (gap.archivedCards.length === 0 ? <p className="muted">{t("outputGapFeedbackCardArchivedEmpty")}</p> : <ul className="outputs-feedback-card-list page-card-list">{gap.archivedCards.map((card) => <FeedbackCardItem key={card.id} page={page} records={records} card={card} gapTitle={title} archived />)}</ul>)}
        </section>
      )}
      <section className="outputs-path-records" data-testid="outputs-path-records">
        <button type="button" className="link-button" data-testid="outputs-path-toggle" onClick={() => toggle(pathKey)}>{t("outputPathRecords")} ({state.pathRecords.length})</button>
        {expanded[pathKey] && (
          <>
            <button type="button" className="secondary-button" data-testid="outputs-path-add" onClick={() => setPathEditor({ layer, ownerId: detail.id, ownerTitle: title, title: "", path: "", notes: "", fileType: "other", saving: false, turn: opening() })}>{t("outputAddPathRecord")}</button>
            {state.pathRecords.length === 0 ? <p className="muted">{t("outputNoPathRecords")}</p> : (
              <ul className="outputs-path-list page-card-list">
                {state.pathRecords.map((record) => (
                  <li key={record.id} className="outputs-path-record" data-testid="outputs-path-record">
                    <strong>{record.kind === "workspace" ? t("outputsManuscriptWorkspace") : record.title}</strong>
                    <div className="outputs-path-record__path" title={record.path}>{t("outputPathSummaryLabel")}{t("outputsLabelSeparator")}{record.path}</div>
                    {record.description && <p>{record.description}</p>}
                    <FileRefPathActions path={record.path} resourceKind={record.kind === "file" ? "file" : "folder"} openKind={record.kind === "file" ? "file" : "folder"}
                      labels={{ open: t("outputOpen"), reveal: t(record.kind === "file" ? "outputOpenContainingFolder" : "outputOpenFolder"), copy: t("outputCopyPath") }}
                      onResult={(result) => result.ok || result.status === "canceled"
                        ? success("output.fileRef.action", t(result.ok ? "outputPathActionCompleted" : "outputPathActionCanceled"))
                        : reportError(new Error(result.errorMessage || t("outputPathActionFailed")), "output.fileRef.action")} />
                    {record.canEdit && (
                      <span className="button-row">
                        <button type="button" className="secondary-button" data-testid="outputs-path-edit" onClick={() => setPathEditor({ layer, ownerId: detail.id, ownerTitle: title, id: record.id, title: record.title, path: record.path, notes: record.description, fileType: record.fileType, saving: false, opened: { title: record.title, path: record.path, notes: record.description }, turn: opening() })}>{t("edit")}</button>
                        <button type="button" className="danger-button" data-testid="outputs-path-delete" onClick={() => void own(() => removePath(record, { layer, recordId: detail.id, title }))}>{t("delete")}</button>
                      </span>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </section>
    </div>
  );
}
