// The output feedback reminders of the Routes and Tasks pages: the cards the project's output gaps
// left for routes or tasks, each with its pending/resolved switch.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorFeedback, errorText } from "../../data/writeFeedback";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import {
  getPlanningFeedbackCardSummary, setOutputGapFeedbackCardStatus, type FeedbackCardOwnerKind, type OutputGapFeedbackCard,
} from "../../services/outputGapFeedbackCardService";
import { pushPageFeedback } from "../../data/feedbackStore";
import "./outputFeedbackReminders.css";
import { reportWrite } from "./writeReport";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { PageLoadFailure } from "../../shell/PageLoadFailure";

const CONFIG = {
  route: { heading: "routeOutputFeedback", empty: "routeOutputGapEmptyTitle", operation: "outputGapFeedbackCard.setRouteReminderStatus" },
  task: { heading: "taskOutputGapFeedback", empty: "taskOutputGapEmptyTitle", operation: "outputGapFeedbackCard.setTaskReminderStatus" },
} as const satisfies Record<FeedbackCardOwnerKind, { heading: TextKey; empty: TextKey; operation: string }>;

const STATUS_LABEL: Record<string, TextKey> = { pending: "outputGapFeedbackCardStatusPending", resolved: "outputGapFeedbackCardStatusResolved" };
const PRIORITY_LABEL: Record<string, TextKey> = {
  high: "outputGapFeedbackCardPriorityHigh", medium: "outputGapFeedbackCardPriorityMedium", low: "outputGapFeedbackCardPriorityLow",
};

export function OutputFeedbackReminders({ kind, projectId, page, refreshToken, pageError }: {
  kind: FeedbackCardOwnerKind;
  projectId?: string;
  page: string;
  /** Any change reloads the cards (the page bumps it when a watched refresh event arrives). */
  refreshToken?: unknown;
  /** A page-wide load failure, shown in place of the cards. */
  pageError?: string;
}) {
  const { t, language } = useI18n();
  const config = CONFIG[kind];
  const [cards, setCards] = useState<OutputGapFeedbackCard[]>();
  const [loadError, setLoadError] = useState<string>();
  const [busyId, setBusyId] = useState<string>();
  const request = useLatestLoad();
  const shownProject = useRef(projectId);
  shownProject.current = projectId;

  const reload = useCallback(async () => {
    const isLatest = request.begin();
    if (!projectId) {
      setCards([]);
      setLoadError(undefined);
      return;
    }
    try {
      const summary = await getPlanningFeedbackCardSummary(projectId, kind);
      if (!isLatest()) return;
      setCards(summary.cards);
      setLoadError(undefined);
    } catch (failure) {
      if (!isLatest()) return;
      setLoadError(errorText(failure));
    }
  }, [projectId, kind]);

  useEffect(() => {
    void reload();
    // An answer that arrives after the panel is gone is dropped.
    return () => request.drop();
  }, [reload, refreshToken]);

  const toggle = async (card: OutputGapFeedbackCard) => {
    const next = card.status === "resolved" ? "pending" : "resolved";
    setBusyId(card.id);
    try {
      const result = await setOutputGapFeedbackCardStatus(card.id, next, { operation: config.operation });
      if (result.feedback.status === "success") {
        // The write names the card's gap as its owner, which would keep the entry off this page.
        pushPageFeedback({ severity: "success", title: t("outputGapFeedbackCardStatusUpdated"), operation: config.operation }, page, projectId);
      } else {
        reportWrite(result.feedback, page, projectId);
      }
    } catch (failure) {
      const message = errorText(failure);
      reportWrite(errorFeedback({ operation: config.operation, errors: [t("outputGapFeedbackCardWriteFailed")], messages: [{ severity: "error", message }] }), page, projectId);
    } finally {
      setBusyId(undefined);
    }
    // Another project chosen meanwhile has its own cards loading; this project's must not replace them.
    if (shownProject.current === projectId) await reload();
  };

  const createdText = (card: OutputGapFeedbackCard): string => {
    return formatDate(card.createdAt, language) ?? t("notProvided");
  };
  const statusLabel = (card: OutputGapFeedbackCard) => t(STATUS_LABEL[card.status] ?? "outputGapFeedbackCardStatusPending");
  const priorityLabel = (card: OutputGapFeedbackCard) => (PRIORITY_LABEL[card.priority] ? t(PRIORITY_LABEL[card.priority] as TextKey) : String(card.priority ?? ""));

  return (
    <section className="output-reminders" data-testid={`${kind}-output-reminders`}>
      <h2>{t(config.heading)}</h2>
      {pageError !== undefined ? (
        <div><h3>{t("operationLogStatusError")}</h3><p className="planning-error">{pageError}</p></div>
      ) : loadError !== undefined ? (
        <PageLoadFailure title={t("operationLogStatusError")} detail={loadError} onRetry={reload} />
      ) : cards === undefined ? null : cards.length === 0 ? <p>{t(config.empty)}</p> : (
        <ul className="output-reminders__list">
          {cards.map((card) => (
            <li key={card.id} className={`output-reminder is-${card.status}`} data-testid="output-reminder">
              <strong>{card.title}</strong>
              {typeof card.description === "string" && card.description.trim() !== "" && <p>{card.description}</p>}
              <p className="output-reminder__meta" data-testid="output-reminder-meta">
                {kind === "route" ? `${statusLabel(card)} · ${t("createdAt")} ${createdText(card)}` : `${statusLabel(card)} · ${priorityLabel(card)}`}
              </p>
              <button type="button" className="secondary-button" data-testid="output-reminder-toggle" disabled={busyId !== undefined} onClick={() => void toggle(card)}>
                {t(card.status === "resolved" ? "outputGapFeedbackCardMarkPending" : "outputGapFeedbackCardMarkResolved")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
