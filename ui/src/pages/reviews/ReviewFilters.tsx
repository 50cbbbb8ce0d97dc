// The Reviews page's filters: project, review type and time range.
import { REVIEW_TYPES, type PlanningReviewType } from "../../data/review/reviewTypes";
import { TYPE_KEYS } from "./ReviewEditorDialog";
import { REVIEW_TIME_RANGES, type ReviewTimeRange } from "./reviewsModel";
import { RANGE_KEYS, type ReviewsPageState } from "./useReviewsPage";

export function ReviewFilters({ page }: { page: ReviewsPageState }) {
  const { t, label, model, projectId, typeFilter, chooseType, timeRange, chooseRange, chooseProject } = page;
  return (
    <section className="planning-filter-bar review-filters page-filter-panel" aria-label={t("reviewFilterSummary")}>
      <label>
        {t("project")}
        <select data-testid="reviews-project" value={projectId ?? ""} onChange={(event) => chooseProject(event.target.value)}>
          {(model?.projects ?? []).map((project) => <option key={project.id} value={project.id}>{project.title}</option>)}
        </select>
      </label>
      <label>
        {t("reviewFormType")}
        <select data-testid="reviews-type-filter" value={typeFilter} onChange={(event) => chooseType(event.target.value as "all" | PlanningReviewType)}>
          <option value="all">{t("allReviews")}</option>
          {REVIEW_TYPES.map((type) => <option key={type} value={type}>{t(TYPE_KEYS[type])}</option>)}
        </select>
      </label>
      <label>
        {t("reviewTimeRange")}
        <select data-testid="reviews-time-filter" value={timeRange} onChange={(event) => chooseRange(event.target.value as ReviewTimeRange)}>
          {REVIEW_TIME_RANGES.map((range) => <option key={range} value={range}>{label(RANGE_KEYS[range])}</option>)}
        </select>
      </label>
    </section>
  );
}
