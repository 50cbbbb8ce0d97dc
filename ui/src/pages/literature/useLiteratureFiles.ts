// Path records of the chosen entry, its first file, its workspace prepared again, and result items
// generated from its outline or notes.
import { useRef } from "react";
import { touchedFields } from "../../data/editPatch";
import { isBlank } from "../../data/paths/text";
import { textOf } from "../../services/literatureRecords";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { resultItemGenerationService } from "../../services/resultItems/windowResultItemGeneration";
import { fileRefService } from "../../services/windowFileRefService";
import { literatureService } from "../../services/windowLiteratureServices";
import { literatureManuscriptService } from "../../services/windowLiteratureManuscripts";
import type { RefusalOptions } from "../../shell/refusal";
import type { TextKey } from "../../i18n/types";
import { cancelledFeedback, storedItemFailureText, withOutcomeTexts } from "../planning-kit/writeReport";
import { pathSaveRefusal, reusedPathRecordText } from "../planning-kit/pathRecordAnswers";
import { emptyPathForm, isDefaultFolder, pathDeletePreviewOf, pathRecordOf, type PathForm } from "./literatureModel";
import type { Row } from "../../data/row";
import type { LiteraturePageState } from "./useLiteraturePage";
import { answerFor, changingOwn, closingOwn } from "../../shell/currentRecord";
import { useOneWrite } from "../planning-kit/useOneWrite";

export type LiteratureFiles = ReturnType<typeof useLiteratureFiles>;

/** What a refused path record save is in the page's words; the entry gone meanwhile besides the common ones. */
function pathRefusal(error: unknown, t: (key: TextKey) => string): RefusalOptions {
  const code = (error as { code?: unknown } | undefined)?.code;
  if (code === "FILE_REF_OWNER_DELETED" || code === "FILE_REF_OWNER_NOT_FOUND") return { gone: t("literatureEntryGone") };
  return pathSaveRefusal(error, t);
}

