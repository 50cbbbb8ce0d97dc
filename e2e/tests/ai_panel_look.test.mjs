// The AI panel's thread as a person sees it, against the mock provider: after many turns and a long
// answer with headings, a list, a table and a code block, the composer is still at the panel's
// bottom and the newest text in view; a person who scrolled up to read is left there until the
// next question. Screenshots in both languages at 1200 × 800 and 1024 × 700 land under the
// build's e2e-artifacts/screenshots/ai-thread-*.png.
import { readFileSync } from "node:fs";

import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { decodePng } from "../lib/png.mjs";
import { assert, test } from "../lib/runner.mjs";

const LONG_ANSWER = `## 酸甜平衡由什么决定

醋鱼的酸甜平衡主要取决于糖醋比例、加热时间和鱼肉本身的鲜味。糖与醋在加热过程中会部分挥发和焦糖化，所以同样的配比在不同火候下尝起来并不相同；鱼肉的鲜味物质又会放大或掩盖酸味，需要一起考虑。

1. **糖醋比例**：糖多则圆润，醋多则尖锐，建议从 5:6 起调。
2. **加热时间**：收汁越久，醋酸挥发越多，酸感下降。
3. **鱼肉鲜度**：新鲜的鱼肉能承受更高的酸度。

### 试验配比

| 组别 | 糖 (g) | 醋 (mL) | 收汁时间 (min) | 感官评分 |
|---|---|---|---|---|
| A | 20 | 30 | 3 | 7.5 |
| B | 25 | 30 | 4 | 8.2 |
| C | 30 | 25 | 5 | 6.9 |

### 计算糖酸比

\`\`\`python
def sugar_acid_ratio(sugar_g, vinegar_ml, acidity=0.05):
    """糖与醋酸的质量比。"""
    return sugar_g / (vinegar_ml * acidity)

for group, sugar, vinegar in [("A", 20, 30), ("B", 25, 30), ("C", 30, 25)]:
    print(group, round(sugar_acid_ratio(sugar, vinegar), 2))
\`\`\`

> 注意：评分来自 6 人小组的盲评，样本量较小，结论只作参考。

更多资料见 [食品风味数据库](https://example.org/flavour)。`;

// The answer in pieces of a few characters, as a provider streams it.
const piecesOf = (text, size = 12) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));

// Where the thread and the composer are, against the panel and the window.
const LAYOUT = `
  const box = (selector) => { const e = document.querySelector(selector); if (!e) return null; const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
  const scroller = document.querySelector(".ai-thread-scroll");
  const messages = [...document.querySelectorAll(".ai-thread-messages > li")];
  const last = messages.at(-1);
  return {
    panel: box("#global-ai-chat-panel"), scroller: box(".ai-thread-scroll"), textarea: box(".ai-thread-composer textarea"),
    send: box(".ai-thread-send, .ai-thread-stop"), lastBottom: last ? last.getBoundingClientRect().bottom : null,
    fromEnd: scroller ? scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight : null, scrollTop: scroller?.scrollTop ?? null,
    scrolls: scroller ? scroller.scrollHeight > scroller.clientHeight : false, vh: window.innerHeight, vw: window.innerWidth,
    streaming: !!document.querySelector(".ai-thread-live[aria-busy='true']"),
  };`;

// The layout once the frame that shows the latest change is out.
const SETTLED_LAYOUT = `return new Promise((done) => requestAnimationFrame(() => setTimeout(() => done((() => { ${LAYOUT} })()), 0)));`;

// Emoji the last answer holds: a skin tone, a keycap and a flag, each one joined character.
const EMOJI = "👍🏽 1️⃣ 🇨🇳";
const LAST_ANSWER = `最后一个回答 ${EMOJI}`;

