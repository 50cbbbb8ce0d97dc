// The list of reviews the filters leave, with the new-review action.
import { ReviewCards } from "./ReviewCards";
import type { ReviewsPageState } from "./useReviewsPage";
import type { ReviewEditor } from "./useReviewEditor";

export function ReviewList({ page, reviewEditor }: { page: ReviewsPageState; reviewEditor: ReviewEditor }) {
  const { t, model, loadError, selectedId, list, listEntries, chooseListed } = page;
  const { openCreate } = reviewEditor;
  return (
    <section className="reviews-list page-card" aria-label={t("reviewList")}>
      <header className="reviews-list__header page-card__header">
        <h2>{t("reviewList")}</h2>
        <button type="button" className="primary-button" data-testid="reviews-new" disabled={!model?.projects.length} onClick={openCreate}>{t("reviewCreateShort")}</button>
      </header>
      {/* Until the first load answers the list is loading (or failed, told above the page), not empty. */}
      {!model ? !loadError && <p className="muted" data-testid="reviews-loading">{t("pageLoading")}</p>
        : list.length === 0 ? <p className="muted" data-testid="reviews-empty">{t("reviewEmptyTitle")}</p> : (
        <ReviewCards entries={listEntries} selectedId={selectedId} onChoose={chooseListed} />
      )}
    </section>
  );
}
