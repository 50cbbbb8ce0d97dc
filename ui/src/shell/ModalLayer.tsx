// Renders a dialog into the document body, outside the interface's root, and holds the page lock
// while it is mounted; `useDialogFocus` takes the focus into the dialog. When the layer closes, the
// focus goes back to where it was before it opened, as with the browser's own boxes.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { closeModalLayer, openModalLayer } from "./modalLayer";

// The element that last took the focus. The control that opens a dialog is often disabled while it
// works (a busy "open" button), which takes the focus off it before the dialog's layer opens.
let lastFocused: HTMLElement | undefined;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (event) => {
    if (event.target instanceof HTMLElement) lastFocused = event.target;
  }, true);
}

const focusedElement = (): HTMLElement | undefined => {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused?.isConnected ? lastFocused : undefined;
};

export function ModalLayer({ children }: { children: ReactNode }) {
  const layer = useRef<HTMLDivElement>(null);
  // Taken while rendering, before the layer makes the page (and any layer under it) inert.
  const [before] = useState(focusedElement);
  useLayoutEffect(() => {
    const element = layer.current ?? undefined;
    openModalLayer(element);
    return () => {
      closeModalLayer(element);
      // The layer's own nodes are still in place here; the focus on them goes with them.
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || !!now.closest("[inert]") || !!element?.contains(now);
      if (lost && before?.isConnected && !before.closest("[inert]")) before.focus();
    };
  }, [before]);
  return createPortal(<div ref={layer} className="modal-layer">{children}</div>, document.body);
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
