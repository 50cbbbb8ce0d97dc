// The Projects page over a fake planning service: what a new project stores and which project is
// chosen after a create or a delete.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { entityWriteFeedback } from "../../data/writeFeedback";
import { I18nProvider } from "../../i18n/I18nProvider";
import { feedbackStore } from "../../data/feedbackStore";
import { toProjectDisplay } from "../../services/planningSummaries";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fake = vi.hoisted(() => ({
  projects: [] as Record<string, unknown>[], created: [] as Record<string, unknown>[], deleted: [] as unknown[][], restored: [] as string[], viewsOf: [] as string[], failures: 0,
  /** When set, a restore answers only once it settles. */
  restoreHeld: undefined as Promise<void> | undefined,
}));

vi.mock("../../services/planningFacade", () => {
  const feedback = (operation: string, data: unknown) => entityWriteFeedback({ operation, refreshKeys: [], data });
  return {
    planningService: {
      createProject: async (input: Record<string, unknown>) => {
        const record = { ...input, id: `project-${fake.projects.length + 10}`, createdAt: "2025-01-01T00:00:00.000Z", updatedAt: "2025-01-01T00:00:00.000Z" };
        fake.created.push(input);
        fake.projects.push(record);
        return { status: "success", data: record, feedback: feedback("planning.createProject", record) };
      },
      updateProject: async (id: string, patch: Record<string, unknown>) => {
        const record = fake.projects.find((p) => p.id === id);
        if (!record) return { status: "skipped", feedback: feedback("planning.updateProject", undefined) };
        Object.assign(record, patch);
        // As the service answers: the project is the write's entity and its scope.
        const written = { ...feedback("planning.updateProject", record), affectedEntities: [{ type: "project", id, relation: "updated" }], affectedScopes: [{ module: "planning", projectId: id }] };
        return { status: "success", data: record, feedback: written };
      },
      restoreProject: async (id: string) => {
        await fake.restoreHeld;
        fake.restored.push(id);
        const record = fake.projects.find((p) => p.id === id) as Record<string, unknown>;
        record.status = "planning";
        return { status: "success", data: record, feedback: feedback("planning.restoreProject", record) };
      },
      deleteProject: async (id: string, options: unknown) => {
        fake.deleted.push([id, options]);
        fake.projects = fake.projects.filter((p) => p.id !== id);
        return { status: "success", data: true, feedback: feedback("planning.deleteProject", true) };
      },
    },
    planningPageModels: {
      getPlanningProjectsPageBaseModel: async (options: { includeArchived?: boolean } = {}) => {
        if (fake.failures > 0 && fake.failures--) throw new Error("Snapshot unreadable.");
        const projects = fake.projects.filter((p) => options.includeArchived || p.status !== "archived").map((p) => toProjectDisplay(p as never));
        return { projects, planItemsByProjectId: Object.fromEntries(projects.map((p) => [p.id, { routeNodes: [], tasks: [] }])) };
      },
      getPlanningProjectOverviewSummaries: async () => ({}),
    },
  };
});
vi.mock("./projectViews", () => ({
  loadProjectRouteGantt: async (_service: unknown, projectId: string) => {
    fake.viewsOf.push(projectId);
    throw new Error("not loaded here");
  },
  loadResearchTrace: async () => { throw new Error("not loaded here"); },
}));
vi.mock("../planning-kit/deleteAuditTrail", () => ({ writeDeleteAuditTrail: async (feedback: unknown) => feedback }));

const { ProjectsPage } = await import("./ProjectsPage");

let container: HTMLDivElement;
let root: Root;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));
const tabs = () => [...container.querySelectorAll<HTMLButtonElement>('[data-testid="project-tab"]')];
const chosenTab = () => tabs().find((tab) => tab.getAttribute("aria-selected") === "true")?.textContent;
const byTestId = <T extends HTMLElement>(id: string) => document.querySelector<T>(`[data-testid="${id}"]`) as T;
const click = (element: HTMLElement) => act(async () => element.click());

function type(id: string, value: string) {
  const element = byTestId<HTMLInputElement | HTMLSelectElement>(id);
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), "value")?.set;
  setter?.call(element, value);
  element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

async function deleteChosen() {
  await click(byTestId("project-edit"));
  await click(byTestId("project-data-clear"));
  await click(byTestId("project-delete"));
  await click(document.querySelector(".operation-confirm-dialog .danger-button") as HTMLButtonElement);
  await settle();
}

beforeEach(async () => {
  localStorage.clear();
  localStorage.setItem("tessary.language", "en-US");
  fake.projects = ["A", "B", "C"].map((title, index) => ({ id: `project-${index + 1}`, title, status: "planning", priority: "medium", createdAt: "2025-01-01T00:00:00.000Z" }));
  fake.created = [];
  fake.deleted = [];
  fake.restored = [];
  fake.viewsOf = [];
  // The stored selection names a project that no longer exists.
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-gone");
  fake.failures = 0;
  fake.restoreHeld = undefined;
  container = document.createElement("div");
  document.body.append(container);
  await renderPage();
});

