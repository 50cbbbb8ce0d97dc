// A save's failure line in an editor drawn in the page (or in a dialog): brought into view when it
// lands, unless the person has meanwhile scrolled, typed or put the focus elsewhere since the press
// that started the save.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reactTestRoot } from "../../shell/reactRoot.testkit";
import { DialogFailure } from "./DialogFailure";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();
const scrolled: Element[] = [];
beforeEach(() => {
  scrolled.length = 0;
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this);
  };
});
afterEach(() => void delete (Element.prototype as Partial<Element>).scrollIntoView);

const LOCKED = "数据库正忙，未保存任何内容；请稍后重试。";

// The page: a run filter above, the editor below; in a dialog, the editor sits in its layer.
function Page({ error, dialog }: { error?: string; dialog?: boolean }) {
  const editor = (
    <form data-testid="editor">
      <input data-testid="editor-field" />
      <DialogFailure text={error} testId="editor-error" />
      <button type="button" data-testid="editor-save">save</button>
    </form>
  );
  return (
    <>
      <input data-testid="filter" />
      {dialog ? <div className="modal-layer">{editor}</div> : editor}
    </>
  );
}

const $ = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`)!;
const press = (element: Element) => {
  element.dispatchEvent(new Event("pointerdown", { bubbles: true }));
  if (element instanceof HTMLElement) element.focus();
  element.dispatchEvent(new Event("pointerup", { bubbles: true }));
};
const type = (element: Element) => {
  element.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, key: "a" }));
  element.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true, key: "a" }));
};
const frame = () => act(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

// What the person does, before and after the press on the editor's save.
const DOES: Record<string, () => void> = {
  nothing: () => {},
  wheel: () => document.body.dispatchEvent(new Event("wheel", { bubbles: true })),
  "typed in the filter": () => {
    press($("filter"));
    type($("filter"));
  },
  "typed in the editor": () => {
    press($("editor-field"));
    type($("editor-field"));
  },
  // A confirmation opened over the editor, confirmed by a press and by Enter.
  "confirmed in a layer over it": () => {
    const layer = document.body.appendChild(document.createElement("div"));
    layer.className = "modal-layer";
    const confirm = layer.appendChild(document.createElement("button"));
    press(confirm);
    type(confirm);
    layer.remove();
  },
};

describe("a save's failure line", () => {
  it.each<[string, boolean, string, string, boolean]>([
    // where, in a dialog, done before the save, done while it ran, brought into view
    ["in the page", false, "nothing", "nothing", true],
    ["in the page", false, "nothing", "wheel", false],
    ["in the page", false, "nothing", "typed in the filter", false],
    ["in the page", false, "wheel", "nothing", true],
    ["in the page", false, "typed in the filter", "typed in the editor", true],
    ["in the page", false, "nothing", "confirmed in a layer over it", true],
    ["in a dialog", true, "nothing", "nothing", true],
    ["in a dialog", true, "nothing", "wheel", false],
  ])("%s (dialog %s): %s before the save, %s while it ran: brought into view %s", async (_where, dialog, before, meanwhile, brought) => {
    await act(async () => dom.root.render(<Page dialog={dialog} />));
    DOES[before]!();
    press($("editor-save"));
    DOES[meanwhile]!();
    await act(async () => dom.root.render(<Page dialog={dialog} error={LOCKED} />));
    await frame();
    expect({ said: $("editor-error").textContent, brought: scrolled.includes($("editor-error")) }).toEqual({ said: LOCKED, brought });
  });
});
