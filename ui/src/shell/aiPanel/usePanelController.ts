// The AI panel's session as the panel's views see it: one session per set of ports, opened while
// the panel is mounted and read through useSyncExternalStore.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import type { AiPanelPorts } from "./panelPorts";
import { PanelSession } from "./panelSession";

export interface PanelControllerOptions {
  ports: AiPanelPorts;
  /** The context editor's unsaved state, reported to the shell at every change. */
  onContextDirty(dirty: boolean): void;
}

export function usePanelController({ ports, onContextDirty }: PanelControllerOptions) {
  const latest = useRef(onContextDirty);
  latest.current = onContextDirty;
  const session = useMemo(() => new PanelSession(ports, { contextDirtyChanged: (dirty) => latest.current(dirty) }), [ports]);
  useEffect(() => session.start(), [session]);
  const state = useSyncExternalStore(session.subscribe, session.getSnapshot);
  return useMemo(() => ({
    ...state,
    setWorkspace: session.setWorkspace, returnToChat: session.returnToChat, setError: session.setError, setContextDirty: session.setContextDirty,
    changeScope: session.changeScope, setAnswerDetail: session.setAnswerDetail, setContextDetail: session.setContextDetail, setAssociatedDocuments: session.setAssociatedDocuments,
    chooseOneShot: session.chooseOneShot, toggleManaged: session.toggleManaged,
    setSearch: session.setSearch, openConversation: session.openConversation, createConversation: session.createConversation,
    setCategory: session.setCategory, toggleSelected: session.toggleSelected, buildContext: session.buildContext,
    actions: session.actions,
  }), [state, session]);
}

export type PanelController = ReturnType<typeof usePanelController>;
