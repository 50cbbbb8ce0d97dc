// The Experiments page in the real window while the next experiment's detail is read: every bridge
// command is held after a real click on another experiment's card. The detail drawn gives way to the
// picked experiment's title and a reading state and offers no "编辑"; once the commands go, the edit
// opens on the experiment shown and saves to it, the other one unchanged. In both languages.
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, screenshot, go, createProject } = pageDriver(() => app);

const A = "糖醋比例对酸甜平衡的影响";
const B = "水温对鱼皮完整度的影响";

const storedTitles = () => app.executeScript(
  `return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" }).then((rows) => rows.map((r) => r.title).sort());`,
);

async function createExperiment(title) {
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), title);
  await click(sel("experiment-form-save"));
  await waitText(sel("experiment-detail-title"), title);
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))}) && !!document.querySelector(${q(sel("experiment-edit"))});`);
}

// Picks `title`'s card with a real click while every bridge command is held, and says what the
// detail shows then: its title, its text and whether "编辑" is offered.
async function pickHeld(title, language) {
  await app.executeScript(`window.__held = []; window.__marluneBridgeGate = () => new Promise((go) => window.__held.push(go)); return true;`);
  await app.executeScript(`[...document.querySelectorAll(${q(sel("experiment-card"))})].find((card) => card.textContent.includes(${q(title)})).setAttribute("data-e2e-pick", ""); return true;`);
  await click("[data-e2e-pick]");
  await app.waitFor(`return !!document.querySelector(${q(sel("experiment-reading"))});`);
  const seen = await app.executeScript(`return [document.querySelector(${q(sel("experiment-detail-title"))})?.textContent, document.querySelector(${q(sel("experiment-reading"))}).textContent,
    !!document.querySelector(${q(sel("experiment-edit"))}), document.querySelector(${q(sel("run-detail"))}).textContent.includes(${q(language === "zh-CN" ? "正在加载实验详情…" : "Loading experiment details…")})];`);
  await screenshot(`held-experiment-reading-${language}`);
  await app.executeScript(`document.querySelector("[data-e2e-pick]")?.removeAttribute("data-e2e-pick"); delete window.__marluneBridgeGate; window.__held.forEach((go) => go()); return true;`);
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-reading"))}) && !!document.querySelector(${q(sel("experiment-summary"))});`);
  return seen;
}

// Edits the experiment shown: the form names it, and the save lands on it.
async function editShown(title, suffix, language) {
  await click(sel("experiment-edit"));
  const named = await app.waitFor(`return document.querySelector(${q(sel("experiment-form-title"))})?.value;`);
  await fill(sel("experiment-form-title"), `${title}${suffix}`);
  await screenshot(`held-experiment-edit-${language}`);
  await click(sel("experiment-form-save"));
  await waitText(sel("experiment-detail-title"), `${title}${suffix}`);
  return named;
}

test("experiments: a pick while the next detail is read offers no edit of the detail left, and the edit saves to the experiment shown", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1280, height: 860 });
    await createProject("汆煮课题");
    await go("experiments");
    await createExperiment(A);
    await createExperiment(B);

    // On B, A is picked: B's detail gives way to A's title and reads; nothing is offered on it.
    assertEqual(await pickHeld(A, "zh-CN"), [A, `${A}正在加载实验详情…`, false, true], "the detail while A is read (zh-CN)");
    assertEqual(await app.executeScript(`return !!document.querySelector(${q(sel("experiment-form"))});`), false, "no form over A's detail");
    assertEqual(await editShown(A, "（改）", "zh-CN"), A, "the form names A (zh-CN)");
    assertEqual(await storedTitles(), [`${A}（改）`, B].sort(), "stored after the zh-CN edit");

    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    assertEqual(await pickHeld(B, "en-US"), [B, `${B}Loading experiment details…`, false, true], "the detail while B is read (en-US)");
    assertEqual(await editShown(B, " (fixed)", "en-US"), B, "the form names B (en-US)");
    assertEqual(await storedTitles(), [`${A}（改）`, `${B} (fixed)`].sort(), "stored after the en-US edit");
  } finally {
    await app.stop();
  }
});