// Where `text` is drawn in the newest answer, in the screenshot's pixels.
const TEXT_BOX = `
  const [text] = arguments;
  const answer = [...document.querySelectorAll(".ai-thread-message-assistant .ai-answer-markdown")].at(-1);
  const walker = document.createTreeWalker(answer, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(text);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + text.length);
    const r = range.getBoundingClientRect();
    const scale = window.devicePixelRatio;
    return { x: Math.round(r.left * scale), y: Math.round(r.top * scale), width: Math.round(r.width * scale), height: Math.round(r.height * scale) };
  }
  return null;`;

// The share of strongly coloured pixels in a box of a screenshot: text in the page's dark grey has
// next to none, colour emoji a good part, an empty box none.
function colouredShare(image, { x, y, width, height }) {
  let coloured = 0;
  for (let row = y; row < y + height; row++) {
    for (let column = x; column < x + width; column++) {
      const [r, g, b] = image.rgb(column, row);
      if (Math.max(r, g, b) - Math.min(r, g, b) > 80) coloured++;
    }
  }
  return coloured / (width * height);
}

// What is wrong with the layout: the composer whole inside the panel and the window, under the
// thread, and the newest message's end in view.
function layoutFaults(layout) {
  const { panel, scroller, textarea, send, lastBottom, fromEnd, vh } = layout;
  const faults = [];
  for (const [name, part] of [["question box", textarea], ["send button", send]]) {
    if (!part || part.top < scroller.bottom - 1 || part.bottom > panel.bottom || part.bottom > vh) faults.push(`the ${name} is not in view`);
  }
  // While an answer streams the thread scrolls in steps: its end shows somewhere in the thread.
  if (layout.streaming ? lastBottom > scroller.bottom + 1 || lastBottom < scroller.top + 40 : fromEnd > 2 || lastBottom > scroller.bottom + 1) {
    faults.push("the newest message is not in view");
  }
  return faults;
}

