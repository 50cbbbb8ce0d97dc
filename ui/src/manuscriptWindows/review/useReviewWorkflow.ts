// The selected review's manuscript session for the Reviews page: one session per selected review,
// closed when the selection moves on, read through its snapshot.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { subscribeRefreshEvents } from "../../data/refreshEvents";
import type { Row } from "../../data/row";
import { useI18n } from "../../i18n/I18nProvider";
import type { ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { afterDrawn } from "../../shell/useLatestLoad";
import { windowSaveAs } from "../workspace/windowSaveAs";
import { ReviewWorkflowSession, type ReviewWorkflowHost } from "./reviewWorkflowSession";
import { windowReviewManuscripts, type WindowReviewManuscripts } from "./windowReviewManuscripts";
import type { ReadonlyContextItem } from "../editor/EditorSidePanels";

export interface ReviewManuscriptWorkflowProps {
  reviewId: string;
  projectId?: string;
  reviewTitle?: string;
  reviewType?: string;
  /** Changes whenever the review's updatedAt, manuscript file count or managed-workspace flag change. */
  refreshKey: string;
  disabled: boolean;
  openEditorLabel: string;
  retryLabel: string;
  retryText: string;
  onChanged: () => void | boolean | Promise<void | boolean>;
  /** What the page shows beside the buttons (warnings, the workspace folder). */
  onState?: (state: ReviewManuscriptPageState | undefined) => void;
  /** The review as the page's detail read it (none when missing or deleted), once read. */
  knownReview?: { record: Row | undefined } | undefined;
  /** The review's outline sections, shown beside its current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
  manuscripts?: WindowReviewManuscripts;
}

const WINDOW_WITH_SAVE_AS: WindowReviewManuscripts = { ...windowReviewManuscripts, saveAs: windowSaveAs };

export function useReviewWorkflow(props: ReviewManuscriptWorkflowProps) {
  const { reviewId, projectId, onChanged, onState, knownReview } = props;
  // The window's save-as unless the page gave its own manuscripts (which then bring their own, or none).
  const manuscripts = props.manuscripts ?? WINDOW_WITH_SAVE_AS;
  const { language } = useI18n();
  const host = useRef<ReviewWorkflowHost>({ language, projectId, onChanged, onState, knownReview });
  host.current = { language, projectId, onChanged, onState, knownReview };
  const session = useMemo(() => new ReviewWorkflowSession(reviewId, manuscripts, () => host.current), [reviewId, manuscripts]);
  // The session's reads wait until the page with the review's detail is drawn, so they stay out of
  // that screen's way.
  const [drawnFor, setDrawnFor] = useState<ReviewWorkflowSession>();
  const drawn = drawnFor === session;
  // Effects run in this order: the close of the review left, the refresh, the save-as recovery.
  useEffect(() => () => session.close(), [session]);
  useEffect(() => {
    let current = true;
    void afterDrawn().then(() => current && setDrawnFor(session));
    return () => void (current = false);
  }, [session]);
  useEffect(() => {
    if (drawn) void session.refresh();
  }, [drawn, session, props.refreshKey, projectId, language]);
  useEffect(() => {
    if (drawn) void session.recover();
  }, [drawn, session]);
  // A new review is selected while its manuscript is still being set up, and the binding is
  // written last: none of the refresh key's parts changes with it, so each write of the review's
  // binding makes the readiness read again.
  useEffect(() => {
    if (!drawn) return;
    const { unsubscribe } = subscribeRefreshEvents((event) => {
      if (event.affectedEntities.some((entity) => entity.type === "review" && entity.id === reviewId && entity.relation === "manuscriptBinding")) void session.refresh();
    });
    return unsubscribe;
  }, [drawn, session, reviewId]);
  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot);
  return { session, snapshot, drawn };
}
