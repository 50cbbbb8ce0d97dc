// Renders a draft as the preview shows it: tables, task lists and footnotes; raw HTML is never
// rendered and images become a bracketed label, so the preview loads nothing from anywhere.
// The manuscript preview skips raw HTML: it is parsed only so that it can be dropped, since
// escaped, the manuscripts' marker comments and any tags would show up as text. AI answers show
// it as the text it is.
import MarkdownIt, { type MarkdownIt as Markdown } from "markdown-it";
import footnote from "markdown-it-footnote";
import taskLists from "markdown-it-task-lists";

export function createPreviewRenderer(imageLabel: string, options: { skipRawHtml?: boolean } = {}): (markdown: string) => string {
  const md = createPreviewMarkdown(imageLabel, options);
  return (markdown) => md.render(markdown);
}

/** The parser behind the preview's renderer, for callers that render a text in parts. */
export function createPreviewMarkdown(imageLabel: string, options: { skipRawHtml?: boolean } = {}): Markdown {
  const skip = options.skipRawHtml === true;
  const md = new MarkdownIt({ html: skip, linkify: false, typographer: false }).use(footnote).use(taskLists, { enabled: false });
  // Runs before the task-list rule, whose checkboxes are HTML tokens of its own.
  if (skip) md.core.ruler.after("inline", "drop_raw_html", (state) => {
    state.tokens = state.tokens.filter((token) => token.type !== "html_block");
    for (const token of state.tokens) {
      if (token.type === "inline" && token.children) token.children = token.children.filter((child) => child.type !== "html_inline");
    }
  });
  md.renderer.rules.image = (tokens, index) => {
    const alt = tokens[index]!.children?.map((child) => child.content).join("") ?? "";
    return md.utils.escapeHtml(alt ? `[${imageLabel}: ${alt}]` : `[${imageLabel}]`);
  };
  const link = md.renderer.rules.link_open ?? ((tokens, index, options, _env, self) => self.renderToken(tokens, index, options));
  md.renderer.rules.link_open = (tokens, index, options, env, self) => {
    tokens[index]!.attrSet("rel", "noreferrer noopener");
    tokens[index]!.attrSet("target", "_blank");
    return link(tokens, index, options, env, self);
  };
  return md;
}

/** Only web and mail links leave the window, through the desktop's opener. */
export const isOpenableLink = (href: string): boolean => /^(https?:|mailto:)/i.test(href);
