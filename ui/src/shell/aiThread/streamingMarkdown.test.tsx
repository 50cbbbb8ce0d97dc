// The streamed answer rendered in parts against the whole text rendered at once, at every point a
// chunk can end; and the element showing it, which replaces only the open tail and renders at most
// once per frame.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { createPreviewMarkdown } from "../../manuscript/editor/markdownPreview";
import { reactTestRoot } from "../reactRoot.testkit";
import { AnswerMarkdown } from "./AnswerMarkdown";
import { StreamingMarkdown } from "./streamingMarkdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const md = createPreviewMarkdown("图片");

const ANSWERS: [string, string][] = [
  ["paragraphs, headings and a setext heading", "# 标题\n\n第一段，**粗体**与`代码`。\n\nSecond line\n---\n\n结尾段落。\n"],
  ["a fence holding blank lines and fence-like lines", "前文\n\n```ts\nconst a = 1;\n\n\n# not a heading\n~~~\n```\n\n后文\n\n~~~\nopen at the end\n\n"],
  ["a list that turns loose after a blank line, then nests", "- 一\n- 二\n\n- 三\n\n  续行\n\n  - 子项\n\n1. a\n\n2. b\n\n3) c\n\n+ d\n\n段落\n"],
  ["a table, then one without its closing blank line", "| 列 | b |\n|---|:-:|\n| 1 | 2 |\n| 中文 | x |\n\n段\n\n| a |\n|---|\n| z |"],
  ["a link and an image split anywhere", "看 [这个链接](https://example.org/路径?q=1 \"题\") 和 ![图](x.png) 以及 <https://a.b/c>。\n\n[bad](javascript:alert(1))\n"],
  ["raw HTML shown as text", "<div>\n\n<b>粗</b> <script>alert(1)</script>\n\n</div>\n\n<!--\n\n-->\n"],
  ["multi-byte characters, emoji and a task list", "😀🀄 汉字\n\n- [ ] 待办 🧪\n- [x] 完成\n\n> 引用 👍\n>\n> 续\n\n> 另一段引用\n"],
  ["indented code and a block quote across blank lines", "para\n\n    code 1\n\n    code 2\n\n> q\n\n>\n\ntext\n"],
  ["line breaks written as CRLF", "a\r\n\r\n- b\r\n\r\n- c\r\n\r\nd\r\n"],
  ["reference definitions and footnotes tie blocks together", "[链接][r] 与注[^1] 和 ^[内联注]。\n\n中间段落\n\n[r]: https://example.org\n[^1]: 脚注\n\n结尾\n"],
  ["a list still open at the end", "段\n\n1. 一\n2. 二\n\n3. 三"],
  [
    "markup arriving in the middle of a long paragraph",
    "2024年的结果很好 (see p. 3): it's \"fine\" -- 100% + more = 很多！ 😀👍🏽👨‍👩‍👧 末尾有空格   " +
      "**粗体** 与 *斜体* 和 `代码` 以及 [链接](https://example.org) 与 <https://a.b/c> 和 &amp; &copy; 与 \\* 转义 " +
      "a_b_c 和 ~~删除~~ 和 ![图](x.png) 和 注^[内联] 和 <b>标签</b>  \n第二行接着写，行尾两个空格  \n第三行\t制表符　全角空格 ",
  ],
  ["lines whose first characters decide the block", "1. 列表\n\n12345678901 号码\n\n3.14 不是列表\n\n2) 也是列表\n\n---\n\n+ 加号\n\n标题\n===\n\n    code\n\n   三个空格的段落 继续\n\n## 标题 继续写\n"],
];

// A long answer of one paragraph of plain text with a sentence or two of markup inside.
const LONG_PARAGRAPH = Array.from({ length: 200 }, (_, i) => (i % 50 === 49 ? `**第${i}句** 带 \`代码\`。` : `词元x${i}x word, 标点。`)).join(" ");

