// The Projects page: project tabs with the chosen project's introduction and figures, overview
// cards leading to the other planning pages, the Gantt and research trace, and the project editor.
import { PageHeader } from "../../shell/PageHeader";
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { ResearcherProfilePanel } from "./ResearcherProfilePanel";
import "../planning-kit/planning.css";
import { ProjectEditorDialog } from "./ProjectEditorDialog";
import { ProjectOverviewPanel } from "./ProjectOverviewPanel";
import { ProjectPlanning } from "./ProjectPlanning";
import { useProjectWrites } from "./useProjectWrites";
import { PAGE, useProjectsPage } from "./useProjectsPage";

export function ProjectsPage() {
  const page = useProjectsPage();
  const writes = useProjectWrites(page);
  const { t, confirmDialog, loadError, firstLoad, chosen, editor, profile, setProfile, project } = page;

  return (
    <section className="app-page page-section projects-page" data-testid="page-projects">
      <PageHeader title={t("projects")} description={t("projectsDescription")} />
      <WriteFeedbackArea viewer={chosen ? { page: PAGE, projectId: chosen, ownerKeys: [`project:${chosen}:`] } : { page: PAGE }} />
      <ResearcherProfilePanel profile={profile} onSaved={setProfile} />
      {loadError && <PageLoadFailure detail={loadError} onRetry={firstLoad} />}
      <ProjectOverviewPanel page={page} writes={writes} />
      {project && <ProjectPlanning page={page} project={project} />}
      {editor && <ProjectEditorDialog page={page} writes={writes} editor={editor} />}
      {confirmDialog}
    </section>
  );
}
