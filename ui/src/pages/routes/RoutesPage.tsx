// The Routes page: the chosen project's research goal, progress timeline, grouped route list and
// the route editor with its checkpoints.
import { PageHeader } from "../../shell/PageHeader";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import "../planning-kit/planning.css";
import { RouteEditorDialog } from "./RouteEditorDialog";
import { RouteList } from "./RouteList";
import { RouteProgressPanel } from "./RouteProgressPanel";
import { RouteSummaryPanel } from "./RouteSummaryPanel";
import { useRouteEditor } from "./useRouteEditor";
import { PAGE, useRoutesPage } from "./useRoutesPage";

export function RoutesPage() {
  const page = useRoutesPage();
  const routeEditor = useRouteEditor(page);
  const { t, confirmDialog, model, projectId, editor } = page;

  if (model && model.projects.length === 0) {
    return (
      <section className="app-page page-section routes-page" data-testid="page-routes">
        <PageHeader title={t("routes")} description={t("routesDescription")} />
        <WriteFeedbackArea viewer={{ page: PAGE }} />
        <div className="empty-state">
          <h3>{t("routeNoProjectTitle")}</h3>
          <p>{t("routeNoProjectDescription")}</p>
        </div>
      </section>
    );
  }

  return (
    <section className="app-page page-section routes-page" data-testid="page-routes">
      <PageHeader title={t("routes")} description={t("routesDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId }} />
      <RouteSummaryPanel page={page} />
      <div className="routes-layout">
        <RouteProgressPanel page={page} routeEditor={routeEditor} />
        <RouteList page={page} routeEditor={routeEditor} />
      </div>
      {editor && <RouteEditorDialog page={page} routeEditor={routeEditor} editor={editor} />}
      {confirmDialog}
    </section>
  );
}
