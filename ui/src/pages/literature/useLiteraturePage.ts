// The Literature page's state: the data it loads (through useLiteratureData), its editors, the
// feedback it shows, reloads, filters, choosing an entry and what the chosen entry's detail reads.
import { useCallback, useMemo, useRef, useState } from "react";
import type { WriteFeedback } from "../../data/writeFeedback";
import { isBlank } from "../../data/paths/text";
import { useI18n } from "../../i18n/I18nProvider";
import { authorNames, textOf } from "../../services/literatureRecords";
import type { GeneratedResultItemDraft } from "../../services/resultItems/resultItemGeneration";
import { pushPageFeedback, pushRefreshEventFeedback, pushReloadErrorFeedback, pushWriteFeedback, removesRecord, type FeedbackSeverity } from "../../data/feedbackStore";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { analysisProjectOf, degradationNoticeKey, selectionErrorText, statisticsOf, type LiteratureFilters, type LiteratureForm, type NotesForm, type PathForm, type SelectionResult } from "./literatureModel";
import { pageText, type PageTextKey } from "./literatureTexts";
import { readOnlyNoticeKey, readOnlyReasonOf } from "./literatureReadOnly";
import { useLiteratureData } from "./useLiteratureData";
import { answerFor, isReplaced, useCurrentRecord, type Bound, type Turn } from "../../shell/currentRecord";
import type { RefusalOptions } from "../../shell/refusal";
import { reportRefusal } from "../planning-kit/writeReport";
import { LiteratureHandleRegistry } from "../../manuscript/literature/literatureHandleRegistry";
import type { Row } from "../../data/row";
import type { LiteratureChannel } from "../../manuscript/literature/literatureCodec";

