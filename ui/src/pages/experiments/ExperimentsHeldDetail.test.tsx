// The Experiments page while the next detail is being read: the person picks another experiment or
// run and acts on the detail still drawn, or a write of theirs answers after they moved on. Every
// write the page makes is recorded with the record it names.
import { act } from "react";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { createExperimentRunLifecycleService } from "../../data/lifecycle/experimentRunLifecycle";
import { windowManuscriptSessions } from "../../data/lifecycle/manuscriptSessionTable";
import { ownerLifecycleReaders } from "../../services/authority";
import { experimentRunLifecycleService } from "../../services/experimentRunLifecycle";
import { experimentContextQueries, experimentOutputGenerationService, experimentRunService, experimentService, resultMetricService } from "../../services/windowExperimentServices";
import { fileRefService } from "../../services/windowFileRefService";
import { normalizeWriteFeedback, skippedFeedback } from "../../data/writeFeedback";
import { ExperimentRunUpdateConflictError } from "../../services/experimentServices";
import { feedbackStore } from "../../data/feedbackStore";
import { getCurrentToast, dismissToast } from "../../data/toastStore";
import { click, pageMountPoint, storedCollection, type, until } from "../pageTestKit";
import { at, deleteElsewhere, experimentsPage, seed } from "./experimentsPageTestKit";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** Holds every read of an experiment's or a run's detail while set. */
let reads: { held: Promise<void>; open: () => void } | undefined;
/** Holds every write while set; each write is recorded first, with the record it names. */
let writeGate: { held: Promise<void>; open: () => void } | undefined;
const writes: string[] = [];
/** SQLite's words when another process holds the write lock. */
const LOCKED = "failed to save SQLite record: database is locked";
/** While set, the next write, once let through, is refused as a locked database refuses it. */
let refuseNext = false;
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

/** `refused`: how the store answers the write while the database is locked (by default SQLite's words for a save). */
function recordWrites<T extends object>(target: T, key: keyof T, label: (...args: never[]) => string, answer?: (...args: never[]) => unknown, refused?: (...args: never[]) => unknown) {
  const real = answer ?? (target[key] as (...args: unknown[]) => unknown).bind(target);
  vi.spyOn(target, key as never).mockImplementation((async (...args: never[]) => {
    writes.push(label(...args));
    await writeGate?.held;
    if (refuseNext) {
      refuseNext = false;
      if (refused) return refused(...args);
      throw new Error(LOCKED);
    }
    return (real as (...args: never[]) => unknown)(...args);
  }) as never);
}

/**
 * The lifecycle service over a backend that rejects every command with `rejection`, the text the
 * lifecycle command sends (src/db/experiments/lifecycle_mutation.cpp: "LIFECYCLE_TRANSACTION_FAILED: "
 * and SQLite's words).
 */
const lifecycleRejecting = (rejection: string) =>
  createExperimentRunLifecycleService({
    readers: ownerLifecycleReaders, readEntityLinks: async () => [], sessions: windowManuscriptSessions,
    invoke: async () => ({ kind: "rejected", rejection }),
  });
const LIFECYCLE_LOCKED = "LIFECYCLE_TRANSACTION_FAILED: database is locked";
/** What the lifecycle command answers while `refuseNext` is set. */
let lifecycleRefusal = LIFECYCLE_LOCKED;
/** SQLite's words for a refused soft delete of a record (src/db/records/delete_commands.cpp). */
const DELETE_LOCKED = "failed to soft delete SQLite record: database is locked";

function watch() {
  writes.length = 0;
  holdReadsWhileSet(experimentContextQueries, "getExperimentDetailContext");
  holdReadsWhileSet(experimentContextQueries, "getExperimentRunContext");
  recordWrites(experimentService, "updateExperiment", (id: string) => `experiment ${id}`);
  recordWrites(experimentRunService, "updateExperimentRun", (id: string) => `run ${id}`);
  recordWrites(experimentService, "createExperiment", (input: { title: string }) => `new experiment ${input.title}`);
  recordWrites(experimentRunService, "createExperimentRun", (input: { title: string; experimentId: string }) => `new run ${input.title} on ${input.experimentId}`);
  recordWrites(resultMetricService, "updateResultMetric", (id: string) => `metric ${id}`);
  recordWrites(resultMetricService, "createResultMetric", (input: { runId: string }) => `new metric on ${input.runId}`);
  recordWrites(resultMetricService, "setResultMetricKeyResult", (id: string) => `key result ${id}`);
  recordWrites(resultMetricService, "deleteResultMetric", (id: string) => `delete metric ${id}`, undefined, () => {
    throw new Error(DELETE_LOCKED);
  });
  recordWrites(experimentOutputGenerationService, "createResultItemFromExperiment", (id: string) => `result item from ${id}`);
  recordWrites(experimentRunLifecycleService, "softDeleteExperimentMetadata", (id: string) => `delete experiment ${id}`, async () => ({ status: "success", changed: true, warnings: [] }),
    (id: string) => lifecycleRejecting(lifecycleRefusal).softDeleteExperimentMetadata(id));
  recordWrites(experimentRunLifecycleService, "softDeleteExperimentRunMetadata", (id: string) => `delete run ${id}`, async () => ({ status: "success", changed: true, warnings: [] }),
    (id: string) => lifecycleRejecting(lifecycleRefusal).softDeleteExperimentRunMetadata(id));
  // Path records need the desktop shell; the record they name is what matters here.
  // "/data/same.csv" is a path its owner already has: the record is kept, not added again.
  recordWrites(fileRefService, "registerFileRef", (input: { ownerId: string }) => `new path on ${input.ownerId}`,
    async (input: { path: string }) => (input.path === "/data/same.csv" ? { state: "reused", fileRef: { id: "ref-run", title: "Run data" }, feedback: {} } : { state: "created", fileRef: { id: "ref-new" }, feedback: {} }));
  recordWrites(fileRefService, "deleteFileRefWithAudit", (input: { id: string }) => `delete path ${input.id}`,
    async () => normalizeWriteFeedback({ status: "success", operation: "fileRef.deleteFileRef.safe", data: true }), () => {
      throw new Error(DELETE_LOCKED);
    });
  recordWrites(fileRefService, "replaceFileRefPath", (id: string) => `path ${id}`, async () => ({ state: "created", fileRef: { id: "ref-a" }, feedback: {} }));
}

