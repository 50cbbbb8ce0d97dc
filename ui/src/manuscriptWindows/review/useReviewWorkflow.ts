// The selected review's manuscript session for the Reviews page: one session per selected review,
// closed when the selection moves on, read through its snapshot.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { windowSaveAs } from "../workspace/windowSaveAs";
import { ReviewWorkflowSession, type ReviewWorkflowHost } from "./reviewWorkflowSession";
import { windowReviewManuscripts, type WindowReviewManuscripts } from "./windowReviewManuscripts";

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
  manuscripts?: WindowReviewManuscripts;
}

const WINDOW_WITH_SAVE_AS: WindowReviewManuscripts = { ...windowReviewManuscripts, saveAs: windowSaveAs };

export function useReviewWorkflow(props: ReviewManuscriptWorkflowProps) {
  const { reviewId, projectId, onChanged, onState } = props;
  // The window's save-as unless the page gave its own manuscripts (which then bring their own, or none).
  const manuscripts = props.manuscripts ?? WINDOW_WITH_SAVE_AS;
  const { language } = useI18n();
  const host = useRef<ReviewWorkflowHost>({ language, projectId, onChanged, onState });
  host.current = { language, projectId, onChanged, onState };
  const session = useMemo(() => new ReviewWorkflowSession(reviewId, manuscripts, () => host.current), [reviewId, manuscripts]);
  // Effects run in this order: the close of the review left, the refresh, the save-as recovery.
  useEffect(() => () => session.close(), [session]);
  useEffect(() => {
    void session.refresh();
  }, [session, props.refreshKey, projectId, language]);
  useEffect(() => {
    void session.recover();
  }, [session]);
  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot);
  return { session, snapshot };
}
