// An answer rendered as Markdown without raw HTML: markup in the text shows as text, images as a
// label, and links leave through the desktop's opener instead of navigating the window.
import { useMemo, type MouseEvent } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { createPreviewRenderer, isOpenableLink } from "../../manuscript/editor/markdownPreview";
import { invoke } from "../bridge";
import { labelText } from "./labels";

export function AnswerMarkdown({ text }: { text: string }) {
  const { pick } = useI18n();
  const imageLabel = labelText(pick, "image");
  const render = useMemo(() => createPreviewRenderer(imageLabel), [imageLabel]);
  const html = useMemo(() => render(text), [render, text]);
  const onClick = (event: MouseEvent) => {
    const anchor = (event.target as HTMLElement).closest("a");
    if (!anchor) return;
    event.preventDefault();
    const href = anchor.getAttribute("href") ?? "";
    if (isOpenableLink(href)) void invoke("shell|open_url", { url: href });
  };
  return <div className="ai-answer-markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
