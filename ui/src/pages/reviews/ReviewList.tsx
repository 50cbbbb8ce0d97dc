// The list of reviews the filters leave, with the new-review action.
import { reviewListDate } from "./reviewsModel";
import type { ReviewsPageState } from "./useReviewsPage";
import type { ReviewEditor } from "./useReviewEditor";

export function ReviewList({ page, reviewEditor }: { page: ReviewsPageState; reviewEditor: ReviewEditor }) {
  const { t, model, selectedId, list, chooseReview, typeLabel, title } = page;
  const { openCreate } = reviewEditor;
  return (
    <section className="reviews-list page-card" aria-label={t("reviewList")}>
      <header className="reviews-list__header page-card__header">
        <h2>{t("reviewList")}</h2>
        <button type="button" className="primary-button" data-testid="reviews-new" disabled={!model?.projects.length} onClick={openCreate}>{t("reviewCreateShort")}</button>
      </header>
      {list.length === 0 ? <p className="muted" data-testid="reviews-empty">{t("reviewEmptyTitle")}</p> : (
        <ul className="reviews-list__cards page-card-list">
          {list.map((entry) => (
            <li key={entry.id}>
              <button type="button" className={entry.id === selectedId ? "reviews-list__item page-entry-card is-selected" : "reviews-list__item page-entry-card"} data-testid="reviews-list-item" onClick={() => chooseReview(entry.id)}>
                <strong title={title(entry)}>{title(entry)}</strong>
                <span>{typeLabel(entry)} · {reviewListDate(entry)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
