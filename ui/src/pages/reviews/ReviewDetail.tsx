// The selected review: its objects by kind, its content with the manuscript workflow, and its path
// records.
import type { EntityRecord } from "../../data/collections/repository";
import type { TextKey } from "../../i18n/types";
import { outlineKeyOf } from "./ReviewEditorDialog";
import { ReviewManuscriptWorkflow } from "../../manuscriptWindows/review/ReviewManuscriptWorkflow";
import { ReviewPathRecords } from "./ReviewPathRecords";
import { textField } from "../../data/row";
import { KIND_TITLES, type ReviewsPageState } from "./useReviewsPage";
import type { ReviewEditor } from "./useReviewEditor";

export function ReviewDetail({ page, reviewEditor }: { page: ReviewsPageState; reviewEditor: ReviewEditor }) {
  const {
    t, rt, detail, detailLoading, setResultFor, manuscriptState, setManuscriptState, loadDetail, selected, review, deleted, workspace, attachments, manuscriptCount,
    title, currentReview,
  } = page;
  const { openEdit } = reviewEditor;
  return (
    <section className="reviews-detail page-card" data-testid="reviews-detail">
      {!selected ? <p className="muted">{t("reviewSelectTitle")}</p> : (
        <>
          <header className="reviews-detail__header page-card__header">
            <h2 data-testid="reviews-detail-title">{title(review ?? selected)}</h2>
            {!deleted && <button type="button" className="secondary-button" data-testid="reviews-edit" disabled={detailLoading || !review} onClick={() => void openEdit()}>{t("editReview")}</button>}
          </header>
          {textField(selected.description).trim() && <p>{textField(selected.description).trim()}</p>}
          <details className="reviews-objects page-card page-card--inset" open>
            <summary>{t("reviewObjects")}</summary>
            {detailLoading && !detail ? <p>{t("reviewObjectsLoading")}</p> : KIND_TITLES.map(([kind, key]) => {
              const items = (detail?.targets ?? []).filter((target) => target.targetType === kind);
              const heading = key === "runSection" ? rt("runSection") : t(key as TextKey);
              return (
                <div key={kind} data-testid={`reviews-objects-${kind}`}>
                  <h3 className="reviews-objects__heading">{heading} ({items.length})</h3>
                  {items.length === 0 ? <p className="muted">{t("reviewNoRelations")}</p> : <ul className="reviews-objects__list">{items.map((item) => <li key={item.targetId}>{textField(item.title) || item.targetId}</li>)}</ul>}
                </div>
              );
            })}
          </details>
          <section className="reviews-content page-card page-card--inset">
            <h3>{t("reviewContent")}</h3>
            {(review?.outlineSections as { key: string; content: string }[] | undefined ?? []).map((section) => (
              <div key={section.key} className="reviews-content__block" data-testid={`reviews-content-${section.key}`}>
                <h4>{t(outlineKeyOf(section.key))}</h4>
                {section.content.trim() ? section.content.trim().split(/\r?\n/).map((line, index) => <p key={index}>{line}</p>) : <p>{t("reviewNoContent")}</p>}
              </div>
            ))}
            <div className="button-row">
              <button type="button" className="secondary-button" data-testid="reviews-generate-result" disabled={deleted || !review} onClick={() => setResultFor(currentReview.bind(selected.id, title(review ?? selected)))}>{t("reviewGenerateResult")}</button>
              <ReviewManuscriptWorkflow
                reviewId={selected.id} projectId={textField(selected.projectId)} reviewTitle={title(review ?? selected)} reviewType={textField(review?.reviewType ?? selected.reviewType)}
                refreshKey={`${textField(selected.updatedAt)}|${manuscriptCount}|${workspace ? 1 : 0}`} disabled={deleted}
                openEditorLabel={rt("openEditor")} retryLabel={rt("provisioningRetry")} retryText={rt("provisioningRetryText")}
                onChanged={() => loadDetail(selected.id, "reviewTargets.reload")} onState={setManuscriptState}
                knownReview={detail?.reviewId === selected.id ? { record: detail.review } : undefined}
                readonlyContextItems={(review?.outlineSections as { key: string; content: string }[] | undefined ?? []).map((section) => ({ label: t(outlineKeyOf(section.key)), value: section.content }))}
              />
            </div>
          </section>
          {/* Keyed by its review: a path record begun on one review closes when another is chosen. */}
          <ReviewPathRecords
            key={selected.id} reviewId={selected.id} reviewTitle={title(review ?? selected)} current={currentReview} projectId={textField(selected.projectId)} workspace={(manuscriptState?.workspaceFolder as EntityRecord | undefined) ?? workspace}
            records={attachments} disabled={deleted} {...(manuscriptState?.warning ? { warning: manuscriptState.warning } : {})}
            onChanged={() => void loadDetail(selected.id, "reviewTargets.reload")}
          />
        </>
      )}
    </section>
  );
}
