// The experiment filters: project, route, time, status, tags and keyword.
import { EXPERIMENT_STATUSES } from "../../services/experimentRecords";
import { STATUS_LABELS, vocabularyLabel } from "./experimentTexts";
import type { TimeRange } from "./experimentsModel";
import { textField } from "../../data/row";
import { TIME_RANGES, type ExperimentsPageState } from "./useExperimentsPage";

export function ExperimentFilterBar({ page }: { page: ExperimentsPageState }) {
  const { t, language, tx, filters, planning, changeFilters } = page;
  return (
    <section className="routes-panel experiments-filters" data-testid="experiment-filters">
      <label className="planning-field planning-field--inline"><span>{t("project")}</span>
        <select data-testid="experiment-filter-project" value={filters.projectId} onChange={(e) => changeFilters({ projectId: e.target.value })}>
          <option value="">{tx("allProjects")}</option>
          {planning.projects.map((p) => <option key={String(p.id)} value={String(p.id)}>{textField(p.title) || String(p.id)}</option>)}
        </select>
      </label>
      <label className="planning-field planning-field--inline"><span>{t("routeFilter")}</span>
        <select data-testid="experiment-filter-route" value={filters.routeId} onChange={(e) => changeFilters({ routeId: e.target.value })}>
          <option value="">{t("allRoutes")}</option>
          {planning.routeNodes.filter((node) => !filters.projectId || node.projectId === filters.projectId).map((node) => <option key={String(node.id)} value={String(node.id)}>{textField(node.title) || String(node.id)}</option>)}
        </select>
      </label>
      <label className="planning-field planning-field--inline"><span>{t("timeRange")}</span>
        <select data-testid="experiment-filter-time" value={filters.timeRange} onChange={(e) => changeFilters({ timeRange: e.target.value as TimeRange })}>
          {TIME_RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
        </select>
      </label>
      <label className="planning-field planning-field--inline"><span>{tx("status")}</span>
        <select data-testid="experiment-filter-status" value={filters.status} onChange={(e) => changeFilters({ status: e.target.value })}>
          <option value="">{tx("allStatuses")}</option>
          {EXPERIMENT_STATUSES.map((status) => <option key={status} value={status}>{vocabularyLabel(STATUS_LABELS, status, language)}</option>)}
        </select>
      </label>
      <label className="planning-field planning-field--inline experiments-filters__text"><span>{tx("tags")}</span>
        <input data-testid="experiment-filter-tags" placeholder={tx("tagsFilterPlaceholder")} value={filters.tags} onChange={(e) => changeFilters({ tags: e.target.value })} />
      </label>
      <label className="planning-field planning-field--inline experiments-filters__text experiments-filters__keyword"><span>{tx("keyword")}</span>
        <input data-testid="experiment-filter-keyword" placeholder={tx("keywordPlaceholder")} value={filters.keyword} onChange={(e) => changeFilters({ keyword: e.target.value })} />
      </label>
    </section>
  );
}
