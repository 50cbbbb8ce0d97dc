// @vitest-environment node
import { getHeapStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { replaceRange } from "../../manuscript/editor/rawEditing";
import { DraftHistory, type HistoryMove } from "./draftHistory";

/** The history as whole texts per step: what undo and redo must give back. */
class WholeTextHistory {
  undoStack: { beforeText: string; afterText: string; beforeOffset: number; afterOffset: number }[] = [];
  redoStack: WholeTextHistory["undoStack"] = [];
  record(beforeText: string, afterText: string, beforeOffset: number, afterOffset: number) {
    this.undoStack.push({ beforeText, afterText, beforeOffset, afterOffset });
    this.redoStack = [];
  }
  undo(): HistoryMove | undefined {
    const entry = this.undoStack.pop();
    if (!entry) return undefined;
    this.redoStack.push(entry);
    return { text: entry.beforeText, caret: entry.beforeOffset, from: entry.afterOffset };
  }
  redo(): HistoryMove | undefined {
    const entry = this.redoStack.pop();
    if (!entry) return undefined;
    this.undoStack.push(entry);
    return { text: entry.afterText, caret: entry.afterOffset, from: entry.beforeOffset };
  }
}

type Op = "undo" | "redo" | ["edit", number, number, string] | ["outside", (text: string) => string];

/** Runs `ops` the way the editor does, checking every undo and redo against the whole-text history. */
function replay(start: string, ops: Op[]): string {
  const history = new DraftHistory();
  const expected = new WholeTextHistory();
  let draft = start;
  for (const op of ops) {
    if (op === "undo" || op === "redo") {
      const move = op === "undo" ? history.undoMove() : history.redoMove();
      expect(move).toEqual(op === "undo" ? expected.undo() : expected.redo());
      if (!move) continue;
      draft = move.text;
      if (op === "undo") history.undone(move);
      else history.redone(move);
    } else if (op[0] === "edit") {
      const [, from, to, insert] = op;
      const at = (n: number) => (n < 0 ? draft.length + n + 1 : n);
      const edit = replaceRange(draft, at(from), at(to), insert);
      if (edit.text === draft) continue;
      history.record(draft, edit.text, at(from), edit.caret);
      expected.record(draft, edit.text, at(from), edit.caret);
      draft = edit.text;
    } else {
      draft = op[1](draft);
    }
  }
  return draft;
}

const TEXT = "第一段\r\n\r\nline two\nline three\n";
/** Typing `text` at `at`, or at the end when `at` is -1. */
const type = (at: number, text: string): Op[] => [...text].map((char, i) => (at < 0 ? ["edit", -1, -1, char] : ["edit", at + i, at + i, char]) as Op);

describe("draft history", () => {
  it.each<[string, Op[], string]>([
    ["typing at the end, undone and redone", [...type(-1, "ab"), "undo", "undo", "undo", "redo"], `${TEXT}a`],
    ["typing at the start", [...type(0, "xy"), "undo"], `x${TEXT}`],
    ["typing in the middle", [...type(5, "中文"), "undo", "redo", "redo"], `${TEXT.slice(0, 5)}中文${TEXT.slice(5)}`],
    ["a multi-line paste over a selection", [["edit", 2, 12, "p1\np2\r\np3\n"], "undo", "redo"], `${TEXT.slice(0, 2)}p1\np2\r\np3\n${TEXT.slice(12)}`],
    ["deleting across a CRLF", [["edit", 2, 6, ""], "undo"], TEXT],
    ["a composed Chinese word and a surrogate pair", [["edit", 3, 3, "转子振动"], ["edit", 7, 7, "😀"], "undo", "undo", "redo", "redo"], `${TEXT.slice(0, 3)}转子振动😀${TEXT.slice(3)}`],
    ["a new edit clears redo", [...type(0, "ab"), "undo", ["edit", 0, 0, "c"], "redo", "undo", "undo"], TEXT],
    ["repeated characters, where the splice is not the typed range", [...type(-1, "aaa"), "undo", ["edit", -2, -1, ""], "undo", "redo"], `${TEXT}a`],
    ["emptying the draft and undoing it", [["edit", 0, -1, ""], "undo", "redo", "undo"], TEXT],
    ["nothing to undo or redo", ["undo", "redo"], TEXT],
    ["a change outside the history before undo", [...type(0, "ab"), ["outside", (t) => `${t}!`], "undo", "undo", "redo", "redo", "redo"], `ab${TEXT}`],
    ["a change outside the history between two edits", [
      ["edit", 0, 0, "a"], ["outside", (t) => `${t}!`], ["edit", 0, 0, "b"], "undo", "undo", "redo", "redo", "undo", "undo", "redo", "redo",
    ], `ba${TEXT}!`],
    ["an outside change, undo, then a new edit and redo", [
      ["edit", 0, 0, "a"], ["outside", (t) => `X${t}`], ["edit", 0, 0, "b"], "undo", ["edit", 0, 0, "c"], "undo", "undo", "redo", "redo",
    ], `cXa${TEXT}`],
  ])("%s", (_, ops, final) => {
    expect(replay(TEXT, ops)).toBe(final);
  });

  it("matches whole-text history over random edits, undos, redos and outside changes", () => {
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pieces = ["a", "中", "\r\n", "\n", "😀", "aa", "段落\n第二行"];
    for (let round = 0; round < 20; round += 1) {
      const ops: Op[] = [];
      for (let i = 0; i < 60; i += 1) {
        const kind = random(10);
        if (kind < 3) ops.push("undo");
        else if (kind < 5) ops.push("redo");
        else if (kind < 6) ops.push(["outside", (t) => `${pieces[random(pieces.length)]}${t}`]);
        else ops.push(["edit", random(8), random(8) + 8, pieces[random(pieces.length)]!]);
      }
      replay(TEXT.repeat(2), ops);
    }
  });

  it("holds less than two copies of a large draft after 200 keystrokes", () => {
    setFlagsFromString("--expose-gc");
    const gc = runInNewContext("gc") as () => void;
    let draft = "段落文字 paragraph text 0123456789\n".repeat(30000);
    void draft.indexOf("\u0001");
    const history = new DraftHistory();
    gc();
    const before = getHeapStatistics().used_heap_size;
    for (let i = 0; i < 200; i += 1) {
      const at = Math.floor(draft.length / 2) + i;
      const next = replaceRange(draft, at, at, "字");
      // The engine flattens a draft as soon as it is read, as the editor does at every keystroke.
      void next.text.indexOf("\u0001");
      history.record(draft, next.text, at, next.caret);
      draft = next.text;
    }
    gc();
    // Whole texts per step would hold some 370 MB here; a draft is two bytes a character.
    const draftBytes = 2 * draft.length;
    expect(getHeapStatistics().used_heap_size - before).toBeLessThan(2 * draftBytes);
    expect(history.undoMove()?.text.length).toBe(draft.length - 1);
  });
});
