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

// Where two pieces of a paragraph's text meet. The web view shapes each text node on its own, so
// a character drawn as one glyph (a keycap, an emoji with a skin tone or joined by U+200D, a flag,
// a Hangul syllable written in jamo) or a word of a script whose letters join (Arabic, or Indic
// conjuncts) is drawn in pieces when its parts sit in two nodes.
//
// Letters of the scripts whose letters join or form conjuncts, the Arabic tatweel and the joiners;
// after a mark as well (a vowel sign or a virama between two such letters).
const JOINED_SCRIPT = String.raw`\p{sc=Arabic}\p{sc=Syriac}\p{sc=Nko}\p{sc=Mandaic}\p{sc=Mongolian}\p{sc=Phags_Pa}\p{sc=Manichaean}` +
  String.raw`\p{sc=Psalter_Pahlavi}\p{sc=Adlam}\p{sc=Hanifi_Rohingya}\p{sc=Sogdian}\p{sc=Devanagari}\p{sc=Bengali}\p{sc=Gurmukhi}` +
  String.raw`\p{sc=Gujarati}\p{sc=Oriya}\p{sc=Tamil}\p{sc=Telugu}\p{sc=Kannada}\p{sc=Malayalam}\p{sc=Sinhala}\p{sc=Tibetan}` +
  String.raw`\p{sc=Myanmar}\p{sc=Khmer}\u0640\u200C\u200D`;
const JOINED_FIRST = new RegExp(`^[${JOINED_SCRIPT}]`, "u");
const JOINED_LAST = new RegExp(`[\\p{M}${JOINED_SCRIPT}]$`, "u");
// A character that may belong to the one before it (marks, variation selectors, joiners and tags,
// skin tones, a second regional indicator, Hangul vowel and final jamo, half a surrogate pair) …
const MAY_CONTINUE = /^[\p{M}\p{Cf}\p{Cs}\p{Emoji_Modifier}\p{Regional_Indicator}\u1160-\u11FF\uD7B0-\uD7FF]/u;
// … or one after which the next may belong to it (joiners, a first regional indicator, Hangul
// leading jamo, half a surrogate pair).
const MAY_BE_CONTINUED = /[\p{Cf}\p{Cs}\p{Regional_Indicator}\u1100-\u115F\uA960-\uA97F]$/u;
const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff;
const isRegionalIndicator = (code: number | undefined) => code !== undefined && code >= 0x1f1e6 && code <= 0x1f1ff;
// Enough text before the meeting point for any rule that looks back (a joined emoji, a conjunct),
// and after it for the character that goes on.
const GRAPHEME_BEFORE = 16;
const GRAPHEME_AFTER = 8;
let graphemes: Intl.Segmenter | null | undefined;

/**
 * Whether `after`, written right after `before`, continues one character or joined word with it, so
 * both must be shaped as one run. Plain text of most scripts (ASCII, Han, Kana, Hangul syllables)
 * is decided by its two boundary characters alone.
 */
export function joinsAcross(before: string, after: string): boolean {
  if (before === "" || after === "") return false;
  const last = before.slice(-2);
  if (JOINED_FIRST.test(after) && JOINED_LAST.test(last)) return true;
  if (!MAY_CONTINUE.test(after) && !MAY_BE_CONTINUED.test(last)) return false;
  if (isHigh(before.charCodeAt(before.length - 1)) && isLow(after.charCodeAt(0))) return true;
  // Half a character: what it belongs to shows only with its other half.
  if (isHigh(after.charCodeAt(0)) && !isLow(after.charCodeAt(1))) return true;
  if (isRegionalIndicator(after.codePointAt(0)) && isRegionalIndicator(before.codePointAt(before.length - 2))) {
    // Indicators pair up from the start of their run; a node always starts between two pairs.
    let count = 0;
    for (let at = before.length - 2; at >= 0 && isRegionalIndicator(before.codePointAt(at)); at -= 2) count += 1;
    return count % 2 === 1;
  }
  if (graphemes === undefined) graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  // Without a segmenter, one run is always safe.
  if (!graphemes) return true;
  const head = before.slice(-GRAPHEME_BEFORE);
  // The character that holds the first one of `after` starts before it.
  return graphemes.segment(head + after.slice(0, GRAPHEME_AFTER)).containing(head.length)!.index < head.length;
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
