// Renders a dialog into the document body, outside the interface's root, and holds the page lock
// while it is mounted. A dialog opens with the focus on its first field (or its first control),
// unless it put the focus somewhere itself (`useDialogFocus`, or its own effect). When the layer
// closes, the focus goes back to where it was before it opened, as with the browser's own boxes,
// without scrolling the page; if that element has gone, to the control nearest to where it was.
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

const FIELDS = 'input:not([type="hidden"]), select, textarea, [contenteditable="true"], [contenteditable=""]';
const CONTROLS = `${FIELDS}, button, a[href], [tabindex]:not([tabindex="-1"])`;

const usable = (element: HTMLElement | undefined): element is HTMLElement =>
  !!element && element.isConnected && !element.closest("[inert], [hidden]") && !(element as HTMLButtonElement).disabled;

const firstUsable = (scope: ParentNode, selector: string): HTMLElement | undefined =>
  [...scope.querySelectorAll<HTMLElement>(selector)].find(usable);

/** The controls around `element` in its own layer (or on the page), the nearest first; of two as near, the one after it. */
function controlsAround(element: HTMLElement): HTMLElement[] {
  const scope = element.closest(".modal-layer") ?? document.getElementById("root") ?? document.body;
  const controls = [...scope.querySelectorAll<HTMLElement>(CONTROLS)];
  const following = controls.findIndex((control) => element.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING && !element.contains(control));
  const next = following < 0 ? controls.length : following;
  const around: HTMLElement[] = [];
  for (let step = 0; next + step < controls.length || next - 1 - step >= 0; step += 1) {
    const after = controls[next + step];
    const before = controls[next - 1 - step];
    if (after) around.push(after);
    if (before && !before.contains(element)) around.push(before);
  }
  return around;
}

// While the element the focus went back to holds it, a change of the page that drops the focus (the
// line a dialog deleted is removed, or moved) hands it on to that element again or the control
// nearest to it instead of leaving it on the page body. The person's own next click ends the watch.
let stopKeeping: (() => void) | undefined;

function keepFocusNear(target: HTMLElement): void {
  stopKeeping?.();
  if (typeof MutationObserver === "undefined") return;
  const around = controlsAround(target);
  const stop = () => {
    observer.disconnect();
    document.removeEventListener("pointerdown", stop, true);
    if (stopKeeping === stop) stopKeeping = undefined;
  };
  const observer = new MutationObserver(() => {
    const now = document.activeElement;
    if (now === target && target.isConnected) return;
    stop();
    if (!now || now === document.body) returnFocus(target, around);
  });
  observer.observe(document.body, { childList: true, subtree: true });
  document.addEventListener("pointerdown", stop, true);
  stopKeeping = stop;
}

/** Gives the focus back without scrolling: to `before`, or when it has gone, to the nearest of `around`. */
function returnFocus(before: HTMLElement, around: readonly HTMLElement[]): void {
  // One that is not drawn (in a folded part, say) does not take the focus; the next one is tried.
  for (const target of [before, ...around].filter(usable).slice(0, 20)) {
    target.focus({ preventScroll: true });
    if (document.activeElement === target) return keepFocusNear(target);
  }
}

export function ModalLayer({ children }: { children: ReactNode }) {
  const layer = useRef<HTMLDivElement>(null);
  // Taken while rendering, before the layer makes the page (and any layer under it) inert.
  const [origin] = useState(() => {
    const before = focusedElement();
    return before && { before, around: controlsAround(before) };
  });
  useLayoutEffect(() => {
    const element = layer.current ?? undefined;
    openModalLayer(element);
    return () => {
      closeModalLayer(element);
      // The layer's own nodes are still in place here; the focus on them goes with them.
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || !!now.closest("[inert]") || !!element?.contains(now);
      if (lost && origin) returnFocus(origin.before, origin.around);
    };
  }, [origin]);
  // After the dialog's own content has mounted (and possibly taken the focus itself); a dialog's
  // `useDialogFocus` runs after this and has the last word.
  useEffect(() => {
    const element = layer.current;
    if (!element || element.contains(document.activeElement)) return;
    (firstUsable(element, FIELDS) ?? firstUsable(element, CONTROLS))?.focus();
  }, []);
  return createPortal(<div ref={layer} className="modal-layer">{children}</div>, document.body);
}

/** Moves the focus to `first` when a dialog opens (and again when `key` changes); the layer gives it back. */
export function useDialogFocus(first: RefObject<HTMLElement | null>, key?: unknown): void {
  useEffect(() => first.current?.focus(), [first, key]);
}
