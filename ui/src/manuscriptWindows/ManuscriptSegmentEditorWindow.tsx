// The full-window manuscript editor: a layer over the page in the one application window. It edits
// the raw draft of one shared session through the projection runtime; the browser never edits the
// text itself, every input becomes one replacement of the draft that the runtime may refuse.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { findOutlineDescriptor } from "../data/outline/descriptors";
import { useI18n } from "../i18n/I18nProvider";
import { invoke } from "../shell/bridge";
import { editorLifecycleCoordinator, type EditorLifecycleCoordinator } from "../shell/leaveCoordinator";
import { UnsavedChangesDialog } from "../shell/UnsavedChangesDialog";
import { editorWindowTitle, translateEditorText } from "../manuscript/editor/editorTexts";
import { createPreviewRenderer, isOpenableLink } from "../manuscript/editor/markdownPreview";
import { deleteBackward, deleteForward, insertAtSelection, replaceRange, sharedEnds, type TextEdit } from "../manuscript/editor/rawEditing";
import { MarkdownTemplateStore, templateScopeOf } from "../manuscript/editor/templateStore";
import { TemplatePanel } from "./editor/TemplatePanel";
import { RAW_SEGMENT_ID, type DescriptorLookupIdentity, type ProjectionState, type RawDraftProjectionRuntime } from "../manuscript/rawDraftProjection";
import type { SaveMessageKey } from "../manuscript/saveOutcome";
import type { Revalidate, SessionState } from "../manuscript/sessionRuntime";
import { windowProjectionRuntime } from "../manuscript/windowManuscripts";
import "../manuscript/editor/editor.css";

export interface FooterAction { key: string; label: string; intent?: string; disabled?: boolean; onClick: (snapshot?: unknown) => void }

export interface ManuscriptSegmentEditorWindowProps {
  isOpen: boolean;
  lifecycle: { handle: string; presentationEpoch: number; participantId: string; readSession: () => SessionState | undefined };
  descriptorLookupIdentity: DescriptorLookupIdentity;
  entryKind: "current" | "independent";
  entityTitle?: string;
  contentIdentity: string;
  loading?: boolean;
  disabled?: boolean;
  draftReadOnly?: boolean;
  saveDisabled?: boolean;
  footerLeadingActions?: FooterAction[];
  contextInsertion?: { isAvailable: boolean; resolveMarkdown: () => Promise<string>; unavailableReason?: string };
  saveFailedLabel?: string;
  currentFileName?: string;
  recoveryRailContent?: ReactNode;
  floatingFeedbackContent?: ReactNode;
  onClose: () => void | boolean | Promise<void | boolean>;
  onCancel?: () => void | boolean | Promise<void | boolean>;
  /** The page's check of its target before every save. */
  revalidate?: Revalidate;
  /** Asked before a save starts (e.g. a confirmation); false leaves everything as it is. */
  beforeSave?: () => Promise<boolean>;
  /** Told after a save that needs no message of the window's own. */
  onSaved?: () => void;
  unsavedChangesTitle?: string;
  unsavedChangesLabel?: string;
  saveChangesLabel?: string;
  discardChangesLabel?: string;
  continueEditingLabel?: string;
  savingLabel?: string;
  sessionAdapter?: RawDraftProjectionRuntime;
  coordinator?: EditorLifecycleCoordinator;
}

interface UndoEntry { beforeText: string; afterText: string; beforeOffset: number; afterOffset: number }
type Operation = "save" | "preview" | "insert" | "discard" | undefined;

const SAVE_MESSAGES: Partial<Record<SaveMessageKey, string>> = {
  "ordinary.save.stale": "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。",
  "ordinary.save.readOnly": "当前文稿为只读，无法保存。",
  "ordinary.save.unavailable": "文稿会话已失效，请重新打开后再保存。",
  "ordinary.save.activeOperation": "文稿正在执行其他操作，请稍后重试。",
};
const REFUSED = "当前操作无法安全完成，草稿未修改。";
const READ_ONLY_STATES = new Set(["STALE_DRAFT", "FAIL_CLOSED", "SAVE_COMMITTED_READBACK_UNCONFIRMED"]);

function supported(identity: DescriptorLookupIdentity): boolean {
  try {
    findOutlineDescriptor(identity);
    return true;
  } catch {
    return false;
  }
}

