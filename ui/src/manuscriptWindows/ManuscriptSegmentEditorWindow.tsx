// The full-window manuscript editor: a layer over the page in the one application window. It edits
// the raw draft of one shared session through the projection runtime; the browser never edits the
// text itself, every input becomes one replacement of the draft that the runtime may refuse.
import { useEffect, useRef } from "react";
import type { TextEdit } from "../manuscript/editor/rawEditing";
import { editorWindowTitle } from "../manuscript/editor/editorTexts";
import { UnsavedChangesDialog } from "../shell/UnsavedChangesDialog";
import { EditorResultsBand, focusEditorWindow } from "./EditorWindowsLayer";
import { ArchivePreviewList, EditorContextSidebar } from "./editor/EditorSidePanels";
import { TemplatePanel } from "./editor/TemplatePanel";
import { placeCaret } from "./editor/draftRegionDom";
import { SegmentDraftRegion } from "./editor/SegmentDraftRegion";
import { SegmentEditorFooter } from "./editor/SegmentEditorFooter";
import type { ManuscriptSegmentEditorWindowProps } from "./editor/segmentEditorProps";
import { useDraftInput } from "./editor/useDraftInput";
import { useEditorInsertions } from "./editor/useEditorInsertions";
import { useEditorSaveAndLeave } from "./editor/useEditorSaveAndLeave";
import { useSegmentEditorCore } from "./editor/useSegmentEditorCore";
import "../manuscript/editor/editor.css";

export type { FooterAction, ManuscriptSegmentEditorWindowProps } from "./editor/segmentEditorProps";

