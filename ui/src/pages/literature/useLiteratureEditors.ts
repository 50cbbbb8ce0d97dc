// The entry editor and the project notes editor of the Literature page: opening them with the
// research-trace choice, saving, archiving and the confirmed delete.
import { useRef } from "react";
import { errorText, normalizeWriteFeedback } from "../../data/writeFeedback";
import { isBlank } from "../../data/paths/text";
import { textOf } from "../../services/literatureRecords";
import { literatureService } from "../../services/windowLiteratureServices";
import { publishToast } from "../../data/toastStore";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { cancelledFeedback, withOutcomeTexts } from "../planning-kit/writeReport";
import { adjustFiltersAfterSave, deletePreviewOf, emptyLiteratureForm, literatureFormOf, literatureRecordFromForm, notesCustomFields, notesFormOf, projectRelationOf, selectionErrorText } from "./literatureModel";
import type { Row } from "../../data/row";
import { PAGE, type LiteraturePageState } from "./useLiteraturePage";
import { answerFor, changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import type { RefusedAct } from "../../shell/refusal";
import { useOneWrite } from "../planning-kit/useOneWrite";

export type LiteratureEditors = ReturnType<typeof useLiteratureEditors>;

export function useLiteratureEditors(page: LiteraturePageState) {
  const {
    t, language, tx, requestConfirmation, setMessage, editor, setEditor, entries, notes, setNotes, saving, setSaving, entrySaving, scopeProject, say, report, answerOf, refuse, filters, changeFilters,
    reload, select, management, detail, entry, data,
  } = page;
  // Holds every save from its first click until its request has answered.
  const busy = useRef(false);

  const traceOf = async (row: Row | undefined): Promise<boolean> => {
    const projectId = textOf(row?.primaryProjectId);
    if (!row || !projectId) return false;
    try {
      return (await getTracePreference(projectId, "literature", textOf(row.id)))?.visibility === "pinned";
    } catch {
      return false;
    }
  };

  /**
   * The entry as stored now and its research-trace choice, for an editor to open from, with the turn
   * it opens with; nothing when the read failed (told), the entry is gone (told, the list reloads) or
   * the person made another choice meanwhile.
   */
  const readForEditor = async (id: string): Promise<{ row: Row; traceChecked: boolean; turn: Turn } | undefined> => {
    // The detail drawn is being replaced by another entry's: nothing opens on the entry left.
    if (!entries.is(id)) return undefined;
    const current = entries.begin();
    let fresh: Row | undefined;
    try {
      fresh = await literatureService.getLiteratureById(id);
    } catch (error) {
      if (current()) say("error", selectionErrorText(language, "LITERATURE_SELECTION_DETAIL_LOAD_FAILED", errorText(error)), "literature.detail.load");
      return undefined;
    }
    if (!current()) return undefined;
    if (!fresh) {
      say("error", selectionErrorText(language, "LITERATURE_SELECTION_DETAIL_MISSING", ""), "literature.detail.load");
      void reload();
      return undefined;
    }
    const traceChecked = await traceOf(fresh);
    return current() ? { row: fresh, traceChecked, turn: current } : undefined;
  };

  // The form is filled from the entry as stored now, not from the detail last loaded: what it cannot
  // show is sent back only when changed, and the comparison needs the stored values.
  const openEditor = async (mode: "create" | "edit") => {
    setMessage(undefined);
    if (mode === "create") return setEditor({ mode, form: emptyLiteratureForm(), traceChecked: false, turn: entries.begin() });
    if (!entry) return;
    const read = await readForEditor(textOf(entry.id));
    if (!read) return;
    setEditor({ mode, form: literatureFormOf(read.row, read.traceChecked), loaded: read.row, traceChecked: read.traceChecked, turn: read.turn });
    void select(textOf(read.row.id));
  };

  // A choice belongs to one project: an entry moved to another compares with what that project holds.
  // The entry's editor writes only while the saved entry's project is known and present; the notes
  // editor writes in any case.
  const saveTrace = async (saved: Row, checked: boolean, wasChecked: boolean, shownIn: unknown, needsLiveProject: boolean) => {
    const projectId = textOf(saved.primaryProjectId);
    if (!projectId) return;
    if (needsLiveProject && projectRelationOf(saved, data.catalog).status !== "ready") return;
    const before = projectId === textOf(shownIn) ? wasChecked : await traceOf(saved);
    if (checked === before) return;
    try {
      await saveTraceCheckbox(projectId, "literature", textOf(saved.id), false, checked);
    } catch (error) {
      // The entry's save stands: the choice refused is said beside it, naming the entry once the person has left it.
      reportTraceChoiceRefused(error, PAGE, scopeProject.current, t, (text) => answerOf({ recordId: textOf(saved.id), title: textOf(saved.title) }, text));
    }
  };

  const saveLiterature = async () => {
    if (!editor || saving || busy.current) return;
    const isCreate = editor.mode === "create";
    const operation = isCreate ? "literature.createLiterature" : "literature.updateLiterature";
    // The editor says why its save failed and keeps what was typed.
    const failed = (error: string | undefined, gone = false) => setEditor(changingOwn(editor.turn, (open) => ({ ...open, error, ...(gone ? { gone } : {}) })));
    // The entry edited, named in an answer that comes once the person is on another.
    const bound = isCreate ? undefined : { recordId: textOf(editor.loaded?.id), title: textOf(editor.loaded?.title) };
    if (isBlank(editor.form.title)) {
      say("warning", tx("validateTitle"), "literature.validate");
      failed(tx("validateTitle"));
      publishToast({ objectType: "literature", action: isCreate ? "create" : "update", result: "failure" });
      return;
    }
    busy.current = true;
    failed(undefined);
    setSaving(true);
    entrySaving.current = true;
    // The filters follow the entry saved only while the person made no other choice meanwhile.
    const stayed = entries.begin();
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
        // No entry back from an edit: the entry was deleted meanwhile. The editor keeps the text
        // and says so; the list reloads without it.
        const text = isCreate ? errors.join("；") || tx("createFailed") : t("literatureEntryGone");
        say("error", answerOf(bound, text), operation);
        failed(text, !isCreate);
        await reload();
        return;
      }
      await saveTrace(saved, editor.form.researchTraceDisplayChecked, editor.traceChecked, editor.loaded?.primaryProjectId, true);
      setEditor(closingOwn(editor.turn));
      const text = tx(isCreate ? (partial ? "createdPartial" : "created") : "updated");
      const kept = stayed();
      say(partial ? "warning" : "success", kept ? text : answerFor(t, entries, { recordId: textOf(saved.id), title: textOf(saved.title) }, text), operation);
      if (kept) changeFilters(adjustFiltersAfterSave(filters, saved), textOf(saved.id));
      else await reload(textOf(saved.id));
    } catch (error) {
      failed(refuse(error, operation, { bound }));
    } finally {
      entrySaving.current = false;
      busy.current = false;
      setSaving(false);
    }
  };

  /** Whether an action asked from the form bound to `formEntryId` may go on: only on that entry, drawn. */
  const onFormEntry = (formEntryId?: string) => formEntryId === undefined || (textOf(entry?.id) === formEntryId && entries.is(formEntryId));

  /**
   * Says why an action on the entry drawn was refused, as what it was (`act`), naming the entry when
   * the person is on another by then: inside the form it was asked from (the entry editor or the
   * notes editor open at the press), and nothing in one opened since.
   */
  const failedInForm = (formEntryId: string | undefined, operation: string, act: RefusedAct) => {
    const own = [editor?.turn, notes?.turn];
    const bound = entry ? { recordId: textOf(entry.id), title: textOf(entry.title) } : undefined;
    return (error: unknown) => {
      const text = refuse(error, operation, { act, bound });
      if (formEntryId === undefined) return;
      const into = <T extends { turn: Turn; error?: string }>(open: T | undefined) => (open && own.includes(open.turn) ? { ...open, error: text } : open);
      setEditor(into);
      setNotes(into);
    };
  };

  /**
   * An action asked from an editor kept over its entry deleted meanwhile (the page has moved off it):
   * the editor says so, the page's line too, and nothing is done or asked. False when the action may go on.
   */
  const saidGone = (formEntryId: string | undefined, notDone: "literatureEntryGoneNotDeleted" | "literatureEntryGoneNotArchived" | "literatureEntryGoneNotRestored", operation: string) => {
    if (formEntryId === undefined || onFormEntry(formEntryId)) return false;
    const text = t(notDone);
    const title = editor?.loaded?.id === formEntryId ? textOf(editor.loaded.title) : notes?.id === formEntryId ? notes.title : undefined;
    say("error", answerOf({ recordId: formEntryId, ...(title ? { title } : {}) }, text), operation);
    setEditor((open) => (open?.loaded?.id === formEntryId ? { ...open, error: text } : open));
    setNotes((open) => (open?.id === formEntryId ? { ...open, error: text } : open));
    return true;
  };

  const archiving = useOneWrite();
  /** `formEntryId`: the entry of the editor it was asked from; it is done only while that entry is the one drawn. */
  const setArchived = (archived: boolean, formEntryId?: string) => archiving.run(async () => {
    if (saidGone(formEntryId, archived ? "literatureEntryGoneNotArchived" : "literatureEntryGoneNotRestored", "literature.write") || !entry) return;
    const own = editor?.turn;
    // Taking an entry out of the archive is its restore.
    const failed = failedInForm(formEntryId, "literature.write", archived ? "save" : "restore");
    try {
      const saved = archived ? await literatureService.archiveLiterature(textOf(entry.id)) : await literatureService.restoreLiterature(textOf(entry.id));
      report(normalizeWriteFeedback({
        status: saved ? "success" : "skipped", operation: "literature.write",
        messages: saved ? [{ severity: "success", message: tx(archived ? "archived" : "restored") }] : [], skipped: saved ? [] : ["literature_not_found"],
      }));
      setEditor(closingOwn(own));
      const fits = saved && (filters.archiveStatus === "all" || (filters.archiveStatus === "archived") === archived);
      await reload(fits ? textOf(entry.id) : undefined);
    } catch (error) {
      failed(error);
    }
  });

  /** `formEntryId`: the entry of the editor it was asked from; the question is asked only about that entry, drawn. */
  const deleteLiterature = async (formEntryId?: string) => {
    if (saidGone(formEntryId, "literatureEntryGoneNotDeleted", "literature.delete") || !entry || !management?.capabilities.canDelete) return;
    const links = (detail?.links as Row[] | undefined)?.length ?? 0;
    const failed = failedInForm(formEntryId, "literature.delete", "delete");
    if (!(await requestConfirmation(deletePreviewOf(language, entry, links, t("delete"))))) {
      report(cancelledFeedback("literature.delete", t("operationCancelled")));
      return;
    }
    try {
      const feedback = await literatureService.deleteLiterature(textOf(entry.id));
      report(withOutcomeTexts(feedback, { success: tx("deleted"), skipped: t("outputActionSkipped") }));
      // The entry's editors close with it; another one the person went on to stays.
      if (feedback.status === "success" || feedback.status === "partial") entries.gone(textOf(entry.id));
      await reload();
    } catch (error) {
      failed(error);
    }
  };

  const openNotes = async () => {
    if (!entry) return;
    const read = await readForEditor(textOf(entry.id));
    if (!read) return;
    const form = notesFormOf(read.row, read.traceChecked);
    setNotes({ id: textOf(read.row.id), title: textOf(read.row.title), projectId: textOf(read.row.primaryProjectId), form, opened: form, traceChecked: read.traceChecked, turn: read.turn });
  };

  // The notes changed are written into the entry as stored at the save: a custom field changed
  // elsewhere since the editor opened (an outline text, another note) stays as it is now.
  const saveNotes = async () => {
    if (!notes || saving || busy.current) return;
    const own = notes.turn;
    const failed = (error: string | undefined, gone = false) => setNotes(changingOwn(own, (open) => ({ ...open, error, ...(gone ? { gone } : {}) })));
    const bound = { recordId: notes.id, title: notes.title };
    busy.current = true;
    failed(undefined);
    setSaving(true);
    try {
      const stored = await literatureService.getLiteratureById(notes.id);
      const customFields = stored ? notesCustomFields(stored, notes.form, notes.opened) : undefined;
      const saved = !stored || !customFields ? stored : await literatureService.updateLiterature(notes.id, { customFields });
      // No entry to write the notes into: it was deleted meanwhile.
      if (!saved) {
        // The editor keeps the text and says so; the list reloads without the entry, as for the entry editor.
        say("error", answerOf(bound, t("literatureEntryGone")), "literature.saveProjectSpecificNotes");
        failed(t("literatureEntryGone"), true);
        await reload();
        return;
      }
      await saveTrace(saved, notes.form.researchTraceDisplayChecked, notes.traceChecked, notes.projectId, false);
      setNotes(closingOwn(notes.turn));
      await reload(textOf(saved.id));
      say("success", answerOf(bound, tx("notesSaved")), "literature.saveProjectSpecificNotes");
    } catch (error) {
      failed(refuse(error, "literature.saveProjectSpecificNotes", { bound }));
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  return { openEditor, saveLiterature, setArchived, archiving: archiving.busy, deleteLiterature, openNotes, saveNotes };
}