export const PAGE = "literature";
const WATCHED = ["literature.changed", "fileRef.changed", "literatureLink.changed", "entityLink.changed", "project.changed", "task.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];

export type LiteraturePageState = ReturnType<typeof useLiteraturePage>;

export function useLiteraturePage() {
  const { t, language } = useI18n();
  const tx = useCallback((key: PageTextKey) => pageText(language, key), [language]);
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [message, setMessage] = useState<{ severity: string; text: string }>();
  const [detailError, setDetailError] = useState<string>();
  // Each editor keeps the turn it was opened with (see currentRecord).
  // `error`: why the editor's last save failed, said inside it; `gone`: its save found the entry
  // gone, so the page moving off it leaves the editor and its text to the person.
  const [editor, setEditor] = useState<{ mode: "create" | "edit"; form: LiteratureForm; loaded?: Row; traceChecked: boolean; turn: Turn; error?: string; gone?: boolean }>();
  // `id`, `title`: the entry the notes belong to; `projectId`: the project its trace choice was read
  // for; `opened`: the notes as the editor was filled, so a save writes only the ones changed since.
  const [notes, setNotes] = useState<{ id: string; title: string; projectId: string; form: NotesForm; opened: NotesForm; traceChecked: boolean; turn: Turn; error?: string; gone?: boolean }>();
  const [pathPanelOpen, setPathPanelOpen] = useState(false);
  // Bound to the entry the record belongs to (`recordId`, `title`); `id`: the path record edited;
  // `opened`: an edited record's form as filled, so a save sends only what changed since; `error`:
  // why its last save failed.
  const [pathEditor, setPathEditor] = useState<Bound & { id?: string; form: PathForm; opened?: PathForm; error?: string }>();
  const [generation, setGeneration] = useState<Bound & { draft: GeneratedResultItemDraft; error?: string; saving: boolean }>();
  const [saving, setSaving] = useState(false);
  // Only the active channel's editors show; another channel becomes active after the leave sequence.
  const [activeChannel, setActiveChannel] = useState<LiteratureChannel>("literature_outline");
  // An entry save reloads by itself once answered, selecting the entry with the filters following
  // it; the refresh its own write sets off meanwhile would settle on another entry as if the person
  // had chosen one, and the filters would stay where the entry is not listed.
  const entrySaving = useRef(false);
  const scopeProject = useRef<string | undefined>(undefined);
  // Another entry (picked, or settled on by a list load, or the one shown deleted) closes what
  // belonged to the entry left; a new entry editor, bound to none, stays, and so does an editor whose
  // save found its entry gone (the list moving off it is no choice of the person's).
  const entries = useCurrentRecord(() => {
    setPathPanelOpen(false);
    setPathEditor(undefined);
    setEditor((open) => (open?.mode === "edit" && !open.gone ? undefined : open));
    setNotes((open) => (open?.gone ? open : undefined));
    setGeneration(undefined);
  });

  const say = useCallback((severity: FeedbackSeverity, text: string, operation: string) => {
    pushPageFeedback({ severity, title: text, summary: text, operation, reason: operation }, PAGE, scopeProject.current);
    setMessage({ severity, text });
  }, []);
  // The project of the list: none while it lists all projects.
  const listProject = useRef<string | undefined>(undefined);
  const report = (feedback: WriteFeedback) => {
    pushWriteFeedback(feedback, PAGE, removesRecord(feedback) ? listProject.current : scopeProject.current);
    const first = feedback.messages[0]?.message ?? feedback.errors[0] ?? feedback.warnings[0];
    if (first) setMessage({ severity: feedback.status, text: first });
  };
  const fail = (error: unknown, operation: string) => say("error", error instanceof Error ? error.message : String(error), operation);
  /** An answer about `bound`'s entry, named when the person is on another one. */
  const answerOf = (bound: Pick<Bound, "recordId" | "title"> | undefined, text: string) => (bound ? answerFor(t, entries, bound, text) : text);
  /**
   * A refused write said in the page's words, naming its entry (`bound`) when the person is on
   * another; the feedback entry keeps the store's words. Returns the sentence for the form's line.
   */
  const refuse = (error: unknown, operation: string, options: RefusalOptions & { bound?: Pick<Bound, "recordId" | "title"> } = {}) => {
    const { bound, ...refusal } = options;
    const said = (text: string) => answerOf(bound, text);
    const text = reportRefusal(error, operation, PAGE, scopeProject.current, t, { ...refusal, said });
    setMessage({ severity: "error", text: said(text) });
    return text;
  };

  const onListError = useCallback((text: string) => {
    setDetailError(`${pageText(language, "listFailed")}${text}`);
    say("error", `${pageText(language, "listFailed")}${text}`, "literature.load");
  }, [language, say]);
  const onSelectionError = useCallback((result: Extract<SelectionResult, { status: "error" }>) => {
    const text = selectionErrorText(language, result.code, result.message);
    setDetailError(text);
    say("error", text, "literature.detail.load");
  }, [language, say]);
  const { filters, data, select, changeFilters, reload } = useLiteratureData({ entries, onListError, onSelectionError });

  const selection = data.selection;
  const management = selection.status === "ready" || selection.status === "degraded" ? selection.managementDetail : undefined;
  const detail = management?.detailContext ?? undefined;
  const entry = management?.baseLiterature;
  scopeProject.current = textOf(entry?.primaryProjectId) || filters.primaryProjectId || undefined;
  listProject.current = filters.primaryProjectId || undefined;
  const analysisProject = analysisProjectOf(entry, filters.primaryProjectId, data.catalog);
  const readContext = (detail?.readContext as Row | undefined) ?? {};
  const intro = (readContext.intro as Row | undefined) ?? {};
  const outline = (readContext.structuredOutline as Row | undefined) ?? {};
  const knowledge = (readContext.knowledgeDeposit as Row | undefined) ?? {};
  const fileRefs = (detail?.fileRefs as Row[] | undefined) ?? [];
  const projects = data.catalog.status === "ready" ? data.catalog.projects : [];
  const stats = useMemo(() => statisticsOf(data.statRows, data.overview), [data.statRows, data.overview]);

  usePageReloadWatcher({
    page: PAGE, keys: WATCHED, enabled: true,
    reload: async () => {
      if (!entrySaving.current) await reload();
    },
    onRefreshFeedback: (event) => void pushRefreshEventFeedback(event, PAGE, scopeProject.current),
    onReloadError: (error, event) => void pushReloadErrorFeedback(error, event, PAGE, scopeProject.current),
  });

  // Another filter is the person's next choice even where the entry stays listed.
  const setFilter = (patch: Partial<LiteratureFilters>) => {
    entries.drop();
    if (patch.primaryProjectId) setSharedProjectSelection(patch.primaryProjectId);
    changeFilters({ ...filters, ...patch });
  };

  // Another entry: unsaved manuscript edits are settled first through the leave sequence. The entry
  // the person is on is read again and keeps its panel and editors.
  const pick = (id: string) => {
    if (entries.id() === id) return selectEntry(id);
    const answer = editorLifecycleCoordinator.requestSequence({ trigger: "owner-change", continuationIntent: "OWNER_CHANGE", surface: "application", continuation: () => selectEntry(id) });
    if (answer.status === "operation-blocked" || answer.status === "failed") say("warning", answer.error ?? "", "literature.detail.load");
  };

  /** Opens a channel's current manuscript; another channel first settles unsaved edits, then the other editor closes. */
  const openChannel = (channel: LiteratureChannel, open: () => void) => {
    if (channel === activeChannel) return open();
    const answer = editorLifecycleCoordinator.requestSequence({
      trigger: "channel-change", continuationIntent: "CHANNEL_CHANGE", surface: "application",
      continuation: () => {
        setActiveChannel(channel);
        open();
      },
    });
    if (answer.status === "operation-blocked" || answer.status === "failed") say("warning", answer.error ?? "", "literature.manuscript.channelChange");
  };

  const selectEntry = (id: string) => {
    entries.pick(id);
    setMessage(undefined);
    setDetailError(undefined);
    void select(id);
  };

  const relationText = () => {
    const relation = management?.projectRelation;
    if (!relation || relation.status === "unassigned") return tx("noProject");
    if (relation.status === "ready") return relation.projectTitle;
    return tx(relation.status === "orphaned" ? "relationOrphaned" : "relationUnavailable");
  };
  const value = (text: unknown) => (isBlank(textOf(text)) ? tx("noContent") : textOf(text));
  // An entry closed to writes (archived, or its project archived or gone) says so instead of the
  // generic notice; the relation's own notices keep their place.
  const readOnly = readOnlyReasonOf(management, data.catalog);
  const readOnlyNotice = readOnlyNoticeKey(management, readOnly);
  const notice = readOnlyNotice ? undefined : degradationNoticeKey(management);
  const archived = entry?.isArchived === true;
  const firstAuthor = (row: Row) => authorNames(row)[0] ?? tx("noAuthors");
  const manuscriptsReady = ((detail?.provisioningReadiness as Row | undefined)?.readiness as Row | undefined);
  // An entry that takes no writes has nothing to retry: its set-up would be refused.
  const needsRetry = !!detail && !readOnly && !(manuscriptsReady?.defaultResourceReady === "ready" && manuscriptsReady?.currentResourceReady === "ready");
  const entryId = textOf(entry?.id);
  // Another entry was picked and its detail is on its way: the detail drawn is the entry left.
  const replaced = isReplaced(entries.id(), entryId);
  const pickedTitle = textOf(data.rows.find((row) => row.id === entries.id())?.title);
  // Both channels of the selected entry share one handle registry.
  const registry = useMemo(() => new LiteratureHandleRegistry<string>(), [entryId]);
  const ownerKeys = entryId ? [`literature:${entryId}:`, `literature:${entryId}:literature_outline`, `literature:${entryId}:dedicated_notes`] : [];

  return {
    t, language, tx, requestConfirmation, confirmDialog, message, setMessage, detailError, setDetailError, editor, setEditor, entries, notes, setNotes, pathPanelOpen,
    setPathPanelOpen, pathEditor, setPathEditor, generation, setGeneration, saving, setSaving, entrySaving, scopeProject, say, report, fail, answerOf, refuse, filters, data, select,
    changeFilters, reload, selection, management, detail, entry, readContext, intro, outline, knowledge, fileRefs, projects, stats, setFilter, pick, selectEntry,
    relationText, value, notice, readOnly, readOnlyNotice, archived, analysisProject, firstAuthor, manuscriptsReady, needsRetry, entryId, replaced, pickedTitle, registry, ownerKeys, activeChannel, openChannel,
  };
}
