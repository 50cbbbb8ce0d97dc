// The chosen project with its research goal and the route counts by group.
import { ROUTE_GROUPS, routeGroupOf } from "./routesModel";
import { GROUP_KEYS, type RoutesPageState } from "./useRoutesPage";

export function RouteSummaryPanel({ page }: { page: RoutesPageState }) {
  const { t, language, model, projectId, chooseProject, project, routes, latest } = page;
  return (
    <section className="routes-panel">
      <div className="routes-panel__header">
        <label className="planning-field planning-field--inline">
          <span>{t("project")}</span>
          <select data-testid="routes-project-select" value={projectId ?? ""} onChange={(event) => chooseProject(event.target.value)}>
            {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
      </div>
      <p><strong>{t("routeResearchGoal")}:</strong> {project?.objective || project?.description || t("notProvided")}</p>
      <p className="task-counts" aria-label={t("routeProgressSummary")}>
        {ROUTE_GROUPS.map((g) => <span key={g}>{t(GROUP_KEYS[g])}: {routes.filter((r) => routeGroupOf(r) === g).length}</span>)}
        <span>{t("routeLatestUpdate")}: {latest === undefined ? "—" : new Date(latest).toLocaleDateString(language)}</span>
      </p>
    </section>
  );
}
