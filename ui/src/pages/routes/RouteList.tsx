// The route list: filters and the routes in their open or folded groups.
import { formatDate } from "../../i18n/dates";
import { cardOpener } from "../../shell/cardOpener";
import { isUndatedPlaceholder, ROUTE_GROUPS, routeGroupOf, type RouteGroup } from "./routesModel";
import { GROUP_KEYS, PILL, type RoutesPageState } from "./useRoutesPage";
import type { RouteEditor } from "./useRouteEditor";

export function RouteList({ page, routeEditor }: { page: RoutesPageState; routeEditor: RouteEditor }) {
  const { t, language, model, state, statusFilter, setStatusFilter, keyword, setKeyword, open, setOpen, focusId, setFocusId, routes, filtered } = page;
  const { openEditor } = routeEditor;
  return (
    <section className="routes-panel">
      <header className="routes-panel__header">
        <h2>{t("routeList")}</h2>
        <button type="button" className="primary-button" data-testid="route-create" onClick={() => void openEditor()}>{t("createRouteShort")}</button>
      </header>
      <div className="planning-filters">
        <select aria-label={t("statusFilter")} value={statusFilter} onChange={(event) => { setStatusFilter(event.target.value as "all" | RouteGroup); setFocusId(undefined); }}>
          <option value="all">{t("allRoutes")}</option>
          {ROUTE_GROUPS.map((g) => <option key={g} value={g}>{t(GROUP_KEYS[g])}</option>)}
        </select>
        <input aria-label={t("routeKeywordSearch")} placeholder={t("routeKeywordPlaceholder")} value={keyword} onChange={(event) => { setKeyword(event.target.value); setFocusId(undefined); }} />
      </div>
      {/* Until the first load answers there is nothing to call empty: it is loading, or it failed (told beside). */}
      {!model ? state !== "error" && <p data-testid="route-list-loading">{t("pageLoading")}</p>
        : filtered.length === 0 && <p>{t(routes.length > 0 ? "routeListFilterNoResultHint" : "routeListNoRoutesHint")}</p>}
      {model && ROUTE_GROUPS.map((group) => {
        const members = filtered.filter((r) => routeGroupOf(r) === group);
        return (
          <div key={group} className="route-group" data-testid={`route-group-${group}`}>
            <button type="button" className="route-group__toggle" aria-expanded={open[group]} onClick={() => setOpen({ ...open, [group]: !open[group] })}>
              {open[group] ? "▾" : "▸"} {t(GROUP_KEYS[group])} ({members.length})
            </button>
            {open[group] && (members.length === 0 ? <p>{t("routeGroupEmpty")}</p> : members.map((route) => {
              const summary = model?.checkpointSummariesByRouteNodeId[route.id];
              const undated = !route.startDate && !route.endDate && isUndatedPlaceholder(route.timeLabel);
              const updated = formatDate(route.updatedAt, language);
              return (
                <article key={route.id} className={`route-card${route.id === focusId ? " is-focused" : ""}`} data-testid="route-card" {...cardOpener(() => void openEditor(route))}>
                  <h3 className="route-card__title">{route.title}<span className="planning-pill">{t(PILL[route.status] ?? "routeStatusPlanned")}</span></h3>
                  {route.description.trim() && <p>{route.description}</p>}
                  {!undated && <p>{route.timeLabel}</p>}
                  <p>{t("routeCheckpointProgress")} {summary?.completionRate ?? 0}%</p>
                  {updated && <p>{t("routeLastUpdated")} {updated}</p>}
                </article>
              );
            }))}
          </div>
        );
      })}
    </section>
  );
}
