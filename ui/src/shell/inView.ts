// Whether a control the page gives the focus to can be seen, and bringing it where it can: the
// next key the person presses acts on it. And whether the person has meanwhile moved the view or
// the focus themselves, after which neither is the page's to move.
import { scrolledBox, scrollerOf } from "./WindowedList";

/** Whether `element` lies wholly within what shows of the box that scrolls it and of the window. */
export function inView(element: HTMLElement): boolean {
  const box = element.parentElement ? scrollerOf(element.parentElement)?.getBoundingClientRect() : undefined;
  const rect = element.getBoundingClientRect();
  return rect.top >= Math.max(box?.top ?? 0, 0) && rect.bottom <= Math.min(box?.bottom ?? Infinity, window.innerHeight);
}

/** Scrolls `element` into view by the least distance, when it is not in view already. */
export function bringIntoView(element: HTMLElement): void {
  if (element.isConnected && !inView(element)) element.scrollIntoView?.({ block: "nearest" });
}

/** What the person did while a part of the page (a line, a form) waited for an answer. */
export interface PersonWatch {
  /** The part of the page the answer belongs to. */
  line: HTMLElement;
  /** Where the person's own click or key put the focus. */
  chosen?: Element;
  /** Set once the person scrolled, pressed a key, or put the focus off the line. */
  theirs?: boolean;
}

// A layer opened over the line (a confirmation asked from it) leaves the page under it inert: what
// the person does there is not done elsewhere.
const onLine = (line: HTMLElement, target: Node): boolean => {
  if (line.contains(target)) return true;
  const layer = target instanceof Element ? target.closest(".modal-layer") : null;
  return !!layer && !layer.contains(line) && !!(line.compareDocumentPosition(layer) & Node.DOCUMENT_POSITION_FOLLOWING);
};

/**
 * Follows the person while `watch.line` waits: a focus that comes with their click or key is theirs;
 * one the page moves (a dialog giving it back, a removed control handing it on) is not. A wheel, a
 * touch, a key or a press on the scroll bar scrolls the view themselves. With `anew`, the person's
 * own press or key on the line begins the watch again: it is where they start what the line answers
 * (a form's save). Answers the function that ends the watch.
 */
export function watchPerson(watch: PersonWatch, options: { anew?: boolean } = {}): () => void {
  let acting = false;
  const begun = (event: Event): boolean => {
    if (!options.anew || !(event.target instanceof Node) || !onLine(watch.line, event.target)) return false;
    watch.theirs = false;
    delete watch.chosen;
    return true;
  };
  const press = (event: Event) => {
    acting = true;
    if (!begun(event) && event.target === scrolledBox(scrollerOf(watch.line))) watch.theirs = true;
  };
  const key = (event: Event) => {
    acting = true;
    if (!begun(event)) watch.theirs = true;
  };
  const release = () => void (acting = false);
  const scroll = () => void (watch.theirs = true);
  const focused = (event: FocusEvent) => {
    if (!acting || !(event.target instanceof Element)) return;
    watch.chosen = event.target;
    if (!onLine(watch.line, event.target)) watch.theirs = true;
  };
  const events: [string, EventListener][] = [
    ["pointerdown", press], ["keydown", key], ["pointerup", release], ["keyup", release], ["wheel", scroll], ["touchmove", scroll], ["focusin", focused as EventListener],
  ];
  events.forEach(([name, listener]) => document.addEventListener(name, listener, true));
  return () => events.forEach(([name, listener]) => document.removeEventListener(name, listener, true));
}