async function renderPage() {
  root = createRoot(container);
  await act(async () => root.render(<I18nProvider><MemoryRouter initialEntries={["/projects"]}><ProjectsPage /></MemoryRouter></I18nProvider>));
  await settle();
}
afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
});

describe("projects page", () => {
  it("chooses and stores the first project when the stored selection is gone", () => {
    expect(chosenTab()).toBe("A");
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBe("project-1");
  });

  it("stores a critical in-progress project as high and active, after the existing ones, and chooses it", async () => {
    await click(byTestId("project-create"));
    await act(async () => {
      type("project-form-name", "New study");
      type("project-form-priority", "critical");
      type("project-form-status", "in_progress");
    });
    await click(byTestId("project-form-save"));
    await settle();
    expect(fake.created[0]).toMatchObject({ title: "New study", priority: "high", status: "active", orderIndex: 3 });
    expect(chosenTab()).toBe("New study");
    expect(byTestId("project-editor")).toBeNull();
  });

  it("chooses the first remaining project after a delete and shows the empty texts after the last", async () => {
    await click(tabs()[1] as HTMLButtonElement);
    await deleteChosen();
    expect(fake.deleted[0]).toEqual(["project-2", { note: "Deleted from Projects page after explicit user confirmation." }]);
    expect(tabs().map((tab) => tab.textContent)).toEqual(["A", "C"]);
    expect(chosenTab()).toBe("A");
    await deleteChosen();
    await deleteChosen();
    expect(tabs()).toEqual([]);
    expect(container.textContent).toContain("No project has been created yet.");
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBeNull();
  });

  it.each([
    ["a create", async () => {
      await click(byTestId("project-create"));
      await act(async () => type("project-form-name", "New study"));
      await click(byTestId("project-form-save"));
    }, "planning.createProject", "Project created."],
    ["a delete", async () => {
      await click(byTestId("project-edit"));
      await click(byTestId("project-data-clear"));
      await click(byTestId("project-delete"));
      await click(document.querySelector(".operation-confirm-dialog .danger-button") as HTMLButtonElement);
    }, "planning.deleteProject", "Project deleted."],
  ])("keeps %s reported as done when the reload after it fails, and reports the reload as the page's", async (_name, write, operation, done) => {
    const before = new Set(feedbackStore.all());
    fake.failures = 1;
    await write();
    await settle();
    const added = feedbackStore.all().filter((entry) => !before.has(entry));
    expect(added.filter((entry) => entry.operation === operation).map((entry) => [entry.severity, entry.summary])).toEqual([["success", done]]);
    expect(added.filter((entry) => entry.source === "reloadError").map((entry) => [entry.reason, entry.summary])).toEqual([["page:projects", "Snapshot unreadable."]]);
    expect(byTestId("project-editor")).toBeNull();
  });

  it("lists archived projects on request, marked, and restores the chosen one without editing it first", async () => {
    fake.projects.push({ id: "project-4", title: "D", status: "archived", priority: "medium", createdAt: "2025-01-01T00:00:00.000Z" });
    await click(byTestId("projects-refresh"));
    await settle();
    const showArchived = byTestId<HTMLInputElement>("projects-show-archived");
    expect([showArchived.checked, showArchived.parentElement?.textContent, tabs().map((tab) => tab.textContent)]).toEqual([false, "Show archived projects", ["A", "B", "C"]]);
    await click(showArchived);
    await settle();
    expect(tabs().map((tab) => tab.textContent)).toEqual(["A", "B", "C", "D Archived"]);
    await click(tabs()[3] as HTMLButtonElement);
    // An archived project is no choice for the other pages, and takes no edits until it is restored.
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBe("project-1");
    expect([byTestId("project-edit"), byTestId("project-restore").textContent]).toEqual([null, "Restore project"]);

    const before = new Set(feedbackStore.all());
    await click(byTestId("project-restore"));
    await settle();
    expect(fake.restored).toEqual(["project-4"]);
    expect(feedbackStore.all().filter((entry) => !before.has(entry)).map((entry) => [entry.operation, entry.severity, entry.summary])).toEqual([
      ["planning.restoreProject", "success", 'Project restored with the stage "Planned"; change it under "Edit project".'],
    ]);
    expect([chosenTab(), byTestId("project-detail-status").textContent, byTestId("project-restore")]).toEqual(["D", "Planned", null]);
    expect(byTestId("project-restored").textContent).toBe('Project restored with the stage "Planned"; change it under "Edit project".');
    // The restore button went with the restore; the focus is on the project's next control.
    expect(document.activeElement).toBe(byTestId("project-edit"));
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBe("project-4");
    await click(showArchived);
    await settle();
    expect(tabs().map((tab) => tab.textContent)).toEqual(["A", "B", "C", "D"]);
    await click(tabs()[0] as HTMLButtonElement);
    await click(tabs()[3] as HTMLButtonElement);
    expect(byTestId("project-restored")).toBeNull();
  });

  it("the focus after a restore is brought into view when the edit button lies below the window", async () => {
    fake.projects.push({ id: "project-4", title: "D", status: "archived", priority: "medium", createdAt: "2025-01-01T00:00:00.000Z" });
    await click(byTestId("projects-show-archived"));
    await settle();
    await click(tabs()[3] as HTMLButtonElement);
    // At 1024 × 700 the answers drawn above put the edit button at 675–711 px.
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(700);
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const top = (this as HTMLElement).dataset?.testid === "project-edit" ? 675 : 0;
      return { top, bottom: top + 36, left: 0, right: 100, width: 100, height: 36, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    const scrolled: [Element, unknown][] = [];
    Element.prototype.scrollIntoView = function (this: Element, options?: unknown) {
      scrolled.push([this, options]);
    };
    try {
      await click(byTestId("project-restore"));
      await settle();
      expect(document.activeElement).toBe(byTestId("project-edit"));
      expect(scrolled[0]).toEqual([byTestId("project-edit"), { block: "nearest" }]);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
      vi.restoreAllMocks();
    }
  });

  it("a restore answered after the person chose another project leaves that choice, the shared selection and the focus alone", async () => {
    fake.projects.push({ id: "project-4", title: "D", status: "archived", priority: "medium", createdAt: "2025-01-01T00:00:00.000Z" });
    await click(byTestId("projects-show-archived"));
    await settle();
    await click(tabs()[3] as HTMLButtonElement);
    let release!: () => void;
    fake.restoreHeld = new Promise((resolve) => (release = resolve));
    await click(byTestId("project-restore"));
    await click(tabs()[1] as HTMLButtonElement);
    await settle();
    expect([chosenTab(), localStorage.getItem("tessary.sharedCurrentProjectSelection")]).toEqual(["B", "project-2"]);

    await act(async () => release());
    await settle();
    expect(fake.restored).toEqual(["project-4"]);
    expect([chosenTab(), localStorage.getItem("tessary.sharedCurrentProjectSelection"), byTestId("project-restored")]).toEqual(["B", "project-2", null]);
    // B's edit button takes no focus from D's restore.
    expect(document.activeElement).not.toBe(byTestId("project-edit"));
    // Back on D, now restored: nothing of the earlier restore moves the focus.
    await click(tabs()[3] as HTMLButtonElement);
    await settle();
    expect([byTestId("project-detail-status").textContent, document.activeElement === byTestId("project-edit")]).toEqual(["Planned", false]);
  });

  it.each([
    ["en-US", "Project archived: it has left the Project Overview and the Routes, Tasks, Experiments, Reviews and Outputs pages; tick “Show archived projects” to see or restore it."],
    ["zh-CN", "课题已归档，已移出课题概述和路线、任务、实验、复盘、成果页面；勾选“显示已归档课题”可查看或恢复它。"],
  ])("says in %s that a project archived from its editor left the list, and where to find it", async (language, said) => {
    await act(async () => root.unmount());
    localStorage.setItem("tessary.language", language);
    await renderPage();
    await click(tabs()[1] as HTMLButtonElement);
    await click(byTestId("project-edit"));
    await act(async () => type("project-form-status", "archived"));
    await click(byTestId("project-form-save"));
    await settle();
    // The project is gone from the tabs, and the page (showing another project now) still says what became of it.
    expect([tabs().map((tab) => tab.textContent), chosenTab() !== "B", container.textContent?.includes(said)]).toEqual([["A", "C"], true, true]);
  });

  it("shows a failed first load with a retry that loads the page again", async () => {
    await act(async () => root.unmount());
    fake.failures = 1;
    await renderPage();
    expect(byTestId("page-load-failure").textContent).toBe("The page's data could not be loaded.Snapshot unreadable.Retry");
    expect(tabs()).toEqual([]);
    await click(byTestId("page-load-retry"));
    await settle();
    expect(byTestId("page-load-failure")).toBeNull();
    expect(chosenTab()).toBe("A");
  });

  it("loads the views of the next project when the chosen one vanished in a watched reload", async () => {
    await act(() => new Promise((resolve) => setTimeout(resolve, 250)));
    expect(fake.viewsOf).toEqual(["project-1"]);
    fake.projects = fake.projects.filter((p) => p.id !== "project-1");
    fake.viewsOf = [];
    await act(async () => {
      publishRefreshEvent({
        id: newRefreshEventId(), keys: ["project.changed"], affectedEntities: [], affectedScopes: [], source: "test", warnings: [], errors: [], skipped: [],
        createdAt: "2025-01-02T00:00:00.000Z",
      });
    });
    await settle();
    expect(chosenTab()).toBe("B");
    expect(fake.viewsOf).toEqual(["project-2"]);
  });
});
