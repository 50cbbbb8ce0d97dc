// A line of the recycle bin that an action is changing, held where it stood in the window while the
// answers land: the page's notice is added at the top and the log above the bin grows, which would
// push the line, and its answer, below the window. Once the action is over the line's answer takes
// the focus, since the button that had it goes with the action; unless the person has meanwhile put
// the focus somewhere else themselves, where it stays. Once the person has scrolled or put the focus
// elsewhere, the view is theirs: the line is no longer held, and its answer takes the focus only
// where they can see it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { bringIntoView, inView, watchPerson, type PersonWatch } from "../../shell/inView";
import { scrolledBox, scrollerOf } from "../../shell/WindowedList";

interface Hold extends PersonWatch {
  top: number;
  watch?: ResizeObserver;
  stopWatchingPerson: () => void;
}

const keptByPerson = (hold: Hold): boolean => {
  const chosen = hold.chosen;
  return !!chosen && chosen === document.activeElement && chosen.isConnected && !hold.line.contains(chosen);
};

/** Marks the element of a line that tells the answer of the action taken on it. */
export const lineAnswer = { "data-line-answer": "" } as const;

const enabledControl = (line: Element): HTMLElement | null => line.querySelector<HTMLElement>("button:not([disabled]), a[href], input:not([disabled]), select:not([disabled])");

// Where the focus lands: the line's answer, else (the line has gone) the next line's control, else an earlier one's.
function landingOf(line: HTMLElement, next: Element | null, previous: Element | null): HTMLElement | null {
  if (line.isConnected) return line.querySelector<HTMLElement>("[data-line-answer]") ?? enabledControl(line);
  for (let node = next; node?.isConnected; node = node.nextElementSibling) {
    const control = enabledControl(node);
    if (control) return control;
  }
  for (let node = previous; node?.isConnected; node = node.previousElementSibling) {
    const control = enabledControl(node);
    if (control) return control;
  }
  return null;
}

export function useHeldLine() {
  const held = useRef<Hold | undefined>(undefined);
  const neighbours = useRef<{ next: Element | null; previous: Element | null }>({ next: null, previous: null });
  const [settled, setSettled] = useState(0);

  const keep = useCallback(() => {
    const hold = held.current;
    if (!hold?.line.isConnected || hold.theirs) return;
    const shift = hold.line.getBoundingClientRect().top - hold.top;
    if (Math.abs(shift) >= 1) scrolledBox(scrollerOf(hold.line)).scrollTop += shift;
  }, []);

  // Every render of the list may move what is above the line.
  useLayoutEffect(keep);
  useEffect(() => () => {
    held.current?.watch?.disconnect();
    held.current?.stopWatchingPerson();
  }, []);

  useLayoutEffect(() => {
    const hold = held.current;
    if (settled === 0 || !hold) return;
    keep();
    hold.watch?.disconnect();
    hold.stopWatchingPerson();
    held.current = undefined;
    if (keptByPerson(hold)) return;
    const landing = landingOf(hold.line, neighbours.current.next, neighbours.current.previous);
    if (!landing) return;
    if (hold.theirs && !inView(landing)) return;
    if (!landing.matches("button, a[href], input, select")) landing.tabIndex = -1;
    landing.focus({ preventScroll: true });
    // The line stayed where it was; an answer longer than the room below it is brought into view.
    if (!hold.theirs) bringIntoView(landing);
  }, [settled, keep]);

  /** Starts holding the line the person acted on, where it stands now. */
  const hold = useCallback((line: HTMLElement | null | undefined) => {
    held.current?.watch?.disconnect();
    held.current?.stopWatchingPerson();
    if (!line) return void (held.current = undefined);
    neighbours.current = { next: line.nextElementSibling, previous: line.previousElementSibling };
    const watch = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(keep);
    // Whatever grows above the line, in this list or elsewhere on the page, grows the page.
    watch?.observe(line.closest(".app-page") ?? document.body);
    const next: Omit<Hold, "stopWatchingPerson"> = { line, top: line.getBoundingClientRect().top, ...(watch ? { watch } : {}) };
    held.current = Object.assign(next, { stopWatchingPerson: watchPerson(next) });
  }, [keep]);

  /** The action is over and its answers are drawn: the line is held a last time and its answer focused. */
  const settle = useCallback(() => setSettled((count) => count + 1), []);

  return { hold, settle };
}
