// What the pages promise a careful user, in the real window and in both languages: the editor's
// preview shows no marker lines and no raw HTML, "重新加载" with unsaved text asks the
// application's leave question, a page reload leaves the manuscript free to open writable again;
// a context request whose route was deleted turns stale and stays so after a restart; the
// literature entry's independent editor reloads an outside file and saves it after the question.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { bindExperimentManuscript, createExperiment, createLiterature, showExperiment, typeAtRegionEnd } from "../lib/manuscripts.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { answerQuestions } from "../lib/questions.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, waitText, screenshot, go, openCard, createProject, createRoute, clickButton } = pageDriver(() => app);

const REGION = ".manuscript-editor-region";
const setLanguage = async (language) => {
  await fill(sel("sidebar-language-select"), language);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
};
const typeAtEnd = (text, region = REGION) => typeAtRegionEnd(app, region, text);
const openEditor = async () => {
  await app.waitFor(`return document.querySelector(${q(sel("experiment-manuscript-open"))})?.disabled === false;`);
  await click(sel("experiment-manuscript-open"));
  await app.waitFor(`return !!document.querySelector(${q(REGION)})?.isContentEditable;`, { timeoutMs: 30000 });
};

const MANUSCRIPT = [
  "<!-- VORLIX_META_SNAPSHOT_START -->", "<!-- VORLIX_META_SNAPSHOT_END -->", "<!-- VORLIX_BODY_START -->", "", "# 转子记录", "",
  "正文<b onclick=\"alert(1)\">加粗</b>", "", "<script>window.__ran = true;</script>", "", "<img src=x onerror=\"window.__ran = true\">", "", "<!-- VORLIX_BODY_END -->", "",
].join("\n");

test("page safeguards: preview without markers or raw HTML, the application's reload question, writable again after a page reload, in both languages", async () => {
  app = await startWithRoot();
  try {
    const folder = join(app.dataHome, "notes");
    mkdirSync(folder);
    const path = join(folder, "转子记录.md");
    writeFileSync(path, MANUSCRIPT);
    await createProject("安全课题");
    const experimentId = await createExperiment(app, "安全实验");
    await bindExperimentManuscript(app, experimentId, path, "file-ref-safe");

    for (const [language, texts] of [
      ["zh-CN", { preview: "预览", source: "原文", reload: "重新加载", message: "切换前，请选择保存更改、放弃更改或取消操作。", save: "保存并继续", saveFile: "保存文稿" }],
      ["en-US", { preview: "Preview", source: "Source", reload: "Reload", message: "Before switching, save the changes, discard them, or cancel the action.", save: "Save and continue", saveFile: "Save manuscript" }],
    ]) {
      await setLanguage(language);
      await showExperiment(app, "安全实验", "转子记录.md");
      await openEditor();

      // The preview: the heading and text, no marker line, no raw HTML as markup or as text.
      await clickButton(".manuscript-editor-toolbar", texts.preview);
      await app.waitFor(`return !!document.querySelector(".manuscript-editor-preview h1");`);
      const preview = await app.executeScript(`
        const p = document.querySelector(".manuscript-editor-preview");
        return { text: p.textContent, markup: !!p.querySelector("b, script, img, [onclick], [onerror]"), ran: !!window.__ran };`);
      assert(preview.text.includes("转子记录") && preview.text.includes("正文"), `the preview shows the text: ${preview.text}`);
      for (const shown of ["VORLIX", "<!--", "<b", "onclick", "<script", "onerror", "<img"]) assert(!preview.text.includes(shown), `the preview shows ${shown}: ${preview.text}`);
      assert(!preview.markup && !preview.ran, "no raw HTML element and nothing ran");
      await screenshot(`safeguards-preview-${language}`);
      await clickButton(".manuscript-editor-toolbar", texts.source);
      await app.waitFor(`return !!document.querySelector(${q(REGION)})?.isContentEditable;`);

      // "重新加载" with unsaved text asks the application's question; cancel keeps the text.
      await typeAtEnd("Q");
      await clickButton(".manuscript-editor-footer", texts.reload);
      await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-dialog");`);
      const dialog = await app.executeScript(`const d = document.querySelector(".markdown-editor-confirm-dialog"); return { text: d.textContent, save: d.querySelector(".markdown-editor-confirm-save").textContent };`);
      assert(dialog.text.includes(texts.message), `the reload question: ${dialog.text}`);
      assertEqual(dialog.save, texts.save, "the save button of the question");
      await screenshot(`safeguards-reload-question-${language}`);
      await click(".markdown-editor-confirm-cancel");
      assert((await app.executeScript(`return document.querySelector(${q(REGION)}).textContent;`)).endsWith("Q"), "cancel keeps the text");
      await clickButton(".manuscript-editor-footer", texts.reload);
      await click(".markdown-editor-confirm-discard");
      await app.waitFor(`return document.querySelector(${q(REGION)})?.textContent === ${q(MANUSCRIPT)};`);

      // The page is reloaded with the editor open; afterwards the same manuscript opens writable and saves.
      await app.executeScript("window.__beforeReload = true; location.reload(); return true;");
      await app.waitFor("return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector('.sidebar');", { timeoutMs: 30000 });
      await showExperiment(app, "安全实验", "转子记录.md");
      await openEditor();
      const mark = language === "zh-CN" ? "甲" : "B";
      await typeAtEnd(mark);
      await clickButton(".manuscript-editor-toolbar", texts.saveFile);
      for (let i = 0; i < 100 && !readFileSync(path, "utf8").endsWith(mark); i++) await new Promise((r) => setTimeout(r, 100));
      assert(readFileSync(path, "utf8").endsWith(mark), `the save after the reload wrote the file (${language})`);
      await app.waitFor(`return ![...document.querySelectorAll(".manuscript-editor-toolbar button")].some((b) => ["正在保存…", "Saving…"].includes(b.textContent));`);
      await click(".manuscript-editor-close");
      await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);
      writeFileSync(path, MANUSCRIPT);
    }
  } finally {
    await app.stop();
  }
});

