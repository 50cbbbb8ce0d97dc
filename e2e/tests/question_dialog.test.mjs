// The application's own question dialog in the real window at 1024 px, in both languages: the
// literature channel's and an output object's registration questions before an outside manuscript
// opens, answered with Escape, Enter and the buttons; and a failure toast in its corner that covers
// no dialog's controls (the literature form's Close, the question's buttons).
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createLiterature } from "../lib/manuscripts.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { QUESTION } from "../lib/questions.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, go, screenshot, createProject, clickButton } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const LANGUAGES = [
  ["zh-CN", { title: "请确认", cancel: "取消", confirm: "确定", open: "打开文稿" }],
  ["en-US", { title: "Please confirm", cancel: "Cancel", confirm: "OK", open: "Open manuscript" }],
];
const TOAST = sel("business-operation-toast");
const ESCAPE = "\uE00C";
const ENTER = "\uE007";

const setLanguage = async (language) => {
  await fill(sel("sidebar-language-select"), language);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
};

// The controls of `dialog` that the toast lies over (none is the point); a control scrolled out of
// the dialog's box counts only with what of it shows.
const coveredByToast = (dialog) => app.executeScript(`
  const toast = document.querySelector(${q(TOAST)}).getBoundingClientRect();
  const box = document.querySelector(${q(dialog)}).getBoundingClientRect();
  const over = (r) => {
    const top = Math.max(r.top, box.top), bottom = Math.min(r.bottom, box.bottom);
    return r.width > 0 && bottom > top && r.left < toast.right && r.right > toast.left && top < toast.bottom && bottom > toast.top;
  };
  return [...document.querySelectorAll(${q(dialog)} + " :is(button, input, select, textarea, h2)")].filter((e) => over(e.getBoundingClientRect())).map((e) => e.textContent || e.tagName);`);

// The question as shown: its texts, the focused control, and what the toast covers of it.
async function shownQuestion() {
  await app.waitFor(`return !!document.querySelector(${q(QUESTION)});`, { timeoutMs: 30000 });
  return app.executeScript(`
    const dialog = document.querySelector(${q(QUESTION)});
    return {
      texts: [...dialog.querySelectorAll("h2, button")].map((e) => e.textContent),
      message: dialog.querySelector(${q(sel("confirm-question-message"))}).textContent,
      focused: document.activeElement?.getAttribute("data-testid"),
      role: dialog.getAttribute("role"),
    };`);
}

const answerWithKey = async (key) => app.sendKeys(await app.findElement(sel("confirm-question-confirm")), key);
const registered = async (path) => (await app.invoke("db_list_records", { tableName: "file_refs" }).then((r) => r.ok ?? r)).filter((row) => row.path === path).length;

