// Two looks of the real window at 1024 × 700: a route saved from its dialog with the keyboard gives
// the focus back to its card with a ring the person sees, and a failure toast standing in the top
// right corner leaves the AI panel's "关闭" free to press.
import { holdWriteLock } from "../lib/app.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, go, screenshot, createProject } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

/** Sends keys to `selector` as a keyboard would. */
async function keys(selector, text) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/value`, { text });
}

async function windowOf(width, height) {
  await app.session.command("POST", "/window/rect", { width, height });
  await app.waitFor(`return Math.abs(window.innerWidth - ${width}) < 40 && Math.abs(window.innerHeight - ${height}) < 80;`);
}

test("looks: a route saved with the keyboard shows the focus ring on its card", async () => {
  app = await startWithRoot({ demo: true });
  try {
    await windowOf(1024, 700);
    await go("routes");
    await app.waitFor(`return !!document.querySelector(${q(sel("route-card"))});`, { timeoutMs: 30000 });
    await keys(sel("route-card"), "\uE007");
    await app.waitFor(`return !!document.querySelector(${q(sel("route-form-title"))});`);
    await keys(sel("route-form-title"), "\uE010 kb");
    await keys(sel("route-form-title"), "\uE007");
    await app.waitFor(`return !document.querySelector(${q(sel("route-editor"))});`, { timeoutMs: 20000 });
    await app.waitFor(`return document.activeElement?.dataset?.testid === "route-card";`, { timeoutMs: 10000 });
    await screenshot("route-card-focus-after-keyboard-save");
    const ring = await app.executeScript(`const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth];`);
    assert(ring[0] !== "none" && ring[1] !== "0px", `the focused route card shows a ring (${ring.join(" ")})`);
  } finally {
    await app.stop();
  }
});

test("looks: a failure toast standing in the corner leaves the AI panel's close button free at 1024 × 700", async () => {
  app = await startWithRoot();
  try {
    await windowOf(1024, 700);
    await createProject("湿地碳通量课题");
    await go("outputs");
    await createObject("finding", "夜间排放升高");
    await selectCard("finding", "夜间排放升高");
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-edit")}`);
    await click(sel("outputs-form-data-clear"));
    // A delete refused under another process's lock raises a failure toast, which stays.
    const release = await holdWriteLock(app.dataHome);
    try {
      await click(sel("outputs-form-delete"));
      await app.waitFor(`return !!document.querySelector('[role="alertdialog"] .danger-button');`);
      await click('[role="alertdialog"] .danger-button');
      await app.waitFor(`return !!document.querySelector(".business-operation-toast--failure");`, { timeoutMs: 20000 });
    } finally {
      await release();
    }
    await click(".planning-dialog .secondary-button:not(:disabled)").catch(() => undefined);
    await click(sel("sidebar-ai-button"));
    await app.waitFor(`return !!document.querySelector(${q(sel("global-ai-chat-panel"))});`);
    await screenshot("ai-panel-close-beside-failure-toast");
    const seen = await app.executeScript(`
      const close = [...document.querySelectorAll(".global-ai-chat-panel__header button")].find((b) => b.textContent === "关闭");
      const toast = document.querySelector(".business-operation-toast").getBoundingClientRect();
      const r = close.getBoundingClientRect();
      const overlaps = r.left < toast.right && toast.left < r.right && r.top < toast.bottom && toast.top < r.bottom;
      return [overlaps, document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === close];`);
    assertEqual(seen, [false, true], "the close button beside the toast, not under it");
    await click(".global-ai-chat-panel__header button");
    await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
  } finally {
    await app.stop();
  }
});
