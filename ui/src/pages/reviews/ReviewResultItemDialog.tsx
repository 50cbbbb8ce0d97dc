// Generating a result item from a review: the draft from the shared result-item service, editable
// title, summary and source note, then the creation with the user's confirmation.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import type { ReviewResultItemDraft } from "../../services/reviews/reviewResultItems";
import { reviewResultItems } from "../../services/reviews/windowReviewServices";
import { pushPageFeedback } from "../../data/feedbackStore";
import { answerFor, type CurrentRecord } from "../../shell/currentRecord";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { reportWrite } from "../planning-kit/writeReport";
import { refusalFeedback, refusalOf } from "../../shell/refusal";
import { REVIEW_NOT_FOUND } from "../../services/reviews/reviewResultItems";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { reviewText } from "./reviewTexts";

const PAGE = "reviews";
// A review deleted meanwhile gives no result item; the dialog keeps what was typed and says so.
const codeOf = (failure: unknown): unknown => (failure as { code?: unknown } | null)?.code;

/** `current`: the review the person is on, so that an answer come once they have left `reviewId` names it (`reviewTitle`). */
export function ReviewResultItemDialog({ reviewId, reviewTitle, current, projectId, onClose, onCreated }: { reviewId: string; reviewTitle: string; current: Pick<CurrentRecord, "is">; projectId?: string; onClose: () => void; onCreated: () => void }) {
  const { t, language } = useI18n();
  // The draft is built once per review: a page drawn again (a reload) keeps what was typed.
  const latest = useRef({ projectId, onClose });
  latest.current = { projectId, onClose };
  const [draft, setDraft] = useState<ReviewResultItemDraft>();
  const [fields, setFields] = useState({ title: "", summary: "", sourceNote: "" });
  const [error, setError] = useState<string>();
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    reviewResultItems.buildReviewResultItemDraft(reviewId).then((next) => {
      if (!live) return;
      setDraft(next);
      setFields({ title: next.proposedTitle, summary: next.summary, sourceNote: next.sourceNote });
    }, (failure) => {
      if (!live) return;
      pushPageFeedback({ severity: "error", title: t("externalGenerateResultInvalidSource"), summary: errorText(failure), operation: "review.outputGeneration.buildDraft" }, PAGE, latest.current.projectId);
      latest.current.onClose();
    });
    return () => {
      live = false;
    };
  }, [reviewId, t]);

  if (!draft) return null;
  const create = async () => {
    if (saving) return;
    setSaving(true);
    try {
      const { resultItem } = await reviewResultItems.createResultItemFromReview(reviewId, { confirmedByUser: true, ...fields, resultType: draft.resultType });
      const done = `${t("externalGenerateResultSuccess")} ${String(resultItem.title ?? fields.title)}`;
      pushPageFeedback({ severity: "success", title: answerFor(t, current, { recordId: reviewId, title: reviewTitle }, done), operation: "review.outputGeneration.createResultItem" }, PAGE, projectId);
      onCreated();
      onClose();
    } catch (failure) {
      // Nothing was stored, and the dialog keeps what was typed for confirming again. The entry keeps
      // the store's words; said once the person is on another review, it names this one.
      const refusal = refusalOf(failure, t, codeOf(failure) === REVIEW_NOT_FOUND ? { gone: t("reviewGoneNothingSaved") } : {});
      const said = { ...refusal, text: `${t("externalGenerateResultFailed")} ${refusal.reason}` };
      reportWrite(refusalFeedback(said, "review.outputGeneration.createResultItem", { said: (text) => answerFor(t, current, { recordId: reviewId, title: reviewTitle }, text) }), PAGE, projectId);
      setError(said.text);
    } finally {
      setSaving(false);
    }
  };
  return (
    <PlanningDialog title={t("reviewGenerateResultFromReview")} className="review-result-dialog" onClose={onClose} testId="review-result-dialog">
      <form className="planning-form" onSubmit={(event) => { event.preventDefault(); void create(); }}>
        <p>{t("externalGenerateResultSource")}: {t("outputSourceTypeReview")} · {draft.sourceTitle}</p>
        {draft.duplicateHint && <p className="planning-hint">{t("externalGenerateResultDuplicateHint")}</p>}
        {/* Its own create closes it: nothing changes until that answers. */}
        <fieldset className="form-fields-lock" disabled={saving}>
          <label>{t("externalGenerateResultTitle")}<input value={fields.title} onChange={(event) => setFields({ ...fields, title: event.target.value })} /></label>
          <label>{t("externalGenerateResultSummary")}<textarea value={fields.summary} onChange={(event) => setFields({ ...fields, summary: event.target.value })} /></label>
          <label>{t("externalGenerateResultSourceNote")}<textarea value={fields.sourceNote} onChange={(event) => setFields({ ...fields, sourceNote: event.target.value })} /></label>
        </fieldset>
        {saving && <p className="planning-hint" role="status">{t("reviewFormLockedWhileSaving")}</p>}
        <DialogFailure text={error} testId="review-result-error" />
        <div className="button-row">
          <button type="button" className="secondary-button" onClick={onClose}>{reviewText(language, "cancel")}</button>
          <button type="submit" className="primary-button" disabled={saving}>{t(saving ? "externalGenerateResultSaving" : "externalGenerateResultConfirm")}</button>
        </div>
      </form>
    </PlanningDialog>
  );
}
