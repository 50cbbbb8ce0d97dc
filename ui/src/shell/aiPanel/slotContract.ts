// What the floating AI panel hands to the views it hosts (the thread with its composer, the context
// preview and editor, the operations list) and what those views report back to it. The panel owns
// the selection, scope, attachments and the send gate; the hosted views own the calls to the provider.
import type { ReactNode } from "react";
import type { PanelText } from "./panelTypes";

export type AiSendGateCode =
  | "conversation_missing" | "conversation_readback_mismatch" | "project_scope_missing" | "question_missing"
  | "context_editor_dirty" | "busy" | "context_request_review_active" | "blocking_prompt_warning" | "ready";

export type AiProviderBoundaryCode =
  | "eligible" | "secure_store_unavailable" | "invalid_provider_configuration" | "missing_api_key"
  | "provider_configuration_blocked" | "provider_status_unavailable";

export type AiAnswerDetail = "CONCISE" | "STANDARD" | "DETAILED" | "UNRESTRICTED";
export type AiContextDetail = "MINIMAL" | "BRIEF" | "STANDARD" | "DETAILED";

export interface AiSelectedObject { type: string; id: string; label: string }

/** The one local file accepted for the next call only (already checked against the attachment table). */
export interface AiOneShotAttachment { name: string; mediaType: "text/markdown" | "text/plain"; text: string; byteLength: number }

/** The context the builder produced for the current selection; discarded by any selection change. */
export interface AiBuiltContext {
  contextDetail: AiContextDetail;
  markdown: string;
  objects: readonly AiSelectedObject[];
  materialFileRefIds: readonly string[];
}

export interface AiPanelSlotState {
  conversationId: string | null;
  /** The usable project scope; null without a project (or with the "other" scope). */
  projectId: string | null;
  answerDetail: AiAnswerDetail;
  contextDetail: AiContextDetail;
  selectedObjects: readonly AiSelectedObject[];
  builtContext: AiBuiltContext | null;
  oneShotAttachment: AiOneShotAttachment | null;
  managedAttachmentFileRefIds: readonly string[];
  question: string;
  sendGate: AiSendGateCode;
  providerBoundary: AiProviderBoundaryCode;
}

export type AiBusyReason = "sending" | "parsing" | "deciding_context_request" | "standard_result_action";

export interface AiPanelSlotActions {
  setQuestion(question: string): void;
  /** The hosted views' part of the "busy" gate. */
  reportBusy(reason: AiBusyReason, busy: boolean): void;
  reportContextRequestReviewActive(active: boolean): void;
  /** Whether the prompt package built for this very question carries an error-severity warning. */
  reportBlockingPromptWarning(question: string, blocking: boolean): void;
  /**
   * The panel's single error box; the texts are put into words when the box is drawn. A failure of
   * a conversation not open waits with it and shows when it is opened again.
   */
  showError(title: PanelText, message: PanelText, conversationId?: string): void;
  /**
   * A hosted action succeeded: the box no longer shows an earlier failure of the hosted views (a
   * failure of the panel's own reads stays). Given a conversation, only that one's failure ends.
   */
  clearError(conversationId?: string): void;
  /** A question went out: its one-shot attachment is used up and, where it is still the one typed, the question cleared. */
  sendCompleted(sent: AiSentQuestion): void;
  /** Opens another conversation of the history (the way to one whose answer holds the composer), or none (back to the list). */
  openConversation(conversationId: string | null): void;
  /** A send or settlement changed the conversation: the panel re-lists its history. */
  conversationChanged(): void;
  /** Closing the panel runs every registered cancel (a running stream stops). Returns the unregister. */
  registerCancel(cancel: () => void): () => void;
  /**
   * A pick of the conversation already open runs every registered reopen with it: a hosted view
   * tries again a read of it that failed. Returns the unregister.
   */
  registerReopen(reopen: (conversationId: string) => void): () => void;
  /** The operations view's parse state, shown as the chip in the operations header (optional). */
  reportParseStatus?(status: AiParseStatus, failure?: string): void;
  /** The context editor's saved text replaces the built context's Markdown (absent: the editor is read-only). */
  updateBuiltContextMarkdown?(markdown: string): void;
}

/** What one send took from the panel: its conversation, the question as typed and the one-shot file. */
export interface AiSentQuestion { conversationId: string; question: string; oneShotAttachment: AiOneShotAttachment | null }

export type AiParseStatus = "idle" | "parsing" | "failed" | "done";

export interface AiThreadSlotProps {
  state: AiPanelSlotState;
  actions: AiPanelSlotActions;
  /** The attachment composer and the send-status notice, rendered by the panel inside the composer. */
  composerAttachments: ReactNode;
  sendStatusNotice: ReactNode;
}

export interface AiOperationsSlotProps { state: AiPanelSlotState; actions: AiPanelSlotActions }

/** The hosted views; the panel shows a neutral placeholder for a slot that is not given. */
export interface AiPanelSlots {
  thread?: (props: AiThreadSlotProps) => ReactNode;
  contextPreview?: (props: AiOperationsSlotProps & {
    editing: boolean;
    setContextDirty(dirty: boolean): void;
    /** Switches between the preview and the editor (optional for the view). */
    setEditing?(editing: boolean): void;
  }) => ReactNode;
  operations?: (props: AiOperationsSlotProps) => ReactNode;
}
