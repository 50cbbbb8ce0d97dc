// The AI panel's thread end to end against the mock provider: an answer shown as it streams,
// stopped (the provider sees the connection closed), retried after a 503, regenerated, ended by
// closing the panel, a 401 shown without the key, and the thread after a restart in both languages.
// The stopped and the failed answer, each with its retry under it, are screenshot at 1024 × 700 in
// both languages (ai-thread-stopped-*, ai-thread-failed-*).
import { assertKeyHidden, panelDriver, startWithProvider, TEST_KEY, withPanelText } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

// The thread's last three items: the question, the answer and the retry under it, with how the retry's row looks.
const TURN_END = `
  const items = [...document.querySelectorAll(".ai-thread-messages > li")].slice(-3);
  const kind = (li) => li.classList.contains("ai-thread-message-user") ? "question" : li.classList.contains("ai-thread-live") ? "answer" : li.classList.contains("ai-thread-turn-end") ? "retry" : li.className;
  const end = items.at(-1);
  const style = end ? getComputedStyle(end) : null;
  return {
    kinds: items.map(kind), answer: (items[1]?.textContent ?? "").replace(/\\s+/g, ""), retry: end?.textContent ?? "",
    below: items.length === 3 && end.getBoundingClientRect().top >= items[1].getBoundingClientRect().bottom,
    plain: !!style && style.backgroundColor === "rgba(0, 0, 0, 0)" && style.borderTopWidth === "0px",
    failureLine: !!document.querySelector(".ai-thread .ai-thread-failed"),
  };`;

// The retry sits under the answer it retries, as a plain row (not a failure's box), in both
// languages; screenshots of each at the window's size.
async function checkTurnEnd(app, panel, name, { answer, failed }) {
  for (const [language, retry, send] of [["zh-CN", "重试", "发送"], ["en-US", "Retry", "Send"]]) {
    await panel.fill(sel("sidebar-language-select"), language);
    await app.waitFor(`return document.querySelector(".ai-thread-turn-end button")?.textContent === ${q(retry)} && document.querySelector(".ai-thread-send")?.textContent === ${q(send)};`);
    const end = await app.executeScript(TURN_END);
    assertEqual(end.kinds, ["question", "answer", "retry"], `${name}: the order under the question`);
    assert(end.below && end.plain && end.retry === retry, `${name}: the retry is a plain row under the answer: ${JSON.stringify(end)}`);
    assertEqual(end.failureLine, failed, `${name}: drawn as a failure`);
    if (language === "zh-CN") assert(end.answer.includes(answer), `${name}: the answer says ${answer}: ${JSON.stringify(end)}`);
    else assert(!end.answer.includes("："), `${name}: no full-width colon in English: ${end.answer}`);
    await panel.screenshot(`ai-thread-${name}-1024x700-${language}`);
  }
  await panel.fill(sel("sidebar-language-select"), "zh-CN");
  await app.waitFor(`return document.querySelector(".ai-thread-send")?.textContent === "发送";`);
}

