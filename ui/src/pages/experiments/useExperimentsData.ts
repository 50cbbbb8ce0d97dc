// The Experiments page's loading: planning lists, the filtered experiment list, the selected
// experiment's detail and the selected run's context. Of each of the three loads only the latest
// counts; an answer that is no longer the latest of its kind, or comes after the page was left,
// changes nothing.
import { useCallback, useEffect, useRef, useState } from "react";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { holdReads } from "../../data/collections/readCache";
import { errorText } from "../../data/writeFeedback";
import type { EntityRecord } from "../../data/collections/repository";
import type { ExperimentDetailContext, ExperimentRunContext } from "../../services/experimentQueries";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { planningService } from "../../services/planningFacade";
import { experimentContextQueries, experimentOutputGenerationService, experimentService } from "../../services/windowExperimentServices";
import { getTracePreference } from "../planning-kit/researchTracePreferences";
import { ensureSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { experimentQueryOf, withinTimeRange, type ExperimentFilters, EMPTY_FILTERS } from "./experimentsModel";
import type { Row } from "../../data/row";
import type { CurrentRecord } from "../../shell/currentRecord";

export interface PlanningLists {
  projects: Row[];
  routeNodes: Row[];
  tasks: Row[];
}

export interface ListOptions {
  preferExperimentId?: string;
  preferRunId?: string;
  selectFirstRun?: boolean;
  preserveSelection?: boolean;
}

export interface DetailOptions {
  preferRunId?: string;
  selectFirstRun?: boolean;
}

/** Why the detail of the record named could not be read; it stands in the pane until that record is read again. */
export interface ReadFailure {
  id: string;
  text: string;
}

export interface ExperimentsDataCallbacks {
  onFailure(error: unknown, operation: string): void;
  /** The selected experiment's workspace issue appeared (or, with undefined, went away). */
  onIssue(experiment: Row, issue: ProvisioningIssue | undefined): void;
  /** The experiment and the run the person is on; each move there closes what belonged to the record left. */
  currentExperiment: CurrentRecord;
  currentRun: CurrentRecord;
}

/** Whether a research-trace preference pins the record; unreadable preferences count as not shown. */
export async function readTraceChecked(projectId: unknown, targetType: string, targetId: string): Promise<boolean> {
  if (typeof projectId !== "string" || projectId === "") return false;
  try {
    return (await getTracePreference(projectId, targetType, targetId))?.visibility === "pinned";
  } catch {
    return false;
  }
}

interface RunReads {
  context: ExperimentRunContext;
  generated: Record<string, Row>;
  checked: boolean;
}

/** A run's context, the result items generated from its metrics and its trace pin; null when the run is gone. */
async function readRun(id: string, fresh?: ExperimentDetailContext): Promise<RunReads | null> {
  const context = await experimentContextQueries.getExperimentRunContext(id, fresh);
  if (!context) return null;
  // Neither read waits for the other.
  const [generated, checked] = await Promise.all([
    experimentOutputGenerationService.getGeneratedResultItemsByMetrics(context.metrics, context.run),
    readTraceChecked(context.run.projectId, "experimentRun", id),
  ]);
  return { context, generated, checked };
}

/** The preferred run when the experiment has it, else its first unless told not to pick one. */
function runToShow(context: ExperimentDetailContext, options: DetailOptions, current: string | undefined): string | undefined {
  const preferred = options.preferRunId ?? current;
  return preferred && context.runs.some((run) => run.id === preferred) ? preferred : options.selectFirstRun === false ? undefined : context.runs[0]?.id;
}

export function useExperimentsData(callbacks: ExperimentsDataCallbacks) {
  const [planning, setPlanning] = useState<PlanningLists>({ projects: [], routeNodes: [], tasks: [] });
  const [filters, setFilters] = useState<ExperimentFilters>(EMPTY_FILTERS);
  const [experiments, setExperiments] = useState<EntityRecord[]>([]);
  const [listState, setListState] = useState<"idle" | "loading" | "loaded">("idle");
  const [listError, setListError] = useState<string>();
  const [experimentId, setExperimentId] = useState<string>();
  const [runId, setRunId] = useState<string>();
  const [detail, setDetail] = useState<ExperimentDetailContext | null>(null);
  const [runContext, setRunContext] = useState<ExperimentRunContext | null>(null);
  const [generatedByMetric, setGeneratedByMetric] = useState<Record<string, Row>>({});
  const [traceChecked, setTraceChecked] = useState({ experiment: false, run: false });
  const [experimentFailure, setExperimentFailure] = useState<ReadFailure>();
  const [runFailure, setRunFailure] = useState<ReadFailure>();

  const listLoads = useLatestLoad();
  const detailLoads = useLatestLoad();
  const runLoads = useLatestLoad();
  const live = useRef(true);
  const firstLoad = useRef(true);
  const latest = useRef({ filters, planning, callbacks, detail, runId });
  latest.current = { filters, planning, callbacks, detail, runId };

  useEffect(() => {
    live.current = true;
    return () => void (live.current = false);
  }, []);

  const clearRun = useCallback(() => {
    latest.current.callbacks.currentRun.settle(undefined);
    runLoads.drop();
    setRunFailure(undefined);
    setRunId(undefined);
    setRunContext(null);
    setGeneratedByMetric({});
  }, []);

  /** `read` may have been started before the run was chosen (see loadDetail). */
  const loadRunDetail = useCallback(async (id: string, fresh?: ExperimentDetailContext, read: Promise<RunReads | null> = readRun(id, fresh)) => {
    const isLatest = runLoads.begin();
    setRunFailure(undefined);
    try {
      const found = await read;
      if (!found) {
        if (isLatest()) clearRun();
        return;
      }
      if (!isLatest()) return;
      setRunContext(found.context);
      setGeneratedByMetric(found.generated);
      setTraceChecked((current) => ({ ...current, run: found.checked }));
    } catch (error) {
      if (!isLatest()) return;
      setRunFailure({ id, text: errorText(error) });
      latest.current.callbacks.onFailure(error, "experiment.getExperimentRunContext");
    }
  }, [clearRun]);

  const loadDetail = useCallback(async (id: string, given: DetailOptions = {}) => {
    const isLatest = detailLoads.begin();
    setExperimentFailure(undefined);
    const { currentRun } = latest.current.callbacks;
    const runAtStart = currentRun.id();
    // A run picked while the detail is read is kept over the run the load was asked to show.
    const optionsNow = () => (currentRun.id() !== runAtStart ? { ...given, preferRunId: currentRun.id() ?? "" } : given);
    try {
      const [context, inspection] = await Promise.all([
        experimentContextQueries.getExperimentDetailContext(id),
        experimentService.inspectExperimentManuscriptProvisioning(id).catch(() => ({ state: "unavailable" as const, issue: undefined })),
      ]);
      if (!isLatest()) return;
      if (!context) {
        latest.current.callbacks.currentExperiment.gone(id);
        setExperimentId(undefined);
        setDetail(null);
        clearRun();
        return;
      }
      latest.current.callbacks.onIssue(context.experiment, inspection.state === "incomplete" ? inspection.issue : undefined);
      // The run likely to be chosen is read beside the trace check; the choice is still made after it.
      const likely = runToShow(context, optionsNow(), currentRun.id());
      const early = likely ? readRun(likely, context) : undefined;
      early?.catch(() => undefined);
      const checked = await readTraceChecked(context.experiment.projectId, "experiment", id);
      if (!isLatest()) return;
      setDetail(context);
      setTraceChecked((current) => ({ ...current, experiment: checked }));
      const chosen = runToShow(context, optionsNow(), currentRun.id());
      if (chosen) {
        currentRun.settle(chosen);
        setRunId(chosen);
        await loadRunDetail(chosen, context, chosen === likely ? early : undefined);
      } else {
        clearRun();
      }
    } catch (error) {
      if (!isLatest()) return;
      setExperimentFailure({ id, text: errorText(error) });
      latest.current.callbacks.onFailure(error, "experiment.getExperimentDetailContext");
    }
  }, [clearRun, loadRunDetail]);

  const selectExperiment = useCallback((id: string | undefined, options: DetailOptions = {}) => {
    const { callbacks: { currentExperiment, currentRun }, detail: drawn, runId: drawnRun } = latest.current;
    currentExperiment.settle(id);
    // Back on the experiment whose detail is still drawn (another was picked and left before its
    // detail landed): the run drawn is the page's run again at once, so its actions work and what
    // is opened on it stays when the detail lands.
    if (id && drawn?.experiment.id === id && drawnRun && drawn.runs.some((run) => run.id === drawnRun)) currentRun.settle(drawnRun);
    setExperimentId(id);
    if (id) return loadDetail(id, options);
    detailLoads.drop();
    setExperimentFailure(undefined);
    setDetail(null);
    clearRun();
    return Promise.resolve();
  }, [loadDetail, clearRun]);

  const selectRun = useCallback((id: string) => {
    latest.current.callbacks.currentRun.settle(id);
    setRunId(id);
    return loadRunDetail(id);
  }, [loadRunDetail]);

  const runListQuery = useCallback(async (next: ExperimentFilters, options: ListOptions = {}, given?: () => boolean): Promise<boolean> => {
    const isLatest = given ?? listLoads.begin();
    if (given === undefined) setListState("loading");
    try {
      const found = await experimentContextQueries.queryExperiments(experimentQueryOf(next));
      const now = Date.now();
      const shown = found.filter((experiment) => withinTimeRange(experiment, ["updatedAt", "createdAt"], next.timeRange, now));
      if (!isLatest()) return false;
      setListError(undefined);
      setExperiments(shown);
      setListState("loaded");
      const preferred = options.preferExperimentId ?? latest.current.callbacks.currentExperiment.id();
      const detailOptions: DetailOptions = { ...(options.preferRunId ? { preferRunId: options.preferRunId } : {}), ...(options.selectFirstRun === false ? { selectFirstRun: false } : {}) };
      if (preferred && shown.some((experiment) => experiment.id === preferred)) await selectExperiment(preferred, detailOptions);
      else if (options.preserveSelection) {
        if (latest.current.callbacks.currentExperiment.id()) await selectExperiment(undefined);
      } else await selectExperiment(shown[0]?.id, detailOptions);
      return true;
    } catch (error) {
      if (!isLatest()) return false;
      setListState("loaded");
      setListError(error instanceof Error ? error.message : String(error));
      latest.current.callbacks.onFailure(error, "experiment.queryExperiments");
      return false;
    }
  }, [selectExperiment]);

  /** The list read again under the filters the person has set by now, for an answer that began under earlier ones. */
  const reloadList = useCallback((options: ListOptions = {}) => runListQuery(latest.current.filters, options), [runListQuery]);

  /** Planning lists, the project filter and the list, as on entry and after a matching refresh. */
  const loadPageData = useCallback(async (options: ListOptions = {}): Promise<boolean> => {
    const isLatest = listLoads.begin();
    // The list reads every experiment; the selected one's runs, metrics and files are read alone.
    const release = holdReads(["experiments"]);
    setListState("loading");
    setListError(undefined);
    try {
      const [projects, routeNodes, tasks] = await Promise.all([planningService.queryProjects(), planningService.queryRouteNodes(), planningService.queryTasks()]);
      if (!isLatest()) return false;
      const current = latest.current.filters;
      const exists = (id: string) => projects.some((project) => project.id === id);
      let projectId = current.projectId;
      if ((firstLoad.current && projectId === "") || (projectId !== "" && !exists(projectId))) projectId = ensureSharedProjectSelection(projects) ?? "";
      firstLoad.current = false;
      const next = projectId === current.projectId ? current : { ...current, projectId, routeId: "" };
      const lists = { projects, routeNodes, tasks } as PlanningLists;
      setPlanning(lists);
      latest.current.planning = lists;
      setFilters(next);
      return await runListQuery(next, options, isLatest);
    } catch (error) {
      if (!isLatest()) return false;
      setListState("loaded");
      setListError(error instanceof Error ? error.message : String(error));
      latest.current.callbacks.onFailure(error, "experiment.loadPageData");
      return false;
    } finally {
      release();
    }
  }, [runListQuery]);

  const reloadPlanning = useCallback(async () => {
    const [projects, routeNodes, tasks] = await Promise.all([planningService.queryProjects(), planningService.queryRouteNodes(), planningService.queryTasks()]);
    if (live.current) setPlanning({ projects, routeNodes, tasks } as PlanningLists);
  }, []);

  return {
    planning, filters, setFilters, experiments, listState, listError, experimentId, runId, detail, runContext, generatedByMetric, traceChecked,
    experimentFailure, runFailure, loadPageData, runListQuery, reloadList, loadDetail, loadRunDetail, selectExperiment, selectRun, clearRun, reloadPlanning,
  };
}

export type ExperimentsData = ReturnType<typeof useExperimentsData>;