const page = pageMountPoint();
afterEach(() => {
  reads?.open();
  writeGate?.open();
  reads = writeGate = undefined;
  refuseNext = false;
  lifecycleRefusal = LIFECYCLE_LOCKED;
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
  await page.mount(experimentsPage);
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
    ["metric delete", ["delete metric metric-a1"], "“Four minutes”: Metric moved to the recycle area."],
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
    locked: async () => {
      throw new Error(LOCKED);
    },
  };
  const DIALOGS_TRIED = {
    "experiment form": { target: [experimentService, "updateExperiment"], action: "experiment edit", form: "experiment-form", save: "experiment-form-save", typed: ['[data-testid="experiment-form-title"]', "Poach time (fixed)"], toast: true },
    "run form": { target: [experimentRunService, "updateExperimentRun"], action: "run edit", form: "run-form", save: "run-form-save", typed: ['[data-testid="run-form-title"]', "Four minutes (fixed)"], toast: true },
    "metric editor": { target: [resultMetricService, "createResultMetric"], action: "metric add", form: "metric-editor", save: "metric-form-save", typed: ['[data-testid="metric-form-value"]', "5"], toast: false },
    "experiment path editor": {
      target: [fileRefService, "registerFileRef"], action: "experiment path record add", form: "experiment-paths-editor", save: "experiment-paths-save", typed: ['[data-testid="experiment-paths-path"]', "/data/new.csv"], toast: false,
    },
    "run path editor": { target: [fileRefService, "replaceFileRefPath"], action: "run path record edit", form: "run-paths-editor", save: "run-paths-save", typed: ['[data-testid="run-paths-title"]', "Run data (fixed)"], toast: false },
    "generation dialog": {
      target: [experimentOutputGenerationService, "createResultItemFromExperiment"], action: "generation from the experiment", form: "result-item-dialog", save: "result-item-confirm",
      typed: ['[data-testid="result-item-title"]', "实验结果：Poach time"], toast: false,
      // A result item is stored by the desktop shell only; here the second try stands in for it.
      stored: async () => ({ resultItem: { id: "result-1", title: "实验结果：Poach time" } }),
    },
  } as const;
  const BUSY = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };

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
    // A database another process holds locked: said in the page's language, in every dialog.
    ["experiment form", "zh-CN", "locked", BUSY["zh-CN"]],
    ["run form", "en-US", "locked", BUSY["en-US"]],
    ["metric editor", "zh-CN", "locked", BUSY["zh-CN"]],
    ["experiment path editor", "zh-CN", "locked", BUSY["zh-CN"]],
    ["experiment path editor", "en-US", "locked", BUSY["en-US"]],
    ["run path editor", "zh-CN", "locked", BUSY["zh-CN"]],
    ["run path editor", "en-US", "locked", BUSY["en-US"]],
    ["generation dialog", "zh-CN", "locked", BUSY["zh-CN"]],
    ["generation dialog", "en-US", "locked", BUSY["en-US"]],
  ])("%s in %s, %s: said in the dialog", async (name, language, failure, said) => {
    const dialog = DIALOGS_TRIED[name];
    await start(language);
    // The line is brought into the dialog's view: a long form may be scrolled elsewhere.
    const scrolled: Element[] = [];
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this);
    };
    onTestFinished(() => void delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView);
    const [target, key] = dialog.target;
    const write = vi.mocked((target as unknown as Record<string, () => Promise<unknown>>)[key]!).mockImplementationOnce(FAILURES[failure] as never);
    if ("stored" in dialog) write.mockImplementationOnce(dialog.stored as never);
    for (const step of [...ACTIONS[dialog.action]!.open, ...ACTIONS[dialog.action]!.finish]) await step();
    await until(() => !!$(`[data-testid="${dialog.form}"] [role="alert"]`));
    const typed = ($(dialog.typed[0]) as HTMLInputElement | null)?.value;
    const alert = $(`[data-testid="${dialog.form}"] [role="alert"]`);
    await until(() => scrolled.includes(alert!));
    // A locked database: the feedback entry keeps the store's words beside the page's sentence.
    const storeWords = failure !== "locked" || feedbackStore.all().some((entry) => entry.details.includes(LOCKED));
    expect({ said: alert?.textContent, typed, feedback: feedbackStore.all().length > 0, storeWords, toast: !!getCurrentToast() })
      .toEqual({ said, typed: dialog.typed[1], feedback: true, storeWords: true, toast: dialog.toast });
    await click($(`[data-testid="${dialog.save}"]`));
    await until(() => !$(`[data-testid="${dialog.form}"]`));
  });

  // Saved again once the database is free: the busy entry of the form's refused save goes too, as the run form's does.
  it("an experiment edit refused by the lock, then saved", async () => {
    await start();
    refuseNext = true;
    for (const step of [...ACTIONS["experiment edit"]!.open, ...ACTIONS["experiment edit"]!.finish]) await step();
    await until(() => feedbackStore.all().some((entry) => entry.summary === BUSY["en-US"]));
    await click($('[data-testid="experiment-form-save"]'));
    await until(() => openEditors().length === 0);
    await settle();
    expect(feedbackStore.all().filter((entry) => entry.severity === "error").map((entry) => entry.summary)).toEqual([]);
  });

  // A key-result toggle refused by the lock says why in the page's language; the entry keeps the store's words.
  it.each<["zh-CN" | "en-US", string]>([
    ["zh-CN", `关键结果状态更新失败。 ${BUSY["zh-CN"]}`],
    ["en-US", `The key-result status could not be updated. ${BUSY["en-US"]}`],
  ])("a key-result toggle refused in %s", async (language, said) => {
    await start(language);
    refuseNext = true;
    await press('[data-testid="metric-key-toggle"]')();
    await until(() => feedbackStore.all().some((entry) => entry.severity === "error"));
    await settle();
    expect(feedbackStore.all().filter((entry) => entry.severity === "error").map((entry) => ({ summary: entry.summary, storeWords: entry.details.includes(LOCKED) })))
      .toEqual([{ summary: said, storeWords: true }]);
  });

  // A delete refused by the store is said as a refused delete, in the page's language, never as a
  // bare code: inside the form it was asked from, which stays open, and in the feedback entry,
  // which keeps the code and the store's words. The record stays; once the store lets it, the same
  // delete goes through.
  const DELETE_BUSY = { "zh-CN": "数据库正忙，未删除任何内容；请稍后重试。", "en-US": "The database is busy; nothing was deleted. Please try again in a moment." };
  const DELETES = {
    "the experiment form": { steps: [press('[data-testid="experiment-edit"]'), press('[data-testid="experiment-form-data-clear"]'), press('[data-testid="experiment-form-delete"]'), confirm], form: "experiment-form", written: "delete experiment experiment-a", kept: () => text("experiment-detail-title") === "Poach time" },
    "the run form": { steps: [press('[data-testid="run-edit"]'), press('[data-testid="run-form-data-clear"]'), press('[data-testid="run-form-delete"]'), confirm], form: "run-form", written: "delete run run-a1", kept: () => text("run-detail-title") === "Four minutes" },
    "a metric card": { steps: [press('[data-testid="metric-delete"]'), confirm], form: undefined, written: "delete metric metric-a1", kept: () => !!$('[data-testid="metric-card"]') },
    "a path record card": { steps: ACTIONS["experiment path record delete"]!.open.concat(ACTIONS["experiment path record delete"]!.finish), form: undefined, written: "delete path ref-a", kept: () => !!$('[data-testid="experiment-paths"] [data-testid="path-record-delete"]') },
  } as const;
  it.each<[keyof typeof DELETES, "zh-CN" | "en-US", string, string]>([
    ["the experiment form", "zh-CN", LIFECYCLE_LOCKED, DELETE_BUSY["zh-CN"]],
    ["the experiment form", "en-US", LIFECYCLE_LOCKED, DELETE_BUSY["en-US"]],
    ["the run form", "zh-CN", LIFECYCLE_LOCKED, DELETE_BUSY["zh-CN"]],
    ["a metric card", "en-US", DELETE_LOCKED, DELETE_BUSY["en-US"]],
    ["a path record card", "zh-CN", DELETE_LOCKED, DELETE_BUSY["zh-CN"]],
    ["a path record card", "en-US", DELETE_LOCKED, DELETE_BUSY["en-US"]],
    ["the experiment form", "zh-CN", "LIFECYCLE_TRANSACTION_FAILED: attempt to write a readonly database", "数据库文件只读，无法写入，未删除任何内容。"],
    ["the run form", "en-US", "LIFECYCLE_TRANSACTION_FAILED: database or disk is full", "The disk is full and the database cannot be written; nothing was deleted."],
  ])("a delete asked from %s, refused in %s by “%s”", async (name, language, rejection, said) => {
    const asked = DELETES[name];
    await start(language);
    refuseNext = true;
    lifecycleRefusal = rejection;
    for (const step of asked.steps) await step();
    await until(() => feedbackStore.all().some((entry) => entry.severity === "error"));
    await settle();
    const entry = feedbackStore.all().find((each) => each.severity === "error");
    expect({
      inForm: asked.form && $(`[data-testid="${asked.form}"] [role="alert"]`)?.textContent, summary: entry?.summary, kept: asked.kept(),
      storeWords: entry?.details.includes(rejection),
    }).toEqual({ inForm: asked.form && said, summary: said, kept: true, storeWords: true });
    // Asked again with the database free: deleted.
    for (const step of asked.form ? asked.steps.slice(-2) : asked.steps) await step();
    await until(() => writes.filter((write) => write === asked.written).length === 2);
    await settle();
  });
});

