// The actions the AI panel hands to the views it hosts: their question, busy and review reports,
// their errors, a finished send, a changed conversation and the cancels they register.
import { useMemo, type Dispatch, type RefObject, type SetStateAction } from "react";
import type { AiBusyReason, AiOneShotAttachment, AiPanelSlotActions, AiParseStatus } from "./slotContract";
import type { PanelError } from "./panelTypes";

type Setter<T> = Dispatch<SetStateAction<T>>;

export interface SlotActionDeps {
  setQuestion: Setter<string>;
  setBusyReasons: Setter<ReadonlySet<AiBusyReason>>;
  setReviewActive: Setter<boolean>;
  setBlockingWarning: Setter<{ question: string; blocking: boolean } | null>;
  setError: Setter<PanelError | null>;
  setOneShot: Setter<AiOneShotAttachment | null>;
  setParseStatus: Setter<{ status: AiParseStatus; failure?: string }>;
  listConversations(): Promise<unknown>;
  refreshSelected(): Promise<void>;
  cancels: RefObject<Set<() => void>>;
}

export function usePanelSlotActions(deps: SlotActionDeps): AiPanelSlotActions {
  const { setQuestion, setBusyReasons, setReviewActive, setBlockingWarning, setError, setOneShot, setParseStatus, listConversations, refreshSelected, cancels } = deps;
  return useMemo<AiPanelSlotActions>(() => ({
    setQuestion,
    reportBusy: (reason, on) => setBusyReasons((current) => {
      if (current.has(reason) === on) return current;
      const next = new Set(current);
      if (on) next.add(reason);
      else next.delete(reason);
      return next;
    }),
    reportContextRequestReviewActive: setReviewActive,
    reportBlockingPromptWarning: (forQuestion, blocking) => setBlockingWarning({ question: forQuestion, blocking }),
    showError: (title, message) => setError({ title, message }),
    sendCompleted: () => {
      setOneShot(null);
      setQuestion("");
    },
    conversationChanged: () => {
      void listConversations().catch(() => undefined);
      void refreshSelected();
    },
    registerCancel: (cancel) => {
      cancels.current.add(cancel);
      return () => void cancels.current.delete(cancel);
    },
    reportParseStatus: (status, failure) => setParseStatus({ status, failure }),
  }), [listConversations, refreshSelected]);
}