// Every prefix of the text, as a stream cut at every point delivers it, code unit by code unit
// (a surrogate pair is split too).
function* prefixes(text: string) {
  for (let end = 1; end <= text.length; end += 1) yield text.slice(0, end);
}

describe("an answer rendered in parts", () => {
  it.each(ANSWERS)("gives the whole text's HTML at every chunk boundary: %s", (_, answer) => {
    const streaming = new StreamingMarkdown(md);
    for (const text of prefixes(answer)) {
      const { kept, tail } = streaming.render(text);
      expect(kept + tail, JSON.stringify(text)).toBe(md.render(text));
    }
  });

  it("gives the whole text's HTML whatever the length of the pieces", () => {
    for (const answer of [...ANSWERS.map(([, text]) => text), LONG_PARAGRAPH]) {
      for (const size of [2, 3, 7, 40]) {
        const streaming = new StreamingMarkdown(md);
        for (let end = size; end < answer.length + size; end += size) {
          const text = answer.slice(0, end);
          const { kept, tail } = streaming.render(text);
          expect(kept + tail, JSON.stringify(text)).toBe(md.render(text));
        }
      }
    }
  });

  it("adds plain text to a growing paragraph without parsing it again", () => {
    const streaming = new StreamingMarkdown(md);
    const parse = vi.spyOn(md, "parse");
    const words = LONG_PARAGRAPH.split(" ");
    let appended = 0;
    for (let end = 1; end <= words.length; end += 1) {
      const text = words.slice(0, end).join(" ");
      const shown = streaming.render(text);
      if (shown.appended !== undefined) appended += 1;
      expect(shown.kept + shown.tail).toBe(md.render(text));
    }
    // Only the pieces holding markup, and the ones after them, go through the parser.
    expect(appended).toBeGreaterThan(words.length - 20);
    expect(parse.mock.calls.length - words.length).toBeLessThan(20);
    vi.restoreAllMocks();
  });

  it("keeps the finished blocks and renders only the open tail again", () => {
    const streaming = new StreamingMarkdown(md);
    const blocks = Array.from({ length: 200 }, (_, i) => `段落 ${i} [链接](https://example.org/${i})`);
    const first = streaming.render("");
    for (let end = 1; end <= blocks.length; end += 1) streaming.render(`${blocks.slice(0, end).join("\n\n")}\n\n`);
    const grown = streaming.render(`${blocks.join("\n\n")}\n\n最后一段仍在写`);
    expect(grown.generation).toBe(first.generation);
    // The last finished paragraph joins the kept ones once the line after it is complete.
    expect(grown.tail).toBe(md.render(`${blocks.at(-1)}\n\n最后一段仍在写`));
    expect(grown.kept + grown.tail).toBe(md.render(`${blocks.join("\n\n")}\n\n最后一段仍在写`));
  });

  it("starts again when the text is replaced instead of extended", () => {
    const streaming = new StreamingMarkdown(md);
    const first = streaming.render("一\n\n二\n\n三");
    const other = streaming.render("甲\n\n乙");
    expect(other.generation).not.toBe(first.generation);
    expect(other.kept + other.tail).toBe(md.render("甲\n\n乙"));
  });
});

