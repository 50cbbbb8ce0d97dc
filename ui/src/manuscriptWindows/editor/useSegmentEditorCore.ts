// The editor window's state: the projection it edits, its view state, and the opening that attaches
// (or reuses) the projection of the page's session.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { useI18n } from "../../i18n/I18nProvider";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import type { ArchiveField } from "../../manuscript/editor/archivePreview";
import { createPreviewRenderer } from "../../manuscript/editor/markdownPreview";
import { MarkdownTemplateStore, templateScopeOf } from "../../manuscript/editor/templateStore";
import type { DescriptorLookupIdentity, ProjectionState } from "../../manuscript/rawDraftProjection";
import { windowProjectionRuntime } from "../windowManuscripts";
import { DraftHistory } from "./draftHistory";
import type { ManuscriptSegmentEditorWindowProps } from "./segmentEditorProps";

type Operation = "save" | "preview" | "insert" | "discard" | "save-as" | undefined;

const READ_ONLY_STATES = new Set(["STALE_DRAFT", "FAIL_CLOSED", "SAVE_COMMITTED_READBACK_UNCONFIRMED"]);

function supported(identity: DescriptorLookupIdentity): boolean {
  try {
    findOutlineDescriptor(identity);
    return true;
  } catch {
    return false;
  }
}

export type SegmentEditorCore = ReturnType<typeof useSegmentEditorCore>;

export function useSegmentEditorCore(props: ManuscriptSegmentEditorWindowProps) {
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const adapter = props.sessionAdapter ?? windowProjectionRuntime;
  const coordinator = props.coordinator ?? editorLifecycleCoordinator;
  const { handle, participantId, presentationEpoch } = props.lifecycle;

  const [state, setState] = useState<ProjectionState | undefined>();
  const [unavailable, setUnavailable] = useState(false);
  const [mode, setMode] = useState<"edit" | "preview">("edit");
  const [previewHtml, setPreviewHtml] = useState("");
  const [previewArchive, setPreviewArchive] = useState<ArchiveField[] | undefined>();
  const [message, setMessage] = useState<{ text: string; severity: "info" | "error"; code?: string } | undefined>();
  const [operation, setOperation] = useState<Operation>();
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const operationRef = useRef<Operation>(undefined);
  const regionRef = useRef<HTMLDivElement>(null);
  const caretRef = useRef<number | undefined>(undefined);
  const capturedRef = useRef<{ start: number; end: number; generation: number; text?: string } | undefined>(undefined);
  const composingRef = useRef<{ start: number; end: number } | undefined>(undefined);
  const [history] = useState(() => new DraftHistory());
  const stateRef = useRef(state);
  stateRef.current = state;

  const draft = state?.regionDrafts[0]?.currentText ?? "";
  const projectable = state?.projection.classification === "PROJECTABLE";
  const session = props.lifecycle.readSession();
  const readOnly = !!props.disabled || !!props.draftReadOnly || session?.accessMode === "read-only";
  // While a save-as runs the draft takes no input: what is typed then would be in neither the copy nor, once the copy replaces the source, any editor.
  const saveAsRunning = operation === "save-as";
  const editable = !!state && projectable && !state.saveDisabled && !READ_ONLY_STATES.has(state.status) && !readOnly;
  const writable = editable && !saveAsRunning;
  // The region held by the save-as keeps its editable form (its input is refused), so its text is not laid out again twice.
  const inputHeld = editable && saveAsRunning;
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

  // A new projection means a text was read from the file again (a reload, a discard, a save's
  // read-back): what the window said about the text before no longer holds, as at opening.
  const projectionGeneration = state?.projectionGeneration;
  const shownGeneration = useRef(projectionGeneration);
  useEffect(() => {
    if (shownGeneration.current !== undefined && projectionGeneration !== undefined && projectionGeneration !== shownGeneration.current) setMessage(undefined);
    shownGeneration.current = projectionGeneration;
  }, [projectionGeneration]);

  return {
    tr, language, adapter, coordinator, handle, participantId, presentationEpoch,
    state, setState, unavailable, setUnavailable, mode, setMode, previewHtml, setPreviewHtml, previewArchive, setPreviewArchive, message, setMessage, operation, templatesOpen, setTemplatesOpen,
    operationRef, regionRef, caretRef, capturedRef, composingRef, history, stateRef,
    draft, projectable, session, readOnly, writable, saveAsRunning, inputHeld, templateScope, templateStore, renderPreview, runOperation,
  };
}
