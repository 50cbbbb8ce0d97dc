// What the shell keeps of the floating AI chat panel: whether it is open, whether its context editor
// holds unsaved edits, and a close that waits for the user to discard those edits.
export type ChatPanelCloseTarget = "panel" | "settings";

export interface ChatPanelState {
  open: boolean;
  contextDirty: boolean;
  pendingClose?: ChatPanelCloseTarget;
}

export type ChatPanelEvent =
  | { type: "toggle" }
  | { type: "request-close"; target: ChatPanelCloseTarget }
  | { type: "context-dirty"; dirty: boolean }
  | { type: "escape" }
  | { type: "keep-editing" }
  | { type: "discard-and-close" };

export interface ChatPanelTransition {
  state: ChatPanelState;
  /** Set when the panel closed by this event; "settings" asks the shell to open the provider settings. */
  closedTowards?: ChatPanelCloseTarget;
}

export const CLOSED_CHAT_PANEL: ChatPanelState = { open: false, contextDirty: false };

function close(target: ChatPanelCloseTarget): ChatPanelTransition {
  return { state: CLOSED_CHAT_PANEL, closedTowards: target };
}

function requestClose(state: ChatPanelState, target: ChatPanelCloseTarget): ChatPanelTransition {
  if (!state.open) return { state };
  return state.contextDirty ? { state: { ...state, pendingClose: target } } : close(target);
}

export function chatPanelTransition(state: ChatPanelState, event: ChatPanelEvent): ChatPanelTransition {
  switch (event.type) {
    case "toggle":
      return state.open ? requestClose(state, "panel") : { state: { open: true, contextDirty: false } };
    case "request-close":
      return requestClose(state, event.target);
    case "context-dirty":
      return { state: state.open ? { ...state, contextDirty: event.dirty } : state };
    case "escape":
      return state.pendingClose ? { state: { open: state.open, contextDirty: state.contextDirty } } : requestClose(state, "panel");
    case "keep-editing":
      return { state: { open: state.open, contextDirty: state.contextDirty } };
    case "discard-and-close":
      return state.pendingClose ? close(state.pendingClose) : { state };
  }
}
