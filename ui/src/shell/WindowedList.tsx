// A long list of cards drawn only where it can be seen. Placed inside a page's own list element,
// it renders the cards near the scrolled view and stands the rest in with two spacers, so the list
// keeps its height and its scroll bar. Short lists are drawn whole, exactly as a plain map would.
import { Fragment, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T, index: number) => string;
  renderItem: (item: T, index: number) => ReactNode;
  /** Lists up to this many items are drawn whole. */
  windowFrom?: number;
  /** Cards drawn before the first measure, a page's guess of what its list shows with the overscan; the measure corrects it. */
  firstDraw?: number;
  /** The spacers' element: "li" inside a ul or ol. */
  spacer?: "div" | "li";
}

const OVERSCAN = 12;
const FIRST_DRAW = 40;
const GUESSED_PITCH = 80;

// The list itself when it scrolls, else its nearest scrolling ancestor; null: the window scrolls.
export function scrollerOf(element: HTMLElement): HTMLElement | null {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

interface Measure {
  pitch: number; // distance from one card's top to the next one's, gap included
  gap: number;
}

// What scrolls: the scroller, or the document when the window does.
export const scrolledBox = (scroller: HTMLElement | null): Element => scroller ?? document.scrollingElement ?? document.documentElement;

// Scrolled all the way down, by the person: a list that has not been scrolled stays where it is.
const atScrolledEnd = (box: Element): boolean => box.scrollTop > 0 && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;

export function WindowedList<T>({ items, itemKey, renderItem, windowFrom = 100, firstDraw = FIRST_DRAW, spacer: Spacer = "div" }: WindowedListProps<T>) {
  const windowed = items.length > windowFrom;
  const topSpacer = useRef<HTMLElement>(null);
  const bottomSpacer = useRef<HTMLElement>(null);
  const drawn = useRef(0);
  const measure = useRef<Measure>({ pitch: GUESSED_PITCH, gap: 0 });
  // The items shown while the view is at the end of what scrolls: cards drawn there are measured at
  // once and the view kept at the end, else cards taller than the guess push the end out of reach.
  // Other items (a filter, a reload) are not held there.
  const pinnedToEnd = useRef<readonly T[] | undefined>(undefined);
  const [range, setRange] = useState({ start: 0, end: firstDraw });
  const [, redraw] = useState(0);

  // Measures the cards drawn now; true when the pitch moved enough to redraw the spacers.
  const remeasure = (): boolean => {
    const marker = bottomSpacer.current;
    const list = marker?.parentElement;
    if (!marker || !list) return false;
    const cards: Element[] = [];
    for (let node = topSpacer.current?.nextElementSibling ?? list.firstElementChild; node && node !== marker; node = node.nextElementSibling) cards.push(node);
    if (cards.length < 2) return false;
    const first = cards[0]!.getBoundingClientRect();
    const second = cards[1]!.getBoundingClientRect();
    const last = cards[cards.length - 1]!.getBoundingClientRect();
    const pitch = (last.top - first.top) / (cards.length - 1);
    if (!(pitch > 0)) return false;
    const moved = Math.abs(pitch - measure.current.pitch) > 0.5;
    measure.current = { pitch, gap: Math.max(0, second.top - first.bottom) };
    return moved;
  };

  // After every draw at the end: the cards just drawn give the spacers their height, then the view
  // goes to the end, as the jump there asked.
  useLayoutEffect(() => {
    if (!windowed || pinnedToEnd.current !== items) return;
    const list = bottomSpacer.current?.parentElement;
    if (!list) return;
    if (remeasure()) {
      redraw((count) => count + 1);
      return;
    }
    const box = scrolledBox(scrollerOf(list));
    const end = box.scrollHeight - box.clientHeight;
    if (Math.abs(box.scrollTop - end) > 1) box.scrollTop = end;
  });

  useLayoutEffect(() => {
    if (!windowed) return;
    const marker = bottomSpacer.current;
    const list = marker?.parentElement;
    if (!marker || !list) return;
    const scroller = scrollerOf(list);
    let frame = 0;

    const update = () => {
      frame = 0;
      pinnedToEnd.current = atScrolledEnd(scrolledBox(scroller)) ? items : undefined;
      remeasure();
      const { pitch } = measure.current;
      const view = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
      // Where the first item would begin: the first drawn card, less the cards above it.
      const firstDrawn = topSpacer.current?.nextElementSibling;
      const listTop = firstDrawn && firstDrawn !== marker ? firstDrawn.getBoundingClientRect().top - drawn.current * pitch : list.getBoundingClientRect().top;
      const from = Math.floor((view.top - listTop) / pitch) - OVERSCAN;
      const to = Math.ceil((view.bottom - listTop) / pitch) + OVERSCAN;
      const start = Math.max(0, Math.min(items.length, from));
      const end = Math.max(start, Math.min(items.length, Math.max(to, start + 1)));
      setRange((current) => (current.start === start && current.end === end ? current : { start, end }));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    return () => {
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [windowed, items]);

  if (!windowed) return <>{items.map((item, index) => <Fragment key={itemKey(item, index)}>{renderItem(item, index)}</Fragment>)}</>;

  const start = Math.min(range.start, items.length);
  const end = Math.min(Math.max(range.end, start), items.length);
  drawn.current = start;
  const { pitch, gap } = measure.current;
  // A spacer is itself a cell of a grid or flex list: the list's gap after it is taken off its height.
  const space = (count: number) => ({ height: Math.max(0, count * pitch - gap), display: count > 0 ? undefined : "none" });
  return (
    <>
      <Spacer ref={topSpacer as never} aria-hidden="true" style={space(start)} />
      {items.slice(start, end).map((item, offset) => <Fragment key={itemKey(item, start + offset)}>{renderItem(item, start + offset)}</Fragment>)}
      <Spacer ref={bottomSpacer as never} aria-hidden="true" data-testid="windowed-list-end" data-count={items.length} style={space(items.length - end)} />
    </>
  );
}
