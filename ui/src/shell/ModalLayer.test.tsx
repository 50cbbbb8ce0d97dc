// Where the focus goes when a dialog opens and when it closes: into the dialog's first field, and
// back to the card that opened it, or to the card nearest to it when that one has gone, in view.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { PlanningDialog } from "../pages/planning-kit/PlanningDialog";
import { ChoiceDialog } from "./ChoiceDialog";
import { reactTestRoot } from "./reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();

function Board({ cards, dialog }: { cards: string[]; dialog: boolean }) {
  return (
    <I18nProvider>
      <button type="button">toggle</button>
      {cards.map((card) => <article key={card} tabIndex={0} data-card={card}>{card}</article>)}
      {dialog && (
        <PlanningDialog title="Task" className="task-dialog" onClose={() => {}}>
          <label>Name<input data-testid="name" /></label>
        </PlanningDialog>
      )}
    </I18nProvider>
  );
}

const render = (cards: string[], dialog: boolean) => act(() => dom.root.render(<Board cards={cards} dialog={dialog} />));
const card = (name: string) => document.querySelector<HTMLElement>(`[data-card="${name}"]`)!;
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.card ?? (document.activeElement as HTMLElement | null)?.dataset.testid ?? document.activeElement?.tagName;
// The mutation observer answers in a microtask.
const settle = () => act(() => Promise.resolve());

