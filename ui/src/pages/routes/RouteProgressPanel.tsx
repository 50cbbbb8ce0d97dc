// The research progress timeline of the chosen project's routes, and the output feedback reminders.
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { cardOpener } from "../../shell/cardOpener";
import { OutputFeedbackReminders } from "../planning-kit/OutputFeedbackReminders";
import { timelineLayoutClass } from "./routesModel";
import { PAGE, type RoutesPageState } from "./useRoutesPage";
import type { RouteEditor } from "./useRouteEditor";

export function RouteProgressPanel({ page, routeEditor }: { page: RoutesPageState; routeEditor: RouteEditor }) {
  const { t, state, error, projectId, focusId, remindersToken, timeline, routes, progressItems, load } = page;
  const { openEditor } = routeEditor;
  return (
    <section className="routes-panel routes-progress-panel" ref={timeline}>
      <h2>{t("routeResearchProgress")}</h2>
      {state === "error" ? (
        <PageLoadFailure title={t("operationLogStatusError")} {...(error ? { detail: error } : {})} onRetry={() => load(projectId)} />
      ) : state === "loading" || state === "idle" ? <p>{t("routeResearchProgressLoading")}</p> : progressItems.length === 0 ? <p>{t("routeResearchProgressEmpty")}</p> : (
        <ol className={`routes-timeline routes-timeline--${timelineLayoutClass(progressItems.length)}`} data-testid="routes-progress">
          {progressItems.map((item) => (
            <li key={item.routeId} className={`routes-timeline__item is-${item.colorState}${item.routeId === focusId ? " is-focused" : ""}`} data-testid="routes-progress-item"
              {...cardOpener(() => { const route = routes.find((r) => r.id === item.routeId); if (route && state === "success") void openEditor(route); })}>
              <strong>{item.title}</strong>
              <p>{item.timeText}</p>
            </li>
          ))}
        </ol>
      )}
      <OutputFeedbackReminders kind="route" projectId={projectId} page={PAGE} refreshToken={remindersToken} />
    </section>
  );
}
