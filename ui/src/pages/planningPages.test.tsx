// The three planning pages over a stored snapshot: what they show, where the address focuses them,
// and the writes of the route checkpoints and research routines with the texts they report.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newRefreshEventId, publishRefreshEvent } from "../data/refreshEvents";
import { I18nProvider } from "../i18n/I18nProvider";
import { planningPageModels, planningService } from "../services/planningFacade";
import { CommandRejection } from "../bridge/bridge";
import { feedbackStore } from "../data/feedbackStore";
import { pageMountPoint } from "./pageTestKit";
import { day, deleteElsewhere, seed, seedWithCheckpoints } from "./planningPageTestKit";
import { ProjectsPage } from "./projects/ProjectsPage";
import { RoutesPage } from "./routes/RoutesPage";
import { TasksPage } from "./tasks/TasksPage";

// The window's planning service over the same local snapshot, with a writer that needs no backend.
vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacade(await importOriginal<object>(), {}, { guarded: true }));

// The research-trace choice as the pages read and save it; each test may answer it its own way.
const trace = vi.hoisted(() => ({ get: vi.fn(), save: vi.fn() }));
vi.mock("./planning-kit/researchTracePreferences", async (importOriginal) => {
  const real = await importOriginal<typeof import("./planning-kit/researchTracePreferences")>();
  trace.get.mockImplementation(real.getTracePreference);
  trace.save.mockImplementation(real.saveTraceCheckbox);
  return { ...real, getTracePreference: trace.get, saveTraceCheckbox: trace.save };
});

