// Where the focus goes when a dialog opens and when it closes: into the dialog's first field, and
// back to the card that opened it without scrolling the page, or to the card nearest to it when
// that one has gone.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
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
  ])("the focus %s, without scrolling", async (_name, opener, during, after, ends) => {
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

  it.each<[string, boolean, string]>([
    // name, whether the person focuses a field while the control is disabled, where the focus ends
    ["waits for the control it goes back to while that one is disabled by the reload of what was saved", false, "edit"],
    ["leaves the focus where the person put it while it waited", true, "note"],
  ])("the focus %s", async (_name, moved, ends) => {
    dom.container.id = "root";
    const page = (editDisabled: boolean, dialog: boolean) => act(() => dom.root.render(
      <I18nProvider>
        <button type="button" data-card="edit" disabled={editDisabled}>Edit</button>
        <button type="button" data-card="generate">Generate</button>
        <input data-card="note" />
        {dialog && <PlanningDialog title="Review" className="review-dialog" onClose={() => {}}><label>Name<input data-testid="name" /></label></PlanningDialog>}
      </I18nProvider>,
    ));
    await page(false, false);
    card("edit").focus();
    await page(false, true);
    await page(false, false);
    expect(focused()).toBe("edit");
    // The page reloads what was saved: the window takes the focus off the control it disables (the
    // test's window cannot blur a disabled control, so it blurs it first).
    card("edit").blur();
    await page(true, false);
    await settle();
    expect(focused()).toBe("BODY");
    if (moved) card("note").focus();
    await page(false, false);
    await settle();
    expect(focused()).toBe(ends);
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
