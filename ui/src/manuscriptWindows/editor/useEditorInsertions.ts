// What the toolbar puts into the draft or shows beside it: templates and the context structure at
// the captured caret, and the rendered preview with its links.
import { invoke } from "../../bridge/bridge";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { splitArchivePreview } from "../../manuscript/editor/archivePreview";
import { isOpenableLink } from "../../manuscript/editor/markdownPreview";
import { insertAtSelection } from "../../manuscript/editor/rawEditing";
import type { ManuscriptSegmentEditorWindowProps } from "./segmentEditorProps";
import { readSelection } from "./draftRegionDom";
import type { DraftInput } from "./useDraftInput";
import type { SegmentEditorCore } from "./useSegmentEditorCore";

const INSERTION_REFUSED = "当前文稿无法完成插入，草稿未修改。";

export function useEditorInsertions(editor: SegmentEditorCore, input: DraftInput, props: ManuscriptSegmentEditorWindowProps) {
  const { tr, adapter, handle, state, setMessage, setMode, setPreviewHtml, setPreviewArchive, setTemplatesOpen, regionRef, capturedRef, stateRef, draft, writable, renderPreview, runOperation } = editor;
  const { commit } = input;

  const captureCaret = (): boolean => {
    const region = regionRef.current;
    const selection = region ? readSelection(region) : undefined;
    if (!selection || !state) return false;
    capturedRef.current = { ...selection, generation: state.projectionGeneration, text: draft };
    return true;
  };

  // The template panel leaves the focus in the draft, so the person may go on typing or move the
  // caret while it is open: the captured target only holds while text and selection are unchanged.
  const templateTargetMoved = (): boolean => {
    const captured = capturedRef.current;
    const current = stateRef.current;
    if (!captured || !current || captured.generation !== current.projectionGeneration || captured.text !== draft) return true;
    const selection = regionRef.current ? readSelection(regionRef.current) : undefined;
    return !!selection && (selection.start !== captured.start || selection.end !== captured.end);
  };

  /** Inserts a template at its captured target; answers the refusal the panel shows, if any. */
  const insertTemplate = (body: string): string | undefined => {
    if (templateTargetMoved()) return tr("文稿或插入位置已变化，请关闭模板面板并重新定位。");
    return insertMarkdown(body) ? undefined : "";
  };

  /**
   * Inserts at the captured position, or at the end of the draft when none was captured. A capture
   * taken in another projection generation, or from a text that changed since, no longer says
   * where the person meant: the draft is left alone.
   */
  const insertMarkdown = (markdown: string): boolean => {
    const refuse = (text: string) => {
      setMessage({ text: tr(text), severity: "error" });
      return false;
    };
    const current = stateRef.current;
    if (!current || !writable) return refuse(INSERTION_REFUSED);
    const text = current.regionDrafts[0]?.currentText ?? "";
    const captured = capturedRef.current;
    if (captured && (captured.generation !== current.projectionGeneration || (captured.text !== undefined && captured.text !== text))) return refuse(INSERTION_REFUSED);
    const result = insertAtSelection(text, markdown, captured);
    if (!result.ok) return refuse(result.code === "ARCHIVE_PROTOCOL_CONTROL_LINE_REJECTED" ? "插入内容包含保留的 Archive 控制行，未修改草稿。" : INSERTION_REFUSED);
    if (!commit(result.edit, captured?.start ?? text.length, "insertText")) return false;
    capturedRef.current = { start: result.edit.caret, end: result.edit.caret, generation: current.projectionGeneration, text: result.edit.text };
    setMessage({ text: tr("已插入，尚未保存。"), severity: "info" });
    return true;
  };

  const openTemplates = () => {
    if (props.entryKind !== "current") return setMessage({ text: tr("此窗口不适用模板插入。"), severity: "error" });
    if (!captureCaret()) return setMessage({ text: tr("请先在原文中定位插入位置。"), severity: "error" });
    setTemplatesOpen(true);
  };

  const insertContext = async () => {
    if (!props.contextInsertion?.isAvailable) return;
    // At the caret in the text when there is one; an older capture (from before a save, say) does not count.
    if (!captureCaret()) capturedRef.current = undefined;
    await runOperation("insert", async () => {
      try {
        const markdown = await props.contextInsertion!.resolveMarkdown();
        insertMarkdown(markdown);
      } catch {
        setMessage({ text: tr("上下文摘要当前不可用，草稿未修改。"), severity: "error" });
      }
    });
  };

  const showPreview = async () => {
    if (!state) return;
    await runOperation("preview", async () => {
      const built = await adapter.buildDraftSnapshot({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
      if (!built.ok) {
        setMessage({ text: tr("无法生成当前文稿预览，文稿内容未受影响。"), severity: "error" });
        return;
      }
      const { body, archive } = splitArchivePreview(built.snapshot.markerFreePreviewMarkdown, findOutlineDescriptor(props.descriptorLookupIdentity));
      // A body of marker lines and HTML alone renders to nothing: that is the empty preview too.
      const html = renderPreview(body);
      setPreviewHtml(html.trim() ? html : "");
      setPreviewArchive(archive);
      setMode("preview");
    });
  };

  const onPreviewClick = (event: React.MouseEvent) => {
    const anchor = (event.target as HTMLElement).closest("a");
    if (!anchor) return;
    event.preventDefault();
    const href = anchor.getAttribute("href") ?? "";
    if (isOpenableLink(href)) void invoke("shell|open_url", { url: href });
  };

  return { insertMarkdown, insertTemplate, openTemplates, insertContext, showPreview, onPreviewClick };
}
