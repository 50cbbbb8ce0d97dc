// The Outputs page: five layers of one project's results, from result items to research outputs,
// with their details, forms, deposition into the next layer, sources, feedback cards, path records
// and the confirmed metadata-only delete.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { randomUuid } from "../../data/ids";
import { errorFeedbackFromException, errorText, normalizeWriteFeedback, successFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { collectionRepository } from "../../data/collections/repository";
import { pushReloadErrorFeedback, pushWriteFeedback } from "../../shell/feedbackStore";
import { FileRefPathActions } from "../../shell/FileRefPathActions";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { InterruptedSaveAsNotice } from "../../manuscript/InterruptedSaveAsNotice";
import { PageHeader } from "../../shell/PageHeader";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { createOutputRecord, updateOutputRecord } from "../../services/outputConversionService";
import { buildOutputDeleteConfirmation, buildOutputDeletePreview } from "../../services/outputDeletePreview";
import { depositionSourceSummary, executeOutputDeposition } from "../../services/outputDeposition";
import {
  archiveOutputGapFeedbackCard, createOutputGapFeedbackCard, deleteOutputGapFeedbackCard, restoreOutputGapFeedbackCard, setOutputGapFeedbackCardStatus, updateOutputGapFeedbackCard,
} from "../../services/outputGapFeedbackCards";
import type { OutputGapFeedbackCard } from "../../services/outputGapFeedbackCardService";
import { OUTPUT_LAYER_SPECS, OUTPUT_LAYERS, cleanOutputText, type OutputLayer } from "../../services/outputLayers";
import { softDeleteOutputEntity } from "../../services/outputLifecycleCommit";
import type { OutputEntityRow } from "../../services/outputEntityQueries";
import { addOutputFileRefMetadata, removeOutputFileRefMetadata, updateOutputFileRefMetadata, type PathRecordView } from "../../services/outputPathRecords";
import { queryOutputSourceLinks } from "../../services/outputSourceLinkService";
import { queryOutputConversionRelations } from "../../services/outputConversionRelationService";
import { depositionRelationOf } from "../../services/outputDeposition";
import "../planning-kit/planning.css";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import {
  DepositionDialog, FeedbackCardDialog, ObjectFormDialog, PathEditorDialog, sourceTypeKey, type CardEditorState, type DepositionState, type PathEditorState, type SourceCandidate,
} from "./OutputsDialogs";
import {
  clearedForm, createForm, DEPOSITION_ACTIONS, DEPOSITION_TEXTS, depositionDraft, depositionErrorKey, detailDescription, detailTitle, editForm, feedbackCardErrorKey,
  filterRows, formProblem, formRecord, LAYER_PILL, LAYER_SELECT_HINT, LAYER_TITLE, outlineLabel, statusKey, traceDefaultDisplayed, type ListFilter, type ObjectForm,
} from "./outputsModel";
import { useOutputsWorkspace } from "./useOutputsWorkspace";
import { OutputManuscriptEditors, provisioningIssueOf, useOutputManuscriptWorkspace } from "../../manuscript/outputs/OutputManuscriptEditors";
import type { WorkspaceAnswer } from "../../manuscript/outputs/outputManuscriptWorkspace";
import { ProvisioningIssuePanel } from "../../manuscript/workspace/ProvisioningIssuePanel";
import { CurrentManuscriptQuickAnalysis } from "../../shell/aiThread/CurrentManuscriptQuickAnalysis";
import { WindowedList } from "../../shell/WindowedList";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import "./outputs.css";

const PAGE = "outputs";
const WATCHED = ["output.*", "outputConversion.*", "entityLink.changed", "fileRef.changed", "recycleBin.changed"];


export function OutputsPage() {
  const { t, language } = useI18n();
  const ws = useOutputsWorkspace();
  const { workspace: manuscripts, state: manuscript } = useOutputManuscriptWorkspace();
  const manuscriptRef = useRef(manuscript);
  manuscriptRef.current = manuscript;
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [filters, setFilters] = useState<Record<OutputLayer, ListFilter>>(() => Object.fromEntries(OUTPUT_LAYERS.map((l) => [l, { status: "", keyword: "" }])) as Record<OutputLayer, ListFilter>);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [form, setForm] = useState<{ form: ObjectForm; error?: string; saving: boolean; identity: string }>();
  const [sourceCandidates, setSourceCandidates] = useState<SourceCandidate[] | "loading" | "failed">();
  const [deposition, setDeposition] = useState<DepositionState>();
  const [depositionDuplicates, setDepositionDuplicates] = useState<Set<string>>(new Set());
  const [pathEditor, setPathEditor] = useState<PathEditorState>();
  const [cardEditor, setCardEditor] = useState<CardEditorState>();
  const [pendingArchive, setPendingArchive] = useState<string>();
  const [showArchived, setShowArchived] = useState(false);
  const formIdentity = useRef("");
  const project = ws.projects.find((p) => p.id === ws.projectId);

  const report = (feedback: WriteFeedback, message?: string) => {
    const shown = message && (feedback.status === "success" || feedback.status === "partial")
      ? normalizeWriteFeedback({ ...feedback, messages: [{ severity: "success", message }, ...feedback.messages] })
      : feedback;
    pushWriteFeedback(shown, PAGE, ws.projectId || undefined);
  };
  const reportError = (error: unknown, operation: string) => pushWriteFeedback(errorFeedbackFromException(error, operation), PAGE, ws.projectId || undefined);
  const success = (operation: string, message: string) => report(successFeedback({ operation }), message);
  const answered = (operation: string, answer: WorkspaceAnswer) => {
    if (answer.status === "error") reportError(new Error(answer.error ?? operation), operation);
    else if (answer.status === "success" && operation === "output.markdown.saveAs") success(operation, t("outputsManuscriptCopySaved"));
  };
  const openManuscript = (layer: OutputLayer, id: string) => void manuscripts.openOutputManuscript(layer, id).then((answer) => answered("output.markdown.load", answer));

  // The page reloads itself after its own writes (selecting what they wrote); events those writes
  // cause are passed over, so a watcher reload cannot overtake that reload.
  const ownWrites = useRef(0);
  const own = async (write: () => Promise<unknown>) => {
    ownWrites.current += 1;
    try {
      await write();
    } finally {
      ownWrites.current -= 1;
    }
  };
  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    reload: async () => {
      if (ownWrites.current === 0) await ws.reload();
    },
    onReloadError: (e, event) => pushReloadErrorFeedback(e, event, PAGE),
  });

  // The pending-archive confirmation goes when its card is no longer active.
  useEffect(() => {
    if (pendingArchive && !ws.gapSummary?.activeCards.some((card) => card.id === pendingArchive)) setPendingArchive(undefined);
  }, [pendingArchive, ws.gapSummary]);

  // ---- Object form -----------------------------------------------------------------------------

  const openCreate = (layer: OutputLayer) => {
    if (!ws.projectId) return ws.setError(t("outputsSelectProjectFirst"));
    const candidates = ws.layers.outputCandidate;
    const identity = `${ws.projectId}:${layer}:new`;
    formIdentity.current = identity;
    setForm({ form: createForm(layer, ws.projectId, candidates.selectedId ?? candidates.rows[0]?.id ?? ""), saving: false, identity });
    return undefined;
  };

  const loadSourceCandidates = async (owner: OutputLayer) => {
    setSourceCandidates("loading");
    try {
      const projectId = ws.projectId;
      const [experiments, runs, literature, reviews] = await Promise.all([
        collectionRepository("experiments").list(), collectionRepository("experimentRuns").list(), collectionRepository("literatures").list(),
        import("../../services/planningFacade").then(({ planningService }) => planningService.queryReviews({})).catch(() => []),
      ]);
      const projectExperiments = experiments.filter((e) => e.projectId === projectId);
      const experimentIds = new Set(projectExperiments.map((e) => e.id));
      const candidates: SourceCandidate[] = [
        ...projectExperiments.map((e) => ({ type: "experiment", id: e.id, title: cleanOutputText(e.title), summary: cleanOutputText(e.description ?? e.objective) })),
        ...runs.filter((r) => r.projectId === projectId || experimentIds.has(String(r.experimentId))).map((r) => ({
          type: "experimentRun", id: r.id, title: cleanOutputText(r.title) || cleanOutputText(r.runLabel) || t("outputSourceUntitled"), summary: cleanOutputText(r.resultSummary ?? r.conclusion),
        })),
        ...literature.filter((l) => l.projectId === projectId).map((l) => ({ type: "literature", id: l.id, title: cleanOutputText(l.title), summary: cleanOutputText(l.abstract) })),
        ...(reviews as Record<string, unknown>[]).filter((r) => r.projectId === projectId).map((r) => ({ type: "review", id: String(r.id), title: cleanOutputText(r.title), summary: cleanOutputText(r.summary ?? r.content) })),
        ...(["resultItem", "finding", "outputCandidate"] as const).flatMap((layer) => ws.layers[layer].rows.map((row) => ({
          type: layer, id: row.id, title: cleanOutputText(row.title), summary: cleanOutputText(row.structuredSummaryPreview),
        }))),
      ];
      setSourceCandidates(candidates.filter((c) => !(c.type === owner && c.id === form?.form.id)));
    } catch {
      setSourceCandidates("failed");
    }
  };

  const openEdit = async (layer: OutputLayer) => {
    const detail = ws.layers[layer].detail;
    if (!detail?.entity) return;
    const identity = `${ws.projectId}:${layer}:${detail.id}`;
    formIdentity.current = identity;
    setForm({ form: editForm(layer, detail, traceDefaultDisplayed(layer)), saving: false, identity });
    void loadSourceCandidates(layer);
    try {
      const preference = await getTracePreference(ws.projectId, layer, detail.id);
      if (formIdentity.current !== identity) return;
      const checked = preference ? preference.visibility === "pinned" || (preference.visibility !== "hidden" && traceDefaultDisplayed(layer)) : traceDefaultDisplayed(layer);
      setForm((current) => (current && current.identity === identity ? { ...current, form: { ...current.form, traceChecked: checked } } : current));
    } catch (failure) {
      if (formIdentity.current === identity) reportError(failure, "researchTrace.preference.load");
    }
  };

  const closeForm = () => {
    formIdentity.current = "";
    setForm(undefined);
    setSourceCandidates(undefined);
  };

  const saveForm = async () => {
    if (!form) return;
    const current = form.form;
    const operation = `output.${current.layer}.${current.mode === "create" ? "create" : "edit"}`;
    const problem = formProblem(current);
    if (problem) {
      setForm({ ...form, error: t(problem) });
      reportError(new Error(t(problem)), operation);
      return;
    }
    setForm({ ...form, saving: true, error: undefined });
    try {
      const record = formRecord(current, () => randomUuid() ?? `${Date.now()}`);
      const saved = current.mode === "create" ? await createOutputRecord(current.layer, record) : await updateOutputRecord(current.layer, current.id ?? "", record);
      if (!saved) throw new Error(t("outputsObjectMissing"));
      try {
        await saveTraceCheckbox(current.projectId, current.layer, saved.id, traceDefaultDisplayed(current.layer), current.traceChecked);
      } catch (failure) {
        reportError(failure, "researchTrace.preference.save");
      }
      const reloaded = await ws.reload({ select: { layer: current.layer, id: saved.id } });
      if (!reloaded?.[current.layer].rows.some((row) => row.id === saved.id)) throw new Error(t("outputsObjectNotListed"));
      success(operation, t(current.mode === "create" ? "outputsObjectCreated" : "outputsObjectUpdated"));
      closeForm();
    } catch (failure) {
      setForm((f) => (f ? { ...f, saving: false, error: errorText(failure) } : f));
      reportError(failure, operation);
    }
  };

  const deleteFromForm = async () => {
    if (!form?.form.id) return;
    const { layer, id } = form.form;
    await manuscripts.requestDeleteOwner(layer, id, () => deleteObject(layer, id));
  };

  /** The confirmed soft delete; true when it was done. */
  const deleteObject = async (layer: OutputLayer, id: string): Promise<boolean> => {
    const operation = `output.${layer}.softDelete`;
    try {
      const preview = await buildOutputDeletePreview(layer, id);
      const confirmed = await requestConfirmation({
        operation: "delete", target: { title: preview.title }, summary: `${preview.mode} ${layer} metadata.`,
        affectedEntityCount: preview.affectedItems.length,
        affectedItems: preview.affectedItems.map((item) => ({ entityType: item.type, entityId: item.id, title: item.title ?? item.summary, description: item.relation ?? "", severity: "warning" })),
        warnings: [...preview.warnings, ...preview.fileRefWarnings, preview.localFileSafetyNotice],
        blockingReasons: preview.canDelete ? [] : preview.warnings, canProceed: preview.canDelete,
      });
      if (!confirmed) {
        report(normalizeWriteFeedback({ status: "skipped", operation, skipped: ["user_cancelled"], messages: [{ severity: "info", message: t("operationCancelled") }] }));
        return false;
      }
      const result = await softDeleteOutputEntity(layer, id, buildOutputDeleteConfirmation(preview, new Date().toISOString()));
      report(successFeedback({ operation, warnings: result.warnings.slice(1), data: result }), t("outputDeleteSuccess"));
      await ws.reload({ clear: layer });
      closeForm();
      return true;
    } catch (failure) {
      setForm((f) => (f ? { ...f, error: errorText(failure) } : f));
      reportError(failure, operation);
      return false;
    }
  };

  // ---- Deposition ------------------------------------------------------------------------------

  const openDeposition = (sourceLayer: OutputLayer, target: OutputLayer) => {
    const detail = ws.layers[sourceLayer].detail;
    const texts = DEPOSITION_TEXTS[target];
    if (!detail?.entity || !texts) return;
    const draft = depositionDraft(target, t(texts.target), detailTitle(sourceLayer, detail), depositionSourceSummary(sourceLayer, detail.entity), detail.structuredSummary);
    setDeposition({ sourceLayer, sourceId: detail.id, target, tab: "createNew", draft, search: "", targetId: "", note: "", saving: false });
    const relationType = depositionRelationOf(sourceLayer, target) ?? "";
    void Promise.all([
      queryOutputConversionRelations({ sourceType: sourceLayer, sourceId: detail.id, targetType: target, relationType }),
      queryOutputSourceLinks({ ownerType: target, sourceType: sourceLayer, sourceId: detail.id }),
    ]).then(([relations, links]) => setDepositionDuplicates(new Set([...relations.map((r) => r.targetId), ...links.map((l) => l.ownerId)])));
  };

  const submitDeposition = async () => {
    if (!deposition) return;
    const d = deposition;
    setDeposition({ ...d, saving: true, error: undefined });
    const operation = `output.deposition.${d.tab}`;
    try {
      const result = await executeOutputDeposition({
        mode: d.tab, projectId: ws.projectId, sourceLayer: d.sourceLayer, sourceId: d.sourceId, targetLayer: d.target, title: d.draft.title,
        description: d.draft.description, entityType: d.draft.entityType, structuredSummary: d.draft.outline, targetId: d.targetId, sourceNote: d.note, confirmedByUser: true,
      });
      const reloaded = await ws.reload({ select: { layer: d.target, id: result.target.id } });
      if (!reloaded?.[d.target].rows.some((row) => row.id === result.target.id)) throw new Error("Output deposition target is missing after workspace refresh.");
      success(operation, t(d.tab === "createNew" ? "outputDepositionCreateSuccess" : "outputDepositionAddSuccess"));
      setDeposition(undefined);
    } catch (failure) {
      setDeposition({ ...d, saving: false, error: depositionErrorKey(errorText(failure)) });
      reportError(failure, operation);
    }
  };

  // ---- Path records ----------------------------------------------------------------------------

  const savePath = async () => {
    if (!pathEditor) return;
    const p = pathEditor;
    if (p.path.trim() === "") return setPathEditor({ ...p, error: t("outputPathRequired") });
    setPathEditor({ ...p, saving: true, error: undefined });
    const operation = p.id ? "output.fileRef.update" : "output.fileRef.add";
    try {
      const result = p.id
        ? await updateOutputFileRefMetadata(p.id, { title: p.title, description: p.notes, path: p.path })
        : await addOutputFileRefMetadata({ ownerType: p.layer, ownerId: p.ownerId, title: p.title, path: p.path, fileType: p.fileType || "other", source: "user", ...(p.notes.trim() ? { description: p.notes } : {}) });
      report(result.feedback, t(result.status === "skipped" ? "outputActionSkipped" : p.id ? "outputPathRecordUpdated" : "outputPathRecordAdded"));
      if (result.status === "skipped") return setPathEditor({ ...p, saving: false, error: result.warnings.join(" ") });
      setPathEditor(undefined);
      await ws.reload({ select: { layer: p.layer, id: p.ownerId } });
    } catch (failure) {
      setPathEditor({ ...p, saving: false, error: errorText(failure) });
      reportError(failure, operation);
    }
    return undefined;
  };

  const removePath = async (layer: OutputLayer, ownerId: string, record: PathRecordView) => {
    const operation = `output.fileRef.remove.${record.id}`;
    const confirmed = await requestConfirmation({
      operation: "detach", target: { title: record.title }, summary: t("outputDeletePathRecordPreview"), canProceed: true,
      affectedItems: [{ entityType: "fileRef", entityId: record.id, title: record.title }],
    });
    if (!confirmed) return report(normalizeWriteFeedback({ status: "skipped", operation, skipped: ["user_cancelled"], messages: [{ severity: "info", message: t("operationCancelled") }] }));
    try {
      const result = await removeOutputFileRefMetadata(record.id, { confirmedMetadataOnly: true });
      report(result.feedback, t(result.status === "skipped" ? "outputActionSkipped" : "outputPathRecordDeleted"));
      await ws.reload({ select: { layer, id: ownerId } });
    } catch (failure) {
      reportError(failure, operation);
    }
    return undefined;
  };

  // ---- Feedback cards --------------------------------------------------------------------------

  const openCard = (gapId: string, gapTitle: string, type: "route" | "task") => setCardEditor({
    gapId, type, title: t(type === "route" ? "outputGapFeedbackCardDefaultRouteTitle" : "outputGapFeedbackCardDefaultTaskTitle"),
    description: t("outputGapFeedbackCardDescriptionDefault").replace("{title}", gapTitle), status: "pending", priority: "medium", saving: false,
  });

  const saveCard = async () => {
    if (!cardEditor) return;
    const c = cardEditor;
    if (c.title.trim() === "") return setCardEditor({ ...c, error: "outputGapFeedbackCardTitleRequired" });
    setCardEditor({ ...c, saving: true, error: undefined });
    try {
      if (c.id) await updateOutputGapFeedbackCard(c.id, { title: c.title, description: c.description.trim() === "" ? null : c.description, status: c.status, priority: c.priority });
      else await createOutputGapFeedbackCard({ outputGapId: c.gapId, type: c.type, title: c.title, description: c.description, status: c.status, priority: c.priority });
      await ws.refreshGapSummary(c.gapId);
      success(`output.feedbackCard.${c.id ? "update" : "create"}`, t(c.id ? "outputGapFeedbackCardUpdated" : "outputGapFeedbackCardCreated"));
      setCardEditor(undefined);
    } catch (failure) {
      setCardEditor({ ...c, saving: false, error: feedbackCardErrorKey(errorText(failure)) });
      reportError(failure, "output.feedbackCard.save");
    }
    return undefined;
  };

  const cardAction = (gapId: string, work: () => Promise<unknown>, message: TextKey, operation: string) => own(async () => {
    try {
      await work();
      await ws.refreshGapSummary(gapId);
      success(operation, t(message));
    } catch (failure) {
      reportError(failure, operation);
    }
  });

  const deleteCard = async (card: OutputGapFeedbackCard) => {
    const operation = `output.feedbackCard.deleteArchived.${card.id}`;
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: card.title }, summary: t("outputGapFeedbackCardConfirmDelete"), canProceed: true,
      affectedItems: [{ entityType: "outputGapFeedbackCard", entityId: card.id, title: t("outputGapFeedbackCardConfirmDelete") }], warnings: [t("outputGapFeedbackCardConfirmDelete")],
    });
    if (!confirmed) return report(normalizeWriteFeedback({ status: "skipped", operation, skipped: ["user_cancelled"], messages: [{ severity: "info", message: t("operationCancelled") }] }));
    return cardAction(card.outputGapId, () => deleteOutputGapFeedbackCard(card.id), "outputGapFeedbackCardDeleted", operation);
  };

  // ---- Rendering -------------------------------------------------------------------------------

  const toggle = (key: string) => setExpanded((e) => ({ ...e, [key]: !e[key] }));

  const renderCard = (card: OutputGapFeedbackCard, archived: boolean) => (
    <li key={card.id} className="outputs-feedback-card" data-testid="outputs-feedback-card">
      <div>{t(card.type === "route" ? "outputGapFeedbackCardRoute" : "outputGapFeedbackCardTask")} · {formatDate(card.createdAt, language) ?? ""}</div>
      <strong>{card.title}</strong>
      {card.description && <p>{card.description}</p>}
      <div>
        {t(card.status === "resolved" ? "outputGapFeedbackCardResolved" : "outputGapFeedbackCardPending")} · {t(card.priority === "high" ? "outputGapFeedbackCardPriorityHigh" : card.priority === "low" ? "outputGapFeedbackCardPriorityLow" : "outputGapFeedbackCardPriorityMedium")}
      </div>
      {archived ? (
        <div className="outputs-actions">
          <button type="button" className="secondary-button" onClick={() => void cardAction(card.outputGapId, () => restoreOutputGapFeedbackCard(card.id), "outputGapFeedbackCardRestored", "output.feedbackCard.restore")}>{t("outputsCardRestore")}</button>
          <button type="button" className="danger-button" onClick={() => void deleteCard(card)}>{t("delete")}</button>
        </div>
      ) : pendingArchive === card.id ? (
        <div className="outputs-actions">
          <span>{t("outputGapFeedbackCardArchivePendingConfirm")}</span>
          <button type="button" className="danger-button" onClick={() => { setPendingArchive(undefined); void cardAction(card.outputGapId, () => archiveOutputGapFeedbackCard(card.id), "outputGapFeedbackCardArchivedSuccess", "output.feedbackCard.archive"); }}>{t("outputGapFeedbackCardConfirm")}</button>
          <button type="button" className="secondary-button" onClick={() => setPendingArchive(undefined)}>{t("outputGapFeedbackCardCancel")}</button>
        </div>
      ) : (
        <div className="outputs-actions">
          <button type="button" className="secondary-button" onClick={() => setCardEditor({ gapId: card.outputGapId, id: card.id, type: card.type, title: card.title, description: card.description ?? "", status: card.status, priority: card.priority, saving: false })}>{t("edit")}</button>
          <button type="button" className="secondary-button" onClick={() => void cardAction(card.outputGapId, () => setOutputGapFeedbackCardStatus(card.id, card.status === "pending" ? "resolved" : "pending", { operation: "output.feedbackCard.status" }), "outputGapFeedbackCardStatusUpdated", "output.feedbackCard.status")}>
            {t(card.status === "pending" ? "outputGapFeedbackCardMarkResolved" : "outputGapFeedbackCardMarkPending")}
          </button>
          <button type="button" className="secondary-button" onClick={() => (card.status === "resolved"
            ? void cardAction(card.outputGapId, () => archiveOutputGapFeedbackCard(card.id), "outputGapFeedbackCardArchivedSuccess", "output.feedbackCard.archive")
            : setPendingArchive(card.id))}>{t("outputsCardArchive")}</button>
        </div>
      )}
    </li>
  );

  const renderDetail = (layer: OutputLayer) => {
    const state = ws.layers[layer];
    const detail = state.detail;
    if (!state.selectedId || !detail || detail.id !== state.selectedId) return <p className="muted">{t(LAYER_SELECT_HINT[layer])}</p>;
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
          {t("outputSourceSummary")}{t("outputsSourceSeparator")}{sources && sources.total > 0 ? counts : t("outputSourceEmpty")}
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
          <CurrentManuscriptQuickAnalysis owner={{ ownerType: layer, ownerId: detail.id, channel: "primary", ...(ws.projectId ? { projectId: ws.projectId } : {}) }} refreshKey={manuscript.status} />
        </div>
        {manuscript.provisioning?.owner.ownerType === layer && manuscript.provisioning.owner.ownerId === detail.id && (
          <ProvisioningIssuePanel issue={provisioningIssueOf(manuscript.provisioning, manuscript.status === "opening")} tr={(zh) => translateEditorText(language, zh)}
            onRetry={() => openManuscript(layer, detail.id)} />
        )}
        {layer === "outputGap" && gap && (
          <section className="outputs-feedback-cards" data-testid="outputs-feedback-cards">
            <h4>{t("outputGapFeedbackCards")}</h4>
            {gap.activeCards.length === 0 ? <p className="muted">{t("outputGapFeedbackCardActiveEmpty")}</p> : <ul className="outputs-feedback-card-list page-card-list">{gap.activeCards.map((card) => renderCard(card, false))}</ul>}
            <button type="button" className="link-button" onClick={() => setShowArchived((s) => !s)}>{t("outputGapFeedbackCardArchivedCount").replace("{count}", String(gap.archivedCards.length))}</button>
            {showArchived && (gap.archivedCards.length === 0 ? <p className="muted">{t("outputGapFeedbackCardArchivedEmpty")}</p> : <ul className="outputs-feedback-card-list page-card-list">{gap.archivedCards.map((card) => renderCard(card, true))}</ul>)}
          </section>
        )}
        <section className="outputs-path-records" data-testid="outputs-path-records">
          <button type="button" className="link-button" data-testid="outputs-path-toggle" onClick={() => toggle(pathKey)}>{t("outputPathRecords")} ({state.pathRecords.length})</button>
          {expanded[pathKey] && (
            <>
              <button type="button" className="secondary-button" data-testid="outputs-path-add" onClick={() => setPathEditor({ layer, ownerId: detail.id, title: "", path: "", notes: "", fileType: "other", saving: false })}>{t("outputAddPathRecord")}</button>
              {state.pathRecords.length === 0 ? <p className="muted">{t("outputNoPathRecords")}</p> : (
                <ul className="outputs-path-list page-card-list">
                  {state.pathRecords.map((record) => (
                    <li key={record.id} className="outputs-path-record" data-testid="outputs-path-record">
                      <strong>{record.kind === "workspace" ? t("outputsManuscriptWorkspace") : record.title}</strong>
                      <div className="outputs-path-record__path" title={record.path}>{t("outputPathSummaryLabel")}：{record.path}</div>
                      {record.description && <p>{record.description}</p>}
                      <FileRefPathActions path={record.path} resourceKind={record.kind === "file" ? "file" : "folder"} openKind={record.kind === "file" ? "file" : "folder"}
                        labels={{ open: t("outputOpen"), reveal: t(record.kind === "file" ? "outputOpenContainingFolder" : "outputOpenFolder"), copy: t("outputCopyPath") }}
                        onResult={(result) => result.ok || result.status === "canceled"
                          ? success("output.fileRef.action", t(result.ok ? "outputPathActionCompleted" : "outputPathActionCanceled"))
                          : reportError(new Error(result.errorMessage || t("outputPathActionFailed")), "output.fileRef.action")} />
                      {record.canEdit && (
                        <span className="button-row">
                          <button type="button" className="secondary-button" data-testid="outputs-path-edit" onClick={() => setPathEditor({ layer, ownerId: detail.id, id: record.id, title: record.title, path: record.path, notes: record.description, fileType: record.fileType, saving: false })}>{t("edit")}</button>
                          <button type="button" className="danger-button" data-testid="outputs-path-delete" onClick={() => void own(() => removePath(layer, detail.id, record))}>{t("delete")}</button>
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
  };

  const setLayerFilter = useCallback((layer: OutputLayer, patch: Partial<ListFilter>) => setFilters((f) => ({ ...f, [layer]: { ...f[layer], ...patch } })), []);
  const select = ws.select;
  const selectRow = useCallback((layer: OutputLayer, id: string) => {
    const perform = () => {
      setPathEditor(undefined);
      setExpanded((e) => ({ ...e, [`${layer}:sources`]: false, [`${layer}:paths`]: false }));
      void select(layer, id);
    };
    const open = manuscriptRef.current.owner;
    if (!open || (open.ownerType === layer && open.ownerId === id)) return perform();
    void manuscripts.requestSelectionChange({ ownerType: layer, ownerId: id }, perform).then((answer) => {
      if (answer.status === "error") pushWriteFeedback(errorFeedbackFromException(new Error(answer.error), "output.markdown.selectionChange"), PAGE, undefined);
    });
    return undefined;
  }, [select, manuscripts]);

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
          <LayerList layer={layer} rows={state.rows} selectedId={state.selectedId} loading={ws.loading} filter={filters[layer]} onFilter={setLayerFilter} onSelect={selectRow} />
          <div className="outputs-detail-pane">{renderDetail(layer)}</div>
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
      {ws.error && <p className="form-error" role="alert" data-testid="outputs-error">{ws.error}</p>}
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
      <OutputManuscriptEditors workspace={manuscripts} state={manuscript} onAnswer={answered} />
      {confirmDialog}
    </section>
  );
}


interface LayerListProps {
  layer: OutputLayer;
  rows: readonly OutputEntityRow[];
  selectedId: string | undefined;
  loading: boolean;
  filter: ListFilter;
  onFilter: (layer: OutputLayer, patch: Partial<ListFilter>) => void;
  onSelect: (layer: OutputLayer, id: string) => void;
}

// A layer's filters and cards; it renders again only when its own rows, filter or selection change.
const LayerList = memo(function LayerList({ layer, rows, selectedId, loading, filter, onFilter, onSelect }: LayerListProps) {
  const { t, language } = useI18n();
  const visible = filterRows(rows, filter);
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
      {visible.length === 0 ? <p className="muted">{t(loading ? "outputsLoading" : "outputLayerEmpty")}</p> : (
        <ul className="outputs-list__cards page-card-list">
          <WindowedList items={visible} itemKey={(row) => row.id} spacer="li" renderItem={(row) => (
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
