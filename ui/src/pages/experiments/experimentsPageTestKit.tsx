// Shared setup of the Experiments page tests: one project with experiments A ("Poach time", with
// runs "Four minutes" and "Three minutes", a metric and path records) and B ("Water temperature").
import { MemoryRouter, Route, Routes } from "react-router";
import type { CollectionName } from "../../data/collections/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import { seedCollection, storedCollection } from "../pageTestKit";
import { ExperimentsPage } from "./ExperimentsPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const at = (minute: number) => `2026-03-01T10:${String(minute).padStart(2, "0")}:00.000Z`;
const record = { source: "user", tags: [], createdLocalDate: "2026-03-01", createdLocalTime: "1000", schemaVersion: 2 };

export function seed(language: string) {
  const project = { id: "project-1", title: "Kitchen trials", status: "active", createdAt: at(0), updatedAt: at(0), source: "user", schemaVersion: 1, tags: [] };
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at(0), researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [], entityLinks: [],
    changeLogs: [], researchRoutines: [], routineCheckIns: [], projects: [project], routeNodes: [], tasks: [],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  seedCollection("experiments", [
    { ...record, id: "experiment-a", projectId: "project-1", title: "Poach time", status: "running", workspaceTitleIdentity: "poach-time", updatedAt: at(9) },
    { ...record, id: "experiment-b", projectId: "project-1", title: "Water temperature", status: "planned", workspaceTitleIdentity: "water-temperature", updatedAt: at(1) },
  ], at(0));
  seedCollection("experimentRuns", [
    { ...record, id: "run-a1", experimentId: "experiment-a", projectId: "project-1", title: "Four minutes", status: "completed", workspaceTitleIdentity: "four-minutes", updatedAt: at(8) },
    { ...record, id: "run-a2", experimentId: "experiment-a", projectId: "project-1", title: "Three minutes", status: "completed", workspaceTitleIdentity: "three-minutes", updatedAt: at(2) },
    { ...record, id: "run-b1", experimentId: "experiment-b", projectId: "project-1", title: "Cold start", status: "planned", workspaceTitleIdentity: "cold-start", updatedAt: at(2) },
  ], at(0));
  seedCollection("resultMetrics", [
    { ...record, id: "metric-a1", runId: "run-a1", experimentId: "experiment-a", name: "Tenderness", value: "8", valueType: "number", customFields: [] },
  ], at(0));
  seedCollection("fileRefs", [
    { ...record, id: "ref-a", ownerType: "experiment", ownerId: "experiment-a", fileType: "raw_data", path: "/data/poach.csv", title: "Poach data", resourceKind: "file", fileRole: "attachment", locationMode: "external" },
    { ...record, id: "ref-run", ownerType: "experimentRun", ownerId: "run-a1", fileType: "raw_data", path: "/data/same.csv", title: "Run data", resourceKind: "file", fileRole: "attachment", locationMode: "external" },
  ], at(0));
  localStorage.setItem("tessary.language", language);
}

export const experimentsPage = (
  <I18nProvider>
    <MemoryRouter initialEntries={["/experiments"]}>
      <Routes><Route path="/experiments" element={<ExperimentsPage />} /></Routes>
    </MemoryRouter>
  </I18nProvider>
);

/** Another process soft-deletes the row, as the sqlite3 command line does. */
export const deleteElsewhere = (name: CollectionName, id: string) => async () =>
  seedCollection(name, storedCollection(name).map((row) => (row.id === id ? { ...row, deletedAt: at(30) } : row)), at(0));
