// The Literature page: reading statistics, filters, the list and the selected entry's detail with
// its outline, project notes and path records. Loading lives in useLiteratureData, the rules in
// literatureModel; this file renders and hands events to the services.
import { useCallback, useMemo, useRef, useState } from "react";
import { normalizeWriteFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { isBlank } from "../../data/paths/text";
import { useI18n } from "../../i18n/I18nProvider";
import { authorNames, textOf } from "../../services/literatureRecords";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { resultItemGenerationService } from "../../services/resultItems/windowResultItemGeneration";
import type { GeneratedResultItemDraft } from "../../services/resultItems/resultItemGeneration";
import { fileRefService } from "../../services/windowFileRefService";
import { literatureManuscriptService } from "../../services/windowLiteratureManuscripts";
import { literatureService } from "../../services/windowLiteratureServices";
import { pushPageFeedback, pushRefreshEventFeedback, pushReloadErrorFeedback, pushWriteFeedback, type FeedbackSeverity } from "../../shell/feedbackStore";
import { FileRefPathActions } from "../../shell/FileRefPathActions";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { InterruptedSaveAsNotice } from "../../manuscript/InterruptedSaveAsNotice";
import { PageHeader } from "../../shell/PageHeader";
import { publishToast } from "../../shell/toastStore";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import "../planning-kit/planning.css";
import "./literature.css";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, withOutcomeTexts } from "../planning-kit/writeReport";
import { LiteratureEditor, NotesEditor, PathEditor, ResultItemDialog } from "./LiteratureDialogs";
import {
  adjustFiltersAfterSave, authorsDisplay, literatureContextStructure, degradationNoticeKey, deletePreviewOf, emptyListTextKey, emptyLiteratureForm, emptyPathForm, isDefaultFolder,
  literatureFormOf, literatureRecordFromForm, notesCustomFields, notesFormOf, pathDeletePreviewOf, pathRecordOf, selectionErrorText, statisticsOf,
  type LiteratureFilters, type LiteratureForm, type NotesForm, type PathForm, type SelectionResult,
} from "./literatureModel";
import { pageText, vocabularyLabel, workspaceMessage, type PageTextKey } from "./literatureTexts";
import { useLiteratureData } from "./useLiteratureData";
import { IMPORTANCE_LEVELS } from "../../services/literatureRecords";
import { LiteratureManuscriptEntry } from "../../manuscript/literature/LiteratureManuscriptEntry";
import type { LiteratureChannel } from "../../manuscript/literature/literatureCodec";
import { LiteratureHandleRegistry } from "../../manuscript/literature/literatureHandleRegistry";
import type { Row } from "../../data/row";

