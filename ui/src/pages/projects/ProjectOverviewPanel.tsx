// The project overview: the actions, the project tabs, and the chosen project's introduction and figures.
import { useEffect, useRef, useState } from "react";
import type { TextKey } from "../../i18n/types";
import { bringIntoView } from "../../shell/inView";
import { PROJECT_PRIORITIES } from "./projectEditor";
import { isArchived, localeDate, type ProjectsPageState } from "./useProjectsPage";
import type { ProjectWrites } from "./useProjectWrites";

export function ProjectOverviewPanel({ page, writes }: { page: ProjectsPageState; writes: ProjectWrites }) {
  const { t, language, base, chosen, openEditor, refresh, choose, projects, project, joiner, routeCount, saving, showArchived, setShowArchived } = page;
  // An archived project takes no edits: it is restored first, then edited like any other.
  const archived = project && isArchived(project);
  // The restore button goes with the restore; the focus moves on to the restored project's edit
  // button, only while that project is the one shown.
  const editButton = useRef<HTMLButtonElement>(null);
  const focusEdit = useRef<string>(undefined);
  useEffect(() => {
    if (!focusEdit.current || focusEdit.current !== project?.id || archived || !editButton.current) return;
    focusEdit.current = undefined;
    const edit = editButton.current;
    // The least scroll that shows it (the browser's own may centre it), again once the answers
    // drawn above it have pushed it down.
    edit.focus({ preventScroll: true });
    bringIntoView(edit);
    requestAnimationFrame(() => document.activeElement === edit && bringIntoView(edit));
  });
  // The answer also stays on the project's own line, a refusal beside the restore button: the write
  // feedback at the page's top may be scrolled out of view.
  const [restoredId, setRestoredId] = useState<string>();
  const [refused, setRefused] = useState<{ id: string; text: string }>();
  const restore = async (id: string) => {
    focusEdit.current = id;
    setRestoredId(undefined);
    setRefused(undefined);
    if (await writes.restore(id, (text) => setRefused({ id, text }))) setRestoredId(id);
    else focusEdit.current = undefined;
  };
  // Another project chosen: the restore's focus no longer applies; the tab already shown is no move.
  const chooseTab = (id: string) => {
    if (id === chosen) return;
    focusEdit.current = undefined;
    setRestoredId(undefined);
    setRefused(undefined);
    choose(id);
  };
  return (
    <section className="project-panel">
      <header className="project-panel__header">
        <h2>{t("projectOverview")}</h2>
        <div className="button-row">
          <button type="button" className="primary-button" data-testid="project-create" onClick={() => openEditor()}>+ {t("createProject")}</button>
          {project && !archived && <button ref={editButton} type="button" className="secondary-button" data-testid="project-edit" onClick={() => openEditor(project)}>{t("editProject")}</button>}
          <button type="button" className="secondary-button" data-testid="projects-refresh" onClick={refresh}>{t("refresh")}</button>
          <label className="form-check">
            <input type="checkbox" data-testid="projects-show-archived" checked={showArchived} onChange={(event) => setShowArchived(event.target.checked)} />
            {t("showArchivedProjects")}
          </label>
        </div>
      </header>
      {base && projects.length === 0 ? (
        <div className="empty-state" data-testid="projects-empty">
          <h3>{t("noProjectsTitle")}</h3>
          <p>{t("noProjectsDescription")}</p>
          <button type="button" className="primary-button" onClick={() => openEditor()}>{t("createFirstProject")}</button>
        </div>
      ) : (
        <div className="project-tabs" role="tablist" aria-label={t("projectTabs")}>
          {projects.map((p) => (
            <button key={p.id} type="button" role="tab" aria-selected={p.id === chosen} className={p.id === chosen ? "project-tab is-active" : "project-tab"} data-testid="project-tab" onClick={() => chooseTab(p.id)}>
              {p.title || t("noProjectSelected")}
              {isArchived(p) && <> <span className="page-badge" data-testid="project-tab-archived">{t("archived")}</span></>}
            </button>
          ))}
        </div>
      )}
      {project && (
        <div className="project-detail" data-testid="project-detail">
          <h3 data-testid="project-detail-title">{project.title}</h3>
          {archived && (
            <div className="page-notice project-detail__notice" data-testid="project-archived-notice">
              <p>{t("projectArchivedNotice")}</p>
              <button type="button" className="primary-button" data-testid="project-restore" disabled={saving} onClick={() => void restore(project.id)}>{t("restoreProject")}</button>
              {refused?.id === project.id && <p className="form-error" role="alert" data-testid="project-restore-refused">{refused.text}</p>}
            </div>
          )}
          {!archived && project.id === restoredId && (
            <p className="page-message page-message--success project-detail__notice" role="status" data-testid="project-restored">{t("projectRestored")}</p>
          )}
          <dl className="project-detail__intro">
            <dt>{t("projectIntroduction")}</dt><dd>{project.description || t("notProvided")}</dd>
            <dt>{t("researchObjective")}</dt><dd>{project.objective || project.description || t("noObjectiveAvailable")}</dd>
            <dt>{t("significance")}</dt><dd>{project.significance || t("notProvided")}</dd>
            <dt>{t("keyQuestions")}</dt><dd>{project.keyQuestions.length > 0 ? project.keyQuestions.join(joiner) : t("notProvided")}</dd>
          </dl>
          <dl className="project-detail__stats" aria-label={t("projectStats")}>
            <dt>{t("projectStatus")}</dt><dd data-testid="project-detail-status">{t(project.status)}</dd>
            <dt>{t("projectPriority")}</dt><dd>{(PROJECT_PRIORITIES as readonly string[]).includes(project.priority) ? t(project.priority as TextKey) : project.priority}</dd>
            <dt>{t("progress")}</dt><dd>{project.progress}%</dd>
            <dt>{t("routeNodeCount")}</dt><dd>{routeCount}</dd>
            <dt>{t("createdAt")}</dt><dd>{localeDate(project.createdAt, language)}</dd>
            <dt>{t("updatedAt")}</dt><dd>{localeDate(project.updatedAt, language)}</dd>
          </dl>
        </div>
      )}
    </section>
  );
}
