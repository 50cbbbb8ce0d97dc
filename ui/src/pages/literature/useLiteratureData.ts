// The Literature page's loading: list, statistics, project catalog and the selected entry's
// detail, newest request wins; the project filter is resolved against the catalog. The first screen
// (list, statistics, detail) reads one project's entries and the chosen entry's own rows; the
// workload overview, which reads every entry and link, follows once that screen is drawn.
import { useCallback, useEffect, useRef, useState } from "react";
import { holdReads } from "../../data/collections/readCache";
import { errorText } from "../../data/writeFeedback";
import { textOf } from "../../services/literatureRecords";
import { filterLiteratures } from "../../services/literatureService";
import { literatureContextService } from "../../services/windowLiteratureContext";
// Connects the window's readiness inspector, which answers for each entry's manuscripts.
import "../../manuscriptWindows/readiness/windowReadiness";
import { literatureService } from "../../services/windowLiteratureServices";
import { planningService } from "../../services/planningFacade";
import { ensureSharedProjectSelection, readSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { aggregateDetail, INITIAL_FILTERS, withListedBase, type Catalog, type LiteratureFilters, type SelectionResult } from "./literatureModel";
import { afterDrawn, useLatestLoad } from "../../shell/useLatestLoad";
import type { Row } from "../../data/row";
import type { CurrentRecord } from "../../shell/currentRecord";

export interface LiteratureData {
  loading: boolean;
  rows: Row[];
  statRows: Row[];
  overview?: Row;
  catalog: Catalog;
  selection: SelectionResult;
  listError?: string;
}

const EMPTY: LiteratureData = { loading: true, rows: [], statRows: [], catalog: { status: "unavailable" }, selection: { status: "empty" } };

async function loadCatalog(): Promise<Catalog> {
  try {
    return { status: "ready", projects: (await planningService.queryProjects({ includeArchived: true })) as Row[] };
  } catch (error) {
    return { status: "unavailable", reason: errorText(error) };
  }
}

/** `entries` is told which entry each list load and pick settles on. */
export function useLiteratureData(options: { entries: CurrentRecord; onListError: (message: string) => void; onSelectionError: (result: Extract<SelectionResult, { status: "error" }>) => void }) {
  const [filters, setFilters] = useState<LiteratureFilters>(() => ({ ...INITIAL_FILTERS, primaryProjectId: readSharedProjectSelection() ?? "" }));
  // A reload asked for by an answer that comes late loads the filters set now, not those of its start.
  const filtersNow = useRef(filters);
  filtersNow.current = filters;
  const [data, setData] = useState<LiteratureData>(EMPTY);
  const request = useLatestLoad();
  // The selection has its own latest-wins rule: a pick made while a list load is on its way keeps
  // that load's list landing (else the page would stay loading) and the load keeps the pick.
  const picks = useLatestLoad();
  const firstLoad = useRef(true);
  const preferred = useRef<string | undefined>(undefined);
  const { entries, onListError, onSelectionError } = options;

  /** Loads list and detail; false when that failed (a superseded load is not a failure). */
  const load = useCallback(async (current: LiteratureFilters, preferId?: string): Promise<boolean | undefined> => {
    const fresh = request.begin();
    const ownPick = picks.begin();
    const release = holdReads();
    setData((previous) => ({ ...previous, loading: true }));
    const preferredId = preferId ?? entries.id();
    const base = { keyword: current.keyword, readingStatus: current.readingStatus, importance: current.importance, tag: current.tag, archiveStatus: current.archiveStatus };
    const projectId = current.primaryProjectId || undefined;
    try {
      // The listed entries are among the statistics' ones: both come from one read.
      const [statRows, catalog, unscoped] = await Promise.all([
        literatureService.queryLiteratures({ archiveStatus: current.archiveStatus, primaryProjectId: projectId }),
        loadCatalog(),
        current.primaryProjectId && preferId ? literatureService.queryLiteratures(base) : Promise.resolve([] as Row[]),
      ]);
      const rows = filterLiteratures(statRows, { ...base, primaryProjectId: projectId });
      if (!fresh()) return;
      if (catalog.status === "ready") {
        const named = current.primaryProjectId !== "" && catalog.projects.some((project) => project.id === current.primaryProjectId);
        const keepEmpty = !firstLoad.current && current.primaryProjectId === "";
        if (!named && !keepEmpty) {
          const resolved = ensureSharedProjectSelection(catalog.projects as { id: string }[]) ?? "";
          firstLoad.current = false;
          if (resolved !== current.primaryProjectId) {
            preferred.current = preferId;
            setData((previous) => ({ ...previous, catalog }));
            setFilters({ ...current, primaryProjectId: resolved });
            return;
          }
        }
      }
      firstLoad.current = false;
      let listed = rows as Row[];
      if (preferId && current.primaryProjectId && catalog.status === "ready" && !listed.some((row) => row.id === preferId)) {
        const extra = (unscoped as Row[]).find((row) => row.id === preferId && !textOf(row.primaryProjectId));
        if (extra) listed = [extra, ...listed];
      }
      const row = listed.find((candidate) => candidate.id === preferredId) ?? listed[0];
      const selection: SelectionResult | undefined = !ownPick() ? undefined : row ? await aggregateDetail(row, catalog, (id) => literatureContextService.getLiteratureDetailContext(id)) : { status: "empty" };
      if (!fresh()) return;
      const lists = { loading: false, rows: listed, statRows: statRows as Row[], catalog };
      if (!selection || !ownPick()) {
        setData((previous) => ({ ...lists, selection: withListedBase(previous.selection, listed) }));
      } else {
        entries.settle(selection.selectedLiteratureId);
        setData({ ...lists, selection });
        if (selection.status === "error") onSelectionError(selection);
      }
      await afterDrawn();
      if (!fresh()) return;
      const overview = await literatureContextService.getLiteratureWorkloadOverview({ includeArchived: current.archiveStatus !== "active", projectId });
      if (!fresh()) return;
      setData((previous) => ({ ...previous, overview }));
    } catch (error) {
      if (!fresh()) return;
      // The entry stays the one the person is on: a retry that lists it shows it again.
      const picked = !ownPick();
      setData((previous) => ({ ...previous, loading: false, selection: picked ? previous.selection : { status: "empty" }, listError: errorText(error) }));
      onListError(errorText(error));
      return false;
    } finally {
      release();
    }
  }, [entries, onListError, onSelectionError]);

  useEffect(() => {
    const preferId = preferred.current;
    preferred.current = undefined;
    void load(filters, preferId);
  }, [filters, load]);

  /** Selects another listed row and loads its detail. */
  const select = useCallback(async (id: string) => {
    const row = data.rows.find((candidate) => candidate.id === id);
    const fresh = picks.begin();
    if (!row) {
      const selection: SelectionResult = { status: "error", selectedLiteratureId: id, code: "LITERATURE_SELECTION_ROW_MISSING", message: "" };
      setData((previous) => ({ ...previous, selection }));
      return onSelectionError(selection);
    }
    entries.settle(id);
    const selection = await aggregateDetail(row, data.catalog, (literatureId) => literatureContextService.getLiteratureDetailContext(literatureId));
    if (!fresh()) return;
    setData((previous) => ({ ...previous, selection: withListedBase(selection, previous.rows) }));
    if (selection.status === "error") onSelectionError(selection);
  }, [data.rows, data.catalog, entries, onSelectionError]);

  /** Sets the filters (a new load follows) and the entry the next load prefers. */
  const changeFilters = useCallback((next: LiteratureFilters, preferId?: string) => {
    preferred.current = preferId;
    setFilters(next);
  }, []);

  /** Loads again; `preferId` is kept selected only while the person is still on it, so a late answer selects nothing. */
  const reload = useCallback((preferId?: string) => load(filtersNow.current, entries.is(preferId) ? preferId : undefined), [entries, load]);

  return { filters, data, select, changeFilters, reload };
}
