// Path records of the selected review: the managed workspace folder and the review's own file
// references. Only paths and metadata are written; the local files are never read, moved or deleted.
import { useState } from "react";
import type { EntityRecord } from "../../data/collections/repository";
import { shortPathDisplay } from "../../data/paths/display";
import { useI18n } from "../../i18n/I18nProvider";
import { toFileRefActionFeedback } from "../../services/fileRefService";
import { planningService } from "../../services/planningFacade";
import type { LocalFileActionResult } from "../../services/localFileActions";
import { reviewFileRefService } from "../../services/reviews/windowReviewServices";
import { REVIEW_FILE_REF_DEFAULT_TYPE, reviewResourceKindOf } from "../../services/reviews/reviewFileRefService";
import { fileRefService } from "../../services/windowFileRefService";
import { pushPageFeedback } from "../../data/feedbackStore";
import { answerFor, changingOwn, closingOwn, type CurrentRecord, type Turn } from "../../shell/currentRecord";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { FileRefPathActions, FileRefPathPicker } from "../../shell/FileRefPathActions";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { refusalFeedback, refusalOf } from "../../shell/refusal";
import { pathSaveRefusal, reusedPathRecordText } from "../planning-kit/pathRecordAnswers";
import { reviewText, type ReviewTextKey } from "./reviewTexts";
import { textField } from "../../data/row";

const PAGE = "reviews";
const DELETE_REFRESH_KEYS = ["fileRef.changed", "review.changed", "reviewContext.changed", "aiContext.changed"];

interface PathForm {
  id?: string;
  originalPath: string;
  title: string;
  path: string;
  description: string;
  fileType: string;
}

export type PathSave =
  | { kind: "create"; input: { path: string; title: string; fileType: string; description: string } }
  | { kind: "replace"; id: string; patch: { path: string; title: string; fileType: string; description: string; resourceKind: "folder" | "file" } }
  | { kind: "update"; id: string; patch: { title: string; fileType: string; description: string } };

/** What saving the path form does: create, replace the path when it changed, else update. */
export function pathSaveOf(form: PathForm): PathSave | undefined {
  const path = form.path.trim();
  if (!path) return undefined;
  const fields = { title: form.title.trim(), fileType: form.fileType || REVIEW_FILE_REF_DEFAULT_TYPE, description: form.description.trim() };
  if (!form.id) return { kind: "create", input: { path, ...fields } };
  // A path re-pointed at a folder (or back at a file) is registered as that kind, as a new record is.
  return path !== form.originalPath.trim()
    ? { kind: "replace", id: form.id, patch: { path, ...fields, resourceKind: reviewResourceKindOf(fields.fileType) } }
    : { kind: "update", id: form.id, patch: fields };
}

