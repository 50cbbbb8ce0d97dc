// A growing answer rendered in parts: the blocks that can no longer change are rendered once and
// kept, and only the open tail is parsed and rendered again as text arrives. Kept part and tail
// together are exactly the HTML of rendering the whole text at once.
//
// A top-level block is finished once a later top-level block has begun after a blank line and that
// block's first line is complete: the block parser only moves forward, so nothing after it can
// reopen what came before (a fence, a list or a table still open is one block reaching the end).
// Link and footnote definitions ("[x]: …", "[^x]: …") and inline footnotes ("^[…]") tie blocks
// together across the answer; a text holding one is rendered whole.
//
// A long paragraph is the common open tail, and parsing it again at every piece costs more the
// longer it grows. While the tail is one line of a paragraph whose end is plain text, a piece of
// plain text only lengthens that text, so it is escaped and added without parsing anything.
import type { MarkdownIt, Token } from "markdown-it";

const TIES_BLOCKS = /\]:|\^\[/;
const BLANK_LINE = /^[ \t]*$/;
// Characters that are text wherever they stand in a paragraph's line, whatever follows them:
// letters, digits, spaces, ASCII punctuation that opens no inline markup without "[" or "<"
// beside it, and characters beyond ASCII other than white space and control or format characters
// (the parser gives none of those a meaning). A stream may cut a surrogate pair, and emoji are
// joined by U+200D. Every other character goes through the parser.
const PLAIN = String.raw`[A-Za-z0-9 .,;:?!'"()/%+=\-]|[^\x00-\x7F\s\p{C}]|\p{Cs}|\u200D`;
const PLAIN_TEXT = new RegExp(`^(?:${PLAIN})*$`, "u");
// Emphasis, strikethrough and code spans end only on their own characters, which plain text never
// brings: once a plain character follows the last of them, what comes after is the paragraph's
// last text.
const DELIMITED_TEXT = new RegExp(`^(?:${PLAIN}|[*_\`~])*$`, "u");
// A line starting so that no block but a paragraph can begin there, however it goes on: not indented
// as code, and neither a list marker ("-", "+", "*", "1." or "1)"), nor what could grow into a rule
// ("---", "***", "___"), a fence or a setext underline ("=").
const PARAGRAPH_START = /^ {0,3}(?:[^\s\d+=*_`~-]|[*_`~]{1,2}[^\s*_`~]|\d{1,9}[^\d.)]|\d{1,9}[.)][^ ]|\d{10})/u;
const END_SPACES = / +$/;
const PARAGRAPH_END = "</p>\n";

export interface AnswerHtml {
  /** Changes whenever `kept` was started again instead of extended. */
  generation: number;
  /** The finished blocks' HTML; within one generation it only grows at its end. */
  kept: string;
  /** The open tail's HTML. */
  tail: string;
  /**
   * Set when the tail is the previous one with only this text added at the end of its paragraph
   * (empty when the text it grew by shows only once more follows).
   */
  appended?: string;
}

// The open tail while plain text added to it only lengthens its paragraph's last text: its HTML
// up to the paragraph's end, and the spaces at its end, which show only once more text follows.
interface PlainTail {
  head: string;
  spaces: string;
}

export class StreamingMarkdown {
  private generation = 0;
  private source = "";
  private kept = "";
  /** The text last rendered, its line breaks read as "\n". */
  private last = "";
  private plain: PlainTail | null = null;

  constructor(private readonly md: MarkdownIt) {}

  render(input: string): AnswerHtml {
    // The parser reads every line break as "\n"; so do the line offsets below.
    const text = input.includes("\r") ? input.replace(/\r\n?/g, "\n") : input;
    const previous = this.last;
    this.last = text;
    if (this.plain && text.length > previous.length && text.startsWith(previous)) {
      const added = text.slice(previous.length);
      if (PLAIN_TEXT.test(added)) return this.extendPlain(this.plain, added);
    }
    this.plain = null;
    if (!text.startsWith(this.source) || TIES_BLOCKS.test(text)) this.restart();
    if (TIES_BLOCKS.test(text)) return { generation: this.generation, kept: "", tail: this.md.render(text) };
    let rest = text.slice(this.source.length);
    const env = {};
    let tokens = this.md.parse(rest, env);
    const cut = finishedEnd(tokens, rest);
    if (cut) {
      this.kept += this.md.renderer.render(tokens.slice(0, cut.token), this.md.options, env);
      this.source += rest.slice(0, cut.offset);
      rest = rest.slice(cut.offset);
      tokens = tokens.slice(cut.token);
    }
    const tail = this.md.renderer.render(tokens, this.md.options, env);
    this.plain = this.plainTail(rest, tokens, tail);
    return { generation: this.generation, kept: this.kept, tail };
  }

  private extendPlain(plain: PlainTail, added: string): AnswerHtml {
    const words = added.replace(END_SPACES, "");
    let appended = "";
    if (words === "") plain.spaces += added;
    else {
      appended = plain.spaces + words;
      plain.spaces = added.slice(words.length);
      plain.head += this.md.utils.escapeHtml(appended);
    }
    return { generation: this.generation, kept: this.kept, tail: plain.head + PARAGRAPH_END, appended };
  }

  // The tail as one whose last paragraph plain text lengthens: that paragraph is one line at the
  // end, after a blank line or at the start, made of such text and ending in plain text, and the
  // parser rendered it as a top-level paragraph ending with that text.
  private plainTail(source: string, tokens: Token[], tail: string): PlainTail | null {
    const lineStart = source.lastIndexOf("\n") + 1;
    const line = source.slice(lineStart);
    if (!PARAGRAPH_START.test(line) || !DELIMITED_TEXT.test(line)) return null;
    const words = line.replace(END_SPACES, "");
    if (!PLAIN_TEXT.test(words.at(-1)!) || !tail.endsWith(this.md.utils.escapeHtml(words.at(-1)!) + PARAGRAPH_END)) return null;
    const opening = tokens.at(-3);
    const lines = lineStart === 0 ? 0 : source.split("\n").length - 1;
    if (opening?.type !== "paragraph_open" || opening.level !== 0 || opening.map?.[0] !== lines || opening.map[1] !== lines + 1) return null;
    if (lineStart > 0 && !BLANK_LINE.test(source.slice(source.lastIndexOf("\n", lineStart - 2) + 1, lineStart - 1))) return null;
    return { head: tail.slice(0, -PARAGRAPH_END.length), spaces: line.slice(words.length) };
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
