// The AI panel when the person picks another conversation while the one they left still answers,
// against the mock provider at 1024 × 700: the picked conversation opens whole, its composer says
// that the other conversation's request holds it (with the way there and its stop), a question typed
// there survives the other answer's end, and the other answer's failure stays with its own
// conversation. Screenshots in both languages: ai-switch-b-while-a-streams-*, ai-switch-a-ended-*,
// ai-switch-a-failed-* and ai-switch-back-to-a-failed-*.
import { panelDriver, startWithProvider, withPanelText } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const LANGUAGES = [
  { language: "zh-CN", send: "发送", held: "另一个对话的 AI 请求尚未结束，结束后才能在此发送。", goTo: "转到该对话", stop: "停止生成" },
  { language: "en-US", send: "Send", held: "An AI request in another conversation is still running; you can send here once it ends.", goTo: "Go to that conversation", stop: "Stop generating" },
];

// What the chat workspace shows of the picked conversation: its thread, the box, the composer.
const SHOWN = `
  const held = document.querySelector(${q(sel("ai-thread-held"))});
  return {
    thread: (document.querySelector(".ai-thread-messages")?.textContent ?? "").replace(/\\s+/g, ""),
    loading: ["正在读取对话…", "Loading conversations…"].some((line) => (document.querySelector(".global-ai-chat-panel__workspace")?.textContent ?? "").includes(line)),
    box: document.querySelector(${q(sel("ai-panel-error"))})?.textContent ?? "",
    held: held?.querySelector("p")?.textContent ?? null,
    heldButtons: held ? [...held.querySelectorAll("button")].map((b) => b.textContent) : [],
    send: document.querySelector(".ai-thread-send")?.textContent ?? null,
    question: document.querySelector(".ai-thread-composer textarea")?.value ?? null,
    current: document.querySelector(".ai-panel-history__entry[aria-current]")?.textContent ?? "",
  };`;

test("AI panel: a conversation picked while another answers opens whole, and the other's end or failure stays with it", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  const shown = () => app.executeScript(SHOWN);
  const pick = async (title) => {
    await app.executeScript(`[...document.querySelectorAll(".ai-panel-history__entry")].find((e) => e.textContent.includes(${q(title)})).click(); return true;`);
    await app.waitFor(`return (document.querySelector(".ai-panel-history__entry[aria-current]")?.textContent ?? "").includes(${q(title)}) && !!document.querySelector(".ai-thread-messages");`);
  };
  // Each language in turn, with a screenshot; back to Chinese at the end.
  const inBothLanguages = async (name, check) => {
    for (const words of LANGUAGES) {
      await panel.fill(sel("sidebar-language-select"), words.language);
      await app.waitFor(`return document.documentElement.lang === ${q(words.language)} || document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(words.language)};`);
      await check(words);
      await panel.screenshot(`${name}-1024x700-${words.language}`);
    }
    await panel.fill(sel("sidebar-language-select"), "zh-CN");
  };
  try {
    await withPanelText(app, async () => {
      // B answered once; A is the newer conversation.
      await panel.startConversationAt(1024, 700);
      mock.enqueue(reply.stream(["乙的回答。"]));
      await panel.ask("乙的问题");
      await panel.waitThread("乙的回答。");
      await panel.newConversation();
      await panel.waitComposer();

      // A streams; B is picked meanwhile.
      mock.enqueue(reply.stream(["甲的第一段，", "甲的第二段，", "甲的最后一段。"], { holdBeforeLast: true }));
      await panel.ask("甲的问题");
      await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes("甲的第一段，甲的第二段，");`);
      await pick("乙的问题");
      await app.waitFor(`return !!document.querySelector(${q(sel("ai-thread-held"))});`);
      await inBothLanguages("ai-switch-b-while-a-streams", async (words) => {
        await app.waitFor(`return document.querySelector(${q(sel("ai-thread-held"))})?.querySelector("p")?.textContent === ${q(words.held)};`);
        const now = await shown();
        assertEqual(now.heldButtons, [words.goTo, words.stop], `${words.language}: the composer offers the way to A and its stop`);
        assert(now.thread.includes("乙的回答。") && !now.thread.includes("甲的") && now.box === "", `${words.language}: B as it is: ${JSON.stringify(now)}`);
      });

      // The way there shows A's answer still streaming, with its own stop.
      await panel.clickButton(sel("ai-thread-held"), "转到该对话");
      await app.waitFor(`return (document.querySelector(".ai-panel-history__entry[aria-current]")?.textContent ?? "").includes("甲的问题");`);
      await panel.waitThread("甲的第二段，");
      await app.waitFor(`return !!document.querySelector(".ai-thread-composer__field .ai-thread-stop");`);

      // Back on B with a question typed, A's answer ends: B keeps its thread and question, and sends again.
      await pick("乙的问题");
      await panel.fill(".ai-thread-composer textarea", "乙的新问题");
      mock.release();
      await app.waitFor(`return !document.querySelector(${q(sel("ai-thread-held"))}) && !!document.querySelector(".ai-thread-send");`);
      await inBothLanguages("ai-switch-a-ended", async (words) => {
        await app.waitFor(`return document.querySelector(".ai-thread-send")?.textContent === ${q(words.send)};`);
        const now = await shown();
        assert(!now.loading && now.thread.includes("乙的回答。") && !now.thread.includes("甲的"), `${words.language}: B's thread: ${JSON.stringify(now)}`);
        assertEqual([now.box, now.question, now.current.includes("乙的问题")], ["", "乙的新问题", true], `${words.language}: B's box, question and entry`);
      });
      await pick("甲的问题");
      await panel.waitThread("甲的第一段，甲的第二段，甲的最后一段。");

      // A's next answer fails while B is open: B's box stays empty, A's shows the failure.
      mock.enqueue(reply.holdOpen(["甲写到一半"]));
      await panel.ask("甲的第二个问题");
      const held = await mock.request(2);
      await panel.waitThread("甲写到一半");
      await pick("乙的问题");
      await app.waitFor(`return !!document.querySelector(${q(sel("ai-thread-held"))});`);
      // The provider's connection drops mid-answer.
      await mock.close();
      await app.waitFor(`return !document.querySelector(${q(sel("ai-thread-held"))}) && !!document.querySelector(".ai-thread-send");`);
      assert(held.closedByClient || !held.finished, "A's answer did not complete");
      await inBothLanguages("ai-switch-a-failed", async (words) => {
        await app.waitFor(`return document.querySelector(".ai-thread-send")?.textContent === ${q(words.send)};`);
        const now = await shown();
        assert(now.thread.includes("乙的回答。") && !now.thread.includes("甲写到一半") && now.box === "", `${words.language}: B stays without A's failure: ${JSON.stringify(now)}`);
      });
      await pick("甲的问题");
      await app.waitFor(`return !!document.querySelector(${q(sel("ai-panel-error"))}) && !!document.querySelector(".ai-thread-turn-end");`);
      await inBothLanguages("ai-switch-back-to-a-failed", async (words) => {
        await app.waitFor(`return document.querySelector(".ai-thread-send")?.textContent === ${q(words.send)};`);
        const now = await shown();
        const title = words.language === "zh-CN" ? "AI 调用失败" : "The AI call failed";
        assert(now.box.startsWith(title), `${words.language}: A's failure is in A's box: ${JSON.stringify(now)}`);
      });
    });
  } finally {
    await app.stop();
    await mock.close().catch(() => undefined);
  }
});