const ROUTE = "待删路线";

test("page safeguards: a context request whose route was deleted shows stale, also after a restart", async () => {
  const started = await startWithProvider();
  const { mock } = started;
  app = started.app;
  const panel = panelDriver(() => app);
  const cardState = () => app.executeScript(`return document.querySelector(".ai-context-request")?.dataset.state ?? null;`);
  try {
    await createRoute(ROUTE);
    await panel.open();
    await panel.chooseFirstProject();
    await panel.newConversation();
    await panel.waitComposer();
    mock.enqueue(reply.from((body) => {
      const prompt = body?.messages?.map((message) => message.content).join("\n") ?? "";
      const section = /## Typed Response Contract\n(\{.*\})/.exec(prompt);
      const ref = (section ? JSON.parse(section[1]).requestableRefs : []).find((row) => row.label.includes(ROUTE));
      if (!ref) return reply.stream(["没有可请求的对象。"]);
      const payload = { assistantText: "需要查看路线。", reason: "问题涉及路线。", requestedRefs: [{ refKind: ref.refKind, refId: ref.refId, contributionKind: "IDENTITY_METADATA" }], version: 1 };
      return reply.stream([`<vorlix_context_request>${JSON.stringify(payload)}</vorlix_context_request>`]);
    }));
    await panel.ask("这条路线进展如何？");
    await app.waitFor(`return document.querySelector(".ai-context-request")?.dataset.state === "PENDING";`);
    await app.executeScript(`document.querySelector(${q(sel("sidebar-ai-button"))}).click(); return true;`);
    await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);

    // The route goes away; approving the request now marks it stale and calls nothing.
    await go("routes");
    await openCard(sel("route-card"), ROUTE);
    await click(sel("route-data-clear"));
    await click(sel("route-delete"));
    await click(".operation-confirm-dialog .danger-button");
    await app.waitFor(`return ![...document.querySelectorAll(${q(sel("route-card"))})].some((e) => e.textContent.includes(${q(ROUTE)}));`);
    await panel.open();
    if (!(await app.executeScript(`return !!document.querySelector(".ai-context-request");`))) await panel.click(".ai-panel-history__entry");
    await app.waitFor(`return document.querySelector(".ai-context-request")?.dataset.state === "PENDING";`);
    await panel.clickButton(".ai-context-request", "批准并继续");
    await app.waitFor(`return document.querySelector(".ai-context-request")?.dataset.state === "STALE";`).catch(async (error) => {
      const panelText = await app.executeScript(`return document.querySelector(${q(sel("global-ai-chat-panel"))})?.innerText ?? "(closed)";`);
      throw new Error(`${error.message}\n     provider calls: ${mock.requests.length}\n     panel: ${panelText}`);
    });
    assertEqual(mock.requests.length, 1, "no follow-up reached the provider");
    assert(!(await app.executeScript(`return !!document.querySelector(".ai-context-request button");`)), "the stale request offers no action");
    await screenshot("safeguards-stale-request-zh-CN");

    app = await app.restart();
    await panel.open();
    await app.waitFor(`return document.querySelectorAll(".ai-panel-history__entry").length === 1;`);
    await panel.click(".ai-panel-history__entry");
    await app.waitFor(`return !!document.querySelector(".ai-context-request");`);
    assertEqual(await cardState(), "STALE", "stale after the restart");
    const conversations = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_ai_conversations", {});`);
    const stored = await app.executeScript(`return window.__MARLUNE__.invoke("db_read_ai_conversation", { conversationId: ${q(conversations[0].id ?? conversations[0].conversationId)} });`);
    assertEqual(stored.contextRequests.map((request) => request.state), ["STALE_OR_INVALID"], "the stored request after the restart");
    await setLanguage("en-US");
    await app.waitFor(`return /^[\\x20-\\x7e]+$/.test(document.querySelector(".ai-context-request-state")?.textContent ?? "");`);
    assert(!(await app.executeScript(`return !!document.querySelector(".ai-context-request button");`)), "still no action after the restart");
    await screenshot("safeguards-stale-request-en-US");
  } finally {
    await app.stop();
    await mock.close();
  }
});