const PAGE = "literature";
const WATCHED = ["literature.changed", "fileRef.changed", "literatureLink.changed", "entityLink.changed", "project.changed", "task.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];

export function LiteraturePage() {
  const { t, language } = useI18n();
  const tx = useCallback((key: PageTextKey) => pageText(language, key), [language]);
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [message, setMessage] = useState<{ severity: string; text: string }>();
  const [detailError, setDetailError] = useState<string>();
  const [editor, setEditor] = useState<{ mode: "create" | "edit"; form: LiteratureForm; loaded?: Row; traceChecked: boolean }>();
  const [notes, setNotes] = useState<{ form: NotesForm; traceChecked: boolean }>();
  const [pathPanelOpen, setPathPanelOpen] = useState(false);
  const [pathEditor, setPathEditor] = useState<{ id?: string; form: PathForm }>();
  const [generation, setGeneration] = useState<{ draft: GeneratedResultItemDraft; error?: string; saving: boolean }>();
  const [saving, setSaving] = useState(false);
  const creating = useRef(false);
  const scopeProject = useRef<string | undefined>(undefined);

  const say = useCallback((severity: FeedbackSeverity, text: string, operation: string) => {
    pushPageFeedback({ severity, title: text, summary: text, operation, reason: operation }, PAGE, scopeProject.current);
    setMessage({ severity, text });
  }, []);
  const report = (feedback: WriteFeedback) => {
    pushWriteFeedback(feedback, PAGE, scopeProject.current);
    const first = feedback.messages[0]?.message ?? feedback.errors[0] ?? feedback.warnings[0];
    if (first) setMessage({ severity: feedback.status, text: first });
  };
  const fail = (error: unknown, operation: string) => say("error", error instanceof Error ? error.message : String(error), operation);

  const onListError = useCallback((text: string) => {
    setDetailError(`${pageText(language, "listFailed")}${text}`);
    say("error", `${pageText(language, "listFailed")}${text}`, "literature.load");
  }, [language, say]);
  const onSelectionError = useCallback((result: Extract<SelectionResult, { status: "error" }>) => {
    const text = selectionErrorText(language, result.code, result.message);
    setDetailError(text);
    say("error", text, "literature.detail.load");
  }, [language, say]);
  const { filters, data, select, changeFilters, reload } = useLiteratureData({ onListError, onSelectionError });

  const selection = data.selection;
  const management = selection.status === "ready" || selection.status === "degraded" ? selection.managementDetail : undefined;
  const detail = management?.detailContext ?? undefined;
  const entry = management?.baseLiterature;
  scopeProject.current = textOf(entry?.primaryProjectId) || filters.primaryProjectId || undefined;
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
      if (!creating.current) await reload();
    },
    onRefreshFeedback: (event) => void pushRefreshEventFeedback(event, PAGE, scopeProject.current),
    onReloadError: (error, event) => void pushReloadErrorFeedback(error, event, PAGE, scopeProject.current),
  });

  const setFilter = (patch: Partial<LiteratureFilters>) => {
    if (patch.primaryProjectId) setSharedProjectSelection(patch.primaryProjectId);
    changeFilters({ ...filters, ...patch });
  };

  // Another entry: unsaved manuscript edits are settled first through the leave sequence.
  const pick = (id: string) => {
    const answer = editorLifecycleCoordinator.requestSequence({ trigger: "owner-change", continuationIntent: "OWNER_CHANGE", surface: "application", continuation: () => selectEntry(id) });
    if (answer.status === "operation-blocked" || answer.status === "failed") say("warning", answer.error ?? "", "literature.detail.load");
  };

  const selectEntry = (id: string) => {
    setMessage(undefined);
    setDetailError(undefined);
    setPathPanelOpen(false);
    setPathEditor(undefined);
    setEditor(undefined);
    setNotes(undefined);
    setGeneration(undefined);
    void select(id);
  };

  const traceOf = async (row: Row | undefined): Promise<boolean> => {
    const projectId = textOf(row?.primaryProjectId);
    if (!row || !projectId) return false;
    try {
      return (await getTracePreference(projectId, "literature", textOf(row.id)))?.visibility === "pinned";
    } catch {
      return false;
    }
  };

  const openEditor = async (mode: "create" | "edit") => {
    setMessage(undefined);
    if (mode === "create") return setEditor({ mode, form: emptyLiteratureForm(), traceChecked: false });
    if (!entry) return;
    const traceChecked = await traceOf(entry);
    setEditor({ mode, form: literatureFormOf(entry, traceChecked), loaded: entry, traceChecked });
  };

  const saveTrace = async (saved: Row, checked: boolean, wasChecked: boolean) => {
    const projectId = textOf(saved.primaryProjectId);
    if (!projectId || checked === wasChecked || management?.projectRelation.status === "orphaned") return;
    try {
      await saveTraceCheckbox(projectId, "literature", textOf(saved.id), false, checked);
    } catch (error) {
      fail(error, "researchTrace.preference.save");
    }
  };

  const saveLiterature = async () => {
    if (!editor || saving) return;
    const isCreate = editor.mode === "create";
    const operation = isCreate ? "literature.createLiterature" : "literature.updateLiterature";
    if (isBlank(editor.form.title)) {
      say("warning", tx("validateTitle"), "literature.validate");
      publishToast({ objectType: "literature", action: isCreate ? "create" : "update", result: "failure" });
      return;
    }
    setSaving(true);
    creating.current = isCreate;
    try {
      const record = literatureRecordFromForm(editor.form, editor.loaded);
      let saved: Row | undefined;
      let partial = false;
      let errors: string[] = [];
      if (isCreate) {
        const answer = await literatureService.createLiterature(record);
        saved = answer.literature;
        partial = answer.status === "partial";
        errors = answer.errors.map((error) => error.message);
      } else {
        saved = await literatureService.updateLiterature(textOf(editor.loaded?.id), record);
      }
      if (!saved) {
        say("error", errors.join("；") || tx(isCreate ? "createFailed" : "updateFailed"), operation);
        await reload();
        return;
      }
      await saveTrace(saved, editor.form.researchTraceDisplayChecked, editor.traceChecked);
      setEditor(undefined);
      say(partial ? "warning" : "success", tx(isCreate ? (partial ? "createdPartial" : "created") : "updated"), operation);
      changeFilters(adjustFiltersAfterSave(filters, saved), textOf(saved.id));
    } catch (error) {
      fail(error, operation);
    } finally {
      creating.current = false;
      setSaving(false);
    }
  };

  const setArchived = async (archived: boolean) => {
    if (!entry) return;
    try {
      const saved = archived ? await literatureService.archiveLiterature(textOf(entry.id)) : await literatureService.restoreLiterature(textOf(entry.id));
      report(normalizeWriteFeedback({
        status: saved ? "success" : "skipped", operation: "literature.write",
        messages: saved ? [{ severity: "success", message: tx(archived ? "archived" : "restored") }] : [], skipped: saved ? [] : ["literature_not_found"],
      }));
      setEditor(undefined);
      const fits = saved && (filters.archiveStatus === "all" || (filters.archiveStatus === "archived") === archived);
      await reload(fits ? textOf(entry.id) : undefined);
    } catch (error) {
      fail(error, "literature.write");
    }
  };

  const deleteLiterature = async () => {
    if (!entry || !management?.capabilities.canDelete) return;
    const links = (detail?.links as Row[] | undefined)?.length ?? 0;
    if (!(await requestConfirmation(deletePreviewOf(language, entry, links, t("delete"))))) {
      report(cancelledFeedback("literature.delete", t("operationCancelled")));
      return;
    }
    try {
      const feedback = await literatureService.deleteLiterature(textOf(entry.id));
      report(withOutcomeTexts(feedback, { success: tx("deleted"), skipped: t("outputActionSkipped") }));
      if (feedback.status === "success" || feedback.status === "partial") {
        setEditor(undefined);
        setNotes(undefined);
      }
      await reload();
    } catch (error) {
      fail(error, "literature.delete");
    }
  };

  const openNotes = async () => {
    if (!entry) return;
    const traceChecked = await traceOf(entry);
    setNotes({ form: notesFormOf(entry, traceChecked), traceChecked });
  };

  const saveNotes = async () => {
    if (!entry || !notes || saving) return;
    setSaving(true);
    try {
      const saved = await literatureService.updateLiterature(textOf(entry.id), { customFields: notesCustomFields(entry, notes.form) });
      if (!saved) return say("error", tx("notesSaveFailed"), "literature.saveProjectSpecificNotes");
      await saveTrace(saved, notes.form.researchTraceDisplayChecked, notes.traceChecked);
      setNotes(undefined);
      await reload(textOf(saved.id));
      say("success", tx("notesSaved"), "literature.saveProjectSpecificNotes");
    } catch (error) {
      fail(error, "literature.saveProjectSpecificNotes");
    } finally {
      setSaving(false);
    }
  };

  const savePath = async () => {
    if (!pathEditor) return;
    if (!entry || isBlank(pathEditor.form.path)) return say("warning", tx("pathValidate"), "literatureFileRef.validate");
    try {
      const record = pathRecordOf(textOf(entry.id), pathEditor.form);
      const feedback = pathEditor.id
        ? (await fileRefService.replaceFileRefPath(pathEditor.id, record as Row & { path: string })).feedback
        : (await fileRefService.registerFileRef(record as never)).feedback;
      report(withOutcomeTexts(feedback, { success: tx(pathEditor.id ? "pathUpdated" : "pathAdded") }));
      setPathEditor(undefined);
      await reload(textOf(entry.id));
    } catch (error) {
      fail(error, "literatureFileRef.save");
    }
  };

  const onPicked = (result: LocalFileActionResult) => {
    if (!pathEditor || !result.ok || !result.path) return;
    const folder = result.actionType === "select_folder";
    const last = result.path.split(/[\\/]/).filter(Boolean).pop() ?? "";
    setPathEditor({ ...pathEditor, form: { ...pathEditor.form, path: result.path, title: pathEditor.form.title || last, fileType: folder ? "data_folder" : "other", resourceKind: folder ? "folder" : "file" } });
  };

  const editPath = (ref: Row) => {
    if (isDefaultFolder(ref)) return say("warning", tx("defaultFolderBlocked"), "literature.fileRef.delete.defaultFolderBlocked");
    setPathEditor({ id: textOf(ref.id), form: { resourceKind: ref.resourceKind === "folder" ? "folder" : "file", fileType: textOf(ref.fileType) || "other", path: textOf(ref.path), title: textOf(ref.title), description: textOf(ref.description) } });
  };

  const deletePath = async (ref: Row) => {
    if (!entry) return;
    if (isDefaultFolder(ref)) return say("warning", tx("defaultFolderBlocked"), "literature.fileRef.delete.defaultFolderBlocked");
    if (!(await requestConfirmation(pathDeletePreviewOf(language, entry, ref)))) return report(cancelledFeedback("literature.fileRef.delete", t("operationCancelled")));
    try {
      const feedback = await fileRefService.deleteFileRefWithAudit({
        id: textOf(ref.id), relatedEntities: [{ type: "literature", id: textOf(entry.id), relation: "linked" }],
        summary: `Literature FileRef metadata for ${textOf(entry.id) || "unknown literature"} was soft-deleted. No local file was read, moved, or deleted.`,
        refreshKeys: ["fileRef.changed", "literature.changed", "reviewContext.changed", "aiContext.changed"],
      });
      report(withOutcomeTexts(feedback, { success: tx("pathDeleted") }));
      await reload(textOf(entry.id));
    } catch (error) {
      fail(error, "literature.fileRef.delete");
    }
  };

  const viewFirst = async () => {
    if (!detail) return say("warning", tx("pathDetailUnavailable"), "literature.openFirstPathRecord");
    setPathPanelOpen(true);
    if (fileRefs.length === 0) return say("info", tx("noPathYet"), "literature.openFirstPathRecord");
    const first = fileRefs.find((ref) => !isBlank(ref.path));
    if (!first) return say("warning", tx("noValidPath"), "literature.openFirstPathRecord");
    const result = first.resourceKind === "folder" ? await fileRefService.openFolder(textOf(first.path)) : await fileRefService.openFile(textOf(first.path));
    onFileAction(result);
  };

  const onFileAction = (result: LocalFileActionResult) => {
    const feedback = fileRefService.toFileRefActionFeedback(result);
    say(feedback.severity, feedback.message, feedback.operation);
  };

  const retryProvisioning = async () => {
    if (!entry) return;
    try {
      const result = await literatureManuscriptService.ensureProvisioned(textOf(entry.id));
      await reload(textOf(entry.id));
      if (result.status === "success" || result.status === "skipped") say("success", tx("provisionDone"), "literature.manuscript.provisionRetry");
      else say("warning", (result.errors ?? []).map((error) => error.message).join("；") || tx("provisionIncomplete"), "literature.manuscript.provisionRetry");
    } catch (error) {
      fail(error, "literature.manuscript.provisionRetry");
    }
  };

  const startGeneration = async (kind: "outline" | "notes") => {
    if (!detail || !entry) return say("warning", t("externalGenerateResultInvalidSource"), "literature.outputGeneration.open");
    try {
      const source = { literature: detail.literature as Row };
      const draft = kind === "outline"
        ? await resultItemGenerationService.buildLiteratureOutlineResultItemDraft(source)
        : await resultItemGenerationService.buildLiteratureProjectNoteResultItemDraft(source);
      setGeneration({ draft, saving: false });
    } catch (error) {
      say("error", error instanceof Error && error.message ? error.message : t("externalGenerateResultFailed"), "literature.outputGeneration.buildDraft");
    }
  };

  const confirmGeneration = async () => {
    if (!generation || generation.saving) return;
    setGeneration({ ...generation, saving: true, error: undefined });
    try {
      const create = generation.draft.trigger === "literatureOutline" ? resultItemGenerationService.createResultItemFromLiteratureOutline : resultItemGenerationService.createResultItemFromLiteratureProjectNote;
      const { resultItem } = await create(generation.draft, { confirmedByUser: true });
      setGeneration(undefined);
      say("success", `${t("externalGenerateResultSuccess")} ${textOf(resultItem.title)}`, "literature.outputGeneration.createResultItem");
      await reload(textOf(entry?.id));
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      setGeneration((current) => (current ? { ...current, saving: false, error: text } : current));
      pushPageFeedback({ severity: "error", title: text, summary: text, operation: "literature.outputGeneration.createResultItem" }, PAGE, scopeProject.current);
    }
  };

  const relationText = () => {
    const relation = management?.projectRelation;
    if (!relation || relation.status === "unassigned") return tx("noProject");
    if (relation.status === "ready") return relation.projectTitle;
    return tx(relation.status === "orphaned" ? "relationOrphaned" : "relationUnavailable");
  };
  const value = (text: unknown) => (isBlank(textOf(text)) ? tx("noContent") : textOf(text));
  const notice = degradationNoticeKey(management);
  const archived = entry?.isArchived === true;
  const firstAuthor = (row: Row) => authorNames(row)[0] ?? tx("noAuthors");
  const manuscriptsReady = ((detail?.provisioningReadiness as Row | undefined)?.readiness as Row | undefined);
  const needsRetry = !!detail && !(manuscriptsReady?.defaultResourceReady === "ready" && manuscriptsReady?.currentResourceReady === "ready");
  const entryId = textOf(entry?.id);
  // Both channels of the selected entry share one handle registry.
  const registry = useMemo(() => new LiteratureHandleRegistry<string>(), [entryId]);
  const manuscriptEntry = (channel: LiteratureChannel, enabled: boolean) => (
    <LiteratureManuscriptEntry
      literatureId={entryId} channel={channel} {...(scopeProject.current ? { projectId: scopeProject.current } : {})} registry={registry} enabled={enabled} entityTitle={textOf(entry?.title)}
      contextMarkdown={literatureContextStructure(language, detail?.readContext as Row | undefined, channel)}
      onFeedback={(feedback) => say(feedback.severity, workspaceMessage(language, feedback.message), feedback.operation)} onReloadDetail={(id) => void reload(id)}
    />
  );
  const ownerKeys = entryId ? [`literature:${entryId}:`, `literature:${entryId}:literature_outline`, `literature:${entryId}:dedicated_notes`] : [];

  return (
    <section className="app-page page-section literature-page" data-testid="page-literature">
      <PageHeader title={t("literature")} description={t("literatureFocusedDescription")} />
      <InterruptedSaveAsNotice ownerKeys={entryId ? [`literature:${entryId}`] : []} />
      <WriteFeedbackArea viewer={{ page: PAGE, ...(scopeProject.current ? { projectId: scopeProject.current } : {}), ownerKeys }} presentation="primary-page" />
      {confirmDialog}
      {message && <p className={`page-message page-message--${message.severity}`} role="status" data-testid="literature-message">{message.text}</p>}

      <section className="literature-stats page-card" aria-label={tx("statsTitle")}>
        <h2 className="literature-stats__title">{tx("statsTitle")}</h2>
        <dl className="page-stat-tiles">
          <div className="page-stat-tile"><dt>{t("literatureStatsCount")}</dt><dd data-testid="literature-stats-count">{stats.count}</dd></div>
          <div className="page-stat-tile"><dt>{t("literatureStatsReadingActivity")}</dt><dd>{stats.activity}</dd></div>
          <div className="page-stat-tile"><dt>{t("literatureStatsProgress")}</dt><dd data-testid="literature-stats-progress">{stats.progress}</dd></div>
        </dl>
      </section>

      <section className="literature-filters page-filter-panel" aria-label={t("literatureFilters")}>
        <label><span>{t("literatureRelatedProject")}</span>
          <select value={filters.primaryProjectId} data-testid="literature-filter-project" onChange={(event) => setFilter({ primaryProjectId: event.target.value })}>
            <option value="">{t("literatureAllProjects")}</option>
            {projects.map((project) => <option key={String(project.id)} value={String(project.id)}>{textOf(project.title) || String(project.id)}</option>)}
          </select>
        </label>
        <label><span>{tx("importance")}</span>
          <select value={filters.importance} onChange={(event) => setFilter({ importance: event.target.value })}>
            <option value="">{tx("all")}</option>
            {IMPORTANCE_LEVELS.map((level) => <option key={level} value={level}>{vocabularyLabel(language, "importance", level)}</option>)}
          </select>
        </label>
        <label><span>{tx("archiveStatus")}</span>
          <select value={filters.archiveStatus} data-testid="literature-filter-archive" onChange={(event) => setFilter({ archiveStatus: event.target.value as LiteratureFilters["archiveStatus"] })}>
            {(["active", "all", "archived"] as const).map((status) => <option key={status} value={status}>{tx(`archive_${status}`)}</option>)}
          </select>
        </label>
        <label><span>{tx("keyword")}</span>
          <input value={filters.keyword} placeholder={tx("keywordPlaceholder")} data-testid="literature-filter-keyword" onChange={(event) => setFilter({ keyword: event.target.value })} />
        </label>
        <label><span>{tx("tag")}</span>
          <input value={filters.tag} placeholder={tx("tagPlaceholder")} onChange={(event) => setFilter({ tag: event.target.value })} />
        </label>
      </section>

      <div className="literature-columns page-split">
        <section className="literature-list page-card" aria-label={t("literatureListTitle")}>
          <header className="page-card__header">
            <h2>{t("literatureListTitle")}</h2>
            {data.loading && <span className="muted">{tx("loading")}</span>}
            <button type="button" className="primary-button" data-testid="literature-new" onClick={() => void openEditor("create")}>{t("newAction")}</button>
          </header>
          {data.rows.length === 0 && !data.loading && <p className="muted" data-testid="literature-empty">{t(emptyListTextKey(filters))}</p>}
          <ul className="literature-list__cards page-card-list">
            {data.rows.map((row) => (
              <li key={String(row.id)}>
                <button type="button" className={`literature-card page-entry-card${row.id === selection.selectedLiteratureId ? " is-selected" : ""}`} data-testid="literature-card" onClick={() => pick(String(row.id))}>
                  <strong title={textOf(row.title) || tx("untitled")}>{textOf(row.title) || tx("untitled")}</strong>
                  <span className="page-entry-card__meta">
                    <span className="literature-card__author">{firstAuthor(row)}</span>
                    {row.isArchived === true && <span className="page-badge">{tx("archivedBadge")}</span>}
                    <span className={`page-badge${row.importance ? " page-badge--info" : ""}`}>{row.importance ? vocabularyLabel(language, "importance", textOf(row.importance)) : tx("notRated")}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>

        <section className="literature-detail page-card" aria-label={t("literatureDetailsTitle")} data-testid="literature-detail">
          <h2>{t("literatureDetailsTitle")}</h2>
          {!entry ? <p className="muted">{detailError ?? t("literatureSelectEmpty")}</p> : (
            <>
              <div className="button-row literature-detail__actions">
                <button type="button" className="secondary-button" title={tx("viewTitle")} disabled={!management?.capabilities.canViewBaseDetail} onClick={() => void viewFirst()}>{t("view")}</button>
                {archived && <button type="button" className="secondary-button" onClick={() => void setArchived(false)}>{tx("restore")}</button>}
                <button type="button" className="secondary-button" data-testid="literature-edit" disabled={!management?.capabilities.canEditMetadata} onClick={() => void openEditor("edit")}>{t("edit")}</button>
              </div>
              <h3 data-testid="literature-detail-title">{textOf(intro.title ?? entry.title) || tx("untitled")}</h3>
              {detailError && <p role="alert">{detailError}</p>}
              {notice && <p role="status" data-testid="literature-degradation">{tx(notice)}</p>}
              {archived && <p>{tx("archiveStatus")}: <span className="page-badge">{tx("archivedBadge")}</span></p>}
              <dl className="literature-intro page-dl">
                <div><dt>{tx("authors")}</dt><dd data-testid="literature-detail-authors">{authorsDisplay(language, entry)}</dd></div>
                <div><dt>{tx("year")}</dt><dd>{textOf(intro.year ?? entry.year) || tx("notFilled")}</dd></div>
                <div><dt>{tx("project")}</dt><dd data-testid="literature-detail-project">{relationText()}</dd></div>
                <div><dt>{tx("type")}</dt><dd>{[entry.publicationType ? vocabularyLabel(language, "publicationType", textOf(entry.publicationType)) : "", textOf(intro.venue ?? entry.venue)].filter(Boolean).join(" · ") || tx("notFilled")}</dd></div>
                <div><dt>{tx("doiUrl")}</dt><dd>{textOf(intro.doi ?? entry.doi) || textOf(intro.url ?? entry.url) || tx("notFilled")}</dd></div>
                <div><dt>{tx("importance")}</dt><dd>{entry.importance ? vocabularyLabel(language, "importance", textOf(entry.importance)) : tx("notFilled")}</dd></div>
                <div><dt>{tx("keywords")}</dt><dd>{(Array.isArray(entry.keywords) ? (entry.keywords as string[]) : []).slice(0, 6).join("、") || tx("notFilled")}</dd></div>
              </dl>

              <section className="literature-card-section page-card page-card--inset" data-testid="literature-outline-card">
                <header className="page-card__header"><h3>{tx("outlineSection")}</h3></header>
                <dl className="page-dl">
                  <div><dt>{tx("summary")}</dt><dd>{value(outline.abstract)}</dd></div>
                  <div><dt>{tx("researchQuestionAndObject")}</dt><dd>{value([outline.researchProblem, outline.applicationObject].filter((part) => !isBlank(part)).join(" / "))}</dd></div>
                  <div><dt>{tx("methodOverview")}</dt><dd>{value(outline.methodOverview)}</dd></div>
                  <div><dt>{tx("mainConclusions")}</dt><dd>{value(outline.mainConclusion)}</dd></div>
                  <div><dt>{tx("limitations")}</dt><dd>{value(outline.limitations)}</dd></div>
                  <div><dt>{tx("other")}</dt><dd>{value(outline.other)}</dd></div>
                </dl>
                <div className="button-row">
                  <button type="button" className="secondary-button" data-testid="literature-generate-outline" disabled={!detail || archived} onClick={() => void startGeneration("outline")}>{t("literatureGenerateResultFromOutline")}</button>
                  {manuscriptEntry("literature_outline", !!management?.capabilities.canOpenOutline)}
                </div>
              </section>

              <section className="literature-card-section page-card page-card--inset" data-testid="literature-notes-card">
                <header className="page-card__header"><h3>{tx("notesTitle")}</h3><button type="button" className="secondary-button" data-testid="literature-notes-edit" onClick={() => void openNotes()}>{tx("edit")}</button></header>
                <dl className="page-dl">
                  <div><dt>{tx("summary")}</dt><dd>{value(knowledge.projectSummary)}</dd></div>
                  <div><dt>{tx("projectRelevance")}</dt><dd>{value(knowledge.projectRelevance)}</dd></div>
                  <div><dt>{tx("relatedObjects")}</dt><dd>{value(knowledge.relatedObjectNotes)}</dd></div>
                  <div><dt>{tx("reusableMethods")}</dt><dd>{value(knowledge.reusableMethods)}</dd></div>
                  <div><dt>{tx("comparableConclusions")}</dt><dd>{value(knowledge.comparableConclusions)}</dd></div>
                  <div><dt>{tx("other")}</dt><dd>{value(knowledge.other)}</dd></div>
                </dl>
                <div className="button-row">
                  <button type="button" className="secondary-button" disabled={!detail || archived} onClick={() => void startGeneration("notes")}>{t("literatureGenerateResultFromProjectNote")}</button>
                  {manuscriptEntry("dedicated_notes", !!management?.capabilities.canOpenNotes)}
                </div>
              </section>

              <section className="literature-paths page-card page-card--inset">
                <button type="button" className="page-toggle" aria-expanded={pathPanelOpen} data-testid="literature-paths-toggle" onClick={() => setPathPanelOpen((open) => !open)}>{tx("pathRecords")}</button>
                {pathPanelOpen && (
                  <div className="literature-paths__body" data-testid="literature-paths">
                    <div className="button-row">
                      <button type="button" className="secondary-button" disabled={!detail} data-testid="literature-path-add" onClick={() => setPathEditor({ form: emptyPathForm() })}>{tx("addPathRecord")}</button>
                      {needsRetry && <button type="button" className="secondary-button" onClick={() => void retryProvisioning()}>{tx("retryProvisioning")}</button>}
                    </div>
                    {!detail ? <p className="muted">{tx("pathDetailUnavailable")}</p> : fileRefs.length === 0 ? <p className="muted">{tx("noPathRecords")}</p> : (
                      <ul className="literature-path-list page-card-list">
                        {fileRefs.map((ref) => {
                          const folder = isDefaultFolder(ref);
                          return (
                            <li key={String(ref.id)} className="literature-path-row" data-testid="literature-path-row">
                              <strong>{folder ? tx("workspaceFolder") : textOf(ref.title)}</strong>
                              <span className="literature-path-row__path" title={textOf(ref.path)}>{textOf(ref.pathSummary)}</span>
                              {!folder && ref.description ? <span className="literature-path-row__description">{textOf(ref.description)}</span> : null}
                              <FileRefPathActions path={textOf(ref.path)} resourceKind={ref.resourceKind === "folder" ? "folder" : "file"} openKind={fileRefService.resolveFileRefOpenKind(ref.fileType, ref.path)}
                                labels={{ open: tx("open"), reveal: tx("reveal"), copy: tx("copyPath") }} onResult={onFileAction} />
                              {!folder && (
                                <span className="button-row">
                                  <button type="button" className="secondary-button" onClick={() => editPath(ref)}>{tx("edit")}</button>
                                  <button type="button" className="secondary-button" data-testid="literature-path-delete" onClick={() => void deletePath(ref)}>{tx("delete")}</button>
                                </span>
                              )}
                            </li>
                          );
                        })}
                      </ul>
                    )}
                    {pathEditor && <PathEditor form={pathEditor.form} onChange={(form) => setPathEditor({ ...pathEditor, form })} onSave={() => void savePath()} onClose={() => setPathEditor(undefined)} onPicked={onPicked} />}
                  </div>
                )}
              </section>
            </>
          )}
        </section>
      </div>

      {editor && (
        <LiteratureEditor
          mode={editor.mode} form={editor.form} onChange={(form) => setEditor({ ...editor, form })} projects={projects} saving={saving}
          orphanedProjectId={editor.mode === "edit" && management?.projectRelation.status === "orphaned" ? management.projectRelation.projectId : undefined}
          archived={editor.loaded?.isArchived === true} onSave={() => void saveLiterature()} onClose={() => setEditor(undefined)}
          {...(editor.mode === "edit" ? { onDelete: () => void deleteLiterature(), onArchiveToggle: () => void setArchived(editor.loaded?.isArchived !== true) } : {})}
        />
      )}
      {notes && <NotesEditor form={notes.form} onChange={(form) => setNotes({ ...notes, form })} saving={saving} onSave={() => void saveNotes()} onClose={() => setNotes(undefined)} onDelete={() => void deleteLiterature()} />}
      {generation && <ResultItemDialog draft={generation.draft} error={generation.error} saving={generation.saving} onChange={(draft) => setGeneration({ ...generation, draft })} onConfirm={() => void confirmGeneration()} onClose={() => setGeneration(undefined)} />}
    </section>
  );
}
