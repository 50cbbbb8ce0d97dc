// One feedback card of an output gap, active or archived, with its actions.
import { formatDate } from "../../i18n/dates";
import { archiveOutputGapFeedbackCard, restoreOutputGapFeedbackCard, setOutputGapFeedbackCardStatus } from "../../services/outputGapFeedbackCards";
import type { OutputGapFeedbackCard } from "../../services/outputGapFeedbackCardService";
import type { OutputsPageState } from "./useOutputsPage";
import type { OutputRecords } from "./useOutputRecords";

export function FeedbackCardItem({ page, records, card, gapTitle, archived }: { page: OutputsPageState; records: OutputRecords; card: OutputGapFeedbackCard; gapTitle: string; archived: boolean }) {
  const { t, language, setCardEditor, pendingArchive, setPendingArchive, opening } = page;
  const { cardAction, cardBusy, deleteCard } = records;
  return (
    <li key={card.id} className="outputs-feedback-card" data-testid="outputs-feedback-card">
      <div>{t(card.type === "route" ? "outputGapFeedbackCardRoute" : "outputGapFeedbackCardTask")} · {formatDate(card.createdAt, language) ?? ""}</div>
      <strong>{card.title}</strong>
      {card.description && <p>{card.description}</p>}
      <div>
        {t(card.status === "resolved" ? "outputGapFeedbackCardResolved" : "outputGapFeedbackCardPending")} · {t(card.priority === "high" ? "outputGapFeedbackCardPriorityHigh" : card.priority === "low" ? "outputGapFeedbackCardPriorityLow" : "outputGapFeedbackCardPriorityMedium")}
      </div>
      {archived ? (
        <div className="outputs-actions">
          <button type="button" className="secondary-button" disabled={cardBusy} onClick={() => void cardAction({ recordId: card.outputGapId, title: gapTitle }, () => restoreOutputGapFeedbackCard(card.id), "outputGapFeedbackCardRestored", "output.feedbackCard.restore", "restore")}>{t("outputsCardRestore")}</button>
          <button type="button" className="danger-button" disabled={cardBusy} onClick={() => void deleteCard(card, gapTitle)}>{t("delete")}</button>
        </div>
      ) : pendingArchive === card.id ? (
        <div className="outputs-actions">
          <span>{t("outputGapFeedbackCardArchivePendingConfirm")}</span>
          <button type="button" className="danger-button" disabled={cardBusy} onClick={() => { setPendingArchive(undefined); void cardAction({ recordId: card.outputGapId, title: gapTitle }, () => archiveOutputGapFeedbackCard(card.id), "outputGapFeedbackCardArchivedSuccess", "output.feedbackCard.archive"); }}>{t("outputGapFeedbackCardConfirm")}</button>
          <button type="button" className="secondary-button" onClick={() => setPendingArchive(undefined)}>{t("outputGapFeedbackCardCancel")}</button>
        </div>
      ) : (
        <div className="outputs-actions">
          <button type="button" className="secondary-button" onClick={() => {
            const fields = { title: card.title, description: card.description ?? "", status: card.status, priority: card.priority };
            setCardEditor({ gapId: card.outputGapId, gapTitle, id: card.id, type: card.type, ...fields, saving: false, opened: fields, turn: opening() });
          }}>{t("edit")}</button>
          <button type="button" className="secondary-button" disabled={cardBusy} onClick={() => void cardAction({ recordId: card.outputGapId, title: gapTitle }, () => setOutputGapFeedbackCardStatus(card.id, card.status === "pending" ? "resolved" : "pending", { operation: "output.feedbackCard.status" }), "outputGapFeedbackCardStatusUpdated", "output.feedbackCard.status")}>
            {t(card.status === "pending" ? "outputGapFeedbackCardMarkResolved" : "outputGapFeedbackCardMarkPending")}
          </button>
          <button type="button" className="secondary-button" disabled={cardBusy} onClick={() => (card.status === "resolved"
            ? void cardAction({ recordId: card.outputGapId, title: gapTitle }, () => archiveOutputGapFeedbackCard(card.id), "outputGapFeedbackCardArchivedSuccess", "output.feedbackCard.archive")
            : setPendingArchive(card.id))}>{t("outputsCardArchive")}</button>
        </div>
      )}
    </li>
  );
}
