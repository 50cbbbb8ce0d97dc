// Shared setup of the planning page tests: projects, routes, tasks and a research routine in the
// planning store, with checkpoints when asked, and a record deleted there by another writer.
import { planningService } from "../services/planningFacade";

const now = new Date().toISOString();
export const day = (offset: number) => {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};
const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
const checkIn = (id: string) => ({ ...base, id, routineId: "routine-1", projectId: "project-1", title: "Check-in", checkedAt: now, periodKey: day(0), count: 1 });

export function seed() {
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [],
    experimentSummaries: [], entityLinks: [], changeLogs: [],
    projects: [
      { ...base, id: "project-1", title: "Soil study", description: "Microbes", status: "active", priority: "high" },
      { ...base, id: "project-2", title: "Coast study", description: "Erosion", status: "active", priority: "medium" },
    ],
    routeNodes: [
      { ...base, id: "route-1", projectId: "project-1", title: "Sampling", status: "active", captureState: "scheduled", startDate: day(-10), endDate: day(20), showInGantt: true, orderIndex: 0 },
      { ...base, id: "route-2", projectId: "project-2", title: "Drafting", status: "planned", captureState: "scheduled", startDate: day(30), endDate: day(60), showInGantt: true, orderIndex: 0 },
    ],
    tasks: [
      { ...base, id: "task-1", projectId: "project-1", routeNodeId: "route-1", title: "Label tubes", status: "doing", priority: "medium", dueDate: day(2), taskType: "analysis" },
      { ...base, id: "task-2", projectId: "project-2", routeNodeId: "route-2", title: "Outline chapter", status: "todo", priority: "low", taskType: "writing" },
    ],
    researchRoutines: [{ ...base, id: "routine-1", projectId: "project-1", title: "Read papers", frequency: "daily", targetType: "count", targetCount: 2, isActive: true }],
    routineCheckIns: [checkIn("check-in-1"), checkIn("check-in-2")],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
}

/** The stored snapshot with a checkpoint "First batch" on route-1 and on task-1, shown in `language`. */
export async function seedWithCheckpoints(language: "zh-CN" | "en-US") {
  seed();
  localStorage.setItem("tessary.language", language);
  await planningService.createRouteCheckpoint({ routeNodeId: "route-1", title: "First batch", status: "planned", orderIndex: 0 });
  await planningService.createTaskCheckpoint({ taskId: "task-1", title: "First batch", status: "planned", orderIndex: 0 });
}

/** Another window or process deletes a record from the planning store; this page hears nothing of it. */
export function deleteElsewhere(list: string, title: string) {
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1") ?? "{}");
  const record = envelope.snapshot[list].find((r: { title: string }) => r.title === title);
  record.deletedAt = new Date().toISOString();
  envelope.revision = String(Number(envelope.revision) + 1);
  localStorage.setItem("vorlix.planning.v1", JSON.stringify(envelope));
}