describe("the answer element", () => {
  const dom = reactTestRoot();
  afterEach(() => vi.unstubAllGlobals());
  const html = (text: string) => {
    const element = document.createElement("div");
    element.innerHTML = md.render(text);
    return element.innerHTML;
  };
  const show = (text: string) => act(async () => dom.root.render(<I18nProvider><AnswerMarkdown text={text} /></I18nProvider>));
  const shown = () => dom.container.querySelector(".ai-answer-markdown")!.innerHTML;

  it("shows texts at once until a frame's renders grow costly, then only the newest at the next frame", async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "zh-CN");
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const answer = ANSWERS[2]![1] + ANSWERS[4]![1];
    const expected = new Map<number, string>();
    for (let end = 1; end <= answer.length; end += 1) expected.set(end, html(answer.slice(0, end)));
    // Renders seem free at first, then to take 3 ms each: the second such in a frame uses up its budget.
    let step = 0;
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += step));
    await show(answer.slice(0, 5));
    await show(answer.slice(0, 10));
    expect(shown()).toBe(expected.get(10));
    step = 3;
    const parse = vi.spyOn(Object.getPrototypeOf(md) as typeof md, "parse");
    for (const end of [20, 40, 60, 80]) await show(answer.slice(0, end));
    expect(shown()).toBe(expected.get(40));
    expect(parse).toHaveBeenCalledTimes(2);
    await act(async () => frames.shift()!(0));
    expect(shown()).toBe(expected.get(80));
    expect(parse).toHaveBeenCalledTimes(3);
    // Every later step lands in the element exactly as the whole text would.
    for (let end = 81; end <= answer.length; end += 3) {
      await show(answer.slice(0, end));
      await act(async () => frames.shift()?.(0));
      expect(shown()).toBe(expected.get(end));
    }
    vi.restoreAllMocks();
  });

  it("adds plain text to the growing paragraph after the text it already shows", async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "en-US");
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const words = `# 标题\n\n${LONG_PARAGRAPH}`.split(" ");
    await show(words[0]!);
    let shownNodes: ChildNode[] = [];
    let kept = 0;
    for (let end = 2; end <= words.length; end += 1) {
      const text = words.slice(0, end).join(" ");
      await show(text);
      await act(async () => frames.splice(0).forEach((frame) => frame(0)));
      expect(shown()).toBe(html(text));
      const nodes = [...(dom.container.querySelector("p")?.childNodes ?? [])];
      if (shownNodes.length > 0 && shownNodes.every((node, i) => nodes[i] === node)) kept += 1;
      shownNodes = nodes;
    }
    // The nodes already shown are replaced only where markup arrived.
    expect(kept).toBeGreaterThan(words.length - 20);
  });

  // Text nodes are shaped one by one: no node may start inside a character drawn as one glyph, nor
  // between two letters of a script whose letters join.
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const JOINING = /[\p{scx=Arabic}\p{scx=Devanagari}]/u;
  function splitInside(parts: string[]): string | null {
    const whole = parts.join("");
    const starts = new Set([...graphemes.segment(whole)].map(({ index }) => index));
    let at = 0;
    for (const part of parts.slice(0, -1)) {
      at += part.length;
      if (!starts.has(at) || (JOINING.test(whole[at - 1]!) && JOINING.test(whole[at]!))) return JSON.stringify(parts);
    }
    return null;
  }

  it.each([
    ["a keycap", "步骤 1\uFE0F\u20E3 开始", true],
    ["an emoji with a skin tone", "好 👍🏽 赞", true],
    ["a joined family emoji", "家庭 👨\u200D👩\u200D👧 三人", true],
    ["two flags", "国旗 🇨🇳🇺🇸 两面", true],
    ["a warning sign shown as emoji", "注意 ⚠\uFE0F 小心", true],
    ["a Hangul syllable written in jamo", "한글 \u1100\u1161\u11A8 끝", true],
    ["Arabic words", "مرحبا بالعالم", true],
    ["a Devanagari conjunct", "क्षत्रिय शब्द", true],
    ["plain text (a node per piece)", "步骤 1 开始 plain text", false],
  ])("shapes %s as one run however the pieces are cut", async (_case, answer, joins) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "zh-CN");
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    let nodes: string[] = [];
    // Every cut point, the last piece standing for an answer stopped there.
    for (let end = 1; end <= answer.length; end += 1) {
      await show(answer.slice(0, end));
      await act(async () => frames.splice(0).forEach((frame) => frame(0)));
      expect(shown()).toBe(html(answer.slice(0, end)));
      nodes = [...dom.container.querySelector("p")!.childNodes].map((node) => node.textContent ?? "");
      expect(splitInside(nodes)).toBeNull();
    }
    // Plain text still grows by a node of its own per piece.
    if (!joins) expect(nodes.length).toBeGreaterThan(1);
    await act(async () => dom.root.render(<></>));
  });
});