/** `current`: the review the person is on, so that an answer come once they have left `reviewId` names it (`reviewTitle`). */
export function ReviewPathRecords(props: { reviewId: string; reviewTitle: string; current: Pick<CurrentRecord, "is" | "begin">; projectId: string; workspace?: EntityRecord; records: readonly EntityRecord[]; warning?: string; disabled: boolean; onChanged: () => void }) {
  const { t, language } = useI18n();
  const rt = (key: ReviewTextKey) => reviewText(language, key);
  const { requestConfirmation, dialog } = useOperationConfirmation();
  const [open, setOpen] = useState(false);
  // The dialog keeps the turn it was opened with: a late answer closes it, or says why it failed in
  // it, only while it is that same dialog. `error`: why its last save failed.
  const [form, setForm] = useState<PathForm & { turn: Turn; error?: string }>();
  const [busy, setBusy] = useState(false);
  const labels = { open: rt("open"), reveal: rt("reveal"), copy: rt("copyPath") };
  const onAction = (result: LocalFileActionResult) => {
    const feedback = toFileRefActionFeedback(result);
    if (feedback.severity !== "success") pushPageFeedback({ severity: feedback.severity, title: feedback.message, operation: feedback.operation }, PAGE, props.projectId);
  };

  const answer = (message: string) => answerFor(t, props.current, { recordId: props.reviewId, title: props.reviewTitle }, message);

  const save = async () => {
    if (!form || busy) return;
    const own = form.turn;
    const failed = (error: string | undefined) => setForm(changingOwn(own, (open) => ({ ...open, error })));
    const plan = pathSaveOf(form);
    if (!plan) return failed(rt("pathRequired"));
    failed(undefined);
    setBusy(true);
    // What the page knows of a refusal: the path in the recycle bin, the record or the review gone.
    let known: { known?: string; gone?: string } = {};
    try {
      // A review deleted meanwhile (elsewhere too) takes no path record: the dialog keeps what was typed.
      if (!(await planningService.getReviewById(props.reviewId))) {
        known = { gone: t("reviewGoneNothingSaved") };
        throw new Error(known.gone);
      }
      let reused: string | undefined;
      if (plan.kind === "create") reused = reusedPathRecordText(await reviewFileRefService.createReviewFileRef(props.reviewId, plan.input), t);
      else if (plan.kind === "replace") await fileRefService.replaceFileRefPath(plan.id, plan.patch);
      else {
        const feedback = await fileRefService.updateFileRef(plan.id, plan.patch);
        if (feedback.status === "skipped") {
          known = { known: rt("pathNotFound") };
          throw new Error(known.known);
        }
      }
      pushPageFeedback(reused
        ? { severity: "info", title: answer(reused), summary: answer(reused), operation: "review.fileRef.save" }
        : { severity: "success", title: answer(rt(plan.kind === "create" ? "pathAdded" : "pathUpdated")), summary: rt("pathSavedSummary"), operation: "review.fileRef.save" }, PAGE, props.projectId);
      setForm(closingOwn(own));
      props.onChanged();
    } catch (failure) {
      // The entry keeps the store's words; said once the person is on another review, it names this one.
      const refusal = refusalOf(failure, t, { ...known, ...pathSaveRefusal(failure, t) });
      const said = { ...refusal, text: `${rt("pathSaveFailed")}: ${refusal.reason}` };
      reportWrite(refusalFeedback(said, "review.fileRef.save", { said: answer }), PAGE, props.projectId);
      failed(said.text);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (record: EntityRecord) => {
    const title = textField(record.title) || textField(record.path);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title },
      summary: rt("pathDeleteSummary"),
      affectedItems: [
        { entityType: "fileRef", entityId: record.id, title, description: rt("pathDeleteRecordOnly"), severity: "medium" },
        { entityType: "review", entityId: props.reviewId, title: rt("pathDeleteListRefresh") },
      ],
      warnings: [rt("pathDeleteRecordOnly"), rt("pathDeleteFileUntouched")],
      canProceed: true, confirmLabel: rt("deletePathRecord"),
    });
    if (!confirmed) return;
    try {
      const feedback = await fileRefService.deleteFileRefWithAudit({
        id: record.id, title, refreshKeys: DELETE_REFRESH_KEYS,
        relatedEntities: [{ type: "review", id: props.reviewId, relation: "owner" }],
        summary: `Review path metadata "${title}" was soft-deleted. The local file was not touched.`,
      });
      reportWrite(withOutcomeTexts(feedback, { success: answer(rt("pathDeleted")) }), PAGE, props.projectId);
      props.onChanged();
    } catch (failure) {
      // One entry says that nothing was deleted and why, the store's words kept in it.
      const refusal = refusalOf(failure, t, { act: "delete" });
      reportWrite(refusalFeedback({ ...refusal, text: `${rt("pathDeleteFailed")}: ${refusal.reason}` }, "review.fileRef.delete", { said: answer }), PAGE, props.projectId);
    }
  };

  const edit = (record?: EntityRecord) => {
    const turn = props.current.begin();
    setForm(record
      ? { id: record.id, originalPath: textField(record.path), title: textField(record.title), path: textField(record.path), description: textField(record.description), fileType: textField(record.fileType), turn }
      : { originalPath: "", title: "", path: "", description: "", fileType: REVIEW_FILE_REF_DEFAULT_TYPE, turn });
  };

  return (
    <section className="review-path-records page-card page-card--inset" data-testid="review-path-records">
      <button type="button" className="route-group__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? "▾" : "▸"} {rt("pathRecords")}</button>
      {open && (
        <>
          <button type="button" className="secondary-button" data-testid="review-path-add" disabled={props.disabled} onClick={() => edit()}>{rt("addPathRecord")}</button>
          {!props.workspace && props.records.length === 0 && <p>{props.warning ?? rt("workspaceNotReady")}</p>}
          {props.workspace && (
            <div className="path-card" data-testid="review-workspace-card">
              <strong>{textField(props.workspace.title) || rt("pathRecords")}</strong>
              <p>{rt("pathSummary")}: {shortPathDisplay(textField(props.workspace.path))}</p>
              <FileRefPathActions path={textField(props.workspace.path)} resourceKind="folder" openKind="folder" labels={labels} onResult={onAction} />
            </div>
          )}
          {props.records.map((record) => (
            <div key={record.id} className="path-card" data-testid="review-path-card">
              <strong>{textField(record.title)}</strong>
              <p>{rt("pathSummary")}: {shortPathDisplay(textField(record.path))}</p>
              {textField(record.description) && <p>{textField(record.description)}</p>}
              <FileRefPathActions path={textField(record.path)} resourceKind={record.resourceKind === "folder" ? "folder" : "file"} labels={labels} onResult={onAction} />
              <div className="button-row">
                <button type="button" className="secondary-button" disabled={props.disabled} onClick={() => edit(record)}>{rt("editPathRecord")}</button>
                <button type="button" className="danger-button" disabled={props.disabled} onClick={() => void remove(record)}>{rt("deletePathRecord")}</button>
              </div>
            </div>
          ))}
        </>
      )}
      {form && (
        <PlanningDialog title={rt(form.id ? "editPathRecord" : "addPathRecord")} className="review-path-dialog" onClose={() => setForm(undefined)} testId="review-path-dialog">
          <form className="planning-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
            {/* Its own save closes it: nothing changes until that answers. */}
            <fieldset className="form-fields-lock" disabled={busy}>
              <label>{rt("pathTitle")}<input placeholder={rt("pathTitleHint")} value={form.title} onChange={(event) => setForm({ ...form, title: event.target.value })} /></label>
              <label>{rt("path")}<input data-testid="review-path-input" placeholder={rt("pathHint")} value={form.path} onChange={(event) => setForm({ ...form, path: event.target.value })} /></label>
              <FileRefPathPicker fileLabel={rt("selectFile")} folderLabel={rt("selectFolder")} onResult={(result) => {
                if (result.ok) setForm({ ...form, path: result.path, fileType: result.actionType === "select_folder" || result.resourceKind === "folder" ? "data_folder" : "other" });
              }} />
              <label>{rt("pathNote")}<textarea value={form.description} onChange={(event) => setForm({ ...form, description: event.target.value })} /></label>
            </fieldset>
            {busy && <p className="planning-hint" role="status">{t("reviewFormLockedWhileSaving")}</p>}
            <DialogFailure text={form.error} testId="review-path-error" />
            <div className="button-row">
              <button type="button" className="secondary-button" onClick={() => setForm(undefined)}>{rt("cancel")}</button>
              <button type="submit" className="primary-button" data-testid="review-path-save" disabled={busy}>{rt("savePathRecord")}</button>
            </div>
          </form>
        </PlanningDialog>
      )}
      {dialog}
    </section>
  );
}
