// The Projects page's state: the projects with their overview figures (latest load wins), the chosen
// project, the Gantt and research-trace views, the editor and reloads.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import { nowIso } from "../../data/clock";
import { newRefreshEventId, type RefreshEvent } from "../../data/refreshEvents";
import { normalizeWriteFeedback, type MessageSeverity, type WriteFeedback } from "../../data/writeFeedback";
import type { Language } from "../../i18n/types";
import type { Turn } from "../../shell/currentRecord";
import { pushReloadErrorFeedback } from "../../data/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { planningPageModels, planningService } from "../../services/planningFacade";
import type { ProjectsPageBaseModel } from "../../services/planningPageModels";
import { todayLocal } from "../../services/planningDates";
import type { ProjectDisplay, ProjectOverviewSummary } from "../../services/planningSummaries";
import { clearSharedProjectSelection, ensureSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import type { ProjectRouteGantt } from "./ganttModel";
import { emptyProjectForm, projectFormOf, type ProjectForm } from "./projectEditor";
import { loadProjectRouteGantt, loadResearchTrace } from "./projectViews";
import type { Density, ResearchTraceSelection } from "./researchTraceModel";
import { getResearcherProfile, type ResearcherProfile } from "../../services/planningResearcherProfile";
import { useLatestLoad } from "../../shell/useLatestLoad";

export const PAGE = "projects";
export const WATCHED = [
  "researchTrace.changed", "project.changed", "route.changed", "review.changed", "output.finding.changed", "output.candidate.changed", "output.gap.changed",
  "output.researchOutput.changed", "task.changed", "entityLink.changed", "reviewContext.changed", "aiContext.changed", "researcherProfile.changed", "global.changed",
];
export const DELETE_NOTE = "Deleted from Projects page after explicit user confirmation.";

export const withMessage = (feedback: WriteFeedback, severity: MessageSeverity, message: string): WriteFeedback =>
  normalizeWriteFeedback({ ...feedback, messages: [...feedback.messages, { severity, message }] });

// The Refresh button has no refresh event of its own; its failure is reported like a watched reload's.
export const manualRefreshEvent = (): RefreshEvent => ({
  id: newRefreshEventId(), keys: [], affectedEntities: [], affectedScopes: [], source: PAGE, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
});

export const isArchived = (project: ProjectDisplay): boolean => project.status === "archived";

export const localeDate = (iso: string, language: Language): string => formatDate(iso, language) ?? "-";


export type ProjectsPageState = ReturnType<typeof useProjectsPage>;

export function useProjectsPage() {
  const { t, language } = useI18n();
  const navigate = useNavigate();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [base, setBase] = useState<ProjectsPageBaseModel>();
  const [summaries, setSummaries] = useState<Record<string, ProjectOverviewSummary>>({});
  const [loadError, setLoadError] = useState<string>();
  const [chosen, setChosen] = useState<string>();
  const [view, setView] = useState<"gantt" | "trace">("gantt");
  const [density, setDensity] = useState<Density>("standard");
  const [gantt, setGantt] = useState<{ model?: ProjectRouteGantt; loading: boolean; error?: string }>({ loading: false });
  const [trace, setTrace] = useState<{ selection?: ResearchTraceSelection; loading: boolean; error?: string }>({ loading: false });
  // `opened`: the form as an existing project opened, to store only what the person changed; `error`: why the last save failed;
  // `turn`: the opening's own.
  const [editor, setEditor] = useState<{ id?: string; form: ProjectForm; opened?: ProjectForm; error?: string; turn: Turn }>();
  const [saving, setSaving] = useState(false);
  // Archived projects are listed only on request, to bring one back to work.
  const [showArchived, setShowArchivedState] = useState(false);
  const showArchivedRef = useRef(false);
  const [profile, setProfile] = useState<ResearcherProfile | undefined>(() => getResearcherProfile());
  const loads = useLatestLoad();
  const viewLoads = useLatestLoad();
  // The turns of the editor: each opening begins one, and a project choice ends them all.
  const dialogs = useLatestLoad();
  const chosenRef = useRef<string | undefined>(undefined);
  chosenRef.current = chosen;
  const today = todayLocal();

  const loadViews = useCallback(async (projectId: string | undefined) => {
    const isLatest = viewLoads.begin();
    if (!projectId) {
      setGantt({ loading: false });
      setTrace({ loading: false });
      return;
    }
    setGantt((g) => ({ ...g, loading: g.model?.projectId !== projectId }));
    setTrace((s) => ({ ...s, loading: s.selection?.projectId !== projectId }));
    const [g, s] = await Promise.allSettled([loadProjectRouteGantt(planningService, projectId), loadResearchTrace(planningService, projectId, todayLocal())]);
    if (!isLatest()) return;
    setGantt(g.status === "fulfilled" ? { model: g.value, loading: false } : { loading: false, error: String((g.reason as Error)?.message ?? g.reason) });
    setTrace(s.status === "fulfilled" ? { selection: s.value, loading: false } : { loading: false, error: String((s.reason as Error)?.message ?? s.reason) });
  }, []);

  const load = useCallback(async () => {
    const isLatest = loads.begin();
    const model = await planningPageModels.getPlanningProjectsPageBaseModel({ includeArchived: showArchivedRef.current });
    if (!isLatest()) return;
    setBase(model);
    setProfile(getResearcherProfile());
    setLoadError(undefined);
    const current = chosenRef.current;
    // The shared selection names a project in work; the other pages do not list archived ones.
    const next = current && model.projects.some((p) => p.id === current)
      ? current
      : ensureSharedProjectSelection(model.projects.filter((p) => !isArchived(p))) ?? model.projects[0]?.id;
    // The views loaded right after this load read the ref before the next render.
    chosenRef.current = next;
    setChosen(next);
    setTimeout(() => {
      if (!isLatest()) return;
      // A failed computation keeps the summaries of the previous load.
      planningPageModels.getPlanningProjectOverviewSummaries(model.planItemsByProjectId).then(
        (result) => {
          if (isLatest()) setSummaries(result);
        },
        () => undefined,
      );
    }, 200);
  }, []);

  // The first load, and its retry after a failure: the failure stays shown until a load succeeds.
  const firstLoad = useCallback(
    () => load().catch((error: unknown) => setLoadError(error instanceof Error ? error.message : String(error))),
    [load],
  );
  useEffect(() => {
    void firstLoad();
  }, [firstLoad]);

  useEffect(() => {
    const timer = setTimeout(() => void loadViews(chosen), 200);
    return () => clearTimeout(timer);
  }, [chosen, loadViews]);

  usePageReloadWatcher({
    page: PAGE,
    keys: WATCHED,
    reload: async () => {
      await load();
      await loadViews(chosenRef.current);
    },
    onReloadError: (error, event) => pushReloadErrorFeedback(error, event, PAGE),
  });

  /** Reloads the page outside the watcher; a failure is the page's reload error for the event that asked for it. */
  const reload = (event: RefreshEvent): Promise<void> =>
    load()
      .then(() => loadViews(chosenRef.current))
      .catch((error: unknown) => void pushReloadErrorFeedback(error, event, PAGE));

  const refresh = () => void reload(manualRefreshEvent());

  const setShowArchived = (show: boolean) => {
    showArchivedRef.current = show;
    setShowArchivedState(show);
    void reload(manualRefreshEvent());
  };

  // The ref follows at once so a reload started in the same turn keeps the new choice.
  const choose = (id: string | undefined) => {
    // Choosing the project already shown moves nothing.
    if (id !== chosenRef.current) dialogs.drop();
    const archived = base?.projects.some((p) => p.id === id && isArchived(p));
    if (id && !archived) setSharedProjectSelection(id);
    else if (!id) clearSharedProjectSelection();
    chosenRef.current = id;
    setChosen(id);
  };

  /** Opens the editor for `project`, or for a new one. */
  const openEditor = (project?: ProjectDisplay) => {
    const turn = dialogs.begin();
    if (!project) return setEditor({ form: emptyProjectForm(), turn });
    const form = projectFormOf(project);
    setEditor({ id: project.id, form, opened: form, turn });
  };

  const projects = base?.projects ?? [];
  const project = projects.find((p) => p.id === chosen);
  const items = chosen ? base?.planItemsByProjectId[chosen] : undefined;
  const summary = chosen ? summaries[chosen] : undefined;

  const joiner = language === "zh-CN" ? "、" : ", ";
  const routeCount = summary?.progress.routeTotal ?? items?.routeNodes.length ?? 0;

  return {
    t, language, navigate, requestConfirmation, confirmDialog, base, setBase, summaries, setSummaries, loadError, setLoadError, chosen, setChosen, view, setView, density,
    setDensity, gantt, setGantt, trace, setTrace, editor, setEditor, openEditor, saving, setSaving, showArchived, setShowArchived, profile, setProfile, chosenRef, today, loadViews, load, firstLoad, reload, refresh, choose, projects,
    project, items, summary, joiner, routeCount,
  };
}
