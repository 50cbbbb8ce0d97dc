// The Tasks page's filters (project, route, time, priority, keyword) with the counts they leave.
import { useI18n } from "../../i18n/I18nProvider";
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import type { TimeRange } from "./tasksModel";
import { RANGES } from "./taskLabels";
import type { TasksData } from "./useTasksData";

export function TaskFilters({ data }: { data: TasksData }) {
  const { t } = useI18n();
  const { model, error, projectId, setProjectId, setRouteFilter, timeRange, setTimeRange, priority, setPriority, keyword, setKeyword, projectRoutes, effectiveRoute, counts, resetGroups, filterChanged, load } = data;
  return (
    <section className="tasks-panel" aria-label={t("taskFilterSummary")}>
      <div className="planning-filters task-filters">
        <label className="planning-field"><span>{t("project")}</span>
          <select data-testid="tasks-project-select" value={projectId ?? ""} onChange={(event) => { setProjectId(event.target.value); setSharedProjectSelection(event.target.value); setRouteFilter("all"); resetGroups(); filterChanged(); }}>
            {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("routeFilter")}</span>
          <select data-testid="tasks-route-filter" value={effectiveRoute} disabled={projectRoutes.length === 0} onChange={(event) => { setRouteFilter(event.target.value); resetGroups(); filterChanged(); }}>
            <option value="all">{t("allRoutes")}</option>
            {projectRoutes.map((r) => <option key={r.id} value={r.id}>{r.title}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("timeRange")}</span>
          <select value={timeRange} onChange={(event) => { setTimeRange(event.target.value as TimeRange); resetGroups(); filterChanged(); }}>
            {RANGES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("priorityFilter")}</span>
          <select value={priority} onChange={(event) => { setPriority(event.target.value); filterChanged(); }}>
            <option value="all">{t("allPriorities")}</option>
            {(["high", "medium", "low"] as const).map((p) => <option key={p} value={p}>{t(p)}</option>)}
          </select>
        </label>
        <label className="planning-field task-filters__keyword"><span>{t("taskSearch")}</span>
          <input placeholder={t("taskSearchPlaceholder")} value={keyword} onChange={(event) => { setKeyword(event.target.value); filterChanged(); }} />
        </label>
      </div>
      {error ? <PageLoadFailure title={t("operationLogStatusError")} detail={error} onRetry={load} /> : (
        <p className="task-counts" data-testid="task-counts">
          <span>{t("taskTotal")}: {counts.total}</span><span>{t("taskDueSoonCount")}: {counts.dueSoon}</span><span>{t("taskActiveCount")}: {counts.active}</span>
          <span>{t("taskIdeaCount")}: {counts.idea}</span><span>{t("taskBlockedCount")}: {counts.blocked}</span><span>{t("taskPlannedCount")}: {counts.planned}</span>
          <span>{t("taskCompletedCount")}: {counts.completed}</span>
        </p>
      )}
    </section>
  );
}
