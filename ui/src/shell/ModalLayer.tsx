// Renders a dialog into the document body, outside the interface's root, and holds the page lock
// while it is mounted. A dialog opens with the focus on its first field (or its first control),
// unless it put the focus somewhere itself (`useDialogFocus`, or its own effect). When the layer
// closes, the focus goes back to where it was before it opened, as with the browser's own boxes;
// if that element has gone, to the control nearest to where it was. The control given the focus is
// kept in view while the page draws its answer, until the person acts themselves.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { bringIntoView, inView } from "./inView";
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

// One watch at a time over the page's changes after a dialog closed; the person's own next click,
// key, wheel or touch ends it: from then on the focus and the view are theirs. `onChange` answers
// whether to go on watching.
let stopWatching: (() => void) | undefined;
const OWN_INPUT = ["pointerdown", "keydown", "wheel", "touchmove"] as const;

function watchPage(onChange: (stop: () => void) => void, onStop?: () => void): void {
  stopWatching?.();
  if (typeof MutationObserver === "undefined") return;
  const stop = () => {
    observer.disconnect();
    OWN_INPUT.forEach((name) => document.removeEventListener(name, stop, true));
    if (stopWatching === stop) stopWatching = undefined;
    onStop?.();
  };
  const observer = new MutationObserver(() => onChange(stop));
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
  OWN_INPUT.forEach((name) => document.addEventListener(name, stop, true));
  stopWatching = stop;
}

const dropped = (now: Element | null) => !now || now === document.body;

// A control the page takes away while its dialog is open and draws again after (the "edit" of a
// detail in view mode) is found again by its name, when no other control of the page bears it.
function drawnAgain(gone: HTMLElement | undefined): HTMLElement | undefined {
  const name = gone?.dataset.testid;
  if (!name || gone.isConnected) return undefined;
  const named = [...(document.getElementById("root") ?? document.body).querySelectorAll<HTMLElement>("[data-testid]")].filter((element) => element.dataset.testid === name);
  return named.length === 1 && usable(named[0]) ? named[0] : undefined;
}

// While the element the focus went back to holds it, a change of the page that drops the focus (the
// line a dialog deleted is removed, or moved) hands it on to that element again or the control
// nearest to it instead of leaving it on the page body. Given to a neighbour of `gone`, it moves
// on to `gone` once the page draws that control again. The page's answer is often drawn above the
// control after the focus came back, pushing it down: it is brought back into view once that
// layout is done.
function keepFocusNear(target: HTMLElement, gone?: HTMLElement): void {
  const around = controlsAround(target);
  let frame = 0;
  let keeping = true;
  const keepInView = () => {
    frame = 0;
    if (keeping && document.activeElement === target) bringIntoView(target);
  };
  // A scroll that leaves the control out of view is not ours (the person dragged the scroll bar,
  // which gives the page no press): the view is theirs from then on.
  const scrolled = () => {
    if (!inView(target)) keeping = false;
  };
  document.addEventListener("scroll", scrolled, true);
  watchPage((stop) => {
    const now = document.activeElement;
    const again = now === target ? drawnAgain(gone) : undefined;
    if (again) {
      stop();
      return returnFocus(again, around);
    }
    if (now === target && target.isConnected) return void (frame ||= requestAnimationFrame(keepInView));
    stop();
    if (dropped(now)) returnFocus(target, around);
  }, () => {
    cancelAnimationFrame(frame);
    document.removeEventListener("scroll", scrolled, true);
  });
}

// The control to go back to is disabled only while the page reloads what the dialog saved (a
// busy "edit"): the focus waits for it rather than going to another control, and takes it once it
// is enabled again, unless the person has meanwhile put the focus somewhere or moved the view.
function awaitEnabled(target: HTMLElement, around: readonly HTMLElement[]): void {
  watchPage((stop) => {
    if (!dropped(document.activeElement)) return stop();
    if (target.isConnected && (target as HTMLButtonElement).disabled) return;
    stop();
    returnFocus(target, around);
  });
}

const onlyDisabled = (element: HTMLElement) =>
  element.isConnected && !element.closest("[inert], [hidden]") && !!(element as HTMLButtonElement).disabled;

// Whether the focus given back shows its ring: the dialog was left from the keyboard (its focused
// control showed one). A script's focus alone would not show it, and the person would lose their place.
let givenBackVisibly = false;
const GIVEN_BACK: FocusOptions & { focusVisible?: boolean } = { preventScroll: true };

/** Gives the focus back to `before`, or when it has gone, to the nearest of `around`, and brings it into view. */
function returnFocus(before: HTMLElement, around: readonly HTMLElement[], settled = false): void {
  if (onlyDisabled(before)) return awaitEnabled(before, around);
  // The change of the page that closes the dialog may draw a control it took away again: that is
  // known once the change is all in place.
  if (!settled && !before.isConnected && before.dataset.testid) {
    queueMicrotask(() => {
      if (dropped(document.activeElement)) returnFocus(before, around, true);
    });
    return;
  }
  const again = drawnAgain(before);
  // One that is not drawn (in a folded part, say) does not take the focus; the next one is tried.
  for (const target of [again ?? before, ...around].filter(usable).slice(0, 20)) {
    // The browser's own scroll to a focused control may centre it; the least scroll that shows it is enough.
    target.focus(givenBackVisibly ? { ...GIVEN_BACK, focusVisible: true } : GIVEN_BACK);
    if (document.activeElement !== target) continue;
    bringIntoView(target);
    return keepFocusNear(target, target === again || target === before ? undefined : before);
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
      givenBackVisibly = !!now?.isConnected && now.matches(":focus-visible");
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
