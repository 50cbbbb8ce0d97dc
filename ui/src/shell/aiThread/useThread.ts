// The hosted views read the panel's thread controller and report failures to the panel's error box.
import { useCallback, useEffect, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { SafeAiError } from "../../services/ai/safeAiError";
import type { AiPanelSlotActions } from "../aiPanel/slotContract";
import { labelText } from "./labels";
import type { ThreadController, ThreadView } from "./threadController";

// The view follows the controller through ordinary state updates rather than a synchronous store:
// pieces of a streaming answer that arrive while the page is still busy are drawn together in
// one render instead of one render each, so a page that fell behind catches up at once.
export function useThread(controller: ThreadController, conversationId: string | null): ThreadView {
  const [view, setView] = useState(controller.getView);
  useEffect(() => {
    setView(controller.getView());
    return controller.subscribe(() => setView(controller.getView()));
  }, [controller]);
  useEffect(() => controller.select(conversationId), [controller, conversationId]);
  return view;
}

/** Failures show the error's own message; a missing message becomes a plain sentence, never a code. */
export function useReporter(actions: AiPanelSlotActions) {
  const { pick } = useI18n();
  return useCallback(
    (title: "callFailed" | "resultFailed", error: SafeAiError) =>
      actions.showError(labelText(pick, title), error.message.trim() !== "" ? error.message : labelText(pick, "genericFailure")),
    [actions, pick],
  );
}
