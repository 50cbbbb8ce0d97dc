// The hosted views read the panel's thread controller and report failures to the panel's error box.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { SafeAiError } from "../../services/ai/safeAiError";
import type { AiPanelSlotActions } from "../aiPanel/slotContract";
import { THREAD_LABELS } from "./labels";
import type { Reporter, ThreadController, ThreadView } from "./threadController";

// The view follows the controller through ordinary state updates rather than a synchronous store:
// pieces of a streaming answer that arrive while the page is still busy are drawn together in
// one render instead of one render each, so a page that fell behind catches up at once.
// Until the controller follows the conversation asked for (its selection waits for the effect), the
// view holds none of the conversation it showed before: that one is never drawn, not even once.
export function useThread(controller: ThreadController, conversationId: string | null): ThreadView {
  const [view, setView] = useState(controller.getView);
  useEffect(() => {
    setView(controller.getView());
    return controller.subscribe(() => setView(controller.getView()));
  }, [controller]);
  useEffect(() => controller.select(conversationId), [controller, conversationId]);
  return useMemo(
    () => (view.conversationId === conversationId ? view : { ...view, conversationId, snapshot: null, loadError: undefined, live: null, unsaved: undefined, notSent: undefined, gone: undefined }),
    [view, conversationId],
  );
}

/**
 * Failures show the error's own message; a missing message becomes a plain sentence, never a code.
 * The box gets the label pairs, not texts, so it follows a later language switch.
 */
export function useReporter(actions: AiPanelSlotActions): Reporter {
  return useCallback(
    (title: "callFailed" | "resultFailed", error: SafeAiError, conversationId: string) =>
      actions.showError(THREAD_LABELS[title], error.message.trim() !== "" ? error.message : THREAD_LABELS.genericFailure, conversationId),
    [actions],
  );
}
