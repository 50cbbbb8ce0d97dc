// What hangs off an output object: deposition into the next layer, path records and the feedback
// cards of an output gap.
import type { TextKey } from "../../i18n/types";
import { touchedFields } from "../../data/editPatch";
import { cancelledFeedback } from "../planning-kit/writeReport";
import { pathRecordFailureText, reusedPathRecordText } from "../planning-kit/pathRecordAnswers";
import { depositionSourceSummary, executeOutputDeposition } from "../../services/outputDeposition";
import { createOutputGapFeedbackCard, deleteOutputGapFeedbackCard, updateOutputGapFeedbackCard } from "../../services/outputGapFeedbackCards";
import type { OutputGapFeedbackCard } from "../../services/outputGapFeedbackCardService";
import type { OutputLayer } from "../../services/outputLayers";
import { addOutputFileRefMetadata, OutputPathRecordGone, removeOutputFileRefMetadata, updateOutputFileRefMetadata, type PathRecordView } from "../../services/outputPathRecords";
import { queryOutputSourceLinks } from "../../services/outputSourceLinkService";
import { queryOutputConversionRelations } from "../../services/outputConversionRelationService";
import { depositionRelationOf } from "../../services/outputDeposition";
import { DEPOSITION_TEXTS, depositionDraft, depositionErrorKey, detailTitle, feedbackCardErrorKey, refusalText } from "./outputsModel";
import { errorText } from "../../data/writeFeedback";
import type { RefusedAct } from "../../shell/refusal";
import { changingOwn, closingOwn } from "../../shell/currentRecord";
import type { OutputsPageState } from "./useOutputsPage";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { useOneWrite } from "../planning-kit/useOneWrite";

export type OutputRecords = ReturnType<typeof useOutputRecords>;

// The object a path record or a deposition hangs off was deleted meanwhile.
const OWNER_GONE = /^(FileRef owner not found|Output deposition source was not found)/;

