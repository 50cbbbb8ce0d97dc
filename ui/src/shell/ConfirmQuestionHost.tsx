// Shows the questions of `askConfirmation` in the look of the unsaved-changes dialog, above every
// other dialog: the confirm button has the focus, so Enter confirms and Tab reaches Cancel;
// Escape cancels before any other handler sees it.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { ModalLayer, useDialogFocus } from "./ModalLayer";
import { answerConfirmQuestion, currentConfirmQuestion, retainConfirmQuestionHost, subscribeConfirmQuestions, type ConfirmQuestion } from "./confirmQuestion";

/** `translate`: how a question written in Chinese reads in the page's language (as written when none). */
export function ConfirmQuestionHost({ translate }: { translate?: (language: string, text: string) => string }) {
  const question = useSyncExternalStore(subscribeConfirmQuestions, currentConfirmQuestion);
  useEffect(() => retainConfirmQuestionHost(), []);
  return question ? <ConfirmQuestionDialog key={question.id} question={question} translate={translate} /> : null;
}

function ConfirmQuestionDialog({ question, translate }: { question: ConfirmQuestion; translate: ((language: string, text: string) => string) | undefined }) {
  const { language, t } = useI18n();
  const confirmButton = useRef<HTMLButtonElement>(null);
  useDialogFocus(confirmButton, question.id);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      answerConfirmQuestion(question.id, false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [question.id]);
  const message = translate ? translate(language, question.message) : question.message;
  const titleId = `confirm-question-title-${question.id}`;
  return (
    <ModalLayer>
      <div className="markdown-editor-confirm-backdrop confirm-question-backdrop">
        <div className="markdown-editor-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={`${titleId}-message`} data-testid="confirm-question">
          <h2 id={titleId}>{t("confirmQuestionTitle")}</h2>
          <p id={`${titleId}-message`} className="confirm-question-message" data-testid="confirm-question-message">{message}</p>
          <div className="button-row">
            <button type="button" className="secondary-button" data-testid="confirm-question-cancel" onClick={() => answerConfirmQuestion(question.id, false)}>
              {t("confirmQuestionCancel")}
            </button>
            <button ref={confirmButton} type="button" className="primary-button" data-testid="confirm-question-confirm" onClick={() => answerConfirmQuestion(question.id, true)}>
              {t("confirmQuestionConfirm")}
            </button>
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
