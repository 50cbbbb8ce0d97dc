// A record saved from its dialog with the keyboard, in the real window: the page disables "编辑复盘"
// while it reloads what was saved, and takes an experiment's "编辑" away while its form is open and
// draws it again after; either way the focus comes back to that control, so the next key goes where
// the person was. In Chinese and English.
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, go } = pageDriver(() => app);

/** Presses Enter on `selector` as a keyboard would. */
async function enter(selector) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/value`, { text: "\uE007" });
}

const PAGES = [
  { page: "reviews", edit: "reviews-edit", save: "review-save", dialog: "review-editor" },
  { page: "experiments", edit: "experiment-edit", save: "experiment-form-save", dialog: "experiment-form" },
];

async function saveByKeyboard({ page, edit, save, dialog }, language) {
  await go(page);
  const button = `const b = document.querySelector(${q(sel(edit))});`;
  await app.waitFor(`${button} return !!b && !b.disabled;`, { timeoutMs: 30000 });
  await enter(sel(edit));
  await app.waitFor(`return !!document.querySelector(${q(sel(save))});`);
  await enter(sel(save));
  await app.waitFor(`return !document.querySelector(${q(sel(dialog))});`, { timeoutMs: 30000 });
  // The reloads of what was saved end with the control drawn, enabled and focused.
  await app.waitFor(`${button} return !!b && !b.disabled && document.activeElement === b;`, { timeoutMs: 10000 })
    .catch(() => undefined);
  const focus = await app.executeScript(`const a = document.activeElement; return a?.dataset?.testid ?? a?.tagName;`);
  assertEqual(focus, edit, `the focus after a keyboard save on ${page} (${language})`);
}

test("dialog focus: a review or an experiment saved with the keyboard gives the focus back to its edit button once the page draws it again, in both languages", async () => {
  app = await startWithRoot({ demo: true });
  try {
    for (const page of PAGES) await saveByKeyboard(page, "zh-CN");
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    for (const page of PAGES) await saveByKeyboard(page, "en-US");
  } finally {
    await app.stop();
  }
});
