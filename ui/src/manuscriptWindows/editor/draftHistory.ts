// The editor's undo and redo history. A step keeps the splice its edit made and the caret on both
// sides, not the draft before and after it: a keystroke in a large draft then costs the characters
// it changed instead of two copies of the draft. Undo and redo give back exactly the texts the edits
// left, even when the draft was changed outside the history meanwhile.
import { applySplice, revertSplice, spliceBetween, type Splice } from "../../manuscript/editor/rawEditing";

interface Step {
  splice: Splice;
  beforeOffset: number;
  afterOffset: number;
  // Whole texts, kept only on both sides of a place where the draft changed outside the history
  // between two steps: there one step's text cannot be rebuilt from its neighbour's.
  beforeText?: string;
  afterText?: string;
}

/** Where an undo or redo takes the draft: its text, the caret after it, and the caret it leaves from. */
export interface HistoryMove { text: string; caret: number; from: number }

export class DraftHistory {
  private steps: Step[] = [];
  // Steps before the cursor can be undone, the rest redone.
  private cursor = 0;
  // The text the step before the cursor left (before the first step, the text it started from).
  private anchor = "";

  clear(): void {
    this.steps = [];
    this.cursor = 0;
    this.anchor = "";
  }

  /** An accepted edit from `before` to `after`; what could be redone is dropped. */
  record(before: string, after: string, beforeOffset: number, afterOffset: number): void {
    this.steps.length = this.cursor;
    const step: Step = { splice: spliceBetween(before, after), beforeOffset, afterOffset };
    const previous = this.steps[this.cursor - 1];
    if (previous && before !== this.anchor) {
      previous.afterText = this.anchor;
      step.beforeText = before;
    }
    this.steps.push(step);
    this.cursor += 1;
    this.anchor = after;
  }

  /** The move an undo makes, or undefined when nothing can be undone. */
  undoMove(): HistoryMove | undefined {
    const step = this.steps[this.cursor - 1];
    if (!step) return undefined;
    return { text: step.beforeText ?? revertSplice(step.afterText ?? this.anchor, step.splice), caret: step.beforeOffset, from: step.afterOffset };
  }

  /** The move a redo makes, or undefined when nothing can be redone. */
  redoMove(): HistoryMove | undefined {
    const step = this.steps[this.cursor];
    if (!step) return undefined;
    return { text: step.afterText ?? applySplice(step.beforeText ?? this.anchor, step.splice), caret: step.afterOffset, from: step.beforeOffset };
  }

  /** The draft took the undo move's text. */
  undone(move: HistoryMove): void {
    this.cursor -= 1;
    // Where the draft changed outside the history, the step before left another text than the one
    // this step started from.
    this.anchor = this.steps[this.cursor - 1]?.afterText ?? move.text;
  }

  /** The draft took the redo move's text. */
  redone(move: HistoryMove): void {
    this.cursor += 1;
    this.anchor = move.text;
  }
}
