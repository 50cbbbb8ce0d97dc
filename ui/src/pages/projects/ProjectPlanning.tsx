// The chosen project's planning: overview cards leading to the other planning pages, and the Gantt
// or research-trace view.
import { ProjectRouteGanttView } from "./ProjectRouteGanttView";
import type { Density } from "./researchTraceModel";
import { ResearchTracePanel } from "./ResearchTracePanel";
import type { ProjectsPageState } from "./useProjectsPage";
import type { ProjectDisplay } from "../../services/planningSummaries";

export function ProjectPlanning({ page, project }: { page: ProjectsPageState; project: ProjectDisplay }) {
  const { t, navigate, chosen, view, setView, density, setDensity, gantt, trace, today, summary } = page;
  return (
    <section className="project-planning" aria-label={t("projectResearchPlanning")}>
      {summary ? (
        <div className="project-overview-cards">
          <article className="project-overview-card" data-testid="project-card-routes">
            <h3>{t("routes")}</h3>
            <p>{t("routeNodeCount")}: {summary.progress.routeTotal}</p>
            <p>{t("activeRoutes")}: {summary.progress.routeActive}</p>
            <button type="button" className="secondary-button" disabled={summary.progress.routeTotal === 0} onClick={() => navigate(`/routes?projectId=${encodeURIComponent(project.id)}`)}>{t("viewRoutes")}</button>
          </article>
          <article className="project-overview-card" data-testid="project-card-tasks">
            <h3>{t("projectOverviewTasksTitle")}</h3>
            <p>{t("taskCount")}: {summary.progress.taskTotal}</p>
            <p>{t("activeTasks")}: {summary.progress.taskActive}</p>
            <button type="button" className="secondary-button" disabled={summary.progress.taskTotal === 0} onClick={() => navigate(`/tasks?projectId=${encodeURIComponent(project.id)}`)}>{t("viewTasks")}</button>
          </article>
          <article className="project-overview-card">
            <h3>{t("reviews")}</h3>
            <p>{t("reviewCount")}: {summary.progress.reviewTotal}</p>
            <p>{t("latestReview")}: {summary.progress.latestReviewTitle ?? t("noLatestReview")}</p>
            <button type="button" className="secondary-button" onClick={() => navigate(`/reviews?projectId=${encodeURIComponent(project.id)}`)}>{t("viewReviews")}</button>
          </article>
          <article className="project-overview-card">
            <h3>{t("projectOverviewAssetsTitle")}</h3>
            <p>{t("experimentEvidence")}: {summary.researchContext.experimentEvidenceCount}</p>
            <p>{t("literatureEvidence")}: {summary.researchContext.literatureEvidenceCount}</p>
            <p>{t("outputEvidence")}: {summary.researchContext.outputEvidenceCount}</p>
            <p>{t("outputGaps")}: {summary.researchContext.outputGapCount}</p>
          </article>
        </div>
      ) : (
        <div className="empty-state">
          <h3>{t("emptyPlanningTitle")}</h3>
          <p>{t("emptyPlanningDescription")}</p>
        </div>
      )}
      <section className="project-visualization">
        <div className="project-visualization__bar">
          <div className="project-visualization__switch" role="group" aria-label={t("projectVisualizationSwitchLabel")}>
            <button type="button" className={view === "gantt" ? "secondary-button is-active" : "secondary-button"} aria-pressed={view === "gantt"} data-testid="project-view-gantt" onClick={() => setView("gantt")}>{t("projectVisualizationViewGantt")}</button>
            <button type="button" className={view === "trace" ? "secondary-button is-active" : "secondary-button"} aria-pressed={view === "trace"} data-testid="project-view-trace" onClick={() => setView("trace")}>{t("projectVisualizationViewTrace")}</button>
          </div>
          {view === "trace" ? (
            <>
              <label>
                {t("projectResearchTraceDisplayDensity")}{" "}
                <select value={density} onChange={(event) => setDensity(event.target.value as Density)}>
                  <option value="compact">{t("projectResearchTraceDisplayDensityCompact")}</option>
                  <option value="standard">{t("projectResearchTraceDisplayDensityStandard")}</option>
                  <option value="relaxed">{t("projectResearchTraceDisplayDensityRelaxed")}</option>
                </select>
              </label>
              <span>{trace.selection?.rangeStart ? `${trace.selection.rangeStart} ${t("projectResearchTraceRangeSeparator")} ${trace.selection.rangeEnd}` : t("projectResearchTraceNoDateRange")}</span>
            </>
          ) : (
            <>
              <span>{gantt.model?.rangeStart ? `${gantt.model.rangeStart} ${t("projectRouteGanttRangeSeparator")} ${gantt.model.rangeEnd}` : t("projectRouteGanttRangeUnavailable")}</span>
              <span>{t("projectRouteGanttToday")}: {today}</span>
            </>
          )}
        </div>
        {view === "gantt" ? (
          <ProjectRouteGanttView projectId={chosen} model={gantt.model} loading={gantt.loading} error={gantt.error} today={today} />
        ) : (
          <ResearchTracePanel selection={trace.selection?.projectId === chosen ? trace.selection : undefined} density={density} loading={trace.loading} error={trace.error} today={today} />
        )}
      </section>
    </section>
  );
}
