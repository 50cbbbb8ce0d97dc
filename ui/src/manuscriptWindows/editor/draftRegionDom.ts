// The draft region is one contentEditable element holding one text node; these read and write it.
import { sharedEnds } from "../../manuscript/editor/rawEditing";

/** Selection offsets inside the region's single text node, or undefined when outside it. */
export function readSelection(region: HTMLElement): { start: number; end: number } | undefined {
  const selection = region.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0) return undefined;
  const range = selection.getRangeAt(0);
  if (!region.contains(range.startContainer) || !region.contains(range.endContainer)) return undefined;
  const offset = (node: Node, at: number): number => {
    // Inside the region's single text node the offset is already the text's; spelling out the text
    // up to the caret would copy a large draft at every keystroke.
    if (node === region.firstChild && node.nodeType === Node.TEXT_NODE && region.childNodes.length === 1) return at;
    const probe = region.ownerDocument.createRange();
    probe.setStart(region, 0);
    probe.setEnd(node, at);
    return probe.toString().length;
  };
  return { start: offset(range.startContainer, range.startOffset), end: offset(range.endContainer, range.endOffset) };
}

/** Brings the region's text to `text` with one splice, so a keystroke in a large draft stays cheap. */
export function drawText(region: HTMLElement, text: string): void {
  let node = region.firstChild;
  if (!node || node.nodeType !== Node.TEXT_NODE || region.childNodes.length !== 1) {
    region.textContent = text;
    return;
  }
  const current = (node as Text).data;
  if (current === text) return;
  const { prefix, suffix } = sharedEnds(current, text);
  (node as Text).replaceData(prefix, current.length - prefix - suffix, text.slice(prefix, text.length - suffix));
  node = null;
}

export function placeCaret(region: HTMLElement, offset: number): void {
  const node = region.firstChild;
  const selection = region.ownerDocument.getSelection();
  if (!selection) return;
  const range = region.ownerDocument.createRange();
  if (node && node.nodeType === Node.TEXT_NODE) range.setStart(node, Math.min(offset, (node as Text).length));
  else range.setStart(region, 0);
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
}