describe("dialog focus", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, string, string[], string[], string]>([
    // name, the card that opened the dialog, the cards while it is open, the cards after it closed, where the focus ends
    ["goes back to the card that opened it", "B", ["A", "B", "C"], ["A", "B", "C"], "B"],
    ["goes to the next card when its card went while the dialog was open", "B", ["A", "C"], ["A", "C"], "C"],
    ["goes to the next card when its card is removed just after the close (a delete)", "B", ["A", "B", "C"], ["A", "C"], "C"],
    ["goes to the card before when the last one is removed", "C", ["A", "B", "C"], ["A", "B"], "B"],
  ])("the focus %s, without scrolling a control in view", async (_name, opener, during, after, ends) => {
    dom.container.id = "root";
    await render(["A", "B", "C"], false);
    card(opener).focus();
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    await render(during, true);
    await render(during, false);
    await render(after, false);
    await settle();
    expect(focused()).toBe(ends);
    const returns = focus.mock.contexts.map((element, index) => [element, focus.mock.calls[index]![0]]).filter(([element]) => (element as HTMLElement).dataset.card);
    expect(returns.length > 0 && returns.every(([, options]) => (options as FocusOptions | undefined)?.preventScroll === true)).toBe(true);
  });

  // The page as it stands in a window of 700 px: "edit" low in what scrolls, each answer the page
  // draws above it 100 px tall. The test's window has no layout, so it is given here.
  describe("in a window of 700 px", () => {
    const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
    const scroller = () => document.querySelector<HTMLElement>('[data-testid="scroller"]')!;
    const editTop = () => card("edit").getBoundingClientRect().top;
    const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    beforeEach(() => {
      vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
        if (this === scroller()) return rect(0, 700);
        if (this !== card("edit")) return rect(0, 0);
        return rect(640 + document.querySelectorAll("[data-answer]").length * 100 - scroller().scrollTop, 36);
      });
      // As the window does it: the least scroll that shows the element.
      Element.prototype.scrollIntoView = function (this: Element) {
        const { top, bottom } = this.getBoundingClientRect();
        scroller().scrollTop += bottom > 700 ? bottom - 700 : Math.min(top, 0);
      };
    });
    afterEach(() => delete (Element.prototype as Partial<Element>).scrollIntoView);

    const page = (answers: number, dialog: boolean, editDisabled = false) => act(() => dom.root.render(
      <I18nProvider>
        <div data-testid="scroller" style={{ overflowY: "auto" }}>
          {Array.from({ length: answers }, (_, index) => <p key={index} data-answer="">Saved.</p>)}
          <button type="button" data-card="edit" disabled={editDisabled}>Edit</button>
          <button type="button" data-card="generate">Generate</button>
          <input data-card="note" />
        </div>
        {dialog && <PlanningDialog title="Review" className="review-dialog" onClose={() => {}}><label>Name<input data-testid="name" /></label></PlanningDialog>}
      </I18nProvider>,
    ));
    const saveFromDialog = async () => {
      dom.container.id = "root";
      await page(0, false);
      card("edit").focus();
      await page(0, true);
    };

    it.each<[string, boolean, string | undefined, number]>([
      // name, whether the page draws its answer with the close (else after the focus came back), the person's input before a later answer, where "edit" ends
      ["brings the control it goes back to into view when the answer drawn with the close pushed it below the window", true, undefined, 664],
      ["brings the control back into view when the page draws its answer after the focus came back", false, undefined, 664],
      ["leaves the view where the person's wheel put it when a later answer pushes the control down", false, "wheel", 740],
      ["leaves the view where the person's key put it when a later answer pushes the control down", false, "keydown", 740],
    ])("the focus %s", async (_name, withClose, input, top) => {
      await saveFromDialog();
      await page(withClose ? 1 : 0, false);
      await nextFrame();
      if (input) document.body.dispatchEvent(new Event(input, { bubbles: true }));
      await page(1, false);
      await settle();
      await nextFrame();
      expect([focused(), editTop()]).toEqual(["edit", top]);
    });

    it("leaves the view where the person's scroll bar put it when a later answer pushes the control down", async () => {
      await saveFromDialog();
      await page(1, false);
      await nextFrame();
      expect(editTop()).toBe(664);
      // The scroll bar dragged back to the top gives the page a scroll and no press.
      scroller().scrollTop = 0;
      scroller().dispatchEvent(new Event("scroll"));
      await page(2, false);
      await settle();
      await nextFrame();
      expect([focused(), editTop()]).toEqual(["edit", 840]);
    });

    it.each<[string, string | undefined, string, number]>([
      // name, the person's input while the control is disabled, where the focus ends, where "edit" ends
      ["waits for the control it goes back to while that one is disabled by the reload of what was saved, and brings it into view", undefined, "edit", 664],
      ["leaves the focus where the person put it while it waited", "note", "note", 740],
      ["ends its wait on the person's click", "pointerdown", "BODY", 740],
      ["ends its wait on the person's wheel", "wheel", "BODY", 740],
      ["ends its wait on the person's touch that scrolls", "touchmove", "BODY", 740],
      ["ends its wait on the person's key", "keydown", "BODY", 740],
    ])("the focus %s", async (_name, input, ends, top) => {
      await saveFromDialog();
      await page(0, false);
      expect(focused()).toBe("edit");
      // The page reloads what was saved: the window takes the focus off the control it disables (the
      // test's window cannot blur a disabled control, so it blurs it first).
      card("edit").blur();
      await page(0, false, true);
      await settle();
      expect(focused()).toBe("BODY");
      if (input === "note") card("note").focus();
      else if (input) document.body.dispatchEvent(new Event(input, { bubbles: true }));
      // The answer lands above while the control is disabled; the reload then enables it.
      await page(1, false, true);
      await page(1, false);
      await settle();
      await nextFrame();
      expect([focused(), editTop()]).toEqual([ends, top]);
    });
  });

  it.each<[string, boolean, boolean, string]>([
    // name, whether the page draws the control again only a moment after the close, whether another control bears its name, where the focus ends
    ["goes back to the control the page drew again once the dialog closed", false, false, "edit"],
    ["goes back to the control the page drew again a moment after the close", true, false, "edit"],
    ["stays next to a control whose name another one bears", false, true, "generate"],
  ])("the focus %s", async (_name, late, shared, ends) => {
    dom.container.id = "root";
    // The detail shows "edit" only in view mode; the dialog is its edit mode.
    const page = (editShown: boolean, dialog: boolean) => act(() => dom.root.render(
      <I18nProvider>
        {editShown && <button type="button" data-testid="edit">Edit</button>}
        <button type="button" data-testid="generate">Generate</button>
        {shared && <button type="button" data-testid="edit">Edit the other</button>}
        {dialog && <PlanningDialog title="Experiment" className="experiment-form" onClose={() => {}}><label>Name<input data-testid="name" /></label></PlanningDialog>}
      </I18nProvider>,
    ));
    await page(true, false);
    document.querySelector<HTMLElement>('[data-testid="edit"]')!.focus();
    await page(false, true);
    if (late) await page(false, false);
    await page(true, false);
    await settle();
    expect(focused()).toBe(ends);
    if (ends === "edit") expect(document.activeElement).toBe(document.querySelector('[data-testid="edit"]'));
  });

  it.each([
    ["from the keyboard (its control showing its ring)", true, { preventScroll: true, focusVisible: true }],
    ["by the pointer", false, { preventScroll: true }],
  ])("gives the focus back with its ring shown when the dialog was left %s", async (_name, ring, options) => {
    dom.container.id = "root";
    await render(["A"], false);
    card("A").focus();
    await render(["A"], true);
    expect(focused()).toBe("name");
    const matches = Element.prototype.matches;
    vi.spyOn(Element.prototype, "matches").mockImplementation(function (this: Element, selector: string) {
      return selector === ":focus-visible" ? ring && this === document.activeElement : matches.call(this, selector);
    });
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    await render(["A"], false);
    expect([focused(), focus.mock.calls.at(-1)?.[0]]).toEqual(["A", options]);
  });

  it("a page dialog opens with the focus on its first field", async () => {
    dom.container.id = "root";
    await render(["A"], false);
    card("A").focus();
    await render(["A"], true);
    expect(focused()).toBe("name");
  });

  it("leaves the focus where a dialog put it itself, and the person's own click ends the watch on a returned focus", async () => {
    dom.container.id = "root";
    await act(() => dom.root.render(<><article tabIndex={0} data-card="A">A</article><ChoiceDialog dialogId="c" title="Switch?" message="m" confirmLabel="Switch" cancelLabel="Keep" onConfirm={() => {}} onCancel={() => {}} /></>));
    expect(document.activeElement?.textContent).toBe("Keep");
    await render(["A", "B"], false);
    card("A").focus();
    await render(["A", "B"], true);
    await render(["A", "B"], false);
    expect(focused()).toBe("A");
    // A click on the page's background leaves the focus on the body; a later change does not take it back.
    card("A").dispatchEvent(new Event("pointerdown", { bubbles: true }));
    card("A").blur();
    await render(["A", "B", "C"], false);
    await settle();
    expect(document.activeElement).toBe(document.body);
  });
});
