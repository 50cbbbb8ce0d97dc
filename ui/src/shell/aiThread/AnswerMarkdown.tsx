// An answer rendered as Markdown without raw HTML: markup in the text shows as text, images as a
// label, and links leave through the desktop's opener instead of navigating the window.
import { memo, useEffect, useMemo, type MouseEvent } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { createPreviewRenderer, isOpenableLink } from "../../manuscript/editor/markdownPreview";
import { invoke } from "../bridge";
import { labelText } from "./labels";

// One renderer per image label for every answer on screen: setting up the parser costs more than
// rendering a short answer.
const renderers = new Map<string, (markdown: string) => string>();
function rendererFor(imageLabel: string): (markdown: string) => string {
  let render = renderers.get(imageLabel);
  if (!render) {
    render = createPreviewRenderer(imageLabel);
    renderers.set(imageLabel, render);
  }
  return render;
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
      rendererFor(imageLabel)(WARM_UP_SAMPLE);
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

export const AnswerMarkdown = memo(function AnswerMarkdown({ text }: { text: string }) {
  const { pick } = useI18n();
  const render = rendererFor(labelText(pick, "image"));
  const html = useMemo(() => render(text), [render, text]);
  return <div className="ai-answer-markdown" onClick={openLink} dangerouslySetInnerHTML={{ __html: html }} />;
});
