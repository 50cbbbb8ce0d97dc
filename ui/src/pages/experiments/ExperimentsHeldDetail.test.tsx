// The Experiments page while the next detail is being read: the person picks another experiment or
// run and acts on the detail still drawn, or a write of theirs answers after they moved on. Every
// write the page makes is recorded with the record it names.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { experimentRunLifecycleService } from "../../services/experimentRunLifecycle";
import { experimentContextQueries, experimentOutputGenerationService, experimentRunService, experimentService, resultMetricService } from "../../services/windowExperimentServices";
import { fileRefService } from "../../services/windowFileRefService";
import { normalizeWriteFeedback, skippedFeedback } from "../../data/writeFeedback";
import { ExperimentRunUpdateConflictError } from "../../services/experimentServices";
import { feedbackStore } from "../../shell/feedbackStore";
import { getCurrentToast, dismissToast } from "../../shell/toastStore";
import { click, pageMountPoint, seedCollection, type, until } from "../pageTestKit";
import { ExperimentsPage } from "./ExperimentsPage";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const at = (minute: number) => `2026-03-01T10:${String(minute).padStart(2, "0")}:00.000Z`;
const record = { source: "user", tags: [], createdLocalDate: "2026-03-01", createdLocalTime: "1000", schemaVersion: 2 };

function seed(language: string) {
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

/** Holds every read of an experiment's or a run's detail while set. */
let reads: { held: Promise<void>; open: () => void } | undefined;
/** Holds every write while set; each write is recorded first, with the record it names. */
let writeGate: { held: Promise<void>; open: () => void } | undefined;
const writes: string[] = [];
const gate = () => {
  let open!: () => void;
  const held = new Promise<void>((resolve) => (open = resolve));
  return { held, open };
};
const release = async (which: "reads" | "writes") => {
  const opened = which === "reads" ? reads : writeGate;
  if (which === "reads") reads = undefined;
  else writeGate = undefined;
  await act(async () => opened?.open());
};

function holdReadsWhileSet<T extends object>(target: T, key: keyof T) {
  const real = (target[key] as (...args: unknown[]) => Promise<unknown>).bind(target);
  vi.spyOn(target, key as never).mockImplementation((async (...args: unknown[]) => {
    await reads?.held;
    return real(...args);
  }) as never);
}

function recordWrites<T extends object>(target: T, key: keyof T, label: (...args: never[]) => string, answer?: (...args: never[]) => unknown) {
  const real = answer ?? (target[key] as (...args: unknown[]) => unknown).bind(target);
  vi.spyOn(target, key as never).mockImplementation((async (...args: never[]) => {
    writes.push(label(...args));
    await writeGate?.held;
    return (real as (...args: never[]) => unknown)(...args);
  }) as never);
}

function watch() {
  writes.length = 0;
  holdReadsWhileSet(experimentContextQueries, "getExperimentDetailContext");
  holdReadsWhileSet(experimentContextQueries, "getExperimentRunContext");
  recordWrites(experimentService, "updateExperiment", (id: string) => `experiment ${id}`);
  recordWrites(experimentRunService, "updateExperimentRun", (id: string) => `run ${id}`);
  recordWrites(resultMetricService, "updateResultMetric", (id: string) => `metric ${id}`);
  recordWrites(resultMetricService, "createResultMetric", (input: { runId: string }) => `new metric on ${input.runId}`);
  recordWrites(resultMetricService, "setResultMetricKeyResult", (id: string) => `key result ${id}`);
  recordWrites(resultMetricService, "deleteResultMetric", (id: string) => `delete metric ${id}`);
  recordWrites(experimentOutputGenerationService, "createResultItemFromExperiment", (id: string) => `result item from ${id}`);
  recordWrites(experimentRunLifecycleService, "softDeleteExperimentMetadata", (id: string) => `delete experiment ${id}`, async () => ({ status: "success", changed: true, warnings: [] }));
  // Path records need the desktop shell; the record they name is what matters here.
  // "/data/same.csv" is a path its owner already has: the record is kept, not added again.
  recordWrites(fileRefService, "registerFileRef", (input: { ownerId: string }) => `new path on ${input.ownerId}`,
    async (input: { path: string }) => (input.path === "/data/same.csv" ? { state: "reused", fileRef: { id: "ref-run", title: "Run data" }, feedback: {} } : { state: "created", fileRef: { id: "ref-new" }, feedback: {} }));
  recordWrites(fileRefService, "deleteFileRefWithAudit", (input: { id: string }) => `delete path ${input.id}`,
    async () => normalizeWriteFeedback({ status: "success", operation: "fileRef.deleteFileRef.safe", data: true }));
  recordWrites(fileRefService, "replaceFileRefPath", (id: string) => `path ${id}`, async () => ({ state: "created", fileRef: { id: "ref-a" }, feedback: {} }));
}

const page = pageMountPoint();
afterEach(() => {
  reads?.open();
  writeGate?.open();
  reads = writeGate = undefined;
  feedbackStore.all().forEach((entry) => feedbackStore.dismiss(entry.id));
  const toast = getCurrentToast();
  if (toast) dismissToast(toast.id);
  vi.restoreAllMocks();
});

const $ = (selector: string) => page.container.querySelector<HTMLElement>(selector) ?? document.querySelector<HTMLElement>(selector);
const text = (testId: string) => $(`[data-testid="${testId}"]`)?.textContent ?? undefined;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 60)));
const DIALOGS = ["experiment-form", "run-form", "metric-editor", "experiment-paths-editor", "run-paths-editor", "result-item-dialog"];
const openEditors = () => DIALOGS.filter((id) => $(`[data-testid="${id}"]`));
const question = () => document.querySelector(".operation-confirm-dialog")?.textContent ?? "";