test("AI panel look: a long thread keeps its composer in view and follows the newest message, in both languages and two sizes", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  const layout = () => app.executeScript(SETTLED_LAYOUT);
  // While an answer streams a piece may land between a frame and the measure: a few tries.
  const assertComposerAndNewest = async (what, tries = 1) => {
    let last;
    for (let i = 0; i < tries; i++) {
      last = await layout();
      if (layoutFaults(last).length === 0) return last;
    }
    assert(false, `${what}: ${layoutFaults(last).join(", ")}: ${JSON.stringify(last)}`);
  };
  const resize = async (width, height) => {
    await app.session.command("POST", "/window/rect", { width, height });
    await app.waitFor(`return Math.abs(window.innerWidth - ${width}) < 40 && Math.abs(window.innerHeight - ${height}) < 80;`);
  };
  const language = async (value) => {
    await panel.fill(sel("sidebar-language-select"), value);
    await app.waitFor(`return document.querySelector(".ai-thread-send")?.textContent === ${q(value === "zh-CN" ? "发送" : "Send")};`);
  };
  try {
    await resize(1200, 800);
    await panel.open();
    await panel.chooseFirstProject();
    await panel.newConversation();
    await panel.waitComposer();

    // Enough turns that the thread is taller than the panel.
    for (let turn = 1; turn <= 4; turn++) {
      mock.enqueue(reply.stream([`第 ${turn} 轮回答：`, "温度升高后酸味减弱，", "甜味显得更突出。"]));
      await panel.ask(`第 ${turn} 个问题：温度对风味有什么影响？`);
      await panel.waitThread(`第 ${turn} 轮回答：温度升高后酸味减弱，甜味显得更突出。`);
      await app.waitFor(`return !!document.querySelector(".ai-thread-regenerate");`);
    }
    await assertComposerAndNewest("after four turns");

    // The long answer, followed while it streams.
    mock.enqueue(reply.stream(piecesOf(LONG_ANSWER), { delayMs: 50 }));
    await panel.ask("醋鱼的酸甜平衡由什么决定？请给出配比表和计算代码。");
    // Points of the answer (its text without white space): the list, the table, the code, the quote.
    for (const text of ["糖醋比例", "B25304", "defsugar_acid_ratio", "注意："]) {
      await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").replace(/\\s+/g, "").includes(${q(text)});`);
      const during = await assertComposerAndNewest(`while the answer streams (at ${text})`, 5);
      assert(during.scrolls, `the thread overflows by now: ${JSON.stringify(during)}`);
      if (text === "defsugar_acid_ratio") await panel.screenshot("ai-thread-streaming-1200x800-zh-CN");
    }
    await app.waitFor(`return !document.querySelector(".ai-thread-live") && !!document.querySelector(".ai-thread-regenerate");`, { timeoutMs: 30000 });
    await assertComposerAndNewest("after the long answer");
    const rendered = await app.executeScript(`
      const answer = [...document.querySelectorAll(".ai-thread-message-assistant .ai-answer-markdown")].at(-1);
      return { heading: !!answer.querySelector("h2"), list: answer.querySelectorAll("ol > li").length, rows: answer.querySelectorAll("table tbody tr").length, code: !!answer.querySelector("pre code"), link: !!answer.querySelector("a[href]") };`);
    assert(rendered.heading && rendered.list === 3 && rendered.rows === 3 && rendered.code && rendered.link, `the answer's Markdown: ${JSON.stringify(rendered)}`);

    // Scrolled up to read, the person stays there while the next answer grows; a new question follows again.
    mock.enqueue(reply.stream(piecesOf(LONG_ANSWER, 24), { delayMs: 15 }));
    await panel.ask("请再解释一次。");
    await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes("酸甜平衡由什么决定");`);
    await app.executeScript(`document.querySelector(".ai-thread-scroll").scrollTop = 200; return true;`);
    await app.waitFor(`return !document.querySelector(".ai-thread-live") && !!document.querySelector(".ai-thread-regenerate");`, { timeoutMs: 30000 });
    const reading = await layout();
    assert(Math.abs(reading.scrollTop - 200) <= 2, `the thread stayed where the person scrolled: ${JSON.stringify(reading)}`);
    mock.enqueue(reply.stream([LAST_ANSWER]));
    await panel.ask("最后一个问题");
    await panel.waitThread(LAST_ANSWER);
    await app.waitFor(`return !!document.querySelector(".ai-thread-regenerate");`);
    await assertComposerAndNewest("after a question asked from higher up");

    // Each size and language: the newest message with the composer under it, its emoji drawn in
    // colour, then the long answer's table and code block scrolled into view.
    const look = async (tag) => {
      await assertComposerAndNewest(tag);
      const image = decodePng(readFileSync(await panel.screenshot(`ai-thread-${tag}`)));
      const emoji = colouredShare(image, await app.executeScript(TEXT_BOX, [EMOJI]));
      const text = colouredShare(image, await app.executeScript(TEXT_BOX, ["最后一个回答"]));
      assert(emoji > 0.1 && text < 0.02, `${tag}: the emoji are drawn in colour (coloured share ${emoji.toFixed(3)}, of the text beside them ${text.toFixed(3)})`);
      await app.executeScript(`
        const answers = document.querySelectorAll(".ai-thread-message-assistant");
        answers[answers.length - 2].querySelector("table").scrollIntoView({ block: "start" });
        return true;`);
      await panel.screenshot(`ai-thread-${tag}-table`);
      await app.executeScript(`const box = document.querySelector(".ai-thread-scroll"); box.scrollTop = box.scrollHeight; return true;`);
    };
    await look("1200x800-zh-CN");
    await language("en-US");
    await look("1200x800-en-US");
    await resize(1024, 700);
    await app.waitFor(`const r = document.getElementById("global-ai-chat-panel").getBoundingClientRect(); return r.right <= window.innerWidth - 11 && r.bottom <= window.innerHeight - 11;`);
    await look("1024x700-en-US");
    await language("zh-CN");
    await look("1024x700-zh-CN");
  } finally {
    await app.stop();
    await mock.close();
  }
});
