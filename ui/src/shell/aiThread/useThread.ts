// The hosted views read the panel's thread controller and report failures to the panel's error box.
import { useCallback, useEffect, useSyncExternalStore } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { SafeAiError } from "../../services/ai/safeAiError";
import type { AiPanelSlotActions } from "../aiPanel/slotContract";
import { labelText } from "./labels";
import type { ThreadController, ThreadView } from "./threadController";

export function useThread(controller: ThreadController, conversationId: string | null): ThreadView {
  useEffect(() => controller.select(conversationId), [controller, conversationId]);
  return useSyncExternalStore(controller.subscribe, controller.getView);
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