async function start(language = "en-US") {
  seed(language);
  watch();
  await page.mount(
    <I18nProvider>
      <MemoryRouter initialEntries={["/experiments"]}>
        <Routes><Route path="/experiments" element={<ExperimentsPage />} /></Routes>
      </MemoryRouter>
    </I18nProvider>,
  );
  await until(() => text("experiment-detail-title") === "Poach time" && text("run-detail-title") === "Four minutes" && !!$('[data-testid="metric-card"]'));
}

const MOVES = {
  experiment: { card: "experiment-card", title: "Water temperature", shown: "experiment-detail-title", landed: () => text("run-detail-title") === "Cold start" },
  run: { card: "run-card", title: "Three minutes", shown: "run-detail-title", landed: () => text("run-detail-title") === "Three minutes" && !$('[data-testid="run-reading"]') },
} as const;

async function pick(move: keyof typeof MOVES) {
  const { card, title } = MOVES[move];
  await click([...page.container.querySelectorAll(`[data-testid="${card}"]`)].find((node) => node.textContent?.includes(title)) ?? null);
}

const expandPaths = (panel: string) => async () => {
  if ($(`[data-testid="${panel}"] .route-group__toggle`)?.getAttribute("aria-expanded") === "false") await click($(`[data-testid="${panel}"] .route-group__toggle`));
};
const fill = (selector: string, value: string) => async () => type($(selector) as HTMLInputElement, value);
const press = (selector: string) => async () => click($(selector));
/** For what opens after a read: waits for it first. */
const pressWhenShown = (selector: string) => async () => {
  await until(() => !!$(selector));
  await click($(selector));
};
const confirm = pressWhenShown(".operation-confirm-dialog .danger-button");

/** Each action: the steps that open it on the detail shown, the steps that finish it, and the move that leaves that detail. */
type HeldAction = { move: keyof typeof MOVES; open: (() => Promise<void>)[]; finish: (() => Promise<void>)[] };