export function useOutputRecords(page: OutputsPageState) {
  const {
    t, ws, requestConfirmation, deposition, setDeposition, setDepositionDuplicates, pathEditor, setPathEditor, cardEditor, setCardEditor, report, reportError, reportRefused,
    success, answerOf, reportOf, own, opening,
  } = page;

  // ---- Deposition ------------------------------------------------------------------------------

  const duplicateLoads = useLatestLoad();

  const openDeposition = (sourceLayer: OutputLayer, target: OutputLayer) => {
    const detail = ws.layers[sourceLayer].detail;
    const texts = DEPOSITION_TEXTS[target];
    if (!detail?.entity || !texts) return;
    const draft = depositionDraft(target, t(texts.target), detailTitle(sourceLayer, detail), depositionSourceSummary(sourceLayer, detail.entity), detail.structuredSummary);
    setDeposition({ sourceLayer, sourceId: detail.id, sourceTitle: detailTitle(sourceLayer, detail), target, tab: "createNew", draft, search: "", targetId: "", note: "", saving: false, turn: opening() });
    // Nothing counts as a duplicate until this modal's own answer; an answer for an earlier modal is
    // dropped, and without an answer the service still refuses a real duplicate.
    setDepositionDuplicates(new Set());
    const isLatest = duplicateLoads.begin();
    const relationType = depositionRelationOf(sourceLayer, target) ?? "";
    void Promise.all([
      queryOutputConversionRelations({ sourceType: sourceLayer, sourceId: detail.id, targetType: target, relationType }),
      queryOutputSourceLinks({ ownerType: target, sourceType: sourceLayer, sourceId: detail.id }),
    ]).then(
      ([relations, links]) => {
        if (isLatest()) setDepositionDuplicates(new Set([...relations.map((r) => r.targetId), ...links.map((l) => l.ownerId)]));
      },
      (failure: unknown) => {
        if (isLatest()) reportError(failure, "output.deposition.duplicateCheck");
      },
    );
  };

  const submitDeposition = async () => {
    if (!deposition) return;
    const d = deposition;
    setDeposition({ ...d, saving: true, error: undefined });
    const operation = `output.deposition.${d.tab}`;
    // The target is selected afterwards only while the person is still where the deposition was asked.
    const targetPicked = ws.pickedIn(d.target);
    const stillThere = () => ws.pickedIn(d.sourceLayer) === d.sourceId && ws.pickedIn(d.target) === targetPicked;
    try {
      const result = await executeOutputDeposition({
        mode: d.tab, projectId: ws.projectId, sourceLayer: d.sourceLayer, sourceId: d.sourceId, targetLayer: d.target, title: d.draft.title,
        description: d.draft.description, entityType: d.draft.entityType, structuredSummary: d.draft.outline, targetId: d.targetId, sourceNote: d.note, confirmedByUser: true,
      });
      const reloaded = await ws.reload(stillThere() ? { select: { layer: d.target, id: result.target.id } } : {});
      if (!reloaded?.[d.target].rows.some((row) => row.id === result.target.id)) throw new Error("Output deposition target is missing after workspace refresh.");
      success(operation, answerOf(d.sourceLayer, { recordId: d.sourceId, title: d.sourceTitle }, t(d.tab === "createNew" ? "outputDepositionCreateSuccess" : "outputDepositionAddSuccess")));
      setDeposition(closingOwn(d.turn));
    } catch (failure) {
      // Nothing of it is stored: the dialog keeps what is typed, and the same confirm stores it whole.
      const about = { layer: d.sourceLayer, recordId: d.sourceId, ...(d.sourceTitle ? { title: d.sourceTitle } : {}) };
      const text = reportRefused(failure, operation, { keyOf: depositionErrorKey, gone: OWNER_GONE.test(errorText(failure)), about });
      setDeposition(changingOwn(d.turn, (open) => ({ ...open, saving: false, error: text })));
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
        ? await updateOutputFileRefMetadata(p.id, touchedFields({ title: p.title, description: p.notes, path: p.path }, p, p.opened, { description: ["notes"] }))
        : await addOutputFileRefMetadata({ ownerType: p.layer, ownerId: p.ownerId, title: p.title, path: p.path, fileType: p.fileType || "other", source: "user", ...(p.notes.trim() ? { description: p.notes } : {}) });
      const text = reusedPathRecordText(result, t) ?? t(result.status === "skipped" ? "outputActionSkipped" : p.id ? "outputPathRecordUpdated" : "outputPathRecordAdded");
      reportOf(p.layer, { recordId: p.ownerId, title: p.ownerTitle }, result.feedback, text);
      if (result.status === "skipped") return setPathEditor(changingOwn(p.turn, (open) => ({ ...open, saving: false, error: result.warnings.join(" ") })));
      setPathEditor(closingOwn(p.turn));
      // The reload keeps the person's selection: another object picked meanwhile stays picked.
      await ws.reload();
    } catch (failure) {
      const text = reportRefused(failure, operation, {
        known: failure instanceof OutputPathRecordGone ? t("pathRecordGone") : OWNER_GONE.test(errorText(failure)) ? refusalText(failure, t, undefined, { gone: true }) : pathRecordFailureText(failure, t),
        about: { layer: p.layer, recordId: p.ownerId, ...(p.ownerTitle ? { title: p.ownerTitle } : {}) },
      });
      setPathEditor(changingOwn(p.turn, (open) => ({ ...open, saving: false, error: text })));
    }
    return undefined;
  };

  const removePath = async (record: PathRecordView, owner: { layer: OutputLayer; recordId: string; title?: string }) => {
    const operation = `output.fileRef.remove.${record.id}`;
    const confirmed = await requestConfirmation({
      operation: "detach", target: { title: record.title }, summary: t("outputDeletePathRecordPreview"), canProceed: true,
      affectedItems: [{ entityType: "fileRef", entityId: record.id, title: record.title }],
    });
    if (!confirmed) return report(cancelledFeedback(operation, t("operationCancelled")));
    try {
      const result = await removeOutputFileRefMetadata(record.id, { confirmedMetadataOnly: true });
      reportOf(owner.layer, owner, result.feedback, t(result.status === "skipped" ? "outputActionSkipped" : "outputPathRecordDeleted"));
      // The reload keeps the person's selection: another object picked meanwhile stays picked.
      await ws.reload();
    } catch (failure) {
      reportRefused(failure, operation, { act: "delete", gone: failure instanceof OutputPathRecordGone, about: owner });
    }
    return undefined;
  };

  // ---- Feedback cards --------------------------------------------------------------------------

  const openCard = (gapId: string, gapTitle: string, type: "route" | "task") => {
    const description = t("outputGapFeedbackCardDescriptionDefault").replace("{title}", gapTitle);
    setCardEditor({
      gapId, gapTitle, type, title: t(type === "route" ? "outputGapFeedbackCardDefaultRouteTitle" : "outputGapFeedbackCardDefaultTaskTitle"),
      description, defaultDescription: description, status: "pending", priority: "medium", saving: false, turn: opening(),
    });
  };

  const saveCard = async () => {
    if (!cardEditor) return;
    const c = cardEditor;
    if (c.title.trim() === "") return setCardEditor({ ...c, error: t("outputGapFeedbackCardTitleRequired") });
    setCardEditor({ ...c, saving: true, error: undefined });
    try {
      if (c.id) await updateOutputGapFeedbackCard(c.id, touchedFields({ title: c.title, description: c.description.trim() === "" ? null : c.description, status: c.status, priority: c.priority }, c, c.opened));
      else await createOutputGapFeedbackCard({ outputGapId: c.gapId, type: c.type, title: c.title, description: c.description.trim() === "" ? (c.defaultDescription ?? "") : c.description, status: c.status, priority: c.priority });
      await ws.refreshGapSummary(c.gapId);
      success(`output.feedbackCard.${c.id ? "update" : "create"}`, answerOf("outputGap", { recordId: c.gapId, title: c.gapTitle }, t(c.id ? "outputGapFeedbackCardUpdated" : "outputGapFeedbackCardCreated")));
      setCardEditor(closingOwn(c.turn));
    } catch (failure) {
      const text = reportRefused(failure, "output.feedbackCard.save", { keyOf: feedbackCardErrorKey, about: { layer: "outputGap", recordId: c.gapId, title: c.gapTitle } });
      setCardEditor(changingOwn(c.turn, (open) => ({ ...open, saving: false, error: text })));
    }
    return undefined;
  };

  // A card's actions run one at a time: the cards are drawn as they were until the write answers.
  const cardWrites = useOneWrite();

  /** A card's own action; `act` says what a refusal did not do. */
  const cardAction = (gap: { recordId: string; title?: string }, work: () => Promise<unknown>, message: TextKey, operation: string, act: RefusedAct = "save") => cardWrites.run(() => own(async () => {
    try {
      await work();
      await ws.refreshGapSummary(gap.recordId);
      success(operation, answerOf("outputGap", gap, t(message)));
    } catch (failure) {
      reportRefused(failure, operation, { act, keyOf: feedbackCardErrorKey, about: { layer: "outputGap", ...gap } });
    }
  }));

  const deleteCard = async (card: OutputGapFeedbackCard, gapTitle: string) => {
    const operation = `output.feedbackCard.deleteArchived.${card.id}`;
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: card.title }, summary: t("outputGapFeedbackCardConfirmDelete"), canProceed: true,
      affectedItems: [{ entityType: "outputGapFeedbackCard", entityId: card.id, title: t("outputGapFeedbackCardConfirmDelete") }], warnings: [t("outputGapFeedbackCardConfirmDelete")],
    });
    if (!confirmed) return report(cancelledFeedback(operation, t("operationCancelled")));
    return cardAction({ recordId: card.outputGapId, title: gapTitle }, () => deleteOutputGapFeedbackCard(card.id), "outputGapFeedbackCardDeleted", operation, "delete");
  };

  return { openDeposition, submitDeposition, savePath, removePath, openCard, saveCard, cardAction, cardBusy: cardWrites.busy, deleteCard };
}
