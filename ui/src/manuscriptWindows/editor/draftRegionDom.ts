// The draft region is one contentEditable element and these are the only functions that read or
// write its DOM. A short draft is the region's one text node. A long one is held in blocks of whole
// lines, each block a <div> holding one text node, every block but the last ending in a line break:
// a keystroke then makes WebKit lay out again only the block it changed, not every line of the
// draft. Both forms show the same text the same way.
import { sharedEnds } from "../../manuscript/editor/rawEditing";

/** Lines per block when a draft is cut into blocks; a block may grow to twice this before it is cut again. */
export const BLOCK_LINES = 64;

const LINE_BREAK = 10;

/** Whether `text` holds more than `limit` line breaks; stops looking once it does. */
function moreLinesThan(text: string, limit: number): boolean {
  let at = -1;
  for (let count = 0; count <= limit; count += 1) {
    at = text.indexOf("\n", at + 1);
    if (at === -1) return false;
  }
  return true;
}

/** `text` cut after every `lines`-th line break; no piece is empty. */
export function cutLines(text: string, lines = BLOCK_LINES): string[] {
  const pieces: string[] = [];
  let start = 0;
  let count = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) {
    count += 1;
    if (count === lines) {
      pieces.push(text.slice(start, at + 1));
      start = at + 1;
      count = 0;
    }
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

/**
 * The region's text nodes in order: its one text node, or the text node of each block. Undefined
 * when it holds anything else (the browser may have changed it), so that it is drawn anew.
 */
function textNodes(region: HTMLElement): Text[] | undefined {
  const first = region.firstChild;
  if (first && first.nodeType === Node.TEXT_NODE) return first.nextSibling ? undefined : [first as Text];
  const nodes: Text[] = [];
  for (let block = first; block; block = block.nextSibling) {
    const text = block.firstChild;
    if (block.nodeName !== "DIV" || !text || text.nodeType !== Node.TEXT_NODE || text.nextSibling) return undefined;
    // A block that does not end its line would run into the next one.
    if (block.nextSibling && (text as Text).data.charCodeAt((text as Text).length - 1) !== LINE_BREAK) return undefined;
    nodes.push(text as Text);
  }
  return nodes;
}

function blocksOf(region: HTMLElement, pieces: string[]): DocumentFragment {
  const fragment = region.ownerDocument.createDocumentFragment();
  for (const piece of pieces) {
    const block = region.ownerDocument.createElement("div");
    block.textContent = piece;
    fragment.append(block);
  }
  return fragment;
}

function drawAnew(region: HTMLElement, text: string): void {
  const pieces = cutLines(text);
  if (pieces.length <= 1) region.textContent = text;
  else region.replaceChildren(blocksOf(region, pieces));
}

/** One splice of a text node, so that an unchanged text node keeps its layout and a large one is not copied. */
function splice(node: Text, text: string): void {
  const current = node.data;
  if (current === text) return;
  const { prefix, suffix } = sharedEnds(current, text);
  node.replaceData(prefix, current.length - prefix - suffix, text.slice(prefix, text.length - suffix));
}

/** Brings the region's text to `text`, touching only the blocks whose text changed. */
export function drawText(region: HTMLElement, text: string): void {
  const nodes = textNodes(region);
  if (!nodes || nodes.length === 0) {
    if (!nodes || text !== "") drawAnew(region, text);
    return;
  }
  if (nodes.length === 1 && nodes[0]!.parentNode === region) {
    if (moreLinesThan(text, 2 * BLOCK_LINES)) drawAnew(region, text);
    else splice(nodes[0]!, text);
    return;
  }
  // The blocks that still match the text from its start, then from its end.
  let first = 0;
  let start = 0;
  while (first < nodes.length && text.startsWith(nodes[first]!.data, start)) start += nodes[first++]!.length;
  if (first === nodes.length && start === text.length) return;
  // Text added after a last block that does not end its line belongs to that block.
  if (first === nodes.length && nodes[first - 1]!.data.charCodeAt(nodes[first - 1]!.length - 1) !== LINE_BREAK) start -= nodes[--first]!.length;
  let last = nodes.length - 1;
  let end = text.length;
  while (last >= first && end - nodes[last]!.length >= start && text.endsWith(nodes[last]!.data, end)) end -= nodes[last--]!.length;
  // The changed text must end its line unless it ends the draft; otherwise it joins the next block.
  if (start < end && end < text.length && text.charCodeAt(end - 1) !== LINE_BREAK) end += nodes[++last]!.length;
  const changed = text.slice(start, end);
  const pieces = changed === "" ? [] : moreLinesThan(changed, 2 * BLOCK_LINES) ? cutLines(changed) : [changed];
  if (first === last && pieces.length === 1) {
    splice(nodes[first]!, pieces[0]!);
    return;
  }
  const next = nodes[last + 1]?.parentNode ?? null;
  for (let k = first; k <= last; k += 1) (nodes[k]!.parentNode as Element).remove();
  region.insertBefore(blocksOf(region, pieces), next);
}

/** How many characters of the draft a child of the region holds. */
function lengthOf(child: Node): number {
  if (child.nodeType === Node.TEXT_NODE) return (child as Text).length;
  const only = child.firstChild;
  if (only && only.nodeType === Node.TEXT_NODE && !only.nextSibling) return (only as Text).length;
  return child.textContent?.length ?? 0;
}

/** The draft offset of a DOM position inside the region. */
function offsetOf(region: HTMLElement, node: Node, at: number): number {
  let before = 0;
  if (node === region) {
    let child = region.firstChild;
    for (let k = 0; k < at && child; k += 1, child = child.nextSibling) before += lengthOf(child);
    return before;
  }
  let top = node;
  while (top.parentNode !== region) top = top.parentNode!;
  for (let child = region.firstChild; child && child !== top; child = child.nextSibling) before += lengthOf(child);
  // Inside a text node the offset is already the text's; spelling out a large text up to the caret
  // would copy it at every keystroke.
  if (node.nodeType === Node.TEXT_NODE && (node === top || (node.parentNode === top && !node.previousSibling))) return before + at;
  const probe = region.ownerDocument.createRange();
  probe.setStart(top, 0);
  probe.setEnd(node, at);
  return before + probe.toString().length;
}

/** Selection offsets in the draft, or undefined when the selection is outside the region. */
export function readSelection(region: HTMLElement): { start: number; end: number } | undefined {
  const selection = region.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0) return undefined;
  const range = selection.getRangeAt(0);
  if (!region.contains(range.startContainer) || !region.contains(range.endContainer)) return undefined;
  return { start: offsetOf(region, range.startContainer, range.startOffset), end: offsetOf(region, range.endContainer, range.endOffset) };
}

/** Puts the caret at a draft offset; at the end of a block it goes to the start of the next one, the start of its line. */
export function placeCaret(region: HTMLElement, offset: number): void {
  const selection = region.ownerDocument.getSelection();
  if (!selection) return;
  let before = 0;
  let child = region.firstChild;
  while (child && child.nextSibling && offset >= before + lengthOf(child)) {
    before += lengthOf(child);
    child = child.nextSibling;
  }
  const node = child && (child.nodeType === Node.TEXT_NODE ? child : child.firstChild);
  // One change of the selection: taking it away first and adding a range after makes the engine
  // update the caret twice at every keystroke.
  if (node && node.nodeType === Node.TEXT_NODE) selection.collapse(node, Math.max(0, Math.min(offset - before, (node as Text).length)));
  else selection.collapse(region, 0);
}