// The path record actions of an experiment or a run: the same panel under the owner's name.
const pathActions = (owner: "experiment" | "run") => {
  const panel = `${owner}-paths`;
  const open = (action: string) => [expandPaths(panel), press(`[data-testid="${panel}"] [data-testid="path-record-${action}"]`)];
  const save = (field: string, value: string) => [fill(`[data-testid="${panel}-${field}"]`, value), press(`[data-testid="${panel}-save"]`)];
  return {
    add: (path: string): HeldAction => ({ move: owner, open: [expandPaths(panel), press(`[data-testid="${panel}-add"]`)], finish: save("path", path) }),
    edit: (title: string): HeldAction => ({ move: owner, open: open("edit"), finish: save("title", title) }),
    remove: (): HeldAction => ({ move: owner, open: open("delete"), finish: [confirm] }),
  };
};
const experimentPaths = pathActions("experiment");
const runPaths = pathActions("run");

const ACTIONS: Record<string, HeldAction> = {
  "experiment edit": { move: "experiment", open: [press('[data-testid="experiment-edit"]')], finish: [fill('[data-testid="experiment-form-title"]', "Poach time (fixed)"), press('[data-testid="experiment-form-save"]')] },
  "delete from the experiment form": {
    move: "experiment", open: [press('[data-testid="experiment-edit"]')],
    // The question asked is recorded as a write would be, then cancelled.
    finish: [press('[data-testid="experiment-form-data-clear"]'), press('[data-testid="experiment-form-delete"]'), async () => void writes.push(`asked: ${question()}`), pressWhenShown(".operation-confirm-dialog .secondary-button")],
  },
  "experiment path record add": experimentPaths.add("/data/new.csv"),
  "experiment path record edit": experimentPaths.edit("Poach data (fixed)"),
  "experiment path record delete": experimentPaths.remove(),
  "generation from the experiment": { move: "experiment", open: [press('[data-testid="experiment-generate"]')], finish: [pressWhenShown('[data-testid="result-item-confirm"]')] },
  "run edit": { move: "run", open: [press('[data-testid="run-edit"]')], finish: [fill('[data-testid="run-form-title"]', "Four minutes (fixed)"), press('[data-testid="run-form-save"]')] },
  "run path record add": runPaths.add("/data/run.csv"),
  "run path record add of a path it has": runPaths.add("/data/same.csv"),
  "run path record edit": runPaths.edit("Run data (fixed)"),
  "run path record delete": runPaths.remove(),
  "metric add": {
    move: "run", open: [press('[data-testid="metric-add"]')],
    finish: [fill('[data-testid="metric-form-name"]', "Colour"), fill('[data-testid="metric-form-value"]', "5"), press('[data-testid="metric-form-save"]')],
  },
  "metric edit": {
    move: "run", open: [press('[data-testid="metric-card"] .button-row button')],
    finish: [fill('[data-testid="metric-form-value"]', "9"), press('[data-testid="metric-form-save"]')],
  },
  "key-result toggle": { move: "run", open: [press('[data-testid="metric-key-toggle"]')], finish: [] },
  "metric delete": { move: "run", open: [press('[data-testid="metric-delete"]')], finish: [confirm] },
};

