// The three planning pages render a stored snapshot: projects with their Gantt, grouped routes
// with the progress timeline, and the task board with routines.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { ProjectsPage } from "./projects/ProjectsPage";
import { RoutesPage } from "./routes/RoutesPage";
import { TasksPage } from "./tasks/TasksPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = new Date().toISOString();
const day = (offset: number) => {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};
const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };

function seed() {
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], routineCheckIns: [], reviews: [],
    experimentSummaries: [], entityLinks: [], changeLogs: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", description: "Microbes", status: "active", priority: "high" }],
    routeNodes: [{ ...base, id: "route-1", projectId: "project-1", title: "Sampling", status: "active", captureState: "scheduled", startDate: day(-10), endDate: day(20), showInGantt: true, orderIndex: 0 }],
    tasks: [{ ...base, id: "task-1", projectId: "project-1", routeNodeId: "route-1", title: "Label tubes", status: "doing", priority: "medium", dueDate: day(2), taskType: "analysis" }],
    researchRoutines: [{ ...base, id: "routine-1", projectId: "project-1", title: "Read papers", frequency: "daily", targetType: "count", targetCount: 2, isActive: true }],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
}

let container: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  seed();
  container = document.createElement("div");
  document.body.append(container);
});
afterEach(() => container.remove());

async function render(element: React.ReactNode, path: string, text: string) {
  const root = createRoot(container);
  await act(async () => root.render(<I18nProvider><MemoryRouter initialEntries={[path]}>{element}</MemoryRouter></I18nProvider>));
  for (let i = 0; i < 100 && !container.textContent?.includes(text); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
  return root;
}

describe("planning pages", () => {
  it.each([
    ["projects", <ProjectsPage />, "/projects", `${day(-10)}...${day(20)}`],
    ["routes", <RoutesPage />, "/routes", "Sampling"],
    ["tasks", <TasksPage />, "/tasks", "Label tubes"],
  ])("%s page shows the stored records", async (_name, element, path, text) => {
    const root = await render(element, path, text);
    expect(container.textContent).toContain(text);
    if (path === "/projects") expect(container.querySelectorAll('[data-testid="project-route-gantt-row"]').length).toBe(1);
    if (path === "/routes") expect(container.querySelectorAll('[data-testid="routes-progress-item"]').length).toBe(1);
    if (path === "/tasks") expect(container.querySelector('[data-testid="routine-progress"]')?.textContent).toContain("0/2");
    await act(async () => root.unmount());
  });
});
