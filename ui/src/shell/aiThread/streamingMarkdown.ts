// A growing answer rendered in parts: the blocks that can no longer change are rendered once and
// kept, and only the open tail is parsed and rendered again as text arrives. Kept part and tail
// together are exactly the HTML of rendering the whole text at once.
//
// A top-level block is finished once a later top-level block has begun after a blank line and that
// block's first line is complete: the block parser only moves forward, so nothing after it can
// reopen what came before (a fence, a list or a table still open is one block reaching the end).
// Link and footnote definitions ("[x]: …", "[^x]: …") and inline footnotes ("^[…]") tie blocks
// together across the answer; a text holding one is rendered whole.
import type { MarkdownIt, Token } from "markdown-it";

const TIES_BLOCKS = /\]:|\^\[/;
const BLANK_LINE = /^[ \t]*$/;

export interface AnswerHtml {
  /** Changes whenever `kept` was started again instead of extended. */
  generation: number;
  /** The finished blocks' HTML; within one generation it only grows at its end. */
  kept: string;
  /** The open tail's HTML. */
  tail: string;
}

export class StreamingMarkdown {
  private generation = 0;
  private source = "";
  private kept = "";

  constructor(private readonly md: MarkdownIt) {}

  render(input: string): AnswerHtml {
    // The parser reads every line break as "\n"; so do the line offsets below.
    const text = input.includes("\r") ? input.replace(/\r\n?/g, "\n") : input;
    if (!text.startsWith(this.source) || TIES_BLOCKS.test(text)) this.restart();
    if (TIES_BLOCKS.test(text)) return { generation: this.generation, kept: "", tail: this.md.render(text) };
    const rest = text.slice(this.source.length);
    const env = {};
    let tokens = this.md.parse(rest, env);
    const cut = finishedEnd(tokens, rest);
    if (cut) {
      this.kept += this.md.renderer.render(tokens.slice(0, cut.token), this.md.options, env);
      this.source += rest.slice(0, cut.offset);
      tokens = tokens.slice(cut.token);
    }
    return { generation: this.generation, kept: this.kept, tail: this.md.renderer.render(tokens, this.md.options, env) };
  }

  private restart(): void {
    if (this.source === "" && this.kept === "") return;
    this.generation += 1;
    this.source = "";
    this.kept = "";
  }
}


// The start of the last top-level block that follows a blank line and whose first line is complete:
// its token index and its offset in `text`. Everything before it is finished.
function finishedEnd(tokens: Token[], text: string): { token: number; offset: number } | undefined {
  const lineStarts = [0];
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) lineStarts.push(at + 1);
  const completeLines = lineStarts.length - 1;
  for (let index = tokens.length - 1; index > 0; index -= 1) {
    const token = tokens[index]!;
    if (token.level !== 0 || token.nesting === -1 || !token.map) continue;
    const line = token.map[0];
    if (line === 0 || line >= completeLines) continue;
    if (!BLANK_LINE.test(text.slice(lineStarts[line - 1], lineStarts[line]! - 1))) continue;
    return { token: index, offset: lineStarts[line]! };
  }
  return undefined;
}
