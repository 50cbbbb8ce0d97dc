import { beforeEach, describe, expect, it } from "vitest";
import { BLOCK_LINES, cutLines, drawText, placeCaret, readSelection } from "./draftRegionDom";

const lines = (count: number, tag = "l") => Array.from({ length: count }, (_, i) => `${tag}${i}\n`).join("");
const LONG = lines(3 * BLOCK_LINES);

let region: HTMLDivElement;
beforeEach(() => {
  document.body.innerHTML = "";
  region = document.createElement("div");
  region.contentEditable = "true";
  document.body.append(region);
});

/** The region's form: its text, and whether it is one text node or blocks that each end their line. */
function shape(): { text: string; blocks: number } {
  const children = [...region.childNodes];
  if (children.length === 1 && children[0]!.nodeType === Node.TEXT_NODE) return { text: region.textContent!, blocks: 0 };
  children.forEach((block, i) => {
    expect(block.nodeName).toBe("DIV");
    expect(block.childNodes).toHaveLength(1);
    expect(block.textContent).not.toBe("");
    if (i < children.length - 1) expect(block.textContent!.endsWith("\n")).toBe(true);
  });
  return { text: region.textContent!, blocks: children.length };
}

describe("cutLines", () => {
  it.each([
    ["", 2, []],
    ["a", 2, ["a"]],
    ["a\nb\n", 2, ["a\nb\n"]],
    ["a\nb\nc", 2, ["a\nb\n", "c"]],
    ["a\r\nb\r\n\n", 2, ["a\r\nb\r\n", "\n"]],
  ])("%j in pieces of %i lines", (text, count, pieces) => {
    expect(cutLines(text, count)).toEqual(pieces);
  });
});

describe("drawText", () => {
  const mid = BLOCK_LINES * 4 + 2; // inside the second block
  const boundary = lines(BLOCK_LINES).length; // the start of the second block
  it.each<[string, string, string]>([
    ["a short draft stays one text node", "ab\ncd", "ab\nXcd"],
    ["a short draft grows into blocks", "x\n", LONG],
    ["typing inside a block", LONG, LONG.slice(0, mid) + "Z" + LONG.slice(mid)],
    ["typing at the start of a block", LONG, LONG.slice(0, boundary) + "Z" + LONG.slice(boundary)],
    ["a line break at the start of a block", LONG, LONG.slice(0, boundary) + "\n" + LONG.slice(boundary)],
    ["joining two blocks (Backspace at a block's start)", LONG, LONG.slice(0, boundary - 1) + LONG.slice(boundary)],
    ["deleting across blocks", LONG, LONG.slice(0, 10) + LONG.slice(boundary + 10)],
    ["typing after a last block without a line break", LONG + "tail", LONG + "tails"],
    ["typing after a last block that ends its line", LONG, LONG + "new"],
    ["deleting the draft's end", LONG + "tail", LONG.slice(0, -3)],
    ["pasting many lines into a block", LONG, LONG.slice(0, mid) + lines(5 * BLOCK_LINES, "p") + LONG.slice(mid)],
    ["removing every line", LONG, ""],
    ["a different draft", LONG, lines(2 * BLOCK_LINES + 5, "o") + "end"],
    ["Chinese text and CRLF lines", LONG.replace(/\n/g, "\r\n"), LONG.replace(/\n/g, "\r\n").replace("l5\r\n", "段落5\r\n")],
  ])("%s", (_, before, after) => {
    drawText(region, before);
    expect(shape().text).toBe(before);
    drawText(region, after);
    expect(shape().text).toBe(after);
    // Drawn again from scratch, the same text gives the same text.
    const again = document.createElement("div");
    drawText(again, after);
    expect(again.textContent).toBe(after);
  });

  it("changes only the block a keystroke touched", () => {
    drawText(region, LONG);
    const blocks = [...region.childNodes];
    drawText(region, LONG.slice(0, mid) + "Z" + LONG.slice(mid));
    expect([...region.childNodes]).toEqual(blocks);
    expect(blocks.map((b) => b.textContent!.includes("Z"))).toEqual([false, true, false]);
  });

  it("draws anew what the browser left in the region", () => {
    drawText(region, LONG);
    region.firstChild!.appendChild(document.createElement("br"));
    region.append(document.createTextNode("stray"));
    drawText(region, LONG);
    expect(shape()).toEqual({ text: LONG, blocks: 3 });
  });
});

describe("caret and selection", () => {
  const select = (startNode: Node, startOffset: number, endNode = startNode, endOffset = startOffset) => {
    const range = document.createRange();
    range.setStart(startNode, startOffset);
    range.setEnd(endNode, endOffset);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
  };

  it.each([0, 1, BLOCK_LINES * 4 - 1, lines(BLOCK_LINES).length, lines(BLOCK_LINES).length + 1, LONG.length - 1, LONG.length])("offset %i round-trips in blocks", (offset) => {
    drawText(region, LONG);
    placeCaret(region, offset);
    expect(readSelection(region)).toEqual({ start: offset, end: offset });
  });

  it("puts the caret at a block's end at the start of the next block", () => {
    drawText(region, LONG);
    placeCaret(region, lines(BLOCK_LINES).length);
    const { anchorNode, anchorOffset } = document.getSelection()!;
    expect([anchorNode, anchorOffset]).toEqual([region.childNodes[1]!.firstChild, 0]);
  });

  it("reads positions given on the region and its blocks", () => {
    drawText(region, LONG);
    const [first, second] = cutLines(LONG).map((piece) => piece.length);
    select(region, 0, region, 3);
    expect(readSelection(region)).toEqual({ start: 0, end: LONG.length });
    select(region, 1, region.childNodes[1]!, 1);
    expect(readSelection(region)).toEqual({ start: first, end: first! + second! });
    select(region.childNodes[2]!.firstChild!, 2);
    expect(readSelection(region)).toEqual({ start: first! + second! + 2, end: first! + second! + 2 });
  });

  it("a caret in one text node and outside the region", () => {
    drawText(region, "abc");
    placeCaret(region, 9);
    expect(readSelection(region)).toEqual({ start: 3, end: 3 });
    select(document.body, 0);
    expect(readSelection(region)).toBeUndefined();
  });
});
