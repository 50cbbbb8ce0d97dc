// The Outputs page's objects, created through its form and selected from its layer lists.
import { pageDriver, q, sel } from "./pages.mjs";

export const outputsLayer = (name) => sel(`outputs-layer-${name}`);

export function outputsDriver(current) {
  const { click, fill, waitText } = pageDriver(current);

  async function createObject(layerName, title) {
    await click(sel(`outputs-new-${layerName}`));
    await fill(sel("outputs-form-title"), title);
    await click(sel("outputs-form-save"));
    await current().waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`);
    await waitText(`${outputsLayer(layerName)} ${sel("outputs-list-card")}`, title);
  }

  async function selectCard(layerName, title) {
    // The page may still be loading its lists when it is shown.
    await current().waitFor(`
      const card = [...document.querySelectorAll(${q(`${outputsLayer(layerName)} ${sel("outputs-list-card")}`)})].find((e) => e.textContent.includes(${q(title)}));
      if (!card) return false;
      // A person's pick starts with a press, which makes the view theirs: the control a dialog closed
      // before gave the focus back to is no longer kept in view, so it cannot scroll back the page
      // under the next click.
      card.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      card.click();
      return true;`);
    await waitText(`${sel(`outputs-detail-${layerName}`)} ${sel("outputs-detail-title")}`, title);
  }

  return { createObject, selectCard };
}
