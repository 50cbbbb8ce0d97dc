// The Outputs page's data: its project, the five lists, each layer's selection with detail, path
// records and source summary, and the selected gap's feedback cards. Loading lives here only.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../data/writeFeedback";
import { planningService } from "../../services/planningFacade";
import { readSource } from "../../services/windowOutputSources";
import {
  getOutputEntityView, listOutputRows, objectFileRefs, sharedLayerRecords, type SharedListReads, type OutputListRow, type OutputEntityView,
} from "../../services/outputEntityQueries";
import { getOutputGapFeedbackCardSummary, type OutputGapFeedbackCardSummary } from "../../services/outputGapFeedbackCards";
import { OUTPUT_LAYERS, type OutputLayer } from "../../services/outputLayers";
import { pathRecordViews, type PathRecordView } from "../../services/outputPathRecords";
import { getOutputSourceSummary, type OutputSourceSummary } from "../../services/outputSourceLinkService";
import { ensureSharedProjectSelection, readSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { holdReads } from "../../data/collections/readCache";

export interface LayerState {
  rows: OutputListRow[];
  /** Archived research outputs: out of the list and its count, reached through the status filter. */
  archivedRows: OutputListRow[];
  selectedId?: string;
  detail?: OutputEntityView;
  pathRecords: PathRecordView[];
  sources?: OutputSourceSummary;
  /** Why the picked object's detail could not be read; shown in the detail pane. */
  readError?: string;
}

export type Layers = Record<OutputLayer, LayerState>;

export interface ReloadOptions {
  select?: { layer: OutputLayer; id: string };
  clear?: OutputLayer;
}

const emptyLayers = (): Layers =>
  Object.fromEntries(OUTPUT_LAYERS.map((layer) => [layer, { rows: [], archivedRows: [], pathRecords: [] }])) as unknown as Layers;


interface Selected {
  detail: OutputEntityView;
  pathRecords: PathRecordView[];
  sources: OutputSourceSummary;
  gapSummary?: OutputGapFeedbackCardSummary;
}

/** What one reload read once for every layer: each layer's live records. */
interface Reads {
  records: NonNullable<SharedListReads["records"]>;
}

function freshReads(): Reads {
  const reads = { records: sharedLayerRecords() };
  // A failed shared read is reported where it is used.
  for (const read of Object.values(reads.records)) read.catch(() => undefined);
  return reads;
}

// The detail, path records, source summary and (gaps) feedback cards side by side: the record from
// the reads of the last reload, what hangs off it read for it alone. The page shows nothing of the
// detail's manuscript binding, so the detail does not wait for a binding read (the quick-analysis
// button reads the binding itself).
async function readSelected(layer: OutputLayer, id: string, reads: Reads): Promise<Selected> {
  const fileRefs = reads.records[layer].then((records) => objectFileRefs(layer, id, records.get(id)));
  fileRefs.catch(() => undefined);
  const [detail, refs, sources, gapSummary] = await Promise.all([
    getOutputEntityView({ layer, id }, { records: reads.records, fileRefs }),
    fileRefs.then((all) => all.filter((ref) => ref.ownerType === layer && ref.ownerId === id)),
    getOutputSourceSummary(layer, id, readSource),
    layer === "outputGap" ? getOutputGapFeedbackCardSummary(id) : Promise.resolve(undefined),
  ]);
  return { detail, pathRecords: pathRecordViews(refs), sources, ...(gapSummary ? { gapSummary } : {}) };
}

const selectedState = (found: Selected): Partial<LayerState> => ({ detail: found.detail, pathRecords: found.pathRecords, sources: found.sources });

export function useOutputsWorkspace() {
  const [projects, setProjects] = useState<{ id: string; title: string; status: string }[]>([]);
  const [projectId, setProjectIdState] = useState<string>(readSharedProjectSelection() ?? "");
  const [layers, setLayers] = useState<Layers>(emptyLayers);
  const [gapSummary, setGapSummary] = useState<OutputGapFeedbackCardSummary>();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string>();
  const loads = useLatestLoad();
  const entries = useLatestLoad();
  // The records of the last reload; selections between reloads use them (every write reloads).
  const readsRef = useRef<Reads | undefined>(undefined);
  // What was last set, not what was last drawn: a late answer right after a reload, and a reload
  // right after a pick, ask here before the page has drawn again.
  const layersRef = useRef(layers);
  const commit = useCallback((change: (current: Layers) => Layers) => {
    layersRef.current = change(layersRef.current);
    setLayers(layersRef.current);
  }, []);
  // Counts the person's picks in each layer: a reload leaves a layer alone once it was picked in since the reload began.
  const picks = useRef(Object.fromEntries(OUTPUT_LAYERS.map((layer) => [layer, 0])) as Record<OutputLayer, number>);
  const projectRef = useRef(projectId);
  projectRef.current = projectId;

  /** Reloads everything of the project; the lists come back for the caller's checks. */
  const reload = useCallback(async (options: ReloadOptions = {}, project: string = projectRef.current): Promise<Layers | undefined> => {
    const isLatest = loads.begin();
    const picksAtStart = { ...picks.current };
    const pickedSince = (layer: OutputLayer) => picks.current[layer] !== picksAtStart[layer];
    if (!project) {
      commit(emptyLayers);
      setGapSummary(undefined);
      setLoading(false);
      return undefined;
    }
    setLoading(true);
    const release = holdReads();
    try {
      const shared = freshReads();
      readsRef.current = shared;
      const lists = await Promise.all(OUTPUT_LAYERS.map((layer) => listOutputRows({ layer, projectId: project, includeArchived: true, includeDeleted: false }, shared)));
      const next = emptyLayers();
      OUTPUT_LAYERS.forEach((layer, index) => {
        const rows = lists[index] ?? [];
        // What the caller asked for a layer gives way to a pick made since.
        const asked = pickedSince(layer) ? {} : options;
        const wanted = asked.select?.layer === layer ? asked.select.id : asked.clear === layer ? undefined : layersRef.current[layer].selectedId;
        const archived = (row: OutputListRow) => layer === "researchOutput" && row.status === "archived";
        next[layer].rows = rows.filter((row) => !archived(row));
        next[layer].archivedRows = rows.filter(archived);
        if (wanted && rows.some((row) => row.id === wanted)) next[layer].selectedId = wanted;
      });
      const selected = await Promise.all(OUTPUT_LAYERS.map((layer) => {
        const id = next[layer].selectedId;
        return id && !pickedSince(layer) ? readSelected(layer, id, shared) : Promise.resolve(undefined);
      }));
      if (!isLatest()) return undefined;
      let gap: OutputGapFeedbackCardSummary | undefined;
      OUTPUT_LAYERS.forEach((layer, index) => {
        const found = selected[index];
        if (!found) return;
        Object.assign(next[layer], selectedState(found));
        if (found.gapSummary) gap = found.gapSummary;
      });
      // A pick made while the details were read stays, with what its own read brought, while the
      // new rows still list it; a pick of an object gone meanwhile goes as the lists' own did.
      commit((current) => {
        for (const layer of OUTPUT_LAYERS) {
          if (!pickedSince(layer)) continue;
          const { rows, archivedRows } = next[layer];
          const picked = current[layer].selectedId;
          const listed = !!picked && [...rows, ...archivedRows].some((row) => row.id === picked);
          next[layer] = listed ? { ...current[layer], rows, archivedRows } : { rows, archivedRows, pathRecords: [] };
        }
        return next;
      });
      if (!pickedSince("outputGap") || !next.outputGap.selectedId) setGapSummary(gap);
      setError(undefined);
      return next;
    } catch (failure) {
      if (isLatest()) setError(errorText(failure));
      return undefined;
    } finally {
      release();
      if (isLatest()) setLoading(false);
    }
  }, []);

  // On entry, and as the retry of a failed load: read the projects, keep the page's project when
  // listed, else the shared choice, then everything of it. Until then the lists are loading, not empty.
  const enter = useCallback(async () => {
    const isLatest = entries.begin();
    setLoading(true);
    try {
      const listed = (await planningService.queryProjects()).map((p) => ({ id: String(p.id), title: String(p.title ?? p.id), status: String(p.status ?? "") }));
      if (!isLatest()) return;
      setProjects(listed);
      const kept = listed.some((p) => p.id === projectRef.current) ? projectRef.current : (ensureSharedProjectSelection(listed) ?? "");
      setProjectIdState(kept);
      await reload({}, kept);
    } catch (failure) {
      if (!isLatest()) return;
      setError(errorText(failure));
      setLoading(false);
    }
  }, [reload]);

  useEffect(() => {
    void enter();
  }, [enter]);

  const changeProject = useCallback(async (id: string) => {
    commit(emptyLayers);
    setGapSummary(undefined);
    if (id) setSharedProjectSelection(id);
    setProjectIdState(id);
    await reload({}, id);
  }, [reload]);

  const select = useCallback(async (layer: OutputLayer, id: string) => {
    picks.current[layer] += 1;
    const pick = picks.current[layer];
    commit((current) => ({ ...current, [layer]: { ...current[layer], selectedId: id, readError: undefined } }));
    try {
      const found = await readSelected(layer, id, readsRef.current ?? (readsRef.current = freshReads()));
      commit((current) => (current[layer].selectedId === id ? { ...current, [layer]: { ...current[layer], ...selectedState(found) } } : current));
      if (layer === "outputGap" && picks.current[layer] === pick) setGapSummary(found.gapSummary);
    } catch (failure) {
      // The lists stand: the failure belongs to the picked object's pane, and only while it is picked.
      const readError = errorText(failure);
      commit((current) => (current[layer].selectedId === id ? { ...current, [layer]: { ...current[layer], pathRecords: [], sources: undefined, readError } } : current));
    }
  }, []);

  const refreshSources = useCallback(async (layer: OutputLayer, id: string) => {
    const sources = await getOutputSourceSummary(layer, id, readSource);
    commit((current) => (current[layer].selectedId === id ? { ...current, [layer]: { ...current[layer], sources } } : current));
    return sources;
  }, []);

  // After a card write: the summary read afresh, drawn only while its gap is still the one picked.
  const refreshGapSummary = useCallback(async (gapId: string) => {
    const summary = await getOutputGapFeedbackCardSummary(gapId);
    if (layersRef.current.outputGap.selectedId === gapId) setGapSummary(summary);
  }, []);

  /** The object picked in `layer`, as it is now (a late answer asks here, not its render's copy). */
  const pickedIn = useCallback((layer: OutputLayer) => layersRef.current[layer].selectedId, []);
  /** Whether the person is on `id` in `layer`: what a late answer's message asks before naming its object. */
  const shownIn = useCallback((layer: OutputLayer) => ({ is: (id: string | undefined) => !!id && layersRef.current[layer].selectedId === id }), []);

  return { projects, projectId, layers, gapSummary, loading, error, setError, enter, reload, changeProject, select, refreshSources, refreshGapSummary, pickedIn, shownIn };
}

export type OutputsWorkspace = ReturnType<typeof useOutputsWorkspace>;
