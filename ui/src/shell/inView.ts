// Whether a control the page gives the focus to can be seen, and bringing it where it can: the
// next key the person presses acts on it.
import { scrollerOf } from "./WindowedList";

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
