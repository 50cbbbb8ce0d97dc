// The Reviews page: the chosen project's review records filtered by type and time, the selected
// review's objects, content and path records, and the editor that creates, edits and deletes.
import { PageHeader } from "../../shell/PageHeader";
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { ReviewEditorDialog } from "./ReviewEditorDialog";
import { ReviewResultItemDialog } from "./ReviewResultItemDialog";
import "../planning-kit/planning.css";
import "./reviews.css";
import { ReviewDetail } from "./ReviewDetail";
import { ReviewFilters } from "./ReviewFilters";
import { ReviewList } from "./ReviewList";
import { useReviewEditor } from "./useReviewEditor";
import { PAGE, useReviewsPage } from "./useReviewsPage";
import { closingOwn } from "../../shell/currentRecord";

export function ReviewsPage() {
  const page = useReviewsPage();
  const reviewEditor = useReviewEditor(page);
  const { t, confirmDialog, loadError, projectId, selectedId, editor, setEditor, resultFor, setResultFor, load, currentReview } = page;
  const { editorOptions, save, remove } = reviewEditor;

  return (
    <section className="app-page page-section reviews-page" data-testid="page-reviews">
      <PageHeader title={t("reviews")} description={t("reviewsDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId, ownerKeys: selectedId ? [`review:${selectedId}:primary`] : [] }} />
      {loadError && <PageLoadFailure title={loadError} onRetry={() => load(projectId)} />}
      <ReviewFilters page={page} />
      <div className="reviews-columns page-split">
        <ReviewList page={page} reviewEditor={reviewEditor} />
        <ReviewDetail page={page} reviewEditor={reviewEditor} />
      </div>
      {editor && (
        <ReviewEditorDialog
          mode={editor.mode} form={editor.form} options={editorOptions} error={editor.error} openSections={editor.openSections} saving={editor.saving}
          onChange={(form) => setEditor((e) => (e ? { ...e, form, traceTouched: e.traceTouched || form.researchTraceDisplayChecked !== e.form.researchTraceDisplayChecked } : e))}
          onToggleSection={(field) => setEditor((e) => {
            if (!e) return e;
            const open = new Set(e.openSections);
            if (open.has(field)) open.delete(field);
            else open.add(field);
            return { ...e, openSections: open };
          })}
          onSave={() => void save()}
          {...(editor.mode === "edit" ? { onDelete: remove } : {})}
          onClose={() => setEditor(undefined)}
        />
      )}
      {/* A late answer of the dialog closes only that dialog, not one opened since. */}
      {resultFor && (
        <ReviewResultItemDialog
          reviewId={resultFor.recordId} reviewTitle={resultFor.title ?? resultFor.recordId} current={currentReview} projectId={projectId}
          onClose={() => setResultFor(closingOwn(resultFor.turn))} onCreated={() => void load()}
        />
      )}
      {confirmDialog}
    </section>
  );
}