test("AI thread: an answer streams, stops with its connection closed, is retried after a 503 and regenerated", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  try {
    await withPanelText(app, async () => {
      await panel.startConversationAt(1024, 700);

      // The first text is on screen while the mock still holds the last chunk back.
      mock.enqueue(reply.stream(["第一段，", "第二段，", "最后一段。"], { holdBeforeLast: true }));
      await panel.ask("请概括一下研究进展");
      const first = await mock.request(0);
      await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes("第一段，第二段，");`);
      assert(!first.finished && !(await panel.threadText()).includes("最后一段。"), "the last chunk was shown before it was sent");
      assertEqual(first.authorization, `Bearer ${TEST_KEY}`, "the key from the Secret Service reaches the provider");
      assert(JSON.stringify(first.body).includes("请概括一下研究进展"), "the question is in the request");
      assertEqual(first.body?.stream, true, "a streamed request");
      mock.release();
      await app.waitFor(`return !document.querySelector(".ai-thread-live") && (document.querySelector(".ai-thread")?.textContent ?? "").includes("第一段，第二段，最后一段。");`);

      // Stop: the partial answer stays marked, and the provider sees its connection closed.
      mock.enqueue(reply.holdOpen(["写到一半的回答"]));
      await panel.ask("再详细一点");
      const held = await mock.request(1);
      await panel.waitThread("写到一半的回答");
      await panel.clickButton(".ai-thread-composer", "停止生成");
      await mock.waitUntil(() => held.closedByClient, "the held stream to be closed by the application");
      await panel.waitThread("已停止");
      assert((await panel.threadText()).includes("写到一半的回答"), "the partial answer is kept");
      await checkTurnEnd(app, panel, "stopped", { answer: "写到一半的回答已停止", failed: false });

      // A 503 fails the turn with the provider's safe message; Retry sends again and the answer arrives.
      mock.enqueue(reply.status(503), reply.stream(["重试后的回答。"]));
      await panel.ask("第三个问题");
      await panel.waitThread("服务暂时不可用");
      await checkTurnEnd(app, panel, "failed", { answer: "服务暂时不可用", failed: true });
      await panel.clickButton(".ai-thread-turn-end", "重试");
      await panel.waitThread("重试后的回答。");
      assertEqual(mock.requests.length, 4, "provider calls");
      assert(JSON.stringify(mock.requests[3].body).includes("第三个问题"), "the retry repeats the failed question");

      // Regenerate replaces the latest answer with a new one for the same question.
      mock.enqueue(reply.stream(["重新生成的回答。"]));
      await panel.clickButton(".ai-thread-regenerate", "重新生成");
      await panel.waitThread("重新生成的回答。");
      assert(JSON.stringify(mock.requests[4].body).includes("第三个问题"), "the regenerated answer is for the latest question");

      // Closing the panel mid-answer leaves no stream running.
      mock.enqueue(reply.holdOpen(["关闭前的回答"]));
      await panel.ask("第四个问题");
      const closing = await mock.request(5);
      await panel.waitThread("关闭前的回答");
      await panel.click(".global-ai-chat-panel__header button");
      await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
      await mock.waitUntil(() => closing.closedByClient, "the stream of a closed panel to be closed");
      await assertKeyHidden(app);
    });
  } finally {
    await app.stop();
    await mock.close();
  }
});

test("AI thread: a 401 shows the safe message without the key; the thread after a restart; English labels", async () => {
  const { mock, app: first } = await startWithProvider();
  let app = first;
  const panel = panelDriver(() => app);
  try {
    await withPanelText(app, async () => {
      await panel.open();
      await panel.chooseFirstProject();
      await panel.newConversation();
      await panel.waitComposer();
      // The provider's error body repeats the key: it must not reach the screen.
      mock.enqueue(reply.status(401, { error: { message: `Incorrect API key provided: ${TEST_KEY}`, code: "invalid_api_key" } }));
      await panel.ask("第一个问题");
      await panel.waitThread("认证或权限校验失败");
      await assertKeyHidden(app);

      mock.enqueue(reply.stream(["重启前的回答。"]));
      await panel.ask("第二个问题");
      await panel.waitThread("重启前的回答。");

      // The built context edited before sending: 返回聊天 asks while the edit is unsaved, the
      // saved text is what the provider reads.
      await panel.click(sel("ai-panel-context-entry"));
      await panel.click(sel("ai-panel-build"));
      await panel.click(sel("ai-context-edit"));
      await panel.fill(".ai-context-editor textarea", "## 编辑后的上下文\n只看温度曲线");
      await panel.screenshot("ai-context-edit-zh-CN");
      await panel.clickButton(".ai-panel-context", "返回聊天");
      await app.waitFor(`return (document.querySelector(${q(sel("ai-context-discard-dialog"))})?.textContent ?? "").includes("放弃编辑并返回聊天");`);
      await panel.clickButton(sel("ai-context-discard-dialog"), "继续编辑");
      await panel.click(sel("ai-context-save"));
      await app.waitFor(`return !document.querySelector(".ai-context-editor") && (document.querySelector(".ai-context-preview")?.textContent ?? "").includes("只看温度曲线");`);
      await panel.clickButton(".ai-panel-context", "返回聊天");
      await panel.waitComposer();
      mock.enqueue(reply.stream(["按编辑后的上下文回答。"]));
      await panel.ask("温度怎么变？");
      await panel.waitThread("按编辑后的上下文回答。");
      assert(JSON.stringify(mock.requests.at(-1).body).includes("只看温度曲线"), "the edited context reaches the provider");
    });

    app = await app.restart();
    await withPanelText(app, async () => {
      await panel.open();
      await app.waitFor(`return document.querySelectorAll(".ai-panel-history__entry").length === 1;`);
      await panel.click(".ai-panel-history__entry");
      await panel.waitThread("重启前的回答。");
      assert((await panel.threadText()).includes("第二个问题"), "the question is in the thread");

      await panel.fill(sel("sidebar-language-select"), "en-US");
      await app.waitFor(`return document.querySelector(${q(sel("sidebar-ai-button"))}).textContent === "AI Chat";`);
      const labels = await app.executeScript(`return {
        placeholder: document.querySelector(".ai-thread-composer textarea").placeholder,
        send: document.querySelector(".ai-thread-send").textContent,
        regenerate: document.querySelector(".ai-thread-regenerate button")?.textContent ?? null,
      };`);
      assertEqual(labels, { placeholder: "Type your question…", send: "Send", regenerate: "Regenerate" }, "English labels");
      await panel.click(sel("ai-panel-context-entry"));
      await panel.click(sel("ai-panel-build"));
      await panel.waitText(sel("ai-context-edit"), "Edit context");
      await panel.click(sel("ai-context-edit"));
      await panel.waitText(".ai-context-editor", "Save context");
      await panel.screenshot("ai-context-edit-en-US");
    });
  } finally {
    await app.stop();
    await mock.close();
  }
});