// A list of record writes refused with the store's words as the backend sends them, when a case says so.
const lists = vi.hoisted(() => ({ refuse: undefined as string | undefined }));
vi.mock("../data/collections/recordWrites", async (importOriginal) => {
  const real = await importOriginal<typeof import("../data/collections/recordWrites")>();
  return {
    ...real,
    applyRecordWrites: async (writes: InstanceType<typeof real.RecordWrites>) => {
      if (lists.refuse) throw new real.RecordWritesRefused(0, lists.refuse);
      return real.applyRecordWrites(writes);
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Registered before the mount point so that it runs after the unmount (after-hooks run in reverse).
afterEach(() => {
  vi.restoreAllMocks();
});
const page = pageMountPoint();
beforeEach(seed);

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const $$ = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];

async function until(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
  expect(check()).toBe(true);
}

async function render(element: React.ReactNode, path: string, text: string) {
  await page.mount(<I18nProvider><MemoryRouter initialEntries={[path]}>{element}</MemoryRouter></I18nProvider>);
  await until(() => !!page.container.textContent?.includes(text));
}

async function click(element: HTMLElement | null) {
  expect(element).not.toBeNull();
  await act(async () => element?.click());
}

// Sets a controlled field the way typing does.
async function type(element: HTMLInputElement | HTMLTextAreaElement | null, value: string) {
  expect(element).not.toBeNull();
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element?.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** The newest feedback entry of an operation on a page, whatever its project or owner scope. */
const entryOf = (page: string, projectId: string, operation: string) =>
  feedbackStore.visible({ page, projectId }).find((entry) => entry.operation === operation);

describe("planning pages", () => {
  it.each([
    ["projects", <ProjectsPage />, "/projects", `${day(-10)}...${day(20)}`],
    ["routes", <RoutesPage />, "/routes", "Sampling"],
    ["tasks", <TasksPage />, "/tasks", "Label tubes"],
  ])("%s page shows the stored records", async (_name, element, path, text) => {
    await render(element, path, text);
    expect(page.container.textContent).toContain(text);
    if (path === "/projects") expect($$('[data-testid="project-route-gantt-row"]').length).toBe(1);
    if (path === "/routes") expect($$('[data-testid="routes-progress-item"]').length).toBe(1);
    if (path === "/tasks") expect($('[data-testid="routine-progress"]')?.textContent).toContain("2/2");
  });
});

describe("the editors' data-clearing footer", () => {
  it.each([
    ["projects", <ProjectsPage />, "/projects", "Soil study", "project-edit", "project-create", "project", "project-form-name"],
    ["routes", <RoutesPage />, "/routes?projectId=project-1", "Sampling", "route-card", "route-create", "route", "route-form-title"],
  ] as const)("%s: clear and delete stay inert until the region opens; clear saves nothing; a new record has no delete", async (_name, element, path, text, open, create, prefix, titleId) => {
    await render(element, path, text);
    await click($(`[data-testid="${open}"]`));
    await until(() => !!$(`[data-testid="${prefix}-editor"]`));
    const actions = () => [$<HTMLButtonElement>(`[data-testid="${prefix}-clear"]`), $<HTMLButtonElement>(`[data-testid="${prefix}-delete"]`)];
    const state = () => actions().map((button) => button && [button.disabled, button.tabIndex, button.getAttribute("aria-hidden")]);
    expect(state()).toEqual([[true, -1, "true"], [true, -1, "true"]]);
    expect($(`[data-testid="${prefix}-editor"] .data-clear-footer-row [data-testid="${prefix}-form-save"]`)).not.toBeNull();

    await click($(`[data-testid="${prefix}-data-clear"]`));
    expect(state()).toEqual([[false, 0, null], [false, 0, null]]);
    await click($(`[data-testid="${prefix}-clear"]`));
    expect($<HTMLInputElement>(`[data-testid="${titleId}"]`)?.value).toBe("");
    expect($(`[data-testid="${prefix}-editor"]`)).not.toBeNull();
    const stored = await planningService.snapshot();
    expect([...stored.projects, ...stored.routeNodes].map((record) => record.title)).toEqual(expect.arrayContaining(["Soil study", "Sampling"]));

    await click($(`[data-testid="${prefix}-editor-close"]`));
    await click($(`[data-testid="${create}"]`));
    await until(() => !!$(`[data-testid="${prefix}-editor"]`));
    expect($(`[data-testid="${prefix}-delete"]`)).toBeNull();
    expect($<HTMLButtonElement>(`[data-testid="${prefix}-clear"]`)?.disabled).toBe(true);
  });
});

/** Fills the window's local storage to the last code unit, so the next planning save that grows the store is refused. */
function fillLocalStorage() {
  let n = 0;
  for (let size = 1 << 20; size >= 1; size = Math.floor(size / 2)) {
    for (;;) {
      try {
        localStorage.setItem(`filler-${n++}`, "x".repeat(size));
      } catch {
        break;
      }
    }
  }
}

describe("a save the full local store refuses", () => {
  const full = {
    "en-US": "The local planning store is full (the window's local storage holds at most 5 MiB); nothing was saved.",
    "zh-CN": "本地规划存储已满（窗口本地存储最多 5 MiB），未保存任何内容。",
  };
  it.each([
    ["project", <ProjectsPage />, "/projects", "Soil study", ["project-create"], "project-form-name", "project-form-save", "project-editor"],
    ["route", <RoutesPage />, "/routes?projectId=project-1", "Sampling", ["route-create"], "route-form-title", "route-form-save", "route-editor"],
    ["task", <TasksPage />, "/tasks", "Label tubes", ["task-create"], "task-form-title", "task-form-save", "task-editor"],
    ["routine", <TasksPage />, "/tasks", "Read papers", ["routine-create"], "routine-form-title", "routine-form-save", "routine-editor"],
    ["route checkpoint", <RoutesPage />, "/routes?projectId=project-1", "Sampling", ["route-card", "checkpoint-create"], "checkpoint-form-title", "checkpoint-form-save", "checkpoint-form"],
  ] as const)("%s: the dialog says in both languages that the store is full, keeps what was typed and stores nothing", async (_name, element, path, text, open, titleId, saveId, dialogId) => {
    for (const language of ["zh-CN", "en-US"] as const) {
      seed();
      localStorage.setItem("tessary.language", language);
      const before = localStorage.getItem("vorlix.planning.v1");
      await render(element, path, text);
      for (const id of open) {
        await click($(`[data-testid="${id}"]`));
        await until(() => !!$(`[data-testid="${id === "route-card" ? "route-editor" : dialogId}"]`));
      }
      await type($(`[data-testid="${titleId}"]`), "Filler-proof title");
      fillLocalStorage();
      await click($(`[data-testid="${saveId}"]`));
      await until(() => !!$(`[data-testid="${dialogId}"] [role="alert"]`));
      expect($(`[data-testid="${dialogId}"] [role="alert"]`)?.textContent).toBe(full[language]);
      expect($<HTMLInputElement>(`[data-testid="${titleId}"]`)?.value).toBe("Filler-proof title");
      expect(localStorage.getItem("vorlix.planning.v1")).toBe(before);
      // The feedback keeps the code for whoever reads the record of the failure.
      expect(feedbackStore.all().some((entry) => [entry.summary, ...entry.details].includes("PLANNING_REPOSITORY_WRITE_FAILED"))).toBe(true);
      await page.unmount();
      localStorage.clear();
    }
  });
});

async function choose(element: HTMLSelectElement | null, value: string) {
  expect(element).not.toBeNull();
  await act(async () => {
    if (element) element.value = value;
    element?.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("a late save of one dialog while the person has another open", () => {
  // A: the dialog saved, its write held, then closed; B: the dialog opened since, for a new record or another one.
  const cases = [
    {
      name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", write: "createTask", operation: "planning.createTask",
      openA: ['[data-testid="task-create"]'], projectOfA: ".task-form select", openB: ['[data-testid="task-card"]'],
      dialog: "task-editor", titleId: "task-form-title", saveId: "task-form-save", chosen: '[data-testid="tasks-project-select"]',
    },
    {
      name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", write: "createRouteNode", operation: "planning.createRouteNode",
      openA: ['[data-testid="route-create"]'], projectOfA: ".route-form select", openB: ['[data-testid="route-card"]'],
      dialog: "route-editor", titleId: "route-form-title", saveId: "route-form-save", chosen: '[data-testid="routes-project-select"]',
    },
    {
      name: "project", element: <ProjectsPage />, path: "/projects", text: "Soil study", write: "createProject", operation: "planning.createProject",
      openA: ['[data-testid="project-create"]'], openB: ['[data-testid="project-edit"]'],
      dialog: "project-editor", titleId: "project-form-name", saveId: "project-form-save", chosen: '[role="tab"][aria-selected="true"]',
    },
    {
      name: "routine", element: <TasksPage />, path: "/tasks", text: "Read papers", write: "createResearchRoutine", operation: "planning.createResearchRoutine",
      openA: ['[data-testid="routine-create"]'], openB: ['[data-testid="routine-item"] .secondary-button'],
      dialog: "routine-editor", titleId: "routine-form-title", saveId: "routine-form-save", chosen: '[data-testid="tasks-project-select"]',
    },
    {
      name: "route checkpoint", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", write: "createRouteCheckpoint", operation: "planning.createRouteCheckpoint",
      openA: ['[data-testid="route-card"]', '[data-testid="checkpoint-create"]'], closeA: ".checkpoint-form .button-row .secondary-button", openB: ['[data-testid="checkpoint-create"]'],
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", chosen: '[data-testid="routes-project-select"]',
    },
    {
      name: "task checkpoint", element: <TasksPage />, path: "/tasks", text: "Label tubes", write: "createTaskCheckpoint", operation: "planning.createTaskCheckpoint",
      openA: ['[data-testid="task-card"]', '[data-testid="checkpoint-create"]'], closeA: ".checkpoint-form .button-row .secondary-button", openB: ['[data-testid="checkpoint-create"]'],
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", chosen: '[data-testid="tasks-project-select"]',
    },
  ] as const;
  const storedTitles = async () => {
    const stored = await planningService.snapshot();
    return [stored.projects, stored.routeNodes, stored.tasks, stored.researchRoutines, stored.routeCheckpoints, stored.taskCheckpoints].flat().map((record) => record.title);
  };
  const shownChoice = (selector: string) => {
    const element = $(selector);
    return element instanceof HTMLSelectElement ? element.value : element?.textContent;
  };

  it.each(cases.flatMap((row) => (["success", "failure"] as const).map((answer) => [row.name, answer, row] as const)))(
    "%s, %s: the dialog opened since stays open with its text and no word of the other's answer; the person is not moved",
    async (_name, answer, row) => {
      await render(row.element, row.path, row.text);
      const open = async (selectors: readonly string[]) => {
        for (const selector of selectors) await click($(selector));
        await until(() => !!$(`[data-testid="${row.dialog}"]`));
      };
      const choiceBefore = shownChoice(row.chosen);
      await open(row.openA);
      await type($(`[data-testid="${row.titleId}"]`), "甲");
      // A record of another project: a save that moved the person would show that project.
      if ("projectOfA" in row) await choose($<HTMLSelectElement>(row.projectOfA), "project-2");
      const release = holdNext(planningService, row.write);
      await click($(`[data-testid="${row.saveId}"]`));
      await click($("closeA" in row ? row.closeA : `[data-testid="${row.dialog}-close"]`));
      expect($(`[data-testid="${row.dialog}"]`)).toBeNull();

      await open(row.openB);
      await type($(`[data-testid="${row.titleId}"]`), "乙");
      await act(async () => release(answer === "failure" ? new Error("The disk is full.") : undefined));
      // A's save has ended once B's Save is enabled again (or B is gone); then its reload lands.
      await until(() => !$<HTMLButtonElement>(`[data-testid="${row.saveId}"]`)?.disabled);
      for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 20)));

      expect($<HTMLInputElement>(`[data-testid="${row.dialog}"] [data-testid="${row.titleId}"]`)?.value).toBe("乙");
      expect($(`[data-testid="${row.dialog}"] [role="alert"]`)).toBeNull();
      expect(shownChoice(row.chosen)).toBe(choiceBefore);
      const titles = await storedTitles();
      expect(titles.includes("甲")).toBe(answer === "success");
      expect(titles).not.toContain("乙");
      // A failure is still said, by the feedback.
      if (answer === "failure") expect(feedbackStore.all().some((entry) => entry.operation === row.operation && entry.severity === "error")).toBe(true);
    },
  );
});

/** Takes back what fillLocalStorage put there. */
function emptyLocalStorage() {
  for (const key of Object.keys(localStorage)) if (key.startsWith("filler-")) localStorage.removeItem(key);
}

describe("a delete the store refuses, asked from an editor", () => {
  // Said as a delete, not as a save.
  const full = {
    "en-US": "The local planning store is full (the window's local storage holds at most 5 MiB); nothing was deleted.",
    "zh-CN": "本地规划存储已满（窗口本地存储最多 5 MiB），未删除任何内容。",
  };
  const named = { "en-US": (title: string) => `“${title}”: ${full["en-US"]}`, "zh-CN": (title: string) => `“${title}”：${full["zh-CN"]}` };
  const checkpointClose = ".checkpoint-form .button-row .secondary-button";
  // A: the editor of a stored record, whose delete is refused; B: an editor opened since, for a new record.
  const cases = [
    {
      name: "project", element: <ProjectsPage />, path: "/projects", text: "Soil study", stored: "Soil study", write: "deleteProject",
      openA: ['[data-testid="project-edit"]', '[data-testid="project-data-clear"]'], deleteId: "project-delete", closeA: '[data-testid="project-editor-close"]',
      openB: ['[data-testid="project-create"]'], dialog: "project-editor", titleId: "project-form-name",
    },
    {
      name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", stored: "Sampling", write: "deleteRouteNode",
      openA: ['[data-testid="route-card"]', '[data-testid="route-data-clear"]'], deleteId: "route-delete", closeA: '[data-testid="route-editor-close"]',
      openB: ['[data-testid="route-create"]'], dialog: "route-editor", titleId: "route-form-title",
    },
    {
      name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", stored: "Label tubes", write: "deleteTask",
      openA: ['[data-testid="task-card"]'], deleteId: "task-delete", closeA: '[data-testid="task-editor-close"]',
      openB: ['[data-testid="task-create"]'], dialog: "task-editor", titleId: "task-form-title",
    },
    {
      name: "routine", element: <TasksPage />, path: "/tasks", text: "Read papers", stored: "Read papers", write: "deleteResearchRoutine",
      openA: ['[data-testid="routine-item"] .secondary-button'], deleteId: "routine-delete", closeA: '[data-testid="routine-editor-close"]',
      openB: ['[data-testid="routine-create"]'], dialog: "routine-editor", titleId: "routine-form-title",
    },
    {
      name: "route checkpoint", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", stored: "First batch", write: "deleteRouteCheckpoint",
      openA: ['[data-testid="route-card"]', '[data-testid="checkpoint-edit"]'], deleteId: "checkpoint-delete", closeA: checkpointClose,
      openB: ['[data-testid="checkpoint-create"]'], dialog: "checkpoint-form", titleId: "checkpoint-form-title",
    },
    {
      name: "task checkpoint", element: <TasksPage />, path: "/tasks", text: "Label tubes", stored: "First batch", write: "deleteTaskCheckpoint",
      openA: ['[data-testid="task-card"]', '[data-testid="checkpoint-edit"]'], deleteId: "checkpoint-delete", closeA: checkpointClose,
      openB: ['[data-testid="checkpoint-create"]'], dialog: "checkpoint-form", titleId: "checkpoint-form-title",
    },
  ] as const;
  const storedTitles = async () => {
    const stored = await planningService.snapshot();
    return [stored.projects, stored.routeNodes, stored.tasks, stored.researchRoutines, stored.routeCheckpoints, stored.taskCheckpoints].flat().map((record) => record.title);
  };

  it.each(cases.map((row) => [row.name, row] as const))(
    "%s: the editor it was asked from says why as a delete in both languages and keeps what was typed; an editor opened since hears nothing of it, the feedback names the record",
    async (_name, row) => {
      for (const language of ["zh-CN", "en-US"] as const) {
        await seedWithCheckpoints(language);
        await render(row.element, row.path, row.text);
        const open = async (selectors: readonly string[]) => {
          for (const selector of selectors) {
            await until(() => !!$(selector));
            await click($(selector));
          }
          await until(() => !!$(`[data-testid="${row.dialog}"]`));
        };
        const remove = async () => {
          await click($(`[data-testid="${row.deleteId}"]`));
          await until(() => !!$(".operation-confirm-dialog"));
          await click($(".operation-confirm-dialog .danger-button"));
        };
        const operation = `planning.${row.write}`;

        // Refused (the local store full when the held delete goes on) after the person closed A and
        // began B: B stays as it is, and the feedback names A's record.
        await open(row.openA);
        const release = holdNext(planningService, row.write);
        await remove();
        await click($(row.closeA));
        await open(row.openB);
        await type($(`[data-testid="${row.titleId}"]`), "乙");
        fillLocalStorage();
        await act(async () => release());
        await until(() => feedbackStore.all().some((entry) => entry.operation === operation && entry.severity === "error"));
        emptyLocalStorage();
        expect($<HTMLInputElement>(`[data-testid="${row.dialog}"] [data-testid="${row.titleId}"]`)?.value).toBe("乙");
        expect($(`[data-testid="${row.dialog}"] [role="alert"]`)).toBeNull();
        const entry = feedbackStore.all().find((e) => e.operation === operation);
        expect(entry?.summary).toBe(named[language](row.stored));
        expect(entry?.details).toContain("PLANNING_REPOSITORY_WRITE_FAILED");
        await click($(row.closeA));

        // Refused while A is open: A says why, in the page's language, and keeps what was typed.
        await open(row.openA);
        await type($(`[data-testid="${row.titleId}"]`), "甲");
        fillLocalStorage();
        await remove();
        await until(() => !!$(`[data-testid="${row.dialog}"] [role="alert"]`));
        emptyLocalStorage();
        expect($(`[data-testid="${row.dialog}"] [role="alert"]`)?.textContent).toBe(full[language]);
        expect($<HTMLInputElement>(`[data-testid="${row.titleId}"]`)?.value).toBe("甲");
        expect(await storedTitles()).toContain(row.stored);
        await page.unmount();
        localStorage.clear();
      }
    },
  );
});

describe("a delete whose operation log and bin entry the database refuses", () => {
  // The delete stands; its log and bin entry go in one list, refused as a whole and said so in the
  // page's words, the store's own words kept in the entry's details.
  const said = {
    project: ["数据库正忙，课题已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the project was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
    route: ["数据库正忙，路线已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the route was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
    task: ["数据库正忙，任务已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the task was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
    routine: ["数据库正忙，科研例行已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the routine was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
    "route checkpoint": ["数据库正忙，推进节点已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the checkpoint was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
    "task checkpoint": ["数据库正忙，任务推进节点已删除，但其操作日志和回收站记录均未保存；请稍后重试。", "The database is busy; the task checkpoint was deleted, but neither its operation log nor its recycle-bin entry was saved. Please try again in a moment."],
  } as const;
  const cases = [
    { name: "project", element: <ProjectsPage />, path: "/projects", text: "Soil study", open: ['[data-testid="project-edit"]', '[data-testid="project-data-clear"]'], deleteId: "project-delete", write: "deleteProject", list: "projects", stored: "Soil study" },
    { name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]', '[data-testid="route-data-clear"]'], deleteId: "route-delete", write: "deleteRouteNode", list: "routeNodes", stored: "Sampling" },
    { name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]'], deleteId: "task-delete", write: "deleteTask", list: "tasks", stored: "Label tubes" },
    { name: "routine", element: <TasksPage />, path: "/tasks", text: "Read papers", open: ['[data-testid="routine-item"] .secondary-button'], deleteId: "routine-delete", write: "deleteResearchRoutine", list: "researchRoutines", stored: "Read papers" },
    { name: "route checkpoint", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]', '[data-testid="checkpoint-edit"]'], deleteId: "checkpoint-delete", write: "deleteRouteCheckpoint", list: "routeCheckpoints", stored: "First batch" },
    { name: "task checkpoint", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]', '[data-testid="checkpoint-edit"]'], deleteId: "checkpoint-delete", write: "deleteTaskCheckpoint", list: "taskCheckpoints", stored: "First batch" },
  ] as const;

  it.each(cases.map((row) => [row.name, row] as const))("%s: said in both languages, nothing of the trail stored; unrefused, both are stored", async (_name, row) => {
    const { collectionRepository } = await import("../data/collections/repository");
    const trail = async () => [(await collectionRepository("operationLogs").list()).length, (await collectionRepository("recycleEntries").list()).length];
    const deleted = async () => ((await planningService.snapshot())[row.list] as { title?: unknown; deletedAt?: unknown }[]).some((record) => record.title === row.stored && !!record.deletedAt);
    for (const [index, language] of (["zh-CN", "en-US", "unrefused"] as const).entries()) {
      await seedWithCheckpoints(language === "unrefused" ? "en-US" : language);
      lists.refuse = language === "unrefused" ? undefined : "failed to save SQLite record: database is locked";
      try {
        await render(row.element, row.path, row.text);
        for (const selector of row.open) {
          await until(() => !!$(selector));
          await click($(selector));
        }
        await until(() => !!$(`[data-testid="${row.deleteId}"]`));
        await click($(`[data-testid="${row.deleteId}"]`));
        await until(() => !!$(".operation-confirm-dialog"));
        await click($(".operation-confirm-dialog .danger-button"));
        await until(() => feedbackStore.all().some((entry) => entry.operation === `planning.${row.write}`));
      } finally {
        lists.refuse = undefined;
      }
      const entry = feedbackStore.all().find((e) => e.operation === `planning.${row.write}`);
      expect(await deleted()).toBe(true);
      if (language === "unrefused") {
        expect(await trail()).toEqual([1, 1]);
        expect(entry?.details.some((detail) => detail.includes("operation log"))).toBe(false);
      } else {
        expect(entry?.summary).toBe(said[row.name][index]);
        expect(entry?.details).toContain("failed to save SQLite record: database is locked");
        expect(await trail()).toEqual([0, 0]);
      }
      for (const shown of feedbackStore.all()) feedbackStore.dismiss(shown.id);
      await page.unmount();
      localStorage.clear();
    }
  });
});

describe("the dialog's own save answering while a form inside it holds text", () => {
  const kept = {
    task: { "en-US": "Task saved. The checkpoint form still holds unsaved text, so this dialog stays open.", "zh-CN": "任务已保存。推进节点表单中还有未保存的内容，对话框保持打开。" },
    route: { "en-US": "Route saved. The checkpoint form still holds unsaved text, so this dialog stays open.", "zh-CN": "路线已保存。推进节点表单中还有未保存的内容，对话框保持打开。" },
  };
  const cases = [
    { name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", card: "task-card", write: "updateTask", prefix: "task", titleId: "task-form-title", list: "tasks", checkpoints: "taskCheckpoints" },
    { name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", card: "route-card", write: "updateRouteNode", prefix: "route", titleId: "route-form-title", list: "routeNodes", checkpoints: "routeCheckpoints" },
  ] as const;
  // When the checkpoint form was opened: before the dialog's Save was pressed, or while it saved; "untouched": opened, nothing typed.
  const whens = ["before the save", "during the save", "untouched"] as const;

  it.each(cases.flatMap((row) => whens.map((when) => [row.name, when, row] as const)))(
    "%s, checkpoint form opened %s: the dialog stays open with the checkpoint's text and says so, in both languages; only what the person saved is stored",
    async (_name, when, row) => {
      for (const language of ["zh-CN", "en-US"] as const) {
        seed();
        localStorage.setItem("tessary.language", language);
        await render(row.element, row.path, row.text);
        await click($(`[data-testid="${row.card}"]`));
        await until(() => !!$('[data-testid="checkpoint-create"]'));
        await type($(`[data-testid="${row.titleId}"]`), "甲 renamed");
        const openCheckpoint = async () => {
          await click($('[data-testid="checkpoint-create"]'));
          if (when !== "untouched") await type($('[data-testid="checkpoint-form-title"]'), "检查点草稿");
        };
        if (when === "before the save") await openCheckpoint();
        const release = holdNext(planningService, row.write);
        await click($(`[data-testid="${row.prefix}-form-save"]`));
        if (when !== "before the save") await openCheckpoint();
        await act(async () => release());
        await until(() => !$<HTMLButtonElement>(`[data-testid="${row.prefix}-form-save"]`)?.disabled);
        for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 20)));

        const stored = await planningService.snapshot();
        expect(stored[row.list].map((record) => record.title)).toContain("甲 renamed");
        if (when === "untouched") {
          // Nothing typed inside: the dialog closes as its save asks.
          expect($(`[data-testid="${row.prefix}-editor"]`)).toBeNull();
        } else {
          expect($<HTMLInputElement>('[data-testid="checkpoint-form-title"]')?.value).toBe("检查点草稿");
          expect($(`[data-testid="${row.prefix}-editor-kept"]`)?.textContent).toBe(kept[row.name][language]);
          expect(stored[row.checkpoints]).toHaveLength(0);
          // The checkpoint is stored by its own save; the dialog then stays for the person to close.
          await click($('[data-testid="checkpoint-form-save"]'));
          await until(() => $$('[data-testid="checkpoint-item"]').length === 1);
          expect((await planningService.snapshot())[row.checkpoints].map((record) => record.title)).toEqual(["检查点草稿"]);
          expect($(`[data-testid="${row.prefix}-editor"]`)).not.toBeNull();
        }
        await page.unmount();
        localStorage.clear();
      }
    },
  );
});

describe("the checkpoints of a task or route whose own delete runs", () => {
  const cases = [
    { name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]'], deleteId: "task-delete", write: "deleteTask", dialog: "task-editor", list: "tasks" },
    {
      name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]', '[data-testid="route-data-clear"]'], deleteId: "route-delete",
      write: "deleteRouteNode", dialog: "route-editor", list: "routeNodes",
    },
  ] as const;
  const disabled = (selector: string) => !!$<HTMLButtonElement | HTMLInputElement>(selector)?.disabled;
  const locked = () => ['[data-testid="checkpoint-create"]', '[data-testid="checkpoint-edit"]', '[data-testid="checkpoint-form-title"]', '[data-testid="checkpoint-form-save"]'].map(disabled);

  it.each(cases.map((row) => [row.name, row] as const))("%s: no checkpoint is opened or typed while the delete runs; a refused delete gives them back", async (_name, row) => {
    await seedWithCheckpoints("en-US");
    await render(row.element, row.path, row.text);
    for (const selector of row.open) {
      await until(() => !!$(selector));
      await click($(selector));
    }
    await until(() => !!$('[data-testid="checkpoint-item"]'));
    // A checkpoint form open, untouched, before the delete is asked.
    await click($('[data-testid="checkpoint-create"]'));
    const remove = async () => {
      await click($(`[data-testid="${row.deleteId}"]`));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
    };

    // Refused: the checkpoints are the person's again.
    let release = holdNext(planningService, row.write);
    await remove();
    expect(locked()).toEqual([true, true, true, true]);
    fillLocalStorage();
    await act(async () => release());
    await until(() => !!$(`[data-testid="${row.dialog}"] [role="alert"]`));
    emptyLocalStorage();
    expect(locked()).toEqual([false, false, false, false]);

    // Landed: the dialog closes with nothing typed in it since the delete was confirmed.
    release = holdNext(planningService, row.write);
    await remove();
    expect(locked()).toEqual([true, true, true, true]);
    await act(async () => release());
    await until(() => !$(`[data-testid="${row.dialog}"]`));
    expect((await planningService.snapshot())[row.list].find((record) => record.title === row.text)?.deletedAt).toBeTruthy();
  });
});

describe("a save of a form whose record was deleted meanwhile, with text typed", () => {
  const gone = (what: string, zh: string) => ({ "en-US": `This ${what} no longer exists or was deleted; nothing was saved.`, "zh-CN": `该${zh}已不存在或已删除，未保存任何内容。` });
  // The record is deleted by title from its list, after the form opened.
  const cases = [
    { name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]'], list: "tasks", title: "Label tubes", dialog: "task-editor", titleId: "task-form-title", saveId: "task-form-save", gone: gone("task", "任务") },
    { name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]'], list: "routeNodes", title: "Sampling", dialog: "route-editor", titleId: "route-form-title", saveId: "route-form-save", gone: gone("route", "路线") },
    { name: "project", element: <ProjectsPage />, path: "/projects", text: "Soil study", open: ['[data-testid="project-edit"]'], list: "projects", title: "Soil study", dialog: "project-editor", titleId: "project-form-name", saveId: "project-form-save", gone: gone("project", "课题") },
    {
      name: "routine", element: <TasksPage />, path: "/tasks", text: "Read papers", open: ['[data-testid="routine-item"] .secondary-button'], list: "researchRoutines", title: "Read papers", dialog: "routine-editor",
      titleId: "routine-form-title", saveId: "routine-form-save", gone: gone("routine", "科研例行"),
    },
    {
      name: "route checkpoint", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]', '[data-testid="checkpoint-edit"]'], list: "routeCheckpoints", title: "First batch",
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", gone: gone("checkpoint", "推进节点"),
    },
    {
      name: "task checkpoint", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]', '[data-testid="checkpoint-edit"]'], list: "taskCheckpoints", title: "First batch",
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", gone: gone("task checkpoint", "任务推进节点"),
    },
    // A new checkpoint whose task or route is the record gone.
    {
      name: "new route checkpoint", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", open: ['[data-testid="route-card"]', '[data-testid="checkpoint-create"]'], list: "routeNodes", title: "Sampling",
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", gone: gone("route", "路线"),
    },
    {
      name: "new task checkpoint", element: <TasksPage />, path: "/tasks", text: "Label tubes", open: ['[data-testid="task-card"]', '[data-testid="checkpoint-create"]'], list: "tasks", title: "Label tubes",
      dialog: "checkpoint-form", titleId: "checkpoint-form-title", saveId: "checkpoint-form-save", gone: gone("task", "任务"),
    },
  ] as const;

  it.each(cases.map((row) => [row.name, row] as const))("%s: the form stays with the text typed and says in both languages that the record is gone; nothing is stored", async (_name, row) => {
    for (const language of ["zh-CN", "en-US"] as const) {
      await seedWithCheckpoints(language);
      await render(row.element, row.path, row.text);
      for (const selector of row.open) {
        await until(() => !!$(selector));
        await click($(selector));
      }
      await until(() => !!$(`[data-testid="${row.dialog}"]`));
      await type($(`[data-testid="${row.titleId}"]`), "甲 typed");
      deleteElsewhere(row.list, row.title);
      await click($(`[data-testid="${row.saveId}"]`));
      await until(() => !!$(`[data-testid="${row.dialog}"] [role="alert"]`));
      for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 20)));
      expect($(`[data-testid="${row.dialog}"] [role="alert"]`)?.textContent).toBe(row.gone[language]);
      expect($<HTMLInputElement>(`[data-testid="${row.titleId}"]`)?.value).toBe("甲 typed");
      expect(localStorage.getItem("vorlix.planning.v1")).not.toContain("甲 typed");
      await page.unmount();
      localStorage.clear();
    }
  });
});

/** The Soil study project's editor opened with "甲 typed" in its name, then the project deleted or archived by another window. */
async function editSoilStudyChangedElsewhere(language: "zh-CN" | "en-US", change: "deleted" | "archived"): Promise<void> {
  await seedWithCheckpoints(language);
  await render(<ProjectsPage />, "/projects", "Soil study");
  await click($('[data-testid="project-edit"]'));
  await until(() => !!$('[data-testid="project-editor"]'));
  await type($('[data-testid="project-form-name"]'), "甲 typed");
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1") ?? "{}");
  const project = envelope.snapshot.projects.find((record: { title?: string; name?: string }) => (record.name ?? record.title) === "Soil study");
  Object.assign(project, change === "deleted" ? { deletedAt: new Date().toISOString() } : { status: "archived", archivedAt: new Date().toISOString() });
  envelope.revision = String(Number(envelope.revision) + 1);
  localStorage.setItem("vorlix.planning.v1", JSON.stringify(envelope));
}

describe("a project's save refused for the project archived meanwhile", () => {
  it("keeps the editor with the text typed and says in both languages that the project was archived; nothing is stored", async () => {
    const said = { "zh-CN": "该课题已在别处归档，未保存任何内容；恢复后才能编辑。", "en-US": "This project was archived elsewhere; nothing was saved. Restore it to edit it." };
    for (const language of ["zh-CN", "en-US"] as const) {
      // Another window archives it.
      await editSoilStudyChangedElsewhere(language, "archived");
      await click($('[data-testid="project-form-save"]'));
      await until(() => !!$('[data-testid="project-editor"] [role="alert"]'));
      expect($('[data-testid="project-editor"] [role="alert"]')?.textContent).toBe(said[language]);
      expect($<HTMLInputElement>('[data-testid="project-form-name"]')?.value).toBe("甲 typed");
      expect(localStorage.getItem("vorlix.planning.v1")).not.toContain("甲 typed");
      await page.unmount();
      localStorage.clear();
    }
  });
});

describe("a project's confirmed delete from its editor, the project deleted or archived elsewhere meanwhile", () => {
  const said = {
    deleted: { "zh-CN": "该课题已不存在或已删除，未删除任何内容。", "en-US": "This project no longer exists or was deleted; nothing was deleted." },
    archived: { "zh-CN": "该课题已在别处归档，未删除任何内容；恢复后才能删除。", "en-US": "This project was archived elsewhere; nothing was deleted. Restore it to delete it." },
  };
  // Still listed: the question is asked and the store refuses; reloaded: the list no longer holds it.
  const rows = (["deleted", "archived"] as const).flatMap((change) => (["listed", "reloaded"] as const).map((list) => [change, list] as const));

  it.each(rows)("%s, the page's list %s: the editor keeps the text and says which in both languages; nothing is stored", async (change, list) => {
    for (const language of ["zh-CN", "en-US"] as const) {
      await editSoilStudyChangedElsewhere(language, change);
      const stored = localStorage.getItem("vorlix.planning.v1");
      if (list === "reloaded") {
        await act(async () => void publishRefreshEvent({
          id: newRefreshEventId(), keys: ["project.changed"], affectedEntities: [], affectedScopes: [], source: "another window", warnings: [], errors: [], skipped: [], createdAt: new Date().toISOString(),
        }));
        await until(() => !$$('[data-testid="project-tab"]').some((tab) => tab.textContent?.includes("Soil study")));
      }
      await click($('[data-testid="project-data-clear"]'));
      await click($('[data-testid="project-delete"]'));
      if (list === "listed") {
        await until(() => !!$(".operation-confirm-dialog"));
        await click($(".operation-confirm-dialog .danger-button"));
      }
      await until(() => !!$('[data-testid="project-editor"] [role="alert"]'));
      expect($('[data-testid="project-editor"] [role="alert"]')?.textContent).toBe(said[change][language]);
      expect($<HTMLInputElement>('[data-testid="project-form-name"]')?.value).toBe("甲 typed");
      expect(localStorage.getItem("vorlix.planning.v1")).toBe(stored);
      await page.unmount();
      localStorage.clear();
    }
  });
});

describe("the feedback entry of a write refused for its record gone", () => {
  const said = (en: string, zh: string) => ({ "en-US": en, "zh-CN": zh });
  const checkpointOpen = async () => {
    await click($('[data-testid="task-card"]'));
    await until(() => !!$('[data-testid="checkpoint-item"]'));
  };
  const rows = [
    {
      name: "a new checkpoint's save", element: <TasksPage />, path: "/tasks", text: "Label tubes", page: "tasks", projectId: "project-1", operation: "planning.createTaskCheckpoint", list: "tasks", title: "Label tubes",
      open: async () => {
        await checkpointOpen();
        await click($('[data-testid="checkpoint-create"]'));
        await type($('[data-testid="checkpoint-form-title"]'), "Second batch");
      },
      press: '[data-testid="checkpoint-form-save"]', said: said("This task no longer exists or was deleted; nothing was saved.", "该任务已不存在或已删除，未保存任何内容。"), words: "Task not found: task-1.",
    },
    {
      name: "a checkpoint's status change", element: <TasksPage />, path: "/tasks", text: "Label tubes", page: "tasks", projectId: "project-1", operation: "planning.updateTaskCheckpoint", list: "taskCheckpoints", title: "First batch",
      open: checkpointOpen, press: '[data-testid="checkpoint-item"] [data-testid="checkpoint-status-completed"]',
      said: said("This task checkpoint no longer exists or was deleted; nothing was saved.", "该任务推进节点已不存在或已删除，未保存任何内容。"), words: "PLANNING_AUTHORITY_OWNER_DELETED",
    },
    {
      name: "a routine's save", element: <TasksPage />, path: "/tasks", text: "Read papers", page: "tasks", projectId: "project-1", operation: "planning.updateResearchRoutine", list: "researchRoutines", title: "Read papers",
      open: async () => {
        await click($('[data-testid="routine-item"] .secondary-button'));
        await type($('[data-testid="routine-form-title"]'), "Read more papers");
      },
      press: '[data-testid="routine-form-save"]', said: said("This routine no longer exists or was deleted; nothing was saved.", "该科研例行已不存在或已删除，未保存任何内容。"), words: "PLANNING_AUTHORITY_OWNER_DELETED",
    },
    {
      name: "a routine's check-in", element: <TasksPage />, path: "/tasks", text: "Read papers", page: "tasks", projectId: "project-1", operation: "planning.createRoutineCheckIn", list: "researchRoutines", title: "Read papers",
      open: async () => undefined, press: '[data-testid="routine-check"]',
      said: said("This routine no longer exists or was deleted; nothing was saved.", "该科研例行已不存在或已删除，未保存任何内容。"), words: "ResearchRoutine not found: routine-1.",
      // Said on its row too: the page's feedback may be out of view.
      near: '[data-testid="routine-item"] [data-testid="routine-check-refused"]',
    },
    {
      name: "a project's restore", element: <ProjectsPage />, path: "/projects", text: "Coast study", page: "projects", projectId: "project-1", operation: "planning.restoreProject", list: "projects", title: "Soil study",
      open: async () => {
        await click($('[data-testid="projects-show-archived"]'));
        await until(() => $$('[data-testid="project-tab"]').some((tab) => tab.textContent?.includes("Soil study")));
        await click($$('[data-testid="project-tab"]').find((tab) => tab.textContent?.includes("Soil study")) ?? null);
        await until(() => !!$('[data-testid="project-restore"]'));
      },
      press: '[data-testid="project-restore"]', said: said("This record no longer exists or was deleted; nothing was restored.", "该记录已不存在或已删除，未恢复任何内容。"),
      words: "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", near: '[data-testid="project-archived-notice"] [data-testid="project-restore-refused"]',
    },
  ] as const;

  it.each(rows.map((row) => [row.name, row] as const))("%s: the entry leads with the page's sentence in both languages and keeps the store's words; a check-in or a restore says it beside its control too", async (_name, row) => {
    for (const language of ["zh-CN", "en-US"] as const) {
      await seedWithCheckpoints(language);
      // The project to restore is archived before the page opens.
      if (row.operation === "planning.restoreProject") await planningService.updateProject("project-1", { status: "archived" });
      await render(row.element, row.path, row.text);
      await row.open();
      deleteElsewhere(row.list, row.title);
      await click($(row.press));
      await until(() => !!entryOf(row.page, row.projectId, row.operation));
      const entry = entryOf(row.page, row.projectId, row.operation);
      expect([entry?.severity, entry?.summary]).toEqual(["error", row.said[language]]);
      expect(entry?.details.join("\n")).toContain(row.words);
      if ("near" in row) expect($(row.near)?.textContent).toBe(row.said[language]);
      await page.unmount();
      localStorage.clear();
    }
  });
});

describe("a research-trace choice refused beside a save that went through", () => {
  // The reply the window's store sends while another process holds the database.
  const locked = "failed to save SQLite record: database is locked";
  const cases = [
    { name: "task", element: <TasksPage />, path: "/tasks", text: "Label tubes", card: "task-card", prefix: "task", titleId: "task-form-title", saved: "planning.updateTask", projectId: "project-1" },
    { name: "route", element: <RoutesPage />, path: "/routes?projectId=project-1", text: "Sampling", card: "route-card", prefix: "route", titleId: "route-form-title", saved: "planning.updateRouteNode", projectId: "project-1" },
  ] as const;
  const said = {
    "zh-CN": "“Renamed”：已保存，但“显示在课题研究脉络中”的选择未能保存：数据库正忙，该选择保持原样；请稍后重试。",
    "en-US": "“Renamed”: Saved, but the choice “Show in project research trace” was not stored: The database is busy; the choice stays as it was. Please try again in a moment.",
  };

  it.each(cases.map((row) => [row.name, row] as const))("%s: the save stands and the choice not stored is said beside it, in both languages, naming the record", async (_name, row) => {
    for (const language of ["zh-CN", "en-US"] as const) {
      seed();
      localStorage.setItem("tessary.language", language);
      trace.save.mockRejectedValueOnce(new CommandRejection(locked));
      await render(row.element, row.path, row.text);
      await click($(`[data-testid="${row.card}"]`));
      await until(() => !!$(`[data-testid="${row.prefix}-editor"]`));
      await type($(`[data-testid="${row.titleId}"]`), "Renamed");
      await click($(`[data-testid="${row.prefix}-form-trace"]`));
      await click($(`[data-testid="${row.prefix}-form-save"]`));
      await until(() => !$(`[data-testid="${row.prefix}-editor"]`));
      const refused = entryOf(row.prefix === "task" ? "tasks" : "routes", row.projectId, "researchTrace.preference.save");
      expect(refused?.summary).toBe(said[language]);
      expect(refused?.details).toContain(locked);
      // The save's own entry stays beside it.
      expect(entryOf(row.prefix === "task" ? "tasks" : "routes", row.projectId, row.saved)?.severity).toBe("success");
      expect(page.container.textContent).toContain("Renamed");
      await page.unmount();
      localStorage.clear();
    }
  });
});

describe("focus from the address", () => {
  it("routes: a focused route of another project switches the project, opens its collapsed group and marks its card", async () => {
    await render(<RoutesPage />, "/routes?focus=route-2", "Drafting");
    expect($<HTMLSelectElement>('[data-testid="routes-project-select"]')?.value).toBe("project-2");
    const group = $('[data-testid="route-group-planned"]');
    expect(group?.querySelector("button")?.getAttribute("aria-expanded")).toBe("true");
    expect(group?.querySelector('[data-testid="route-card"]')?.className).toContain("is-focused");
    // The focus does not become the shared choice of the other pages.
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBeNull();
  });

  it("tasks: a route of another project switches the project with the route filter set", async () => {
    await render(<TasksPage />, "/tasks?routeNodeId=route-2", "Coast study");
    await until(() => $<HTMLSelectElement>('[data-testid="tasks-project-select"]')?.value === "project-2");
    expect($<HTMLSelectElement>('[data-testid="tasks-route-filter"]')?.value).toBe("route-2");
    // The planned group stays collapsed; the counts are those of the other project's route.
    expect($('[data-testid="task-counts"]')?.textContent).toContain("Total: 1");
    expect($('[data-testid="task-group-planned"]')?.textContent).toContain("(1)");
  });
});

describe("route checkpoints", () => {
  it("refuses a blank title, then creates, re-marks and deletes a checkpoint with the page's texts", async () => {
    await render(<RoutesPage />, "/routes?projectId=project-1", "Sampling");
    await click($('[data-testid="route-card"]'));
    await until(() => !!page.container.ownerDocument.body.textContent?.includes("No progress checkpoints"));

    await click($('[data-testid="checkpoint-create"]'));
    await type($('[data-testid="checkpoint-form-title"]'), "   ");
    await click($('[data-testid="checkpoint-form-save"]'));
    expect($('[data-testid="checkpoint-form"]')?.textContent).toContain("Enter a checkpoint title.");
    expect(await planningService.queryRouteCheckpointsByRouteNode("route-1")).toHaveLength(0);

    await type($('[data-testid="checkpoint-form-title"]'), " First batch ");
    await click($('[data-testid="checkpoint-more-fields"]'));
    await type($('[data-testid="checkpoint-form-description"]'), "  ");
    await click($('[data-testid="checkpoint-form-save"]'));
    await until(() => $$('[data-testid="checkpoint-item"]').length === 1);
    const [stored] = await planningService.queryRouteCheckpointsByRouteNode("route-1");
    expect(stored).toMatchObject({ title: "First batch", status: "planned", orderIndex: 0 });
    expect(stored?.description).toBeUndefined();
    expect(entryOf("routes", "project-1", "planning.createRouteCheckpoint")?.summary).toBe("Checkpoint created.");

    await click($('[data-testid="checkpoint-item"] [data-testid="checkpoint-status-completed"]'));
    await until(() => $('[data-testid="checkpoint-status-completed"]')?.getAttribute("aria-pressed") === "true");
    expect(entryOf("routes", "project-1", "planning.updateRouteCheckpoint")?.summary).toBe("Checkpoint status updated.");

    await click($('[data-testid="checkpoint-edit"]'));
    await click($('[data-testid="checkpoint-delete"]'));
    await until(() => !!$(".operation-confirm-dialog"));
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => $$('[data-testid="checkpoint-item"]').length === 0);
    const deleted = entryOf("routes", "project-1", "planning.deleteRouteCheckpoint");
    expect(deleted).toMatchObject({ severity: "success", summary: "Checkpoint deleted." });
    expect(deleted?.details).toContain("Deleted progress checkpoints cannot be restored at this stage.");
  });
});

describe("tasks page", () => {
  it("a check-in past the target is still written; a routine with a fractional target is refused", async () => {
    await render(<TasksPage />, "/tasks", "Read papers");
    expect($('[data-testid="routine-check"]')?.textContent).toBe("✓");
    await click($('[data-testid="routine-check"]'));
    await until(() => !!$('[data-testid="routine-progress"]')?.textContent?.includes("3/2"));
    expect(entryOf("tasks", "project-1", "planning.createRoutineCheckIn")?.summary).toBe("Routine checked in.");

    await click($('[data-testid="routine-create"]'));
    await type($('[data-testid="routine-form-title"]'), "Write notes");
    for (const count of ["1.5", "0"]) {
      await type($('[data-testid="routine-form-count"]'), count);
      await click($('[data-testid="routine-form-save"]'));
      expect($('[data-testid="routine-form-error"]')?.textContent).toBe("Enter a valid target count.");
    }
    expect(await planningService.queryResearchRoutines()).toHaveLength(1);
  });

  it("a double submit of the routine form sends one create", async () => {
    await render(<TasksPage />, "/tasks", "Read papers");
    await click($('[data-testid="routine-create"]'));
    await type($('[data-testid="routine-form-title"]'), "Write notes");
    const create = vi.spyOn(planningService, "createResearchRoutine");
    const save = $('[data-testid="routine-form-save"]') as HTMLElement;
    await act(async () => {
      save.click();
      save.click();
    });
    await until(() => !$('[data-testid="routine-editor"]'));
    expect(create).toHaveBeenCalledTimes(1);
    expect((await planningService.queryResearchRoutines()).map((r) => r.title).sort()).toEqual(["Read papers", "Write notes"]);
  });

  it("keeps a clicked trace box against a late preference answer, and leaves an unread preference alone", async () => {
    await render(<TasksPage />, "/tasks", "Label tubes");
    let answer: (row: unknown) => void = () => undefined;
    trace.get.mockImplementationOnce(() => new Promise((resolve) => { answer = resolve; }));
    trace.save.mockImplementation(async () => undefined);
    const card = () => $$('[data-testid="task-card"]').find((c) => c.textContent?.includes("Label tubes")) ?? null;
    await click(card());
    await click($('[data-testid="task-form-trace"]'));
    await act(async () => answer({ visibility: "hidden" }));
    expect(($('[data-testid="task-form-trace"]') as HTMLInputElement).checked).toBe(true);
    await click($('[data-testid="task-form-save"]'));
    await until(() => !$('[data-testid="task-editor"]'));
    expect(trace.save).toHaveBeenLastCalledWith("project-1", "task", "task-1", false, true);

    trace.save.mockClear();
    trace.get.mockImplementationOnce(async () => { throw new Error("Preference store unreadable."); });
    await click(card());
    await type($('[data-testid="task-form-title"]'), "Label all tubes");
    await click($('[data-testid="task-form-save"]'));
    await until(() => !$('[data-testid="task-editor"]'));
    expect(trace.save).not.toHaveBeenCalled();
    expect((await planningService.getTaskById("task-1"))?.title).toBe("Label all tubes");
  });

  it("a failed load shows the failure in the board, the routines and the feedback panel, and its retry loads again", async () => {
    vi.spyOn(planningPageModels, "getPlanningTasksPageModel").mockRejectedValueOnce(new Error("Snapshot unreadable."));
    await render(<TasksPage />, "/tasks", "Snapshot unreadable.");
    expect($$(".planning-failed").length).toBe(2);
    expect($('[data-testid="task-output-reminders"]')?.textContent).toContain("Snapshot unreadable.");
    expect($('[data-testid="task-counts"]')).toBeNull();
    expect($('[data-testid="page-load-failure"]')?.textContent).toBe("FailedSnapshot unreadable.Retry");
    await click($('[data-testid="page-load-retry"]'));
    await until(() => !!page.container.textContent?.includes("Label tubes"));
    expect($('[data-testid="page-load-failure"]')).toBeNull();
  });
});

// The next call held until released, to see what a page shows meanwhile; released with a failure, it throws that.
function holdNext<T>(target: T, method: keyof T) {
  const real = (target[method] as (...args: unknown[]) => Promise<unknown>).bind(target);
  let release!: (failure?: Error) => void;
  const held = new Promise<Error | undefined>((resolve) => (release = resolve));
  vi.spyOn(target, method as never).mockImplementationOnce((async (...args: unknown[]) => {
    const failure = await held;
    if (failure) throw failure;
    return real(...args);
  }) as never);
  return release;
}

describe("a page's first load", () => {
  it.each([
    ["routes", <RoutesPage />, "/routes", "getPlanningRoutesPageModel", "No routes yet", "Sampling"],
    ["tasks", <TasksPage />, "/tasks", "getPlanningTasksPageModel", "No research routines yet", "Label tubes"],
  ] as const)("%s: shows its loading state until the load answers, not its empty text", async (_name, element, path, method, emptyText, text) => {
    const release = holdNext(planningPageModels, method);
    await render(element, path, "Loading…");
    expect(page.container.textContent).not.toContain(emptyText);
    await act(async () => release());
    await until(() => !!page.container.textContent?.includes(text));
    expect(page.container.textContent).not.toContain("Loading…");
  });

  it("routes: a failed load shows the failure with a retry that loads again, and no empty list", async () => {
    vi.spyOn(planningPageModels, "getPlanningRoutesPageModel").mockRejectedValueOnce(new Error("Snapshot unreadable."));
    await render(<RoutesPage />, "/routes", "Snapshot unreadable.");
    expect($('[data-testid="page-load-failure"]')?.textContent).toBe("FailedSnapshot unreadable.Retry");
    expect(page.container.textContent).not.toContain("No routes yet");
    await click($('[data-testid="page-load-retry"]'));
    await until(() => !!page.container.textContent?.includes("Sampling"));
    expect($('[data-testid="page-load-failure"]')).toBeNull();
  });
});
