// Renders a dialog into the document body, outside the interface's root, and holds the page lock
// while it is mounted; `useDialogFocus` takes the focus into the dialog and back out after it.
import { useEffect, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { closeModalLayer, openModalLayer } from "./modalLayer";

export function ModalLayer({ children }: { children: ReactNode }) {
  useEffect(() => {
    openModalLayer();
    return closeModalLayer;
  }, []);
  return createPortal(children, document.body);
}

/**
 * Moves the focus to `first` when a dialog opens and, like the browser's own boxes, hands it back
 * to where it was once the dialog has gone (the page is inert until the modal layer closes).
 */
export function useDialogFocus(first: RefObject<HTMLElement | null>, key?: unknown): void {
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : undefined;
    first.current?.focus();
    return () => {
      window.setTimeout(() => {
        if (before?.isConnected && (!document.activeElement || document.activeElement === document.body)) before.focus();
      }, 0);
    };
  }, [first, key]);
}
