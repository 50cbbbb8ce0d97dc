// While a toast shows, the control the page has put the focus on is kept out from under it: a click
// meant for that control would otherwise land on the toast. A page moves the focus after an action
// (a dialog gives it back, a removed control hands it on) and its list then reloads, which can
// scroll the control up to the window's top edge, under the toast's corner. What the person scrolls
// or clicks themselves is left where they put it.
import { useEffect, type RefObject } from "react";
import { scrolledBox, scrollerOf } from "./WindowedList";

/** Scrolls `element` down out from under `cover`, `gap` px below it, through every box that scrolls it. */
export function scrollClearOf(element: HTMLElement, cover: DOMRect, gap: number): void {
  // From the nearest box that scrolls the element out to the window, while it is still under.
  for (let from: HTMLElement | null = element; ; ) {
    const rect = element.getBoundingClientRect();
    if (!(rect.top < cover.bottom && rect.bottom > cover.top && rect.left < cover.right && rect.right > cover.left)) return;
    const scroller: HTMLElement | null = from ? scrollerOf(from) : null;
    const box = scrolledBox(scroller);
    box.scrollTop = Math.max(0, box.scrollTop - (cover.bottom + gap - rect.top));
    if (!scroller) return;
    from = scroller.parentElement;
  }
}

/** Keeps the focused control clear of the shown toast `toast` (undefined while none shows). */
export function useFocusClearOfToast(toast: RefObject<HTMLElement | null>, shown: unknown, gap: number): void {
  useEffect(() => {
    if (!shown) return;
    // Set while the scroll and the focus are the person's own: they scrolled, or clicked into a
    // control. Cleared when the page moves the focus elsewhere (a dialog closed by their click gives
    // it back) or Tab moves it on: the control reached is then brought out from under the toast.
    let theirs = false;
    let pressed: EventTarget | null = null;
    let frame = 0;
    const check = () => {
      frame = 0;
      const cover = toast.current;
      const focused = document.activeElement;
      if (theirs || !cover || !(focused instanceof HTMLElement) || focused === document.body || cover.contains(focused) || focused.closest(".modal-layer")) return;
      scrollClearOf(focused, cover.getBoundingClientRect(), gap);
    };
    const later = () => void (frame ||= requestAnimationFrame(check));
    const press = (event: Event) => {
      theirs = true;
      pressed = event.target;
    };
    const scroll = () => void (theirs = true);
    const key = (event: KeyboardEvent) => {
      pressed = null;
      theirs = event.key !== "Tab";
    };
    const focused = (event: FocusEvent) => {
      const target = event.target;
      if (target instanceof Node && pressed instanceof Node && target.contains(pressed)) return;
      theirs = false;
      later();
    };
    const observer = typeof MutationObserver === "undefined" ? undefined : new MutationObserver(later);
    observer?.observe(document.getElementById("root") ?? document.body, { childList: true, subtree: true });
    const input: [string, EventListener][] = [["pointerdown", press], ["wheel", scroll], ["touchmove", scroll], ["keydown", key as EventListener], ["focusin", focused as EventListener]];
    input.forEach(([name, listener]) => document.addEventListener(name, listener, true));
    window.addEventListener("resize", later);
    check();
    return () => {
      observer?.disconnect();
      input.forEach(([name, listener]) => document.removeEventListener(name, listener, true));
      window.removeEventListener("resize", later);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [toast, shown, gap]);
}