export function useLiteratureFiles(page: LiteraturePageState) {
  const {
    t, language, tx, requestConfirmation, setPathPanelOpen, pathEditor, setPathEditor, generation, setGeneration, say, report, fail, refuse, reload, detail, entry,
    fileRefs, saving, setSaving, entries,
  } = page;
  const pathSaving = useRef(false);

  const savePath = async () => {
    if (!pathEditor || saving || pathSaving.current) return;
    // Why the save failed is said in the editor it came from; one opened since is left alone.
    const own = pathEditor.turn;
    const failed = (error: string | undefined) => setPathEditor(changingOwn(own, (open) => ({ ...open, error })));
    if (!entry || isBlank(pathEditor.form.path)) {
      failed(tx("pathValidate"));
      return say("warning", tx("pathValidate"), "literatureFileRef.validate");
    }
    failed(undefined);
    pathSaving.current = true;
    setSaving(true);
    try {
      const record = pathRecordOf(pathEditor.recordId, pathEditor.form, pathEditor.id ? "edit" : "create");
      // The path is always named. The title only when the person changed it (the editor shows a
      // summary of it), or left it blank and changed the path: it then follows the new path.
      const { form, opened } = pathEditor;
      const followsPath = isBlank(form.title) && form.path !== opened?.path;
      const changed = { ...touchedFields(record, form, opened), ...(followsPath ? { title: record.title } : {}), path: record.path };
      const saved = pathEditor.id
        ? await fileRefService.replaceFileRefPath(pathEditor.id, changed as Row & { path: string })
        : await fileRefService.registerFileRef(record as never);
      report(withOutcomeTexts(saved.feedback, { success: answerFor(t, entries, pathEditor, (pathEditor.id ? undefined : reusedPathRecordText(saved, t)) ?? tx(pathEditor.id ? "pathUpdated" : "pathAdded")) }));
      setPathEditor(closingOwn(pathEditor.turn));
      await reload(pathEditor.recordId);
    } catch (error) {
      failed(refuse(error, "literatureFileRef.save", { ...pathRefusal(error, t), bound: pathEditor }));
    } finally {
      pathSaving.current = false;
      setSaving(false);
    }
  };

  const onPicked = (result: LocalFileActionResult) => {
    if (!pathEditor || !result.ok || !result.path) return;
    const folder = result.actionType === "select_folder";
    const last = result.path.split(/[\\/]/).filter(Boolean).pop() ?? "";
    setPathEditor({ ...pathEditor, form: { ...pathEditor.form, path: result.path, title: pathEditor.form.title || last, fileType: folder ? "data_folder" : "other", resourceKind: folder ? "folder" : "file" } });
  };

  /** Binds what opens now to the entry drawn; nothing while that detail is being replaced. */
  const bindShown = () => (entry && entries.is(textOf(entry.id)) ? entries.bind(textOf(entry.id), textOf(entry.title)) : undefined);

  const addPath = () => {
    const owner = bindShown();
    if (owner) setPathEditor({ ...owner, form: emptyPathForm() });
  };

  const editPath = (ref: Row) => {
    if (isDefaultFolder(ref)) return say("warning", tx("defaultFolderBlocked"), "literature.fileRef.delete.defaultFolderBlocked");
    // The list shows summaries (a title or description naming a local path reads as a placeholder):
    // what the person leaves as shown is not sent, so the stored text stays.
    const form: PathForm = { resourceKind: ref.resourceKind === "folder" ? "folder" : "file", fileType: textOf(ref.fileType) || "other", path: textOf(ref.path), title: textOf(ref.title), description: textOf(ref.description) };
    const owner = bindShown();
    if (owner) setPathEditor({ ...owner, id: textOf(ref.id), form, opened: form });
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
      report(withOutcomeTexts(feedback, { success: answerFor(t, entries, { recordId: textOf(entry.id), title: textOf(entry.title) }, tx("pathDeleted")) }));
      await reload(textOf(entry.id));
    } catch (error) {
      refuse(error, "literature.fileRef.delete", { act: "delete", bound: { recordId: textOf(entry.id), title: textOf(entry.title) } });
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

  // The retry runs once at a time: a second press meanwhile would provision again.
  const provisioning = useOneWrite();
  const retryProvisioning = () => provisioning.run(async () => {
    if (!entry) return;
    try {
      const result = await literatureManuscriptService.ensureProvisioned(textOf(entry.id));
      await reload(textOf(entry.id));
      if (result.status === "success" || result.status === "skipped") say("success", tx("provisionDone"), "literature.manuscript.provisionRetry");
      else say("warning", (result.errors ?? []).map((error) => error.message).join("；") || tx("provisionIncomplete"), "literature.manuscript.provisionRetry");
    } catch (error) {
      fail(error, "literature.manuscript.provisionRetry");
    }
  });

  const startGeneration = async (kind: "outline" | "notes") => {
    if (!detail || !entry) return say("warning", t("externalGenerateResultInvalidSource"), "literature.outputGeneration.open");
    // A draft that lands after another choice of the person opens nothing.
    const owner = bindShown();
    if (!owner) return;
    const current = owner.turn;
    try {
      const source = { literature: detail.literature as Row };
      const draft = kind === "outline"
        ? await resultItemGenerationService.buildLiteratureOutlineResultItemDraft(source)
        : await resultItemGenerationService.buildLiteratureProjectNoteResultItemDraft(source);
      if (current()) setGeneration({ ...owner, draft, saving: false });
    } catch (error) {
      if (current()) say("error", error instanceof Error && error.message ? error.message : t("externalGenerateResultFailed"), "literature.outputGeneration.buildDraft");
    }
  };

  const confirmGeneration = async () => {
    if (!generation || generation.saving) return;
    const { recordId: entryId, turn } = generation;
    setGeneration({ ...generation, saving: true, error: undefined });
    try {
      // The entry was deleted meanwhile (the dialog kept open over it): nothing is made from it.
      if (!(await literatureService.getLiteratureById(entryId))) {
        const text = t("literatureEntryGone");
        say("error", answerFor(t, entries, generation, text), "literature.outputGeneration.createResultItem");
        return setGeneration(changingOwn(turn, (open) => ({ ...open, saving: false, error: text })));
      }
      const create = generation.draft.trigger === "literatureOutline" ? resultItemGenerationService.createResultItemFromLiteratureOutline : resultItemGenerationService.createResultItemFromLiteratureProjectNote;
      const { finishing } = generation;
      const { resultItem } = await create(generation.draft, { confirmedByUser: true, ...(finishing ? { finishing } : {}) });
      setGeneration(closingOwn(turn));
      const done = finishing ? t("generatedItemCompleted") : `${t("externalGenerateResultSuccess")} ${textOf(resultItem.title)}`;
      say("success", answerFor(t, entries, generation, done), "literature.outputGeneration.createResultItem");
      await reload(entryId);
    } catch (error) {
      const stored = storedItemFailureText(error, t);
      if (stored?.kept && !stored.unfinished) {
        setGeneration(closingOwn(turn));
        say("warning", answerFor(t, entries, generation, stored.text), "literature.outputGeneration.createResultItem");
        await reload(entryId);
        return;
      }
      const text = refuse(error, "literature.outputGeneration.createResultItem", { ...(stored ? { known: stored.text } : {}), bound: generation });
      // The failure shows in its own dialog; one opened since is left alone. An item left stored is
      // finished by confirming again there.
      const finishing = stored?.unfinished;
      setGeneration(changingOwn(turn, (open) => ({ ...open, saving: false, error: text, ...(finishing ? { finishing } : {}) })));
      if (finishing) await reload(entryId);
    }
  };

  return { savePath, onPicked, addPath, editPath, deletePath, viewFirst, onFileAction, retryProvisioning, provisioning: provisioning.busy, startGeneration, confirmGeneration };
}