/** Selection offsets inside the region's single text node, or undefined when outside it. */
function readSelection(region: HTMLElement): { start: number; end: number } | undefined {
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
function drawText(region: HTMLElement, text: string): void {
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

function placeCaret(region: HTMLElement, offset: number): void {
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

export default function ManuscriptSegmentEditorWindow(props: ManuscriptSegmentEditorWindowProps) {
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const adapter = props.sessionAdapter ?? windowProjectionRuntime;
  const coordinator = props.coordinator ?? editorLifecycleCoordinator;
  const { handle, participantId, presentationEpoch } = props.lifecycle;

  const [state, setState] = useState<ProjectionState | undefined>();
  const [unavailable, setUnavailable] = useState(false);
  const [mode, setMode] = useState<"edit" | "preview">("edit");
  const [previewHtml, setPreviewHtml] = useState("");
  const [message, setMessage] = useState<{ text: string; severity: "info" | "error" } | undefined>();
  const [operation, setOperation] = useState<Operation>();
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const operationRef = useRef<Operation>(undefined);
  const regionRef = useRef<HTMLDivElement>(null);
  const caretRef = useRef<number | undefined>(undefined);
  const capturedRef = useRef<{ start: number; end: number; generation: number } | undefined>(undefined);
  const composingRef = useRef<{ start: number; end: number } | undefined>(undefined);
  const undoRef = useRef<UndoEntry[]>([]);
  const redoRef = useRef<UndoEntry[]>([]);
  const stateRef = useRef(state);
  stateRef.current = state;

  const draft = state?.regionDrafts[0]?.currentText ?? "";
  const projectable = state?.projection.classification === "PROJECTABLE";
  const session = props.lifecycle.readSession();
  const readOnly = !!props.disabled || !!props.draftReadOnly || session?.accessMode === "read-only";
  const writable = !!state && projectable && !state.saveDisabled && !READ_ONLY_STATES.has(state.status) && !readOnly;
  const templateScope = templateScopeOf(props.descriptorLookupIdentity.ownerType);
  const templateStore = useMemo(() => new MarkdownTemplateStore(() => (language === "en-US" ? "en-US" : "zh-CN")), [language]);
  const renderPreview = useMemo(() => createPreviewRenderer(tr("图片"), { skipRawHtml: true }), [tr]);

  const runOperation = async <T,>(kind: Exclude<Operation, undefined>, work: () => Promise<T>): Promise<T | undefined> => {
    if (operationRef.current) return undefined;
    operationRef.current = kind;
    setOperation(kind);
    try {
      return await work();
    } finally {
      operationRef.current = undefined;
      setOperation(undefined);
    }
  };

  // Opening: attach (or reuse) the projection of this session, or say why it cannot be edited.
  useEffect(() => {
    if (!props.isOpen || props.loading) return;
    setMessage(undefined);
    setMode("edit");
    setTemplatesOpen(false);
    capturedRef.current = undefined;
    const current = props.lifecycle.readSession();
    if (!current || !supported(props.descriptorLookupIdentity) || current.owner.ownerType !== props.descriptorLookupIdentity.ownerType || current.owner.channel !== props.descriptorLookupIdentity.channel) {
      setUnavailable(true);
      return;
    }
    const existing = adapter.read(handle);
    const reuse = existing && existing.sessionGeneration === current.sessionGeneration && existing.descriptorLookupIdentity.ownerType === props.descriptorLookupIdentity.ownerType
      && existing.descriptorLookupIdentity.channel === props.descriptorLookupIdentity.channel;
    const attached = reuse ? { ok: true as const, state: existing } : adapter.attach(handle, props.descriptorLookupIdentity);
    if (!attached.ok) {
      setUnavailable(true);
      return;
    }
    setUnavailable(false);
    setState(attached.state);
    return () => adapter.detach(handle);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.isOpen, props.loading, handle, props.contentIdentity]);

  // Saves, reloads and discards started elsewhere (the page, the leave dialog) show up here too.
  useEffect(() => {
    if (!props.isOpen || unavailable) return;
    return adapter.subscribe(() => {
      const next = adapter.read(handle);
      if (next) setState(next);
    });
  }, [adapter, handle, props.isOpen, unavailable]);

  // Undo history belongs to one projection generation.
  useEffect(() => {
    undoRef.current = [];
    redoRef.current = [];
  }, [state?.projectionGeneration]);

  // The region shows the projection's text only; the caret goes where the last edit left it.
  useLayoutEffect(() => {
    const region = regionRef.current;
    if (!region || mode !== "edit" || composingRef.current) return;
    drawText(region, draft);
    if (caretRef.current !== undefined && region.ownerDocument.activeElement === region) placeCaret(region, caretRef.current);
  }, [draft, mode, state]);

  const refuse = (text = REFUSED) => {
    setMessage({ text: tr(text), severity: "error" });
    const region = regionRef.current;
    if (region) drawText(region, stateRef.current?.regionDrafts[0]?.currentText ?? "");
  };

  const commit = (edit: TextEdit, beforeOffset: number, inputType = "insertText", recordUndo = true): boolean => {
    const current = stateRef.current;
    if (!current || !writable) {
      refuse();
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
    if (recordUndo) {
      undoRef.current.push({ beforeText: before, afterText: edit.text, beforeOffset, afterOffset: edit.caret });
      redoRef.current = [];
    }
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
    const entry = undoRef.current.pop();
    if (!entry) return;
    if (commit({ text: entry.beforeText, caret: entry.beforeOffset }, entry.afterOffset, "historyUndo", false)) redoRef.current.push(entry);
    else undoRef.current.push(entry);
  };
  const redo = () => {
    const entry = redoRef.current.pop();
    if (!entry) return;
    if (commit({ text: entry.afterText, caret: entry.afterOffset }, entry.beforeOffset, "historyRedo", false)) undoRef.current.push(entry);
    else redoRef.current.push(entry);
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

  const insertPlain = (text: string) => {
    const selection = selectionOrRefuse();
    if (selection) commit(replaceRange(draft, selection.start, selection.end, text.replace(/\r\n?/g, "\n")), selection.start);
  };

  const save = async (): Promise<boolean> => {
    const current = stateRef.current;
    if (!current || operationRef.current) return false;
    if (props.beforeSave && !(await props.beforeSave())) return false;
    const result = await runOperation("save", () => adapter.save({ runtimeHandle: handle, expectedProjectionGeneration: current.projectionGeneration, ...(props.revalidate ? { revalidate: props.revalidate } : {}) }));
    if (!result) return false;
    if (result.projectionState) setState(result.projectionState);
    const presented = adapter.presentSaveResult(result, { ownerType: props.descriptorLookupIdentity.ownerType, channel: props.descriptorLookupIdentity.channel });
    if (presented.primaryFeedbackOwner === "none") {
      setMessage(undefined);
      props.onSaved?.();
      return true;
    }
    setMessage({ text: tr(SAVE_MESSAGES[presented.userMessageKey] ?? props.saveFailedLabel ?? "文稿保存失败。"), severity: "error" });
    return false;
  };

  // The leave coordinator sees this window as a participant with its dirty flag, save and discard.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    if (!props.isOpen || !state) return;
    const readSession = () => {
      const live = props.lifecycle.readSession();
      if (!live) return undefined;
      const projection = adapter.read(handle);
      return {
        identity: { ...live.owner, windowRole: live.windowRole, fileRefId: live.logicalIdentity.fileRefId, sessionKey: live.sessionKey, sessionGeneration: live.sessionGeneration },
        dirty: projection?.dirty ?? live.dirty,
      };
    };
    let unregister: (() => void) | undefined;
    try {
      unregister = coordinator.register({
        participantId, presentationEpoch, readSession, operationBlocked: () => operationRef.current !== undefined,
        save: async () => {
          if (operationRef.current) throw new Error("MANUSCRIPT_SEGMENT_OPERATION_ACTIVE");
          if (!(await saveRef.current())) throw new Error(tr(props.saveFailedLabel ?? "文稿保存失败。"));
        },
        discard: async () => {
          if (operationRef.current) throw new Error("MANUSCRIPT_SEGMENT_OPERATION_ACTIVE");
          const result = await adapter.discard(handle);
          if (result.status !== "success") throw new Error("MANUSCRIPT_SEGMENT_DISCARD_FAILED");
          if (result.projectionState) setState(result.projectionState);
        },
      });
      coordinator.markActive(participantId);
    } catch {
      setUnavailable(true);
    }
    return unregister;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.isOpen, state !== undefined, handle, participantId, presentationEpoch]);

  const coordinatorSnapshot = useSyncExternalStore((listener) => coordinator.subscribe(listener), coordinator.getSnapshot);
  const editorRequest = coordinatorSnapshot.request?.surface === "editor" && coordinatorSnapshot.request.participantId === participantId ? coordinatorSnapshot.request : undefined;

  const finishClose = async (cancel: boolean) => {
    const answer = await (cancel && props.onCancel ? props.onCancel() : props.onClose());
    if (answer !== false) adapter.detach(handle);
  };

  const requestClose = (trigger: "top-close" | "footer-cancel" | "backdrop") => {
    if (operationRef.current) return;
    const result = coordinator.requestParticipant({
      participantId, trigger, continuationIntent: "CLOSE_EDITOR", surface: "editor", continuation: () => void finishClose(trigger === "footer-cancel"),
    });
    if (result.status === "unavailable") void finishClose(trigger === "footer-cancel");
    else if (result.status === "operation-blocked" || result.status === "failed") setMessage({ text: tr(REFUSED), severity: "error" });
  };

  const captureCaret = (): boolean => {
    const region = regionRef.current;
    const selection = region ? readSelection(region) : undefined;
    if (!selection || !state) return false;
    capturedRef.current = { ...selection, generation: state.projectionGeneration };
    return true;
  };

  const insertMarkdown = (markdown: string, failureText: string): boolean => {
    const current = stateRef.current;
    if (!current || !writable) {
      setMessage({ text: tr(failureText), severity: "error" });
      return false;
    }
    const captured = capturedRef.current;
    if (captured && captured.generation !== current.projectionGeneration) {
      setMessage({ text: tr("文稿或插入位置已变化，请关闭模板面板并重新定位。"), severity: "error" });
      return false;
    }
    const result = insertAtSelection(draft, markdown, captured);
    if (!result.ok) {
      setMessage({ text: tr(result.code === "ARCHIVE_PROTOCOL_CONTROL_LINE_REJECTED" ? "插入内容包含保留的 Archive 控制行，未修改草稿。" : failureText), severity: "error" });
      return false;
    }
    if (!commit(result.edit, captured?.start ?? draft.length, "insertText")) return false;
    capturedRef.current = { start: result.edit.caret, end: result.edit.caret, generation: current.projectionGeneration };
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
    captureCaret();
    await runOperation("insert", async () => {
      try {
        const markdown = await props.contextInsertion!.resolveMarkdown();
        insertMarkdown(markdown, "上下文摘要当前不可用，草稿未修改。");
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
      // A body of marker lines and HTML alone renders to nothing: that is the empty preview too.
      const html = renderPreview(built.snapshot.markerFreePreviewMarkdown);
      setPreviewHtml(html.trim() ? html : "");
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

  if (!props.isOpen) return null;
  const { ownerType, channel } = props.descriptorLookupIdentity;
  const baseTitle = editorWindowTitle(ownerType, channel, "current");
  const title = tr(baseTitle) + (props.entryKind === "independent" ? tr("（独立编辑）") : "");
  const saveBlocked = !!operation || readOnly || !!props.saveDisabled || !state || state.saveDisabled;
  const slot = (name: "open" | "switch" | "reload" | "save-as") => (props.footerLeadingActions ?? []).find((action) =>
    name === "save-as" ? action.intent === "save-as"
      : action.intent !== "save-as" && (action.key.includes(name) || action.label === { open: "打开文稿", switch: "切换文稿", reload: "重新加载" }[name]));
  const slots: ("open" | "switch" | "reload" | "save-as")[] = props.entryKind === "current" ? ["open", "switch", "reload", "save-as"] : ["reload", "save-as"];
  const labels = { open: "打开文稿", switch: "切换文稿", reload: "重新加载", "save-as": "另存为" };
  const runSlot = async (name: (typeof slots)[number]) => {
    const action = slot(name);
    if (!action || !state) return;
    if (name !== "save-as") return action.onClick();
    const built = await adapter.buildDraftSnapshot({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
    if (!built.ok) return setMessage({ text: tr("另存为未启动：无法冻结当前分段草稿。"), severity: "error" });
    action.onClick(built.snapshot);
  };

  return (
    <div className="manuscript-editor-backdrop" onMouseDown={(event) => { if (event.target === event.currentTarget) requestClose("backdrop"); }}>
      <section
        className={`manuscript-editor-window manuscript-editor-window--${props.entryKind}`}
        role="dialog" aria-modal="true" aria-label={title}
        onPointerDown={() => coordinator.markActive(participantId)}
      >
        <header className="manuscript-editor-header">
          <h2>{title}{props.entityTitle ? ` · ${props.entityTitle}` : ""}</h2>
          <button type="button" className="manuscript-editor-close" aria-label={tr("关闭")} title={tr("关闭")} onClick={() => requestClose("top-close")}>×</button>
        </header>
        {props.loading ? <p className="manuscript-editor-status">{tr("正在加载文稿…")}</p>
          : unavailable ? <p className="manuscript-editor-status" role="alert">{tr("当前文稿暂时不可用，草稿未被覆盖。")}</p>
          : (
            <div className="manuscript-editor-main">
              <div className="manuscript-editor-toolbar">
                <div className="manuscript-editor-mode" role="group">
                  <button type="button" aria-pressed={mode === "edit"} onClick={() => setMode("edit")}>{tr("原文")}</button>
                  <button type="button" aria-pressed={mode === "preview"} disabled={!!operation || !projectable} onClick={() => void showPreview()}>{tr("预览")}</button>
                </div>
                {props.entryKind === "current" && mode === "edit" && (
                  <>
                    <button type="button" disabled={!writable || !!operation} onMouseDown={(event) => event.preventDefault()} onClick={openTemplates}>{tr("插入模板")}</button>
                    {props.contextInsertion && (
                      <button type="button" disabled={!writable || !!operation || !props.contextInsertion.isAvailable}
                        title={props.contextInsertion.isAvailable ? undefined : tr(props.contextInsertion.unavailableReason ?? "当前上下文摘要不可用")}
                        onMouseDown={(event) => event.preventDefault()} onClick={() => void insertContext()}>{tr("插入上下文结构")}</button>
                    )}
                  </>
                )}
                <button type="button" className="primary-button" disabled={saveBlocked} onClick={() => void save()}>{operation === "save" ? tr("正在保存…") : tr("保存文稿")}</button>
              </div>
              {props.recoveryRailContent}
              {message && <p className={`manuscript-editor-message manuscript-editor-message--${message.severity}`} role={message.severity === "error" ? "alert" : "status"}>{message.text}</p>}
              {!projectable && state ? <p role="alert" className="manuscript-editor-status">{tr("文稿投影视图不可用。")}</p>
                : mode === "preview" ? (
                  previewHtml
                    ? <article className="manuscript-editor-preview" onClick={onPreviewClick} dangerouslySetInnerHTML={{ __html: previewHtml }} />
                    : <p className="manuscript-editor-status">{tr("当前文稿没有可预览的正文。")}</p>
                ) : (
                  <div
                    ref={regionRef}
                    className="manuscript-editor-region"
                    role="textbox" aria-multiline="true" aria-label={title} aria-readonly={!writable}
                    contentEditable={writable ? "true" : "false"} suppressContentEditableWarning spellCheck={false}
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
                      // Anything the browser changed on its own is drawn over from the state.
                      if (composingRef.current) return;
                      const region = regionRef.current;
                      if (region && region.textContent !== draft) drawText(region, draft);
                    }}
                  />
                )}
              {templatesOpen && (
                <TemplatePanel
                  store={templateStore} scope={templateScope} tr={tr}
                  onInsert={(body) => {
                    if (insertMarkdown(body, "当前文稿无法完成插入，草稿未修改。")) setTemplatesOpen(false);
                  }}
                  onClose={() => {
                    setTemplatesOpen(false);
                    const region = regionRef.current;
                    const captured = capturedRef.current;
                    if (region && captured && captured.generation === stateRef.current?.projectionGeneration) {
                      region.focus();
                      placeCaret(region, captured.end);
                    }
                  }}
                />
              )}
              {props.floatingFeedbackContent}
            </div>
          )}
        <footer className="manuscript-editor-footer">
          <div className="manuscript-editor-footer-actions">
            {slots.map((name) => {
              const action = slot(name);
              return (
                <button key={name} type="button" disabled={!action || action.disabled || !!operation} title={action ? undefined : tr("此操作当前不可用")} onClick={() => void runSlot(name)}>
                  {tr(action?.label ?? labels[name])}
                </button>
              );
            })}
            {props.entryKind === "current" && <span className="manuscript-editor-file">{tr("当前文稿：")}{props.currentFileName || session?.file.fileName || tr("未选择")}</span>}
          </div>
          <div className="manuscript-editor-footer-actions">
            <button type="button" className="primary-button" disabled={saveBlocked} onClick={() => void save()}>{tr("保存文稿")}</button>
            <button type="button" className="secondary-button" disabled={!!operation} onClick={() => requestClose("footer-cancel")}>{tr("取消")}</button>
          </div>
        </footer>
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
