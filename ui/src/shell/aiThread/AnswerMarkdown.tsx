// An answer rendered as Markdown without raw HTML: markup in the text shows as text, images as a
// label, and links leave through the desktop's opener instead of navigating the window.
import { memo, useEffect, useLayoutEffect, useRef, type MouseEvent, type RefObject } from "react";
import type { MarkdownIt } from "markdown-it";
import { useI18n } from "../../i18n/I18nProvider";
import { createPreviewMarkdown, isOpenableLink } from "../../manuscript/editor/markdownPreview";
import { invoke } from "../../bridge/bridge";
import { labelText } from "./labels";
import { joinsAcross, StreamingMarkdown, type AnswerHtml } from "./streamingMarkdown";

// One renderer per image label for every answer on screen: setting up the parser costs more than
// rendering a short answer.
const parsers = new Map<string, MarkdownIt>();
function parserFor(imageLabel: string): MarkdownIt {
  let md = parsers.get(imageLabel);
  if (!md) {
    md = createPreviewMarkdown(imageLabel);
    parsers.set(imageLabel, md);
  }
  return md;
}

// The parser's first run in a page is several times slower than later ones (its patterns are
// compiled on first use). A sample with the common markup run while the page is idle keeps that
// cost off the first piece of a streaming answer.
const WARM_UP_SAMPLE = "# 标题\n\n**粗体**、*斜体*、`代码` 与 [链接](https://example.org)。\n\n- 条目\n1. 序号\n\n> 引用\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n";
const warmed = new Set<string>();
export function useWarmAnswerRenderer(): void {
  const { pick } = useI18n();
  const imageLabel = labelText(pick, "image");
  useEffect(() => {
    if (warmed.has(imageLabel)) return;
    const run = () => {
      warmed.add(imageLabel);
      parserFor(imageLabel).render(WARM_UP_SAMPLE);
    };
    const idle = (window as { requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
    if (idle) {
      const handle = idle(run, { timeout: 2000 });
      return () => (window as { cancelIdleCallback?: (handle: number) => void }).cancelIdleCallback?.(handle);
    }
    const timer = setTimeout(run, 200);
    return () => clearTimeout(timer);
  }, [imageLabel]);
}

function openLink(event: MouseEvent) {
  const anchor = (event.target as HTMLElement).closest("a");
  if (!anchor) return;
  event.preventDefault();
  const href = anchor.getAttribute("href") ?? "";
  if (isOpenableLink(href)) void invoke("shell|open_url", { url: href });
}

// The answer's HTML in the element: kept blocks are appended once, only the tail's nodes are
// replaced; text added to the tail's paragraph goes in as a text node of its own after the text
// already shown, so a growing paragraph costs the web view only its new text. A new node reaches
// the screen a frame sooner in the web view than the same text appended to the last node's data;
// only text that continues the last node's final character or joined word is appended to it.
class AnswerDom {
  private generation = -1;
  private keptLength = 0;
  private keptNodes = 0;

  constructor(private readonly element: HTMLElement) {}

  show(html: AnswerHtml): void {
    const element = this.element;
    if (html.appended !== undefined && html.generation === this.generation && html.kept.length === this.keptLength) {
      const paragraph = element.lastElementChild;
      const text = paragraph?.nodeName === "P" ? paragraph.lastChild : null;
      if (text instanceof Text) {
        if (html.appended === "") return;
        // Text that goes on with a character or a joined word the last node ends in joins that node.
        if (joinsAcross(text.data, html.appended)) text.appendData(html.appended);
        else text.after(html.appended);
        return;
      }
    }
    if (html.generation !== this.generation) {
      element.innerHTML = html.kept;
      this.generation = html.generation;
      this.keptLength = html.kept.length;
      this.keptNodes = element.childNodes.length;
    }
    while (element.childNodes.length > this.keptNodes) element.lastChild!.remove();
    if (html.kept.length > this.keptLength) {
      element.insertAdjacentHTML("beforeend", html.kept.slice(this.keptLength));
      this.keptLength = html.kept.length;
      this.keptNodes = element.childNodes.length;
    }
    element.insertAdjacentHTML("beforeend", html.tail);
  }
}

// A frame's second render always goes through (two pieces of one frame both show at once); a later
// one only while the frame's renders took less than the budget. Beyond it, the newest text waits
// for the next frame and texts that arrived meanwhile are skipped.
const FRAME_BUDGET_MS = 4;
const RENDERS_PER_FRAME_ALWAYS = 2;

// Shows `text` as it arrives, at most one costly render per frame.
function useAnswerHtml(text: string): RefObject<HTMLDivElement | null> {
  const { pick } = useI18n();
  const md = parserFor(labelText(pick, "image"));
  const element = useRef<HTMLDivElement>(null);
  const state = useRef<{ md: MarkdownIt; renderer: StreamingMarkdown; dom: AnswerDom; shown: string | null; frame: number; spent: number; renders: number } | null>(null);
  const latest = useRef(text);
  latest.current = text;
  useLayoutEffect(() => {
    const target = element.current;
    if (!target) return;
    if (state.current?.md !== md) {
      if (state.current?.frame) cancelAnimationFrame(state.current.frame);
      state.current = { md, renderer: new StreamingMarkdown(md), dom: new AnswerDom(target), shown: null, frame: 0, spent: 0, renders: 0 };
    }
    const current = state.current!;
    const show = () => {
      if (current.shown === latest.current) return;
      const started = performance.now();
      current.shown = latest.current;
      current.dom.show(current.renderer.render(latest.current));
      current.spent += performance.now() - started;
      current.renders += 1;
      if (current.frame === 0) current.frame = requestAnimationFrame(() => {
        current.frame = 0;
        current.spent = 0;
        current.renders = 0;
        show();
      });
    };
    if (current.frame === 0 || current.renders < RENDERS_PER_FRAME_ALWAYS || current.spent < FRAME_BUDGET_MS) show();
  }, [md, text]);
  useEffect(() => () => {
    const current = state.current;
    if (current?.frame) {
      cancelAnimationFrame(current.frame);
      current.frame = 0;
    }
  }, []);
  return element;
}

export const AnswerMarkdown = memo(function AnswerMarkdown({ text }: { text: string }) {
  const element = useAnswerHtml(text);
  return <div ref={element} className="ai-answer-markdown" onClick={openLink} />;
});