describe("an action on the detail drawn while the next one is read", { timeout: 30000 }, () => {
  // Picked first, then acted on the detail left: that detail gives way to the picked record's
  // title and offers nothing, so no write lands anywhere and nothing stays open over the next one.
  it.each(Object.keys(ACTIONS))("%s: not offered, nothing written", async (name) => {
    const action = ACTIONS[name]!;
    await start();
    reads = gate();
    await pick(action.move);
    const shownWhileRead = text(MOVES[action.move].shown);
    let offered = true;
    for (const step of action.open) {
      try {
        await step();
      } catch {
        offered = false;
        break;
      }
    }
    await release("reads");
    await until(MOVES[action.move].landed);
    if (offered) for (const step of action.finish) await step().catch(() => undefined);
    await settle();
    expect({ shownWhileRead, offered, writes, open: openEditors(), shown: text(MOVES[action.move].shown) })
      .toEqual({ shownWhileRead: MOVES[action.move].title, offered: false, writes: [], open: [], shown: MOVES[action.move].title });
  });

  // Acted first, then picked while the write was under way: the write lands on the record it was
  // begun on, the person stays where they went, and the answer names its record.
  it.each<[string, string[], string | undefined]>([
    ["metric edit", ["metric metric-a1"], "“Four minutes”: Metric updated."],
    ["metric add", ["new metric on run-a1"], "“Four minutes”: Metric added."],
    ["key-result toggle", ["key result metric-a1"], "“Four minutes”: Marked as a key result."],
    ["metric delete", ["delete metric metric-a1"], undefined],
    ["run path record add", ["new path on run-a1"], undefined],
    ["run path record add of a path it has", ["new path on run-a1"], "“Four minutes”: This path already has the path record “Run data”; it was kept as it is and no second one was added."],
    ["experiment path record edit", ["path ref-a"], undefined],
    ["experiment path record delete", ["delete path ref-a"], "“Poach time”: File reference moved to the recycle area; the disk file was not deleted."],
    ["generation from the experiment", ["result item from experiment-a"], undefined],
    ["experiment edit", ["experiment experiment-a"], undefined],
    ["run edit", ["run run-a1"], undefined],
    ["run path record edit", ["path ref-run"], undefined],
    ["run path record delete", ["delete path ref-run"], "“Four minutes”: File reference moved to the recycle area; the disk file was not deleted."],
  ])("%s: lands on its own record and leaves the person where they went", async (name, landed, said) => {
    const action = ACTIONS[name]!;
    await start();
    // An action without a form writes as it opens.
    const [before, writing] = action.finish.length > 0 ? [action.open, action.finish] : [[], action.open];
    for (const step of before) await step();
    writeGate = gate();
    for (const step of writing) await step();
    await until(() => writes.length === landed.length);
    reads = gate();
    await pick(action.move);
    await release("writes");
    await release("reads");
    await until(MOVES[action.move].landed);
    await settle();
    expect({ writes, open: openEditors(), shown: text(MOVES[action.move].shown) }).toEqual({ writes: landed, open: [], shown: MOVES[action.move].title });
    if (said) expect(feedbackStore.all().map((entry) => entry.summary)).toContain(said);
    if (name === "metric edit") expect(JSON.parse(localStorage.getItem("tessary.resultMetrics")!).filter((metric: { deletedAt?: string }) => !metric.deletedAt).map((metric: { runId: string; value: unknown }) => [metric.runId, String(metric.value)])).toEqual([["run-a1", "9"]]);
  });
});

describe("a detail read that fails", { timeout: 30000 }, () => {
  const READS = { experiment: "getExperimentDetailContext", run: "getExperimentRunContext" } as const;
  const PANES = { experiment: "experiment-reading", run: "run-reading" } as const;
  const READING = { "en-US": ["Loading experiment details…", "Loading run details…"], "zh-CN": ["正在加载实验详情…", "正在加载 Run 详情…"] } as const;

  // The pane names the record picked and says why instead of reading for ever; picking it again reads it again.
  it.each<[keyof typeof MOVES, keyof typeof READING]>([["experiment", "en-US"], ["experiment", "zh-CN"], ["run", "en-US"], ["run", "zh-CN"]])("%s in %s: said in the pane, read again on the next pick", async (move, language) => {
    await start(language);
    vi.mocked(experimentContextQueries[READS[move]]).mockImplementationOnce(async () => {
      throw new Error("detail store unreadable");
    });
    await pick(move);
    await until(() => !!text(PANES[move])?.includes("detail store unreadable"));
    const pane = text(PANES[move]) ?? "";
    expect({ title: pane.includes(MOVES[move].title), reading: READING[language].some((line) => pane.includes(line)), busy: $(`[data-testid="${PANES[move]}"]`)?.getAttribute("aria-busy") })
      .toEqual({ title: true, reading: false, busy: "false" });
    // The run pane of a failed experiment says the same, not that the experiment is still read.
    if (move === "experiment") expect(text("run-reading")).toBe("detail store unreadable");
    expect(feedbackStore.all().map((entry) => entry.summary)).toContain("detail store unreadable");
    await pick(move);
    await until(MOVES[move].landed);
    expect({ failure: text(PANES[move]), shown: text(MOVES[move].shown) }).toEqual({ failure: undefined, shown: MOVES[move].title });
  });
});

