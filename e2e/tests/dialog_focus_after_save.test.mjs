// A review saved from its dialog with the keyboard, in the real window: the page disables "编辑复盘"
// while it reloads what was saved, and the focus comes back to it once it is enabled again, so the
// next key goes where the person was. In Chinese and English.
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, go } = pageDriver(() => app);

/** Presses Enter on `selector` as a keyboard would. */
async function enter(selector) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/value`, { text: "\uE007" });
}

const editButton = `const b = document.querySelector(${q(sel("reviews-edit"))});`;
const editReady = `${editButton} return !!b && !b.disabled;`;
const editFocused = `${editButton} return !!b && !b.disabled && document.activeElement === b;`;

async function saveByKeyboard(language) {
  await app.waitFor(editReady, { timeoutMs: 30000 });
  await enter(sel("reviews-edit"));
  await app.waitFor(`return !!document.querySelector(${q(sel("review-save"))});`);
  await enter(sel("review-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 30000 });
  // The reloads of what was saved end with the control enabled and the focus on it.
  await app.waitFor(editFocused, { timeoutMs: 10000 })
    .catch(() => undefined);
  const focus = await app.executeScript(`const a = document.activeElement; return a?.dataset?.testid ?? a?.tagName;`);
  assertEqual(focus, "reviews-edit", `the focus after a keyboard save (${language})`);
}

test("dialog focus: a review saved with the keyboard gives the focus back to its edit button once the reload enables it, in both languages", async () => {
  app = await startWithRoot({ demo: true });
  try {
    await go("reviews");
    await saveByKeyboard("zh-CN");
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await go("reviews");
    await saveByKeyboard("en-US");
  } finally {
    await app.stop();
  }
});
