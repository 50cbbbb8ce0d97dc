// The windowed list: short lists drawn whole; long ones drawn around the scrolled view, the rest
// stood in by spacers of the measured height (layout faked: 50 px per card, a 300 px view).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WindowedList } from "./WindowedList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;
let scroller: HTMLDivElement;
beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => (run(0), 1));
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const offset = -(scroller?.scrollTop ?? 0);
    const index = this.getAttribute("data-i");
    if (this === scroller) return { top: 0, bottom: 300 } as DOMRect;
    if (index !== null) return { top: offset + Number(index) * 50, bottom: offset + Number(index) * 50 + 50 } as DOMRect;
    return { top: offset, bottom: offset } as DOMRect;
  });
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const items = (count: number) => Array.from({ length: count }, (_, i) => `item ${i}`);
const list = (count: number, firstDraw?: number) => (
  <div ref={(element) => void (scroller = element!)} style={{ overflowY: "auto" }}>
    <ul>
      <WindowedList items={items(count)} itemKey={(item) => item} spacer="li" {...(firstDraw === undefined ? {} : { firstDraw })} renderItem={(item, i) => <li data-i={i}>{item}</li>} />
    </ul>
  </div>
);
const drawn = () => Array.from(container.querySelectorAll("li[data-i]")).map((li) => Number(li.getAttribute("data-i")));

describe("windowed list", () => {
  it("draws a short list whole, without spacers", () => {
    act(() => root.render(list(100)));
    expect(drawn()).toHaveLength(100);
    expect(container.querySelector('[data-testid="windowed-list-end"]')).toBeNull();
  });

  it("draws a long list around the view and keeps its height in the spacers", () => {
    act(() => root.render(list(1000)));
    expect(drawn()[0]).toBe(0);
    expect(drawn().length).toBeLessThan(40);
    const end = container.querySelector<HTMLElement>('[data-testid="windowed-list-end"]')!;
    expect(end.dataset.count).toBe("1000");
    expect(parseFloat(end.style.height) + drawn().length * 50).toBe(50000);
    act(() => {
      scroller.scrollTop = 5000;
      scroller.dispatchEvent(new Event("scroll"));
    });
    expect(drawn()).toContain(100);
    expect(drawn()).toContain(105);
    expect(drawn()).not.toContain(50);
    const top = container.querySelector<HTMLElement>("ul > li:first-child")!;
    expect(parseFloat(top.style.height)).toBe(drawn()[0]! * 50);
  });

  // A page's first guess only saves drawing cards that go again; the measure decides what stays.
  it.each([2, 20, 200])("draws what it draws by default after the first measure when it first draws %i", (firstDraw) => {
    act(() => root.render(list(1000)));
    const byDefault = drawn();
    act(() => root.unmount());
    root = createRoot(container);
    act(() => root.render(list(1000, firstDraw)));
    expect(drawn()).toEqual(byDefault);
  });

  // Cards of unequal height: the jump to the end lands where the guess put it, then the cards drawn
  // there turn out taller; the view must still end at the list's end.
  it("keeps a jump to the end at the end once the cards drawn there are measured", () => {
    const height = (i: number) => (i < 900 ? 50 : 120);
    let top = 0;
    const sizeOf = (element: Element): number => {
      const i = element.getAttribute("data-i");
      if (i !== null) return height(Number(i));
      const style = (element as HTMLElement).style;
      return style.display === "none" ? 0 : parseFloat(style.height) || 0;
    };
    const total = () => [...scroller.querySelector("ul")!.children].reduce((sum, child) => sum + sizeOf(child), 0);
    vi.mocked(Element.prototype.getBoundingClientRect).mockImplementation(function (this: Element) {
      if (this === scroller) return { top: 0, bottom: 300 } as DOMRect;
      let y = -top;
      for (const child of this.parentElement?.tagName === "UL" ? this.parentElement.children : []) {
        if (child === this) return { top: y, bottom: y + sizeOf(child) } as DOMRect;
        y += sizeOf(child);
      }
      return { top: -top, bottom: -top } as DOMRect;
    });
    act(() => root.render(list(1000)));
    Object.defineProperties(scroller, {
      clientHeight: { get: () => 300 },
      scrollHeight: { get: total },
      scrollTop: { get: () => top, set: (value: number) => void (top = Math.max(0, Math.min(value, total() - 300))) },
    });
    act(() => {
      scroller.scrollTop = total() - 300;
      scroller.dispatchEvent(new Event("scroll"));
    });
    const last = container.querySelector('li[data-i="999"]');
    expect([!!last, last?.getBoundingClientRect().bottom]).toEqual([true, 300]);
  });
});