test("question dialog: literature and outputs questions in the application's dialog, in both languages, clear of a toast at 1024 px", async () => {
  const outsideOf = (dataHome, name) => join(dataHome, "outside", name);
  // The file dialog's answers after the root: the literature picks, then the output picks.
  app = await startWithRoot({ laterAnswers: (home) => [outsideOf(home, "外部纲要.md"), outsideOf(home, "外部纲要.md"), outsideOf(home, "成果外部.md"), outsideOf(home, "成果外部.md")] });
  const literatureFile = outsideOf(app.dataHome, "外部纲要.md");
  const outputFile = outsideOf(app.dataHome, "成果外部.md");
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 768 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`, { timeoutMs: 5000 });
    await createProject("问答课题");
    // The outside file reads as the channel's form: a copy of the entry's own outline manuscript.
    const own = await createLiterature(app, "问答文献");
    mkdirSync(join(app.dataHome, "outside"));
    writeFileSync(literatureFile, readFileSync(own.path, "utf8"));
    writeFileSync(outputFile, "# 外部成果稿\n");

    for (const [language] of LANGUAGES) {
      await setLanguage(language);
      // A refused save keeps the form open and raises a failure toast, which stays until dismissed.
      // The page's own "new" button lies in the toast's corner, so it is clicked from the page.
      await app.executeScript(`document.querySelector(${q(sel("literature-new"))}).click(); return true;`);
      await click(sel("literature-save"));
      await app.waitFor(`return !!document.querySelector(${q(TOAST)}) && !!document.querySelector(${q(sel("literature-editor"))});`);
      // The driver scrolled the form down to reach "save"; back at its top, Close sits by the toast.
      await app.executeScript(`document.querySelector(${q(sel("literature-editor"))}).scrollTop = 0; return true;`);
      assertEqual(await coveredByToast(sel("literature-editor")), [], `the form's controls under the toast (${language})`);
      await screenshot(`question-dialog-form-toast-${language}`);
      // A real click: the driver refuses it when another element lies over the button.
      await click(sel("literature-editor-close"));
      await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
    }

    await app.waitFor(`return document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false;`, { timeoutMs: 30000 });
    await click(sel("literature-open-editor-literature_outline"));
    for (const [language, label] of LANGUAGES) {
      await setLanguage(language);
      await app.waitFor(`return !!document.querySelector(".manuscript-editor-window--current .manuscript-editor-region")?.isContentEditable;`, { timeoutMs: 30000 });
      await clickButton(".manuscript-editor-window--current .manuscript-editor-footer", label.open);
      const asked = await shownQuestion();
      assertEqual(asked.texts, [label.title, label.cancel, label.confirm], `the literature question's texts (${language})`);
      assert(asked.message.includes("是否登记并打开“外部纲要.md”"), `the literature question: ${asked.message}`);
      assertEqual([asked.focused, asked.role], ["confirm-question-confirm", "alertdialog"], "focus and role");
      assertEqual(await coveredByToast(QUESTION), [], `the question's controls under the toast (${language})`);
      assert(await app.executeScript(`return !!document.querySelector(${q(TOAST)});`), "the toast still shows beside the question");
      await screenshot(`question-dialog-literature-${language}`);
      if (language === "zh-CN") {
        // Escape declines: nothing is registered and no second editor opens.
        await answerWithKey(ESCAPE);
        await app.waitFor(`return !document.querySelector(${q(QUESTION)});`);
        await app.waitFor(`return [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].some((b) => b.textContent.trim() === ${q(label.open)} && !b.disabled);`);
        assertEqual(await registered(literatureFile), 0, "registered after Escape");
        assert(await app.executeScript(`return !document.querySelector(".manuscript-editor-window--independent");`), "no independent editor after Escape");
      } else {
        // Enter agrees: the file is registered and opens beside the current manuscript.
        await answerWithKey(ENTER);
        await app.waitFor(`return !!document.querySelector(".manuscript-editor-window--independent .manuscript-editor-region");`, { timeoutMs: 30000 });
        assertEqual(await registered(literatureFile), 1, "registered after Enter");
      }
    }
    await click(".manuscript-editor-window--independent .manuscript-editor-close");
    await click(".manuscript-editor-window--current .manuscript-editor-close");

    await go("outputs");
    await createObject("finding", "问答发现");
    await selectCard("finding", "问答发现");
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-open-editor")}`);
    await app.waitFor(`return !!document.querySelector(".manuscript-editor-window--current .manuscript-editor-region");`, { timeoutMs: 30000 });
    for (const [language, label] of LANGUAGES) {
      await setLanguage(language);
      await clickButton(".manuscript-editor-window--current .manuscript-editor-footer", label.open);
      const asked = await shownQuestion();
      assertEqual(asked.texts, [label.title, label.cancel, label.confirm], `the output question's texts (${language})`);
      assert(asked.message.startsWith("Register and open \"成果外部.md\"?"), `the output question: ${asked.message}`);
      assertEqual(await coveredByToast(QUESTION), [], `the output question's controls under the toast (${language})`);
      await screenshot(`question-dialog-outputs-${language}`);
      await click(sel(language === "zh-CN" ? "confirm-question-cancel" : "confirm-question-confirm"));
      await app.waitFor(`return !document.querySelector(${q(QUESTION)});`);
      if (language === "zh-CN") {
        assertEqual(await registered(outputFile), 0, "registered after Cancel");
      } else {
        await app.waitFor(`return !!document.querySelector(".manuscript-editor-window--independent .manuscript-editor-region");`, { timeoutMs: 30000 });
        assertEqual(await registered(outputFile), 1, "registered after OK");
      }
    }
  } finally {
    await app.stop();
  }
});
