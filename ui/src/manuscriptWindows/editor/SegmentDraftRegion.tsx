// The draft region: one contentEditable element whose text is drawn from the projection only; keys,
// clipboard, drops and compositions become replacements through the typing path.
import type { MutableRefObject, RefObject } from "react";
import { replaceRange } from "../../manuscript/editor/rawEditing";
import { drawText, placeCaret, readSelection } from "./draftRegionDom";
import type { DraftInput } from "./useDraftInput";

interface SegmentDraftRegionProps {
  input: DraftInput;
  regionRef: RefObject<HTMLDivElement | null>;
  caretRef: MutableRefObject<number | undefined>;
  composingRef: MutableRefObject<{ start: number; end: number } | undefined>;
  draft: string;
  title: string;
  writable: boolean;
  /**
   * Held for a save-as: the region keeps its editable form but takes no input (every input is
   * refused on its way in). Turning a 1 MiB region's editing off and on lays its text out twice.
   */
  held?: boolean;
  tr: (zh: string) => string;
}

export function SegmentDraftRegion({ input, regionRef, caretRef, composingRef, draft, title, writable, held = false, tr }: SegmentDraftRegionProps) {
  const { commit, selectionOrRefuse, undo, redo, insertPlain, refuseUncontrolledChange } = input;
  return (
    <div
      ref={regionRef}
      className="manuscript-editor-region"
      role="textbox" aria-multiline="true" aria-label={title} aria-readonly={!writable}
      contentEditable={writable || held ? "true" : "false"} suppressContentEditableWarning spellCheck={false}
      data-placeholder={tr("开始撰写文稿")} data-empty={draft === "" ? "true" : "false"}
      onKeyDown={(event) => {
        const mod = event.ctrlKey || event.metaKey;
        if (mod && (event.key === "z" || event.key === "Z")) { event.preventDefault(); if (event.shiftKey) redo(); else undo(); }
        else if (mod && (event.key === "y" || event.key === "Y")) { event.preventDefault(); redo(); }
      }}
      onPaste={(event) => { event.preventDefault(); insertPlain(event.clipboardData.getData("text/plain")); }}
      onDrop={(event) => { event.preventDefault(); insertPlain(event.dataTransfer.getData("text/plain")); }}
      onCut={(event) => {
        event.preventDefault();
        const selection = selectionOrRefuse();
        if (!selection || selection.start === selection.end) return;
        event.clipboardData.setData("text/plain", draft.slice(selection.start, selection.end));
        commit(replaceRange(draft, selection.start, selection.end, ""), selection.start, "deleteByCut");
      }}
      onCompositionStart={() => { composingRef.current = (regionRef.current && readSelection(regionRef.current)) ?? { start: draft.length, end: draft.length }; }}
      onCompositionEnd={(event) => {
        const at = composingRef.current;
        composingRef.current = undefined;
        const region = regionRef.current;
        if (region) drawText(region, draft);
        if (at && event.data) commit(replaceRange(draft, at.start, at.end, event.data), at.start);
        else if (region && caretRef.current !== undefined) placeCaret(region, caretRef.current);
      }}
      onInput={() => {
        // Every controlled input was prevented before it changed the region, so a change seen here is the browser's own.
        if (composingRef.current) return;
        const region = regionRef.current;
        if (region && region.textContent !== draft) refuseUncontrolledChange();
      }}
    />
  );
}