export default function ManuscriptSegmentEditorWindow(props: ManuscriptSegmentEditorWindowProps) {
  // Effects run in this order: opening, updates from elsewhere, undo reset, drawing, beforeinput, leave.
  const editor = useSegmentEditorCore(props);
  const input = useDraftInput(editor);
  const { save, editorRequest, requestClose } = useEditorSaveAndLeave(editor, props);
  const { insertTemplate, openTemplates, insertContext, showPreview, onPreviewClick } = useEditorInsertions(editor, input, props);
  const {
    tr, coordinator, participantId, state, unavailable, mode, setMode, previewHtml, previewArchive, message, operation, templatesOpen, setTemplatesOpen,
    regionRef, caretRef, capturedRef, composingRef, stateRef, draft, projectable, readOnly, writable, inputHeld, templateScope, templateStore,
  } = editor;
  // The window holds the focus like any dialog: it starts on the window itself, so a keystroke
  // changes nothing until the person chooses where to go.
  const windowRef = useRef<HTMLElement>(null);
  useEffect(() => focusEditorWindow(windowRef.current), [props.isOpen]);

  if (!props.isOpen) return null;
  const { ownerType, channel } = props.descriptorLookupIdentity;
  const baseTitle = editorWindowTitle(ownerType, channel, "current");
  const title = tr(baseTitle) + (props.entryKind === "independent" ? tr("（独立编辑）") : "");
  // The current manuscript's layout has the owner's read-only context beside the text.
  const sidebarItems = props.entryKind === "current" ? props.readonlyContextItems : undefined;
  const saveBlocked = !!operation || readOnly || !!props.saveDisabled || !state || state.saveDisabled;

  return (
    <div className="manuscript-editor-backdrop" onMouseDown={(event) => { if (event.target === event.currentTarget) requestClose("backdrop"); }}>
      <section
        ref={windowRef} tabIndex={-1}
        className={`manuscript-editor-window manuscript-editor-window--${props.entryKind}`}
        role="dialog" aria-modal="true" aria-label={title}
        onPointerDown={() => coordinator.markActive(participantId)}
      >
        <header className="manuscript-editor-header">
          <h2>{title}{props.entityTitle ? ` · ${props.entityTitle}` : ""}</h2>
          <button type="button" className="secondary-button manuscript-editor-close" aria-label={tr("关闭")} title={tr("关闭")} onClick={() => requestClose("top-close")}>×</button>
        </header>
        {props.loading ? <p className="manuscript-editor-status">{tr("正在加载文稿…")}</p>
          : unavailable ? <p className="manuscript-editor-status" role="alert">{tr("当前文稿暂时不可用，草稿未被覆盖。")}</p>
          : (
            <div className={sidebarItems ? "manuscript-editor-columns" : "manuscript-editor-single"}>
            {sidebarItems && <EditorContextSidebar items={sidebarItems} title={title} tr={tr} />}
            <div className="manuscript-editor-main">
              <div className="manuscript-editor-toolbar">
                <div className="manuscript-editor-mode" role="group">
                  <button type="button" className="secondary-button" aria-pressed={mode === "edit"} onClick={() => setMode("edit")}>{tr("原文")}</button>
                  <button type="button" className="secondary-button" aria-pressed={mode === "preview"} disabled={!!operation || !projectable} onClick={() => void showPreview()}>{tr("预览")}</button>
                </div>
                {props.entryKind === "current" && mode === "edit" && (
                  <>
                    <button type="button" className="secondary-button" disabled={!writable || !!operation} onMouseDown={(event) => event.preventDefault()} onClick={openTemplates}>{tr("插入模板")}</button>
                    {props.contextInsertion && (
                      <button type="button" className="secondary-button" disabled={!writable || !!operation || !props.contextInsertion.isAvailable}
                        title={props.contextInsertion.isAvailable ? undefined : tr(props.contextInsertion.unavailableReason ?? "当前上下文摘要不可用")}
                        onMouseDown={(event) => event.preventDefault()} onClick={() => void insertContext()}>{tr("插入上下文结构")}</button>
                    )}
                  </>
                )}
                <button type="button" className="primary-button" disabled={saveBlocked} onClick={() => void save()}>{operation === "save" ? tr("正在保存…") : tr("保存文稿")}</button>
              </div>
              {props.recoveryRailContent}
              {message && <p className={`manuscript-editor-message manuscript-editor-message--${message.severity}`} {...(message.code ? { "data-code": message.code } : {})} role={message.severity === "error" ? "alert" : "status"}>{message.text}</p>}
              {!projectable && state ? <p role="alert" className="manuscript-editor-status">{tr("文稿投影视图不可用。")}</p>
                : mode === "preview" ? (
                  <div className="manuscript-editor-preview-pane">
                    {previewHtml
                      ? <article className="manuscript-editor-preview" onClick={onPreviewClick} dangerouslySetInnerHTML={{ __html: previewHtml }} />
                      : !previewArchive && <p className="manuscript-editor-status">{tr("当前文稿没有可预览的正文。")}</p>}
                    {previewArchive && <ArchivePreviewList fields={previewArchive} tr={tr} />}
                  </div>
                ) : (
                  <SegmentDraftRegion input={input} regionRef={regionRef} caretRef={caretRef} composingRef={composingRef} draft={draft} title={title} writable={writable} held={inputHeld} tr={tr} />
                )}
              {templatesOpen && (
                <TemplatePanel
                  store={templateStore} scope={templateScope} tr={tr}
                  onInsert={(body) => {
                    const refusal = insertTemplate(body);
                    if (refusal === undefined) setTemplatesOpen(false);
                    return refusal;
                  }}
                  onClose={() => {
                    setTemplatesOpen(false);
                    const region = regionRef.current;
                    const captured = capturedRef.current;
                    if (region && captured && captured.generation === stateRef.current?.projectionGeneration && captured.text === draft) {
                      region.focus();
                      placeCaret(region, captured.end);
                    }
                  }}
                />
              )}
              {props.floatingFeedbackContent}
            </div>
            </div>
          )}
        <EditorResultsBand />
        <SegmentEditorFooter editor={editor} props={props} saveBlocked={saveBlocked} save={save} requestClose={requestClose} />
      </section>
      {editorRequest && (
        <UnsavedChangesDialog
          request={editorRequest}
          texts={{
            title: tr(props.unsavedChangesTitle ?? "当前文稿有未保存更改"), message: tr(props.unsavedChangesLabel ?? "关闭前，请选择保存更改、放弃更改或取消关闭。"),
            save: tr(props.saveChangesLabel ?? "保存并关闭"), discard: tr(props.discardChangesLabel ?? "放弃更改"), cancel: tr(props.continueEditingLabel ?? "取消"), saving: tr(props.savingLabel ?? "正在保存…"),
          }}
          onResolve={(decision) => void coordinator.resolve(editorRequest.requestToken, decision)}
        />
      )}
    </div>
  );
}

export type { TextEdit };
