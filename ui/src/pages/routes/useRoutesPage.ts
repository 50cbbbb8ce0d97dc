// The Routes page's state: the page model (latest load wins), the chosen project with focus from the
// address, the filters and open groups, the research progress and reloads.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import type { Turn } from "../../shell/currentRecord";
import { pushReloadErrorFeedback } from "../../data/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels } from "../../services/planningFacade";
import type { RoutesPageModel } from "../../services/planningPageModels";
import { readSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { filterRoutes, latestRouteUpdate, researchProgressItems, routeGroupOf, type RouteForm, type RouteGroup } from "./routesModel";
import { useLatestLoad } from "../../shell/useLatestLoad";

export const PAGE = "routes";
export const WATCHED = ["project.changed", "route.changed", "task.changed", "output.gap.changed", "entityLink.changed", "review.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];
export const GROUP_KEYS: Record<RouteGroup, TextKey> = { completed: "routeGroupCompleted", active: "routeGroupActive", idea: "routeGroupIdea", planned: "routeGroupPlanned" };
export const PILL: Record<string, TextKey> = { completed: "routeStatusCompleted", archived: "routeStatusCompleted", in_progress: "routeStatusActive", blocked: "routeStatusBlocked" };
export const FORM_STATUSES = [["planned", "routeStatusPlanned"], ["in_progress", "routeStatusActive"], ["blocked", "routeStatusBlocked"], ["completed", "routeStatusCompleted"]] as const;
export const DEFAULT_OPEN: Record<RouteGroup, boolean> = { completed: false, active: true, idea: true, planned: false };
export const STORED_OF_FORM: Record<string, string> = { in_progress: "active", blocked: "paused", completed: "completed", planned: "planned" };
// A route delete reaches the project summaries, the task lists and everything global as well.
export const ROUTE_DELETE_EXTRA_KEYS = ["project.changed", "task.changed", "global.changed"];

/** `opened`: the form as an existing route opened; `traceUnread`: its research-trace choice could not be read. */
/**
 * `error`: why the last save failed, in words; `turn`: the opening's own; `draft`: its checkpoint form holds typed text;
 * `kept`: its save went through while that form held text, so it stayed open.
 */
export interface Editor {
  id?: string; form: RouteForm; opened?: RouteForm; traceTouched: boolean; traceDefault: boolean; traceUnread?: boolean; error?: string; turn: Turn; draft?: boolean; kept?: boolean;
  /** The route's delete, confirmed, is running. */
  deleting?: boolean;
}

export type RoutesPageState = ReturnType<typeof useRoutesPage>;

export function useRoutesPage() {
  const { t, language } = useI18n();
  const [params] = useSearchParams();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [model, setModel] = useState<RoutesPageModel>();
  const [state, setState] = useState<"idle" | "loading" | "success" | "empty" | "error">("idle");
  const [error, setError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [statusFilter, setStatusFilter] = useState<"all" | RouteGroup>("all");
  const [keyword, setKeyword] = useState("");
  const [open, setOpen] = useState(DEFAULT_OPEN);
  const [focusId, setFocusId] = useState<string>();
  const [editor, setEditor] = useState<Editor>();
  const [saving, setSaving] = useState(false);
  const [remindersToken, refreshReminders] = useReducer((n: number) => n + 1, 0);
  const request = useLatestLoad();
  // The turns of the editor: each opening begins one, and a project choice ends them all.
  const dialogs = useLatestLoad();
  const userChose = useRef(false);
  const focusDone = useRef(false);
  const requested = useRef<string | undefined>(undefined);
  const timeline = useRef<HTMLDivElement>(null);

  // A reload after a refresh event also rethrows, so its failure reaches the feedback area.
  const load = useCallback(async (wanted?: string, rethrow = false) => {
    const isLatest = request.begin();
    setState((s) => (s === "idle" ? "loading" : s));
    try {
      const next = await planningPageModels.getPlanningRoutesPageModel();
      if (!isLatest()) return;
      const focusRoute = params.get("routeNodeId") ?? params.get("focus");
      const focused = !userChose.current && focusRoute ? next.sourceRoutes.find((r) => r.id === focusRoute && !r.deletedAt) : undefined;
      const exists = (id: string | undefined) => !!id && next.projects.some((p) => p.id === id);
      const shared = readSharedProjectSelection();
      const chosen = exists(wanted) ? wanted
        : focused && exists(String(focused.projectId)) ? String(focused.projectId)
          : exists(params.get("projectId") ?? undefined) ? (params.get("projectId") as string)
            : exists(shared) ? shared : next.projects[0]?.id;
      // The first project is the fallback of every planning page, so it becomes the shared choice.
      if (chosen && chosen === next.projects[0]?.id && !exists(shared)) setSharedProjectSelection(chosen);
      requested.current = chosen;
      setModel(next);
      setProjectId(chosen);
      setError(undefined);
      // Whether there is progress to show does not depend on the language of its texts.
      const items = chosen ? researchProgressItems(chosen, next.sourceRoutes, "en") : [];
      setState(items.length > 0 ? "success" : "empty");
      if (focused && !focusDone.current) {
        focusDone.current = true;
        const display = next.routeNodes.find((r) => r.id === focused.id);
        if (display) {
          const group = routeGroupOf(display);
          setStatusFilter((current) => (current === "all" || current === group ? current : "all"));
          setKeyword((current) => (current && !filterRoutes([display], "all", current).length ? "" : current));
          setOpen((o) => ({ ...o, [group]: true }));
          setFocusId(display.id);
        }
      }
    } catch (failure) {
      if (!isLatest()) return;
      setState("error");
      setError(failure instanceof Error ? failure.message : String(failure));
      if (rethrow) throw failure;
    }
  }, [params]);

  useEffect(() => {
    void load(requested.current);
  }, [load]);

  // Another project's progress starts at its top.
  useEffect(() => {
    if (timeline.current) timeline.current.scrollTop = 0;
  }, [projectId]);

  usePageReloadWatcher({ page: PAGE, keys: WATCHED, reload: () => { refreshReminders(); return load(requested.current, true); }, onReloadError: (e, event) => pushReloadErrorFeedback(e, event, PAGE) });

  const chooseProject = (id: string) => {
    userChose.current = true;
    dialogs.drop();
    // At once, so that a reload begun before this load answers stays on the choice.
    requested.current = id;
    setSharedProjectSelection(id);
    setFocusId(undefined);
    void load(id);
  };

  const project = model?.projects.find((p) => p.id === projectId);
  const routes = useMemo(() => (model && projectId ? model.routeNodes.filter((r) => r.projectId === projectId) : []), [model, projectId]);
  const progressItems = useMemo(() => (model && projectId ? researchProgressItems(projectId, model.sourceRoutes, language) : []), [model, projectId, language]);
  const filtered = filterRoutes(routes, statusFilter, keyword);
  const latest = project ? latestRouteUpdate(project.id, model?.sourceRoutes ?? [], project.updatedAt) : undefined;
  const today = todayLocal();

  return {
    t, language, params, requestConfirmation, confirmDialog, model, setModel, state, setState, error, setError, projectId, setProjectId, statusFilter, setStatusFilter,
    keyword, setKeyword, open, setOpen, focusId, setFocusId, editor, setEditor, saving, setSaving, remindersToken, refreshReminders, timeline, load, chooseProject, dialogs, requested,
    project, routes, progressItems, filtered, latest, today,
  };
}