describe("a dialog whose save fails", { timeout: 30000 }, () => {
  const FAILURES = {
    thrown: async () => {
      throw new Error("disk full");
    },
    refused: async () => ({ feedback: skippedFeedback({ operation: "save", skipped: ["experiment_not_found"] }) }),
    stale: async () => {
      throw new ExperimentRunUpdateConflictError("run-a1", at(8));
    },
  };
  const DIALOGS_TRIED = {
    "experiment form": { target: [experimentService, "updateExperiment"], action: "experiment edit", form: "experiment-form", typed: ['[data-testid="experiment-form-title"]', "Poach time (fixed)"], toast: true },
    "run form": { target: [experimentRunService, "updateExperimentRun"], action: "run edit", form: "run-form", typed: ['[data-testid="run-form-title"]', "Four minutes (fixed)"], toast: true },
    "metric editor": { target: [resultMetricService, "createResultMetric"], action: "metric add", form: "metric-editor", typed: ['[data-testid="metric-form-value"]', "5"], toast: false },
  } as const;

  // The reason stands inside the open dialog in the page's language, what was typed stays, the
  // feedback area (and for the forms the toast) still answer, and saving again goes through.
  it.each<[keyof typeof DIALOGS_TRIED, string, keyof typeof FAILURES, string]>([
    ["experiment form", "en-US", "thrown", "Not saved: disk full"],
    ["experiment form", "zh-CN", "thrown", "未能保存：disk full"],
    ["experiment form", "zh-CN", "refused", "该实验已不存在或已删除，未保存任何内容。"],
    ["run form", "en-US", "stale", "This run was changed after it was opened for editing; nothing was saved. Close it and open it again to edit."],
    ["run form", "zh-CN", "stale", "该 Run 在打开编辑后已被更改，未保存任何内容。请关闭后重新打开再编辑。"],
    ["metric editor", "en-US", "thrown", "Not saved: disk full"],
    ["metric editor", "zh-CN", "refused", "指标保存失败。"],
  ])("%s in %s, %s: said in the dialog", async (name, language, failure, said) => {
    const dialog = DIALOGS_TRIED[name];
    await start(language);
    const [target, key] = dialog.target;
    vi.mocked((target as unknown as Record<string, () => Promise<unknown>>)[key]!).mockImplementationOnce(FAILURES[failure] as never);
    for (const step of [...ACTIONS[dialog.action]!.open, ...ACTIONS[dialog.action]!.finish]) await step();
    await until(() => !!$(`[data-testid="${dialog.form}"] [role="alert"]`));
    const typed = ($(dialog.typed[0]) as HTMLInputElement | null)?.value;
    expect({ said: $(`[data-testid="${dialog.form}"] [role="alert"]`)?.textContent, typed, feedback: feedbackStore.all().length > 0, toast: !!getCurrentToast() })
      .toEqual({ said, typed: dialog.typed[1], feedback: true, toast: dialog.toast });
    await click($(`[data-testid="${dialog.form === "metric-editor" ? "metric-form" : dialog.form}-save"]`));
    await until(() => !$(`[data-testid="${dialog.form}"]`));
  });
});
