// Suggestions end to end against the mock provider: a question is answered, the parse turns the
// latest question into two task suggestions, one is edited and confirmed (the task exists on the
// tasks page with the edited title), the other dismissed; a generated action draft is parsed into a
// third; the labels in English.
import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

// A failure shows what the operations workspace held.
async function withOperationsText(app, fn) {
  try {
    await fn();
  } catch (error) {
    error.message += `\n     operations: ${await app.executeScript(`return document.querySelector(".ai-operations")?.outerHTML ?? document.querySelector("main")?.innerText ?? "(none)";`).catch(() => "?")}`;
    throw error;
  }
}

const parseButton = sel("ai-parse-draft");
const resultItem = (n) => `.ai-results > li:nth-of-type(${n})`;

test("AI suggestions: a parse proposes tasks; an edited one is confirmed into the tasks page, another dismissed", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  const chip = () => app.executeScript(`return document.querySelector(".ai-panel-status-chip")?.textContent ?? null;`);
  const stateOf = (n) => app.executeScript(`return document.querySelector(${q(`${resultItem(n)} .ai-result-state`)})?.textContent ?? null;`);
  try {
    await withOperationsText(app, async () => {
    await panel.open();
    await panel.chooseFirstProject();
    const projectId = await app.executeScript(`return document.querySelector(${q(sel("global-ai-project-scope"))}).value;`);
    await panel.newConversation();
    await panel.waitComposer();
    mock.enqueue(reply.stream(["可以先整理采样记录，", "再预约离心机。"]));
    await panel.ask("请帮我添加两个任务：整理采样记录，预约离心机");
    await panel.waitThread("再预约离心机。");

    await panel.click(sel("ai-panel-operations-entry"));
    await app.waitFor(`const b = document.querySelector(${q(parseButton)}); return !!b && !b.disabled && b.textContent === "解析草稿";`);
    assertEqual(await chip(), "准备解析", "the chip before a parse");

    const task = (title) => ({ category: "DATA_OPERATION", action: "CREATE", target: { projectId, entityType: "task" }, payload: { title, status: "todo" } });
    const batch = { outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results: [task("整理采样记录"), task("预约离心机")] } };
    mock.enqueue(reply.stream([JSON.stringify(batch)]));
    await panel.click(parseButton);
    await app.waitFor(`return document.querySelectorAll(".ai-results > li").length === 2;`);
    await app.waitFor(`return document.querySelector(".ai-panel-status-chip")?.textContent === "解析完成";`);
    const parseRequest = await mock.request(1);
    assertEqual(parseRequest.body?.response_format, { type: "json_object" }, "the parse asks for one JSON object");
    assert(JSON.stringify(parseRequest.body).includes("请帮我添加两个任务"), "the parse carries the latest question");
    assert(!(await panel.threadText()).includes("STANDARD_RESULT_BATCH"), "the parse answer is not shown as a chat answer");

    // Edit the first suggestion's title, then confirm it.
    await panel.clickButton(resultItem(1), "编辑");
    assertEqual(await app.executeScript(`return document.querySelector(${q(`${resultItem(1)} .ai-result-editor [data-field="title"] span`)})?.textContent ?? null;`), "标题", "the field's label");
    await panel.fill(`${resultItem(1)} .ai-result-editor [data-field="title"] input`, "整理全部采样记录");
    await panel.clickButton(resultItem(1), "保存");
    await panel.waitText(`${resultItem(1)} .ai-result__head`, "新建 · 任务整理全部采样记录");
    await panel.clickButton(resultItem(1), "确认执行");
    await app.waitFor(`return document.querySelector(${q(`${resultItem(1)} .ai-result-state`)})?.textContent === "已执行";`);

    await panel.clickButton(resultItem(2), "忽略");
    await app.waitFor(`return document.querySelector(${q(`${resultItem(2)} .ai-result-state`)})?.textContent === "已忽略";`);
    assertEqual(mock.requests.length, 2, "provider calls");

    // The generator drafts actions from the latest answer in one plain call, then parses with the draft.
    mock.enqueue(reply.completion("1. 任务：清洗离心管"), reply.stream([JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results: [task("清洗离心管")] } })]));
    await panel.clickButton(".ai-operations-parse", "生成并解析草稿");
    await app.waitFor(`return document.querySelectorAll(".ai-results > li").length === 3;`);
    const [generation, draftParse] = [await mock.request(2), await mock.request(3)];
    assert(generation.body?.stream !== true && JSON.stringify(generation.body).includes("再预约离心机。"), "the draft is written from the latest answer");
    assert(JSON.stringify(draftParse.body).includes("1. 任务：清洗离心管"), "the parse reads the generated draft");
    await app.waitFor(`return document.querySelector(".ai-panel-status-chip")?.textContent === "解析完成";`);

    // An update names the task it changes as it is now (not the title it would give it); one of a
    // task that does not exist says so.
    const conversations = await app.invoke("db_list_ai_conversations", {});
    const read = await app.invoke("db_read_ai_conversation", { conversationId: conversations.ok[0].id });
    const receipt = read.ok.standardResults.find((result) => result.disposition === "CONFIRMED").effectReceipt;
    const taskId = (typeof receipt === "string" ? JSON.parse(receipt) : receipt).entityId;
    const update = (entityId, payload) => ({ category: "DATA_OPERATION", action: "UPDATE", target: { projectId, entityType: "task", entityId }, payload });
    mock.enqueue(reply.stream([JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results: [
      update(taskId, { title: "整理全部采样记录（含照片）", status: "doing" }), update("task-not-there", { priority: "high" }),
    ] } })]));
    await panel.click(parseButton);
    await app.waitFor(`return document.querySelectorAll(".ai-results > li").length === 5;`);
    await panel.waitText(`${resultItem(4)} .ai-result__head`, "修改 · 任务整理全部采样记录");
    await panel.waitText(`${resultItem(5)} .ai-result__head`, "修改 · 任务未找到此记录");
    assertEqual(await panel.texts(`${resultItem(4)} dt`), ["标题", "状态"], "the fields' labels");
    await app.executeScript(`document.querySelector(${q(resultItem(3))}).scrollIntoView({ block: "start" }); return true;`);
    await panel.screenshot("ai-suggestions-zh-CN");

    // The confirmed task is on the tasks page under its edited title; the dismissed one is not.
    await panel.click(".global-ai-chat-panel__header button");
    await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
    await panel.go("tasks");
    // Its group may start folded, and the groups appear only once the page's data has loaded: open
    // every folded group until the card shows.
    await app.waitFor(`
      document.querySelectorAll(".task-group__toggle[aria-expanded='false']").forEach((b) => b.click());
      return [...document.querySelectorAll(${q(sel("task-card"))})].some((card) => card.textContent.includes("整理全部采样记录"));`, { timeoutMs: 30000 });
    const cards = (await panel.texts(sel("task-card"))).join("\n");
    assert(!cards.includes("预约离心机"), "the dismissed suggestion created no task");

    await panel.fill(sel("sidebar-language-select"), "en-US");
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-ai-button"))}).textContent === "AI Chat";`);
    await panel.open();
    await panel.click(sel("ai-panel-operations-entry"));
    await app.waitFor(`return document.querySelectorAll(".ai-results > li").length === 5;`);
    await app.waitFor(`return document.querySelector(${q(parseButton)})?.textContent === "Parse again";`);
    assertEqual([await stateOf(1), await stateOf(2)], ["Confirmed", "Dismissed"], "English states");
    await panel.waitText(`${resultItem(4)} .ai-result__head`, "Update · Task整理全部采样记录");
    assertEqual(await panel.texts(`${resultItem(4)} dt`), ["Title", "Status"], "the fields' English labels");
    await app.executeScript(`document.querySelector(${q(resultItem(3))}).scrollIntoView({ block: "start" }); return true;`);
    await panel.screenshot("ai-suggestions-en-US");
    });
  } finally {
    await app.stop();
    await mock.close();
  }
});