test("page safeguards: the literature entry's independent editor reloads an outside file and saves it after the question, in both languages", async () => {
  const outsideOf = (dataHome) => join(dataHome, "outside", "外部纲要.md");
  app = await startWithRoot({ laterAnswers: (dataHome) => [outsideOf(dataHome)] });
  const outside = outsideOf(app.dataHome);
  const independent = ".manuscript-editor-window--independent .manuscript-editor-region";
  // The window's own question, answered here and recorded.
  const answerConfirm = (answer) => answerQuestions(app, answer);
  const QUESTION = "确认将修改保存回原外部文件吗？原文件内容会被更新。";
  const footer = (kind, text) => clickButton(`.manuscript-editor-window--${kind} .manuscript-editor-footer`, text);
  try {
    await createProject("文献课题");
    // The outside file is a copy of the entry's own outline manuscript, so it reads as the form.
    const own = await createLiterature(app, "外部纲要文献");
    assert(own, "the entry's outline manuscript is registered");
    mkdirSync(join(app.dataHome, "outside"));
    const original = readFileSync(own.path, "utf8");
    writeFileSync(outside, original);

    await app.waitFor(`return document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false;`, { timeoutMs: 30000 });
    await click(sel("literature-open-editor-literature_outline"));
    await app.waitFor(`return !!document.querySelector(".manuscript-editor-window--current .manuscript-editor-region")?.isContentEditable;`, { timeoutMs: 30000 });
    await answerConfirm(true);
    await footer("current", "打开文稿");
    await app.waitFor(`return document.querySelector(${q(independent)})?.textContent === ${q(original)};`, { timeoutMs: 30000 });
    assert((await app.executeScript(`return window.__asked;`)).some((text) => text.includes("外部纲要.md")), "the registration was asked");

    for (const [language, labels] of [["zh-CN", { reload: "重新加载", save: "保存文稿" }], ["en-US", { reload: "Reload", save: "Save manuscript" }]]) {
      await setLanguage(language);
      // Reload with unsaved text: the application's question, then the file as it is on disk.
      await typeAtEnd("改", independent);
      await footer("independent", labels.reload);
      await click(".markdown-editor-confirm-discard");
      await app.waitFor(`return document.querySelector(${q(independent)})?.textContent === ${q(original)};`);
      await waitText(sel("literature-message"), "独立文稿已重新加载。");

      // Save: the outside file is written only after the question; declined, it stays as it was
      // and the editor reports no failed save. Agreed once, the open editor is not asked again.
      const mark = language === "zh-CN" ? "乙" : "C";
      await typeAtEnd(mark, independent);
      const saveButton = ".manuscript-editor-window--independent .manuscript-editor-toolbar";
      if (language === "zh-CN") {
        await answerConfirm(false);
        await clickButton(saveButton, labels.save);
        await waitText(sel("literature-message"), "已取消保存外部文稿。");
        assertEqual(await app.executeScript(`return window.__asked;`), [QUESTION], "the question before the save");
        assertEqual(readFileSync(outside, "utf8"), original, "the outside file after a declined save");
        assert(!(await app.executeScript(`return document.querySelector(".manuscript-editor-window--independent").textContent;`)).includes("独立文稿保存失败。"), "no failed save after the decline");
      }
      await answerConfirm(true);
      await clickButton(saveButton, labels.save);
      await waitText(sel("literature-message"), "独立编辑文稿已保存；当前文稿与 Literature 正式字段未改变。");
      assertEqual(await app.executeScript(`return window.__asked;`), language === "zh-CN" ? [QUESTION] : [], `the question before the save (${language})`);
      assertEqual(readFileSync(outside, "utf8"), `${original}${mark}`, `the outside file after the save (${language})`);
      assertEqual(readFileSync(own.path, "utf8"), original, "the current manuscript is unchanged");
      await screenshot(`safeguards-literature-independent-${language}`);
      writeFileSync(outside, original);
      await footer("independent", labels.reload);
      await app.waitFor(`return document.querySelector(${q(independent)})?.textContent === ${q(original)};`);
    }
  } finally {
    await app.stop();
  }
});