describe("a late answer while the person has another form open with typed text", { timeout: 30000 }, () => {
  type Step = () => Promise<void>;
  /**
   * What the person does after the first form: a form they open and what they type in it, or a
   * filter they type in (no form). `keyword`: the run keyword they have set by then.
   */
  type Next = { steps: Step[]; form?: string; typed: [selector: string, value: string]; keyword?: string };
  const go = (card: string, title: string, shown: string): Step => async () => {
    await click([...page.container.querySelectorAll(`[data-testid="${card}"]`)].find((node) => node.textContent?.includes(title)) ?? null);
    await until(() => text(shown) === title && !$('[data-testid="run-reading"]') && !$('[data-testid="experiment-reading"]'));
  };
  const toB = go("experiment-card", "Water temperature", "experiment-detail-title");
  const toA2 = go("run-card", "Three minutes", "run-detail-title");
  const toA1 = go("run-card", "Four minutes", "run-detail-title");
  const next = (steps: Step[], form: string, selector: string, value: string, keyword?: string): Next =>
    ({ steps: [...steps, pressWhenShown(`[data-testid="${form}"]`)], form, typed: [selector, value], ...(keyword ? { keyword } : {}) });
  const experimentKeyword: Next = { steps: [], typed: ['[data-testid="experiment-filter-keyword"]', "Poach"] };
  const runKeyword: Next = { steps: [], typed: ['[data-testid="run-filter-keyword"]', "Four"], keyword: "Four" };
  const cancel = (form: string) => press(`[data-testid="${form}"] .button-row .secondary-button`);

  // Each form: how it is saved on A or its run A1, how the person leaves it while it saves, the
  // write it makes, and the form they open next on the same record, another record, or a new one
  // (a new record saved also selects itself, unless the person opened something since).
  const FORMS: Record<string, { save: Step[]; leave: Step[]; written: string; then: Record<string, Next> }> = {
    "experiment form": {
      save: [...ACTIONS["experiment edit"]!.open, ...ACTIONS["experiment edit"]!.finish], leave: [press('[data-testid="experiment-form-close"]')], written: "experiment experiment-a",
      then: {
        "a form on the same record": next([press('[data-testid="experiment-edit"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Poach time, again"),
        "a form on another record": next([toB, press('[data-testid="experiment-edit"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Water temperature (typed)"),
        "a form on a new record": next([press('[data-testid="experiment-create"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Egg size"),
        "a keyword in the experiment filter": experimentKeyword,
      },
    },
    "run form": {
      save: [...ACTIONS["run edit"]!.open, ...ACTIONS["run edit"]!.finish], leave: [press('[data-testid="run-form-close"]')], written: "run run-a1",
      then: {
        "a form on the same record": next([press('[data-testid="run-edit"]')], "run-form", '[data-testid="run-form-title"]', "Four minutes, again"),
        // The run filter set on the run picked stays too.
        "a form on another record": next([toA2, fill('[data-testid="run-filter-keyword"]', "Three"), press('[data-testid="run-edit"]')], "run-form", '[data-testid="run-form-title"]', "Three minutes (typed)", "Three"),
        "a form on a new record": next([press('[data-testid="run-create"]')], "run-form", '[data-testid="run-form-title"]', "Five minutes"),
        "a keyword in the run filter": runKeyword,
      },
    },
    "new experiment form": {
      save: [press('[data-testid="experiment-create"]'), fill('[data-testid="experiment-form-title"]', "Yolk colour"), press('[data-testid="experiment-form-save"]')],
      leave: [press('[data-testid="experiment-form-close"]')], written: "new experiment Yolk colour",
      then: {
        "a form on the same record": next([press('[data-testid="experiment-edit"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Poach time, again"),
        "a form on another record": next([toB, press('[data-testid="experiment-edit"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Water temperature (typed)"),
        "a form on a new record": next([press('[data-testid="experiment-create"]')], "experiment-form", '[data-testid="experiment-form-title"]', "Egg size"),
        "an editor on the record shown": next(ACTIONS["experiment path record add"]!.open, "experiment-paths-editor", '[data-testid="experiment-paths-path"]', "/data/new.csv"),
        "a keyword in the experiment filter": experimentKeyword,
      },
    },
    "new run form": {
      save: [press('[data-testid="run-create"]'), fill('[data-testid="run-form-title"]', "Two minutes"), press('[data-testid="run-form-save"]')],
      leave: [press('[data-testid="run-form-close"]')], written: "new run Two minutes on experiment-a",
      then: {
        "a form on the same record": next([press('[data-testid="run-edit"]')], "run-form", '[data-testid="run-form-title"]', "Four minutes, again"),
        "a form on another record": next([toA2, fill('[data-testid="run-filter-keyword"]', "Three"), press('[data-testid="run-edit"]')], "run-form", '[data-testid="run-form-title"]', "Three minutes (typed)", "Three"),
        "a form on a new record": next([press('[data-testid="run-create"]')], "run-form", '[data-testid="run-form-title"]', "Five minutes"),
        "an editor on the record shown": next(ACTIONS["metric edit"]!.open, "metric-editor", '[data-testid="metric-form-value"]', "7"),
        "a keyword in the run filter": runKeyword,
      },
    },
    // The metric editor cannot be cancelled while it saves; a move to another run closes it.
    "metric editor": {
      save: [...ACTIONS["metric edit"]!.open, ...ACTIONS["metric edit"]!.finish], leave: [toA2], written: "metric metric-a1",
      then: {
        "a form on the same record": next([toA1, press('[data-testid="metric-card"] .button-row button')], "metric-editor", '[data-testid="metric-form-value"]', "7"),
        "a form on another record": next([press('[data-testid="metric-add"]')], "metric-editor", '[data-testid="metric-form-name"]', "Colour"),
        "a form on a new record": next([toA1, press('[data-testid="metric-add"]')], "metric-editor", '[data-testid="metric-form-name"]', "Colour"),
      },
    },
    "experiment path editor": {
      save: [...ACTIONS["experiment path record edit"]!.open, ...ACTIONS["experiment path record edit"]!.finish], leave: [cancel("experiment-paths-editor")], written: "path ref-a",
      then: {
        "a form on the same record": next(ACTIONS["experiment path record edit"]!.open, "experiment-paths-editor", '[data-testid="experiment-paths-title"]', "Poach data, again"),
        "a form on another record": next([toB, ...ACTIONS["experiment path record add"]!.open], "experiment-paths-editor", '[data-testid="experiment-paths-path"]', "/data/water.csv"),
        "a form on a new record": next(ACTIONS["experiment path record add"]!.open, "experiment-paths-editor", '[data-testid="experiment-paths-path"]', "/data/new.csv"),
      },
    },
    "run path editor": {
      save: [...ACTIONS["run path record edit"]!.open, ...ACTIONS["run path record edit"]!.finish], leave: [cancel("run-paths-editor")], written: "path ref-run",
      then: {
        "a form on the same record": next(ACTIONS["run path record edit"]!.open, "run-paths-editor", '[data-testid="run-paths-title"]', "Run data, again"),
        "a form on another record": next([toA2, ...ACTIONS["run path record add"]!.open], "run-paths-editor", '[data-testid="run-paths-path"]', "/data/three.csv"),
        "a form on a new record": next(ACTIONS["run path record add"]!.open, "run-paths-editor", '[data-testid="run-paths-path"]', "/data/run.csv"),
      },
    },
    "generation dialog": {
      save: [...ACTIONS["generation from the experiment"]!.open, ...ACTIONS["generation from the experiment"]!.finish], leave: [press('[data-testid="result-item-dialog-close"]')],
      written: "result item from experiment-a",
      then: {
        "a form on the same record": next([press('[data-testid="experiment-generate"]')], "result-item-dialog", '[data-testid="result-item-title"]', "Poach time, again"),
        "a form on another record": next([toB, press('[data-testid="experiment-generate"]')], "result-item-dialog", '[data-testid="result-item-title"]', "Water temperature (typed)"),
        "a form on a new record": next([press('[data-testid="run-generate"]')], "result-item-dialog", '[data-testid="result-item-title"]', "Four minutes (typed)"),
      },
    },
  };

  // The first form's answer, stored or refused, closes only that form and says its failure only
  // there: the form opened since stays open with what was typed and says nothing, the person stays
  // on the experiment and run they were on, and a filter they typed in keeps what they typed.
  it.each(Object.keys(FORMS).flatMap((form) => [
    ...Object.keys(FORMS[form]!.then).map((then) => [form, then, "stored"] as const),
    [form, "a form on another record", "refused"] as const,
  ]))("%s, then %s; the first answers %s", async (name, then, answer) => {
    const first = FORMS[name]!;
    const second = first.then[then]!;
    await start();
    writeGate = gate();
    refuseNext = answer === "refused";
    for (const step of first.save) await step();
    await until(() => writes.length === 1);
    for (const step of [...first.leave, ...second.steps]) await step();
    await fill(...second.typed)();
    // The record shown, whatever title the first form gave it.
    const where = () => [text("experiment-detail-title"), text("run-detail-title")].map((title) => title?.replace(" (fixed)", ""));
    const shown = where();
    await release("writes");
    await settle();
    expect({
      writes, open: openEditors(), shown: where(), typed: ($(second.typed[0]) as HTMLInputElement | null)?.value,
      said: second.form && $(`[data-testid="${second.form}"] [role="alert"]`)?.textContent, keyword: ($('[data-testid="run-filter-keyword"]') as HTMLInputElement).value,
    }).toEqual({
      writes: [first.written], open: second.form ? [second.form] : [], shown, typed: second.typed[1], said: undefined, keyword: second.keyword ?? "" });
  });

  // A refusal that answers while the person is on another record's form names its own record in
  // the page's words, so that it is not taken for the form they are typing in; nothing is said there.
  const BUSY_SAVE = "The database is busy; nothing was saved. Please try again in a moment.";
  const LATE_REFUSALS: Record<string, { save: Step[]; leave: Step[]; then: Next; said: string }> = {
    "experiment edit": { save: [...ACTIONS["experiment edit"]!.open, ...ACTIONS["experiment edit"]!.finish], leave: [press('[data-testid="experiment-form-close"]')], then: FORMS["experiment form"]!.then["a form on another record"]!, said: `“Poach time”: ${BUSY_SAVE}` },
    "delete from the experiment form": {
      save: [press('[data-testid="experiment-edit"]'), press('[data-testid="experiment-form-data-clear"]'), press('[data-testid="experiment-form-delete"]'), confirm], leave: [press('[data-testid="experiment-form-close"]')],
      then: FORMS["experiment form"]!.then["a form on another record"]!, said: "“Poach time”: The database is busy; nothing was deleted. Please try again in a moment.",
    },
    "run edit": { save: [...ACTIONS["run edit"]!.open, ...ACTIONS["run edit"]!.finish], leave: [press('[data-testid="run-form-close"]')], then: FORMS["run form"]!.then["a form on another record"]!, said: `“Four minutes”: ${BUSY_SAVE}` },
    "metric edit": { save: [...ACTIONS["metric edit"]!.open, ...ACTIONS["metric edit"]!.finish], leave: [toA2], then: FORMS["metric editor"]!.then["a form on another record"]!, said: `“Four minutes”: The metric could not be saved. ${BUSY_SAVE}` },
    "key-result toggle": { save: ACTIONS["key-result toggle"]!.open, leave: [toA2], then: FORMS["metric editor"]!.then["a form on another record"]!, said: `“Four minutes”: The key-result status could not be updated. ${BUSY_SAVE}` },
    "path record delete": {
      save: [...ACTIONS["experiment path record delete"]!.open, ...ACTIONS["experiment path record delete"]!.finish], leave: [],
      then: FORMS["experiment form"]!.then["a form on another record"]!, said: "“Poach time”: The database is busy; nothing was deleted. Please try again in a moment.",
    },
  };
  it.each(Object.keys(LATE_REFUSALS))("%s refused while the person types in another record's form: named", async (name) => {
    const late = LATE_REFUSALS[name]!;
    await start();
    writeGate = gate();
    refuseNext = true;
    for (const step of late.save) await step();
    await until(() => writes.length === 1);
    for (const step of [...late.leave, ...late.then.steps]) await step();
    await fill(...late.then.typed)();
    await release("writes");
    await until(() => feedbackStore.all().some((entry) => entry.severity === "error"));
    await settle();
    expect({
      open: openEditors(), typed: ($(late.then.typed[0]) as HTMLInputElement | null)?.value, inForm: $(`[data-testid="${late.then.form}"] [role="alert"]`)?.textContent,
      said: feedbackStore.all().filter((entry) => entry.severity === "error").map((entry) => entry.summary),
    }).toEqual({ open: [late.then.form], typed: late.then.typed[1], inForm: undefined, said: [late.said] });
  });

  // A delete that answers after the person filtered the list reads it again under their filter,
  // never under the filters of the moment it was asked.
  it("a delete from the experiment form, then a keyword that leaves another experiment", async () => {
    await start();
    writeGate = gate();
    for (const step of [press('[data-testid="experiment-edit"]'), press('[data-testid="experiment-form-data-clear"]'), press('[data-testid="experiment-form-delete"]'), confirm]) await step();
    await until(() => writes.length === 1);
    await fill('[data-testid="experiment-filter-keyword"]', "Water")();
    await until(() => text("experiment-detail-title") === "Water temperature");
    const listReads = vi.spyOn(experimentContextQueries, "queryExperiments");
    await release("writes");
    await settle();
    const listed = [...page.container.querySelectorAll('[data-testid="experiment-card"] h3')].map((title) => title.textContent);
    expect({
      writes, listed, keyword: ($('[data-testid="experiment-filter-keyword"]') as HTMLInputElement).value, shown: text("experiment-detail-title"),
      readUnder: [...new Set(listReads.mock.calls.map(([query]) => (query as { keyword?: string }).keyword))],
    }).toEqual({ writes: ["delete experiment experiment-a"], listed: ["Water temperature"], keyword: "Water", shown: "Water temperature", readUnder: ["Water"] });
  });

  // A delete asked from a form moves off the deleted record when it answers; a form for a new record
  // that the person opened meanwhile is not that record's and stays with what was typed.
  it.each<[string, string]>([
    ["experiment", "Egg size"],
    ["run", "Five minutes"],
  ])("a delete from the %s form, then a form for a new one with typed text", async (kind, typed) => {
    await start();
    writeGate = gate();
    const asked = [press(`[data-testid="${kind}-edit"]`), press(`[data-testid="${kind}-form-data-clear"]`), press(`[data-testid="${kind}-form-delete"]`), confirm];
    for (const step of asked) await step();
    await until(() => writes.length === 1);
    for (const step of [press(`[data-testid="${kind}-form-close"]`), press(`[data-testid="${kind}-create"]`), fill(`[data-testid="${kind}-form-title"]`, typed)]) await step();
    await release("writes");
    await settle();
    const deleted = kind === "experiment" ? "delete experiment experiment-a" : "delete run run-a1";
    expect({ writes, open: openEditors(), typed: ($(`[data-testid="${kind}-form-title"]`) as HTMLInputElement | null)?.value })
      .toEqual({ writes: [deleted], open: [`${kind}-form`], typed });
  });

  // A filter the person types in ends no editor of theirs: each stays open with what was typed.
  it.each<[string, string, string]>([
    ["experiment edit", '[data-testid="experiment-form-title"]', "experiment-form"],
    ["run edit", '[data-testid="run-form-title"]', "run-form"],
    ["metric edit", '[data-testid="metric-form-value"]', "metric-editor"],
    ["experiment path record add", '[data-testid="experiment-paths-path"]', "experiment-paths-editor"],
  ])("%s: a keyword in each filter while it is open", async (name, typedIn, editor) => {
    await start();
    for (const step of ACTIONS[name]!.open) await step();
    await fill(typedIn, "typed")();
    await fill('[data-testid="experiment-filter-keyword"]', "Poach")();
    await fill('[data-testid="run-filter-keyword"]', "Four")();
    await settle();
    expect({ writes, open: openEditors(), typed: ($(typedIn) as HTMLInputElement | null)?.value }).toEqual({ writes: [], open: [editor], typed: "typed" });
  });

  // A click on the card of the record shown is no move: the editor open on it keeps what was typed.
  it.each<[string, string, string]>([
    ["metric edit", '[data-testid="metric-form-value"]', "metric-editor"],
    ["experiment path record add", '[data-testid="experiment-paths-path"]', "experiment-paths-editor"],
    ["run path record add", '[data-testid="run-paths-path"]', "run-paths-editor"],
  ])("%s: the experiment and the run shown picked again", async (name, typedIn, editor) => {
    await start();
    for (const step of ACTIONS[name]!.open) await step();
    await fill(typedIn, "typed")();
    await go("experiment-card", "Poach time", "experiment-detail-title")();
    await toA1();
    await settle();
    expect({ writes, open: openEditors(), typed: ($(typedIn) as HTMLInputElement | null)?.value }).toEqual({ writes: [], open: [editor], typed: "typed" });
  });
});

describe("back on the experiment still drawn before the one picked landed", { timeout: 30000 }, () => {
  // Picking B and then A again before B's detail lands: A's run is the page's run at once, so what
  // its buttons open works and stays open when A's detail lands, on the run that was shown.
  it.each<[string, string, string, string]>([
    ["run edit", "Four minutes", '[data-testid="run-form-title"]', "run-form"],
    ["run edit", "Three minutes", '[data-testid="run-form-title"]', "run-form"],
    ["generation from the run", "Four minutes", '[data-testid="result-item-title"]', "result-item-dialog"],
    ["metric edit", "Four minutes", '[data-testid="metric-form-value"]', "metric-editor"],
    ["run path record add", "Four minutes", '[data-testid="run-paths-path"]', "run-paths-editor"],
    ["run path record add", "Three minutes", '[data-testid="run-paths-path"]', "run-paths-editor"],
  ])("%s on run %s", async (name, runShown, typedIn, editor) => {
    const steps = name === "generation from the run" ? [press('[data-testid="run-generate"]')] : ACTIONS[name]!.open;
    await start();
    if (runShown !== "Four minutes") {
      await pick("run");
      await until(MOVES.run.landed);
    }
    reads = gate();
    await pick("experiment");
    await click([...page.container.querySelectorAll('[data-testid="experiment-card"]')].find((node) => node.textContent?.includes("Poach time")) ?? null);
    for (const step of steps) await step();
    await until(() => !!$(`[data-testid="${editor}"]`));
    await fill(typedIn, "typed")();
    await release("reads");
    await settle();
    expect({ writes, open: openEditors(), typed: ($(typedIn) as HTMLInputElement | null)?.value, run: text("run-detail-title"), experiment: text("experiment-detail-title") })
      .toEqual({ writes: [], open: [editor], typed: "typed", run: runShown, experiment: "Poach time" });
  });
});

describe("a save of form X whose record was deleted meanwhile, with text typed", { timeout: 30000 }, () => {
  type Step = () => Promise<void>;
  const COLLECTIONS = ["experiments", "experimentRuns", "resultMetrics", "fileRefs"] as const;
  const stored = () => COLLECTIONS.map((name) => storedCollection(name));
  const EXPERIMENT_GONE = { "en-US": "This experiment no longer exists or was deleted; nothing was saved.", "zh-CN": "该实验已不存在或已删除，未保存任何内容。" };
  const RECORD_GONE = { "en-US": "This record no longer exists or was deleted; nothing was saved.", "zh-CN": "该记录已不存在或已删除，未保存任何内容。" };
  /**
   * The person's own delete from the experiment or run form, held until `release`; the form closed
   * and opened again on the same record while it runs. Landing, it deletes the row.
   */
  const ownDeleteRunning = (form: "experiment" | "run"): Step[] => [
    async () => {
      writeGate = gate();
      const [service, collection] = form === "experiment" ? ["softDeleteExperimentMetadata", "experiments"] as const : ["softDeleteExperimentRunMetadata", "experimentRuns"] as const;
      vi.mocked(experimentRunLifecycleService[service]).mockImplementationOnce(async (id: string) => {
        await writeGate?.held;
        await deleteElsewhere(collection, id)();
        return { status: "success", changed: true, warnings: [] } as never;
      });
    },
    press(`[data-testid="${form}-edit"]`), press(`[data-testid="${form}-form-data-clear"]`), press(`[data-testid="${form}-form-delete"]`), confirm,
    press(`[data-testid="${form}-form-close"]`), press(`[data-testid="${form}-edit"]`),
  ];
  const FORMS: Record<string, { open: Step[]; typed: [string, string]; form: string; save: string; gone: Step; said: typeof RECORD_GONE }> = {
    "the experiment form": { open: ACTIONS["experiment edit"]!.open, typed: ['[data-testid="experiment-form-title"]', "Poach time (typed)"], form: "experiment-form", save: "experiment-form-save", gone: deleteElsewhere("experiments", "experiment-a"), said: EXPERIMENT_GONE },
    "the experiment form, opened again while the person's own delete of it ran": {
      open: ownDeleteRunning("experiment"), typed: ['[data-testid="experiment-form-title"]', "Poach time (typed)"], form: "experiment-form", save: "experiment-form-save",
      gone: async () => {
        await release("writes");
        await settle();
      },
      said: EXPERIMENT_GONE,
    },
    "the run form": { open: ACTIONS["run edit"]!.open, typed: ['[data-testid="run-form-title"]', "Four minutes (typed)"], form: "run-form", save: "run-form-save", gone: deleteElsewhere("experimentRuns", "run-a1"), said: RECORD_GONE },
    "the run form, its experiment deleted": { open: ACTIONS["run edit"]!.open, typed: ['[data-testid="run-form-title"]', "Four minutes (typed)"], form: "run-form", save: "run-form-save", gone: deleteElsewhere("experiments", "experiment-a"), said: EXPERIMENT_GONE },
    "the metric editor": { open: ACTIONS["metric edit"]!.open, typed: ['[data-testid="metric-form-value"]', "9"], form: "metric-editor", save: "metric-form-save", gone: deleteElsewhere("resultMetrics", "metric-a1"), said: RECORD_GONE },
    "the metric editor of a new metric, its run deleted": { open: ACTIONS["metric add"]!.open, typed: ['[data-testid="metric-form-name"]', "Colour"], form: "metric-editor", save: "metric-form-save", gone: deleteElsewhere("experimentRuns", "run-a1"), said: RECORD_GONE },
    "the experiment path editor of a new path record, its experiment deleted": {
      open: ACTIONS["experiment path record add"]!.open, typed: ['[data-testid="experiment-paths-path"]', "/data/new.csv"], form: "experiment-paths-editor", save: "experiment-paths-save", gone: deleteElsewhere("experiments", "experiment-a"), said: EXPERIMENT_GONE,
    },
    "the experiment path editor": {
      open: ACTIONS["experiment path record edit"]!.open, typed: ['[data-testid="experiment-paths-title"]', "Poach data (typed)"], form: "experiment-paths-editor", save: "experiment-paths-save", gone: deleteElsewhere("fileRefs", "ref-a"), said: RECORD_GONE,
    },
    "the run path editor": { open: ACTIONS["run path record edit"]!.open, typed: ['[data-testid="run-paths-title"]', "Run data (typed)"], form: "run-paths-editor", save: "run-paths-save", gone: deleteElsewhere("fileRefs", "ref-run"), said: RECORD_GONE },
    "the run path editor of a new path record, its run deleted": {
      open: ACTIONS["run path record add"]!.open, typed: ['[data-testid="run-paths-path"]', "/data/run.csv"], form: "run-paths-editor", save: "run-paths-save", gone: deleteElsewhere("experimentRuns", "run-a1"), said: RECORD_GONE,
    },
  };

  // Its delete asked there again: said inside the form, in the page's language, as a delete of a
  // record gone; nothing is asked or written.
  it.each<["experiment" | "run", "zh-CN" | "en-US", string]>([
    ["experiment", "zh-CN", "该实验已不存在或已删除，未删除任何内容。"],
    ["experiment", "en-US", "This experiment no longer exists or was deleted; nothing was deleted."],
    ["run", "zh-CN", "该 Run 已不存在或已删除，未删除任何内容。"],
    ["run", "en-US", "This run no longer exists or was deleted; nothing was deleted."],
  ])("a delete from the %s form opened again while the person's own delete of it ran, in %s", async (name, language, said) => {
    await start(language);
    for (const step of ownDeleteRunning(name)) await step();
    await until(() => !!$(`[data-testid="${name}-form"]`));
    await release("writes");
    await settle();
    for (const step of [press(`[data-testid="${name}-form-data-clear"]`), press(`[data-testid="${name}-form-delete"]`)]) await step();
    await until(() => !!$(`[data-testid="${name}-form"] [role="alert"]`));
    await settle();
    const deletes = [experimentRunLifecycleService.softDeleteExperimentMetadata, experimentRunLifecycleService.softDeleteExperimentRunMetadata].map((write) => vi.mocked(write).mock.calls.length);
    expect({ open: openEditors(), said: $(`[data-testid="${name}-form"] [role="alert"]`)?.textContent, asked: question(), deletes })
      .toEqual({ open: [`${name}-form`], said, asked: "", deletes: name === "experiment" ? [1, 0] : [0, 1] });
  });

  // The form stays open with what was typed and says inside it, in the page's language, that its
  // record is gone; nothing is stored.
  it.each(Object.keys(FORMS).flatMap((name) => (name === "the run form" ? [[name, "en-US"], [name, "zh-CN"]] : [[name, "en-US"]]) as [string, "en-US" | "zh-CN"][]))("%s in %s", async (name, language) => {
    const form = FORMS[name]!;
    await start(language);
    // Path records are written by the desktop shell; the refusal of a record gone comes before any write.
    vi.mocked(fileRefService.registerFileRef).mockRestore();
    vi.mocked(fileRefService.replaceFileRefPath).mockRestore();
    for (const step of form.open) await step();
    await until(() => !!$(`[data-testid="${form.form}"]`));
    await fill(...form.typed)();
    await form.gone();
    const before = stored();
    await click($(`[data-testid="${form.save}"]`));
    await until(() => !!$(`[data-testid="${form.form}"] [role="alert"]`));
    await settle();
    expect({ open: openEditors(), typed: ($(form.typed[0]) as HTMLInputElement | null)?.value, said: $(`[data-testid="${form.form}"] [role="alert"]`)?.textContent, stored: stored() })
      .toEqual({ open: [form.form], typed: form.typed[1], said: form.said[language], stored: before });
  });
});
