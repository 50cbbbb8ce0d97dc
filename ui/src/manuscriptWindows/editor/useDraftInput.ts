// The typing path: every input in the draft region becomes one replacement of the draft that the
// projection runtime may refuse; undo and redo replay those replacements.
import { useEffect, useLayoutEffect, useRef } from "react";
import { deleteBackward, deleteForward, replaceRange, type TextEdit } from "../../manuscript/editor/rawEditing";
import { RAW_SEGMENT_ID } from "../../manuscript/rawDraftProjection";
import { drawText, placeCaret, readSelection } from "./draftRegionDom";
import type { SegmentEditorCore } from "./useSegmentEditorCore";

export const REFUSED = "当前操作无法安全完成，草稿未修改。";

export type DraftInput = ReturnType<typeof useDraftInput>;

export function useDraftInput(editor: SegmentEditorCore) {
  const { tr, adapter, handle, state, setState, setMessage, mode, regionRef, caretRef, composingRef, history, stateRef, draft, projectable, writable, inputHeld } = editor;

  // Undo history belongs to one projection generation.
  useEffect(() => {
    history.clear();
  }, [state?.projectionGeneration]);

  // The region shows the projection's text only; the caret goes where the last edit left it.
  useLayoutEffect(() => {
    const region = regionRef.current;
    if (!region || mode !== "edit" || composingRef.current) return;
    drawText(region, draft);
    if (caretRef.current !== undefined && region.ownerDocument.activeElement === region) placeCaret(region, caretRef.current);
  }, [draft, mode, state]);

  const refuse = (text = REFUSED, code?: string) => {
    setMessage({ text: tr(text), severity: "error", ...(code ? { code } : {}) });
    const region = regionRef.current;
    if (region) drawText(region, stateRef.current?.regionDrafts[0]?.currentText ?? "");
  };

  const commit = (edit: TextEdit, beforeOffset: number, inputType = "insertText", recordUndo = true): boolean => {
    const current = stateRef.current;
    if (!current || !writable) {
      // Held by a save-as, the footer already says editing is paused: the text is only drawn back.
      if (inputHeld && regionRef.current) drawText(regionRef.current, current?.regionDrafts[0]?.currentText ?? "");
      else refuse();
      return false;
    }
    const before = current.regionDrafts[0]?.currentText ?? "";
    if (edit.text === before) return true;
    const answer = adapter.applyNextText({ runtimeHandle: handle, expectedProjectionGeneration: current.projectionGeneration, targetId: RAW_SEGMENT_ID, nextText: edit.text, inputType, compositionActive: false });
    if (!answer.accepted) {
      if (answer.projectionState) setState(answer.projectionState);
      refuse();
      if (regionRef.current && caretRef.current !== undefined) placeCaret(regionRef.current, beforeOffset);
      return false;
    }
    if (recordUndo) history.record(before, edit.text, beforeOffset, edit.caret);
    caretRef.current = edit.caret;
    setMessage(undefined);
    setState(answer.projectionState);
    return true;
  };

  const selectionOrRefuse = (): { start: number; end: number } | undefined => {
    const region = regionRef.current;
    const selection = region ? readSelection(region) : undefined;
    if (!selection) refuse();
    else if (selection.end > draft.length) {
      refuse();
      return undefined;
    }
    return selection;
  };

  const onBeforeInput = (event: InputEvent) => {
    // A composition is left to the input method and applied once, at its end.
    if (event.inputType === "insertCompositionText" || event.isComposing || composingRef.current) return;
    event.preventDefault();
    if (event.inputType === "insertFromComposition" || event.inputType === "deleteCompositionText") return;
    const selection = selectionOrRefuse();
    if (!selection) return;
    const { start, end } = selection;
    switch (event.inputType) {
      case "insertText":
      case "insertReplacementText":
        commit(replaceRange(draft, start, end, event.data ?? event.dataTransfer?.getData("text/plain") ?? ""), start);
        return;
      case "insertParagraph":
      case "insertLineBreak":
        commit(replaceRange(draft, start, end, "\n"), start);
        return;
      case "deleteContentBackward":
      case "deleteWordBackward":
      case "deleteSoftLineBackward":
      case "deleteHardLineBackward":
        commit(deleteBackward(draft, start, end), start, "deleteContentBackward");
        return;
      case "deleteContentForward":
      case "deleteWordForward":
      case "deleteSoftLineForward":
      case "deleteHardLineForward":
        commit(deleteForward(draft, start, end), start, "deleteContentForward");
        return;
      case "deleteByCut":
      case "deleteContent":
        commit(replaceRange(draft, start, end, ""), start, "deleteByCut");
        return;
      case "historyUndo":
        undo();
        return;
      case "historyRedo":
        redo();
        return;
      default:
        refuse();
    }
  };

  const undo = () => {
    const move = history.undoMove();
    if (move && commit({ text: move.text, caret: move.caret }, move.from, "historyUndo", false)) history.undone(move);
  };
  const redo = () => {
    const move = history.redoMove();
    if (move && commit({ text: move.text, caret: move.caret }, move.from, "historyRedo", false)) history.redone(move);
  };

  // beforeinput is a native event; React's synthetic one does not carry inputType.
  const beforeInputRef = useRef(onBeforeInput);
  beforeInputRef.current = onBeforeInput;
  useEffect(() => {
    const region = regionRef.current;
    if (!region) return;
    const listener = (event: Event) => beforeInputRef.current(event as InputEvent);
    region.addEventListener("beforeinput", listener);
    return () => region.removeEventListener("beforeinput", listener);
  }, [mode, state !== undefined, projectable]);

  // A change the browser made to the region on its own (an autocorrection, say) never reaches the
  // draft: it is reported and drawn over from the state.
  const refuseUncontrolledChange = () => {
    refuse(REFUSED, "UNCONTROLLED_DOM_MUTATION");
    if (regionRef.current && caretRef.current !== undefined) placeCaret(regionRef.current, caretRef.current);
  };

  const insertPlain = (text: string) => {
    const selection = selectionOrRefuse();
    if (selection) commit(replaceRange(draft, selection.start, selection.end, text.replace(/\r\n?/g, "\n")), selection.start);
  };

  return { commit, selectionOrRefuse, undo, redo, insertPlain, refuseUncontrolledChange };
}
