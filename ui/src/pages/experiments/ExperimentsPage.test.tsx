// The Experiments page over local collections and a stored planning snapshot, in both languages.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { listRefusals } from "../../data/collections/recordWrites.testkit";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { I18nProvider } from "../../i18n/I18nProvider";
import { experimentCurrentManuscripts } from "../../manuscriptWindows/windowManuscripts";
import { ExperimentManuscriptProvisioningPreflightError, ExperimentRunManuscriptProvisioningIncompleteError, thrownProvisioningOutcome, type ProvisioningIssue, type ProvisioningOutcome } from "../../services/experimentProvisioning";
import { experimentContextQueries, experimentOutputGenerationService, experimentProvisioning, experimentRunService, experimentService } from "../../services/windowExperimentServices";
import { DeletedFileRefIdentityError } from "../../services/fileRefService";
import { fileRefService } from "../../services/windowFileRefService";
import { experimentRunLifecycleService } from "../../services/experimentRunLifecycle";
import { feedbackStore } from "../../data/feedbackStore";
import { dismissToast, getCurrentToast, toastText } from "../../data/toastStore";
import { pageMountPoint } from "../pageTestKit";
import { ExperimentsPage } from "./ExperimentsPage";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));
vi.mock("../../data/collections/recordWrites", async (importOriginal) => (await import("../../data/collections/recordWrites.testkit")).refusableLists(importOriginal));

// While set, reads of an experiment's trace pin wait for it.
let experimentTraceGate: Promise<void> | undefined;
// The trace choices saved, as "project|type|id|default|checked" (the test window has no database).
const traceSaves: string[] = [];
// While set, a trace choice is refused with these words of the store.
let traceRefusal: string | undefined;
vi.mock("../planning-kit/researchTracePreferences", async (importOriginal) => {
  const real = await importOriginal<typeof import("../planning-kit/researchTracePreferences")>();
  return {
    ...real,
    getTracePreference: async (projectId: string, targetType: string, targetId: string) => {
      if (targetType === "experiment") await experimentTraceGate;
      return real.getTracePreference(projectId, targetType, targetId);
    },
    saveTraceCheckbox: async (...args: unknown[]) => {
      if (traceRefusal) throw new Error(traceRefusal);
      traceSaves.push(args.join("|"));
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = new Date().toISOString();
const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
const creation = { createdLocalDate: "2026-01-02", createdLocalTime: "0900", deletedAt: null, schemaVersion: 2 };

function seed(language: string) {
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [],
    entityLinks: [], changeLogs: [], researchRoutines: [], routineCheckIns: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", status: "active" }, { ...base, id: "project-2", title: "Coast study", status: "active" }],
    routeNodes: [{ ...base, id: "route-1", projectId: "project-1", title: "Sampling", status: "active", captureState: "scheduled", showInGantt: true, orderIndex: 0 }],
    tasks: [],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  const collection = (key: string, rows: unknown[]) => {
    localStorage.setItem(key, JSON.stringify(rows));
    localStorage.setItem(`${key}.datasetVersion`, "empty-initial-dataset-v4");
  };
  collection("tessary.experiments", [
    { ...base, ...creation, id: "experiment-a", projectId: "project-1", routeId: "route-1", title: "Rotor balance", status: "running", tags: ["vib", "rig", "x", "hidden"], workspaceTitleIdentity: "rotor-balance" },
    { ...base, ...creation, id: "experiment-b", projectId: "project-2", title: "Wave gauge", status: "planned", workspaceTitleIdentity: "wave-gauge" },
  ]);
  collection("tessary.experimentRuns", [{ ...base, ...creation, id: "run-a1", experimentId: "experiment-a", projectId: "project-1", title: "Spin-up", status: "completed", workspaceTitleIdentity: "spin-up" }]);
  collection("tessary.resultMetrics", []);
  localStorage.setItem("tessary.language", language);
}

async function render(path: string) {
  await page.mount(
    <I18nProvider>
      <MemoryRouter initialEntries={[path]}>
        <Routes><Route path="/experiments" element={<ExperimentsPage />} /></Routes>
      </MemoryRouter>
    </I18nProvider>,
  );
}

async function until(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
  expect(check()).toBe(true);
}

const texts = (testId: string) => [...page.container.querySelectorAll(`[data-testid="${testId}"]`)].map((node) => node.textContent ?? "");
const feedbackSummaries = () => feedbackStore.all().map((entry) => entry.summary);

async function type(selector: string, value: string) {
  const input = document.querySelector(selector) as HTMLInputElement | HTMLSelectElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const click = (selector: string) => act(async () => (document.querySelector(selector) as HTMLElement).click());

// Registered before the mount point so that it runs after the unmount (after-hooks run in reverse).
afterEach(() => {
  traceRefusal = undefined;
  feedbackStore.all().forEach((entry) => feedbackStore.dismiss(entry.id));
  // A failure toast stays until dismissed and would hold back the next test's toasts.
  const toast = getCurrentToast();
  if (toast) dismissToast(toast.id);
  vi.restoreAllMocks();
});
const page = pageMountPoint();

/** The page with one metric on the first run, and the result-item dialog opened from that metric. */
async function openMetricGeneration(language: string) {
  seed(language);
  localStorage.setItem("tessary.resultMetrics", JSON.stringify([
    { ...base, deletedAt: null, schemaVersion: 2, id: "metric-1", runId: "run-a1", experimentId: "experiment-a", name: "Speed", value: "1500", unit: "rpm", customFields: [] },
  ]));
  localStorage.setItem("tessary.resultMetrics.datasetVersion", "empty-initial-dataset-v4");
  await render("/experiments");
  await until(() => texts("metric-card").length === 1);
  await click('[data-testid="metric-generate"]');
  await until(() => !!document.querySelector('[data-testid="result-item-dialog"]'));
}

describe("experiments page", () => {
  it.each([
    ["zh-CN", "运行中", ["从实验生成结果资产", "AI分析", "打开编辑器"], ["从运行生成结果资产", "AI分析", "打开编辑器"]],
    ["en-US", "Running", ["Generate a result asset from the experiment", "AI分析", "Open Editor"], ["Generate a result asset from the run", "AI分析", "Open Editor"]],
  ])("starts on the shared project, selects the first experiment and run (%s)", async (language, status, experimentActions, runActions) => {
    seed(language);
    await render("/experiments");
    await until(() => texts("experiment-card").length === 1);
    expect(texts("experiment-card")[0]).toContain(status);
    expect(texts("experiment-card")[0]).not.toContain("hidden");
    await until(() => texts("run-detail-title")[0] === "Spin-up");
    // Each summary card carries its owner's actions; the intros only name the current manuscript.
    const buttons = (testId: string) => [...page.container.querySelectorAll(`[data-testid="${testId}"] button`)].map((button) => button.textContent);
    // (A manuscript that cannot be read in this test also offers its retry after them.)
    expect(buttons("experiment-summary-actions").slice(0, 3)).toEqual(experimentActions);
    expect(buttons("run-manuscript-entry").slice(0, 3)).toEqual(runActions);
    expect([...buttons("experiment-intro"), ...buttons("run-intro")]).toEqual([]);
    expect(texts("experiment-intro")[0]).toContain("当前文稿");
    await type('[data-testid="experiment-filter-project"]', "");
    await until(() => texts("experiment-card").length === 2);
  });

  it("shows a failed list load with a retry that loads the list again", async () => {
    seed("en-US");
    vi.spyOn(experimentContextQueries, "queryExperiments").mockRejectedValueOnce(new Error("Records unreadable."));
    await render("/experiments");
    await until(() => texts("page-load-failure").length === 1);
    expect(texts("page-load-failure")[0]).toBe("Experiment records could not be loaded. Try again later.Records unreadable.Retry");
    expect(texts("experiment-list-empty")).toEqual([]);
    await click('[data-testid="page-load-retry"]');
    await until(() => texts("experiment-card").length === 1);
    expect(texts("page-load-failure")).toEqual([]);
  });

  it("reads the first run's detail while the experiment's trace pin is still being read, and shows both", async () => {
    let release!: () => void;
    experimentTraceGate = new Promise((resolve) => (release = resolve));
    const generated = vi.spyOn(experimentOutputGenerationService, "getGeneratedResultItemsByMetrics");
    seed("en-US");
    await render("/experiments");
    try {
      await until(() => generated.mock.calls.length === 1);
      expect(texts("experiment-detail-title")).toEqual([]);
    } finally {
      release();
      experimentTraceGate = undefined;
    }
    await until(() => texts("run-detail-title")[0] === "Spin-up");
    expect(texts("experiment-detail-title")[0]).toBe("Rotor balance");
    expect(generated).toHaveBeenCalledTimes(1);
  });

  it("focuses the experiment of a query and reports a run the query names that does not exist", async () => {
    seed("en-US");
    await render("/experiments?experimentId=experiment-b");
    await until(() => texts("experiment-detail-title")[0] === "Wave gauge");
    await page.unmount();
    await render("/experiments?runId=nope");
    await until(() => feedbackSummaries().includes("The run from the query was not found."));
  });

  it("refuses a letter value for a percentage metric and stores a number", async () => {
    seed("zh-CN");
    await render("/experiments");
    await until(() => texts("run-detail-title")[0] === "Spin-up");
    await click('[data-testid="metric-add"]');
    await type('[data-testid="metric-form-name"]', "Loss");
    await type('[data-testid="metric-form-type"]', "percentage");
    await type('[data-testid="metric-form-value"]', "12.5x");
    await click('[data-testid="metric-form-save"]');
    expect(feedbackSummaries()).toContain("请输入有效的数值。");
    expect(texts("metric-card")).toEqual([]);
    await type('[data-testid="metric-form-value"]', "12.5");
    await click('[data-testid="metric-form-save"]');
    await until(() => texts("metric-value")[0] === "12.5");
    expect(JSON.parse(localStorage.getItem("tessary.resultMetrics") ?? "[]")[0]).toMatchObject({ name: "Loss", value: 12.5, valueType: "percentage", experimentId: "experiment-a" });
  });

  it("refuses an experiment without a title and stores one with a title once", async () => {
    seed("en-US");
    await render("/experiments");
    await until(() => texts("experiment-card").length === 1);
    await click('[data-testid="experiment-create"]');
    await click('[data-testid="experiment-form-save"]');
    expect(feedbackSummaries()).toContain("Select a project and enter an experiment title.");
    await type('[data-testid="experiment-form-title"]', "  Bearing noise ");
    await act(async () => {
      (document.querySelector('[data-testid="experiment-form-save"]') as HTMLElement).click();
      (document.querySelector('[data-testid="experiment-form-save"]') as HTMLElement | null)?.click();
    });
    await until(() => texts("experiment-detail-title")[0] === "Bearing noise");
    const stored = JSON.parse(localStorage.getItem("tessary.experiments") ?? "[]") as { title: string; projectId: string }[];
    expect(stored.filter((row) => row.title === "Bearing noise").map((row) => row.projectId)).toEqual(["project-1"]);
  });

  // The save stands and its form closes; the entry says that the record was saved and that the
  // research-trace choice was not, in the page's words, the store's words kept in its details.
  it.each<["experiment" | "run", string, string, string]>([
    ["experiment", "zh-CN", "failed to save SQLite record: database is locked", "已保存，但“显示在课题研究脉络中”的选择未能保存：数据库正忙，该选择保持原样；请稍后重试。"],
    ["run", "en-US", "failed to save SQLite record: database is locked", "Saved, but the choice “Show in project research trace” was not stored: The database is busy; the choice stays as it was. Please try again in a moment."],
    ["experiment", "en-US", "failed to save SQLite record: constraint failed", "Saved, but the choice “Show in project research trace” was not stored: failed to save SQLite record: constraint failed"],
  ])("the %s saved with its research-trace choice refused (%s): %s", async (kind, language, refusal, said) => {
    seed(language);
    await render("/experiments");
    await until(() => texts("run-detail-title")[0] === "Spin-up");
    await click(`[data-testid="${kind}-edit"]`);
    await type(`[data-testid="${kind}-form-title"]`, "Renamed");
    traceRefusal = refusal;
    await click(`[data-testid="${kind}-form"] .planning-field--inline input[type="checkbox"]`);
    await click(`[data-testid="${kind}-form-save"]`);
    await until(() => !document.querySelector(`[data-testid="${kind}-form"]`) && feedbackStore.all().some((entry) => entry.operation === "researchTrace.preference.save"));
    const entry = feedbackStore.all().find((each) => each.operation === "researchTrace.preference.save");
    const rows = JSON.parse(localStorage.getItem(kind === "experiment" ? "tessary.experiments" : "tessary.experimentRuns") ?? "[]") as { title: string }[];
    expect({ summary: entry?.summary, storeWords: entry?.details.includes(refusal), saved: rows.some((row) => row.title === "Renamed") }).toEqual({ summary: said, storeWords: true, saved: true });
  });

  describe("a run created with an incomplete workspace", () => {
    /** Renders the page and creates "Second spin", whose workspace step fails after the store. */
    async function createIncompleteRun(doubleClick = false, traced = false) {
      seed("zh-CN");
      const create = experimentRunService.createExperimentRun;
      vi.spyOn(experimentRunService, "createExperimentRun").mockImplementation(async (input) => {
        const { record } = await create(input);
        throw new ExperimentRunManuscriptProvisioningIncompleteError(record!, thrownProvisioningOutcome(record!.id, new Error("read failed")));
      });
      await render("/experiments");
      await until(() => texts("run-detail-title")[0] === "Spin-up");
      await click('[data-testid="run-create"]');
      await type('[data-testid="run-form-title"]', "Second spin");
      if (traced) {
        const trace = [...page.container.ownerDocument.querySelectorAll('[data-testid="run-form"] label')].find((label) => label.textContent === "显示在课题研究脉络中");
        await act(async () => (trace!.querySelector("input") as HTMLInputElement).click());
      }
      await act(async () => {
        (document.querySelector('[data-testid="run-form-save"]') as HTMLElement).click();
        if (doubleClick) (document.querySelector('[data-testid="run-form-save"]') as HTMLElement | null)?.click();
      });
      await until(() => texts("run-detail-title")[0] === "Second spin");
      const runs = JSON.parse(localStorage.getItem("tessary.experimentRuns") ?? "[]") as { id: string; title: string }[];
      return runs.filter((run) => run.title === "Second spin");
    }
    const runEntries = (runId: string) => feedbackStore.all().filter((entry) => entry.dedupeKey === `experimentRun:${runId}:manuscript-feedback`);
    const refresh = () => act(async () => {
      publishRefreshEvent({
        id: newRefreshEventId(), keys: ["fileRef.changed"], affectedEntities: [], affectedScopes: [], source: "test", warnings: [], errors: [], skipped: [], createdAt: new Date().toISOString(),
      });
      await new Promise((resolve) => setTimeout(resolve, 30));
    });

    it("says it was created in one entry of the run, closes the form and keeps one run for a double click; choosing another run clears the entry", async () => {
      const created = await createIncompleteRun(true);
      expect(document.querySelector('[data-testid="run-form"]')).toBeNull();
      expect(created).toHaveLength(1);
      expect(runEntries(created[0]!.id).map((entry) => [entry.severity, entry.operation, entry.details])).toEqual([[
        "error", "experimentRun.manuscript.provisioningIncomplete", ["read failed", "实验运行已创建，但其文稿工作区尚未准备好；点击“打开编辑器”会重新准备。"],
      ]]);
      await act(async () => ([...page.container.querySelectorAll('[data-testid="run-card"]')].find((card) => card.textContent?.includes("Spin-up")) as HTMLElement).click());
      await until(() => texts("run-detail-title")[0] === "Spin-up");
      expect(runEntries(created[0]!.id)).toEqual([]);
    });

    it("keeps the ticked research-trace choice of the stored run", async () => {
      traceSaves.length = 0;
      const [run] = await createIncompleteRun(false, true);
      expect(traceSaves).toEqual([`project-1|experimentRun|${run!.id}|false|true`]);
    });

    it("clears the run's entry once a reload finds its workspace complete, and when the page is left", async () => {
      let state: "incomplete" | "complete" = "incomplete";
      const inspect = vi.spyOn(experimentProvisioning as Required<typeof experimentProvisioning>, "inspectRun").mockImplementation(async () => ({ state }));
      const [run] = await createIncompleteRun();
      await refresh();
      expect(inspect).toHaveBeenCalledWith(run!.id);
      expect(runEntries(run!.id)).toHaveLength(1);
      state = "complete";
      await refresh();
      await until(() => runEntries(run!.id).length === 0);

      state = "incomplete";
      const [second] = await (async () => {
        await page.unmount();
        return createIncompleteRun();
      })();
      expect(runEntries(second!.id)).toHaveLength(1);
      await page.unmount();
      expect(runEntries(second!.id)).toEqual([]);
    });
  });

  it.each([
    ["zh-CN", "project-1", { causeCode: "PATH_TOO_LONG", retryable: false }, "error", "路径配置无法创建文稿工作区", "当前文稿根目录与课题目录组合超过安全路径预算。请调整正式文稿根目录或课题命名策略。", "阶段: preflight"],
    ["en-US", "project-1", { causeCode: "MANAGED_ROOT_UNCONFIGURED", retryable: true }, "warning", "Manuscript workspace is not established", "The manuscript workspace is still incomplete. Review the error category before retrying.", "Phase: preflight"],
    ["zh-CN", "project-2", { causeCode: "PATH_TOO_LONG", retryable: false }, "error", "路径配置无法创建文稿工作区", "当前文稿根目录与课题目录组合超过安全路径预算。请调整正式文稿根目录或课题命名策略。", "阶段: preflight"],
  ] as const)("shows a refused workspace preflight as the workspace feedback on the page and keeps the form open (%s, form on %s)", async (language, formProject, cause, severity, title, summary, phase) => {
    seed(language);
    const issue: ProvisioningIssue = {
      ownerId: "experiment-new", stage: "preflight", code: cause.causeCode, causeCode: cause.causeCode, metadataKind: "workspace", recoverability: cause.retryable ? "retry" : "none",
      retryable: cause.retryable, completedSteps: [], requestState: "idle", summary: "service text",
    };
    vi.spyOn(experimentService, "createExperiment").mockRejectedValue(new ExperimentManuscriptProvisioningPreflightError(issue));
    await render("/experiments");
    await until(() => texts("experiment-card").length === 1);
    await click('[data-testid="experiment-create"]');
    await type('[data-testid="experiment-form-title"]', "Bearing noise");
    await type('[data-testid="experiment-form-project"]', formProject);
    await click('[data-testid="experiment-form-save"]');
    const entries = feedbackStore.all().filter((entry) => entry.dedupeKey === `experiment:create:${formProject}:manuscript-preflight`);
    expect(entries.map((entry) => [entry.operation, entry.severity, entry.title, entry.summary, entry.details[0]])).toEqual([["experiment.manuscript.createPreflight", severity, title, summary, phase]]);
    expect(entries[0]!.details).toHaveLength(6);
    // Shown where the person is: the page still shows the first project.
    expect(texts("experiment-detail-title")[0]).toBe("Rotor balance");
    expect(page.container.querySelector(".write-feedback-panel")?.textContent).toContain(summary);
    expect(document.querySelector('[data-testid="experiment-form-save"]')).not.toBeNull();
  });

  it.each([
    ["zh-CN", "关键结果状态更新失败。 该记录已不存在或已删除，未保存任何内容。"],
    ["en-US", "The key-result status could not be updated. This record no longer exists or was deleted; nothing was saved."],
  ])("says a key-result toggle on the card of a metric deleted meanwhile as the metric gone, in the page's words (%s)", async (language, said) => {
    seed(language);
    const metric = { ...base, deletedAt: null, schemaVersion: 2, id: "metric-1", runId: "run-a1", experimentId: "experiment-a", name: "Speed", value: "1500", unit: "rpm", customFields: [] };
    localStorage.setItem("tessary.resultMetrics", JSON.stringify([metric]));
    await render("/experiments");
    await until(() => texts("metric-card").length === 1);
    // Another window deletes it; the card is still drawn.
    localStorage.setItem("tessary.resultMetrics", JSON.stringify([{ ...metric, deletedAt: now }]));
    await click('[data-testid="metric-key-toggle"]');
    await until(() => feedbackStore.all().some((entry) => entry.operation === "resultMetric.setKeyResult"));
    const entry = feedbackStore.all().find((each) => each.operation === "resultMetric.setKeyResult");
    expect([entry?.severity, entry?.summary]).toEqual(["error", said]);
    expect(entry?.details.join("\n")).toContain("ResultMetric not found.");
    expect(JSON.parse(localStorage.getItem("tessary.resultMetrics")!)).toEqual([{ ...metric, deletedAt: now }]);
  });

  it("generates a result item from a metric through the dialog, then offers to generate again", async () => {
    await openMetricGeneration("zh-CN");
    expect((document.querySelector('[data-testid="result-item-title"]') as HTMLInputElement).value).toBe("Speed：1500 rpm");
    await click('[data-testid="result-item-confirm"]');
    await until(() => !document.querySelector('[data-testid="result-item-dialog"]'));
    const items = JSON.parse(localStorage.getItem("tessary.resultItems") ?? "[]") as { title: string; experimentRunId: string; customFields: { name: string; value: unknown }[] }[];
    expect(items.map((item) => [item.title, item.experimentRunId])).toEqual([["Speed：1500 rpm", "run-a1"]]);
    expect(items[0]!.customFields.find((field) => field.name === "experimentOutputGenerationMetricId")?.value).toBe("metric-1");
    await until(() => texts("metric-generate")[0] === "再次生成结果");
  });

  // The item and its source link are stored by one list; its relation to the experiment, kept in the
  // planning store, follows. Refused there, the item stays with its link and the page says so.
  it.each([
    ["zh-CN", "结果资产“Rotor result”及其来源关联已保存，但与实验的派生关系未保存"],
    ["en-US", "the result asset “Rotor result” and its source link were saved, but its derived-from relation to the experiment was not"],
  ])("says in %s that a result item whose experiment relation was refused is stored with its link, and closes the dialog", async (language, said) => {
    seed(language);
    await render("/experiments");
    await until(() => texts("experiment-detail-title")[0] === "Rotor balance");
    await click('[data-testid="experiment-generate"]');
    await until(() => !!document.querySelector('[data-testid="result-item-dialog"]'));
    await type('[data-testid="result-item-title"]', "Rotor result");
    // The planning store refuses the relation's write.
    const write = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === "vorlix.planning.v1") throw new Error("Planning store full.");
      return write.call(this, key, value);
    });
    await click('[data-testid="result-item-confirm"]');
    await until(() => !document.querySelector('[data-testid="result-item-dialog"]'));
    const items = JSON.parse(localStorage.getItem("tessary.resultItems") ?? "[]") as { id: string; title: string }[];
    const links = JSON.parse(localStorage.getItem("tessary.outputSourceLinks") ?? "[]") as { ownerId: string }[];
    expect([items.map((item) => item.title), links.map((link) => link.ownerId)]).toEqual([["Rotor result"], [items[0]?.id]]);
    expect(feedbackStore.all().some((entry) => entry.summary?.includes(said))).toBe(true);
  });

  // Refused by the store, nothing is stored and the dialog keeps what was typed; corrected, the same
  // confirm stores one item with the correction, and its link.
  it.each([
    ["zh-CN", "数据库正忙，未保存任何内容；请稍后重试。"],
    ["en-US", "The database is busy; nothing was saved. Please try again in a moment."],
  ])("says in %s that a refused result item stored nothing; a corrected second confirm stores one item and its link", async (language, said) => {
    await openMetricGeneration(language);
    listRefusals.push("failed to save SQLite record: database is locked");
    await click('[data-testid="result-item-confirm"]');
    await until(() => !!document.querySelector('[data-testid="result-item-error"]'));
    const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "[]") as { id: string; title: string; ownerId: string }[];
    expect([document.querySelector('[data-testid="result-item-error"]')!.textContent, stored("tessary.resultItems"), stored("tessary.outputSourceLinks")]).toEqual([said, [], []]);
    await type('[data-testid="result-item-title"]', "Speed, corrected");
    await click('[data-testid="result-item-confirm"]');
    await until(() => !document.querySelector('[data-testid="result-item-dialog"]'));
    const items = stored("tessary.resultItems");
    expect([items.map((item) => item.title), stored("tessary.outputSourceLinks").map((link) => link.ownerId)]).toEqual([["Speed, corrected"], [items[0]?.id]]);
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ["kept, not added again", async () => ({ state: "reused", fileRef: { id: "ref-8", title: "转速表", path: "/data/speed.csv" }, feedback: {} }),
      "该路径已有路径记录“转速表”，保持不变，未再新增。"],
    ["in the recycle bin", async () => { throw new DeletedFileRefIdentityError({ id: "ref-9", title: "转速表", path: "/data/speed.csv" } as never); },
      "该路径的路径记录“转速表”在回收站中，不能再新增；可在“设置”页操作中心的回收站恢复它。"],
  ])("says in the page's language that a path added again is %s", async (_label, answer, said) => {
    seed("zh-CN");
    // Registering needs the desktop shell; the page's answer to the registration is what matters here.
    vi.spyOn(fileRefService, "registerFileRef").mockImplementation(answer as never);
    await render("/experiments");
    await until(() => texts("experiment-detail-title")[0] === "Rotor balance");
    await click('[data-testid="experiment-paths"] .route-group__toggle');
    await click('[data-testid="experiment-paths-add"]');
    await type('[data-testid="experiment-paths-path"]', "/data/speed.csv");
    await click('[data-testid="experiment-paths-save"]');
    await until(() => feedbackSummaries().includes(said));
  });

  it.each([
    ["zh-CN", [], "实验运行 · 删除 · 成功"],
    ["en-US", ["The run's manuscript could not be closed."], "Experiment run · Delete · Failed"],
  ])("tells a deleted run in the page's language, and keeps a result that is not clean on the page once the run is gone (%s)", async (language, warnings, toast) => {
    seed(language);
    // The lifecycle moves the run out of the list and answers with its warnings.
    vi.spyOn(experimentRunLifecycleService, "softDeleteExperimentRunMetadata").mockImplementation(async () => {
      const runs = JSON.parse(localStorage.getItem("tessary.experimentRuns")!) as { deletedAt: string | null }[];
      localStorage.setItem("tessary.experimentRuns", JSON.stringify(runs.map((run) => ({ ...run, deletedAt: now }))));
      return { status: "success", changed: true, warnings } as never;
    });
    await render("/experiments");
    await until(() => texts("run-detail-title")[0] === "Spin-up");
    await click('[data-testid="run-edit"]');
    await click('[data-testid="run-form-data-clear"]');
    await click('[data-testid="run-form-delete"]');
    await until(() => !!document.querySelector(".operation-confirm-dialog"));
    await click(".operation-confirm-dialog .danger-button");
    await until(() => !!getCurrentToast() && texts("run-detail-title").length === 0);
    const area = page.container.querySelector(".write-feedback-panel")?.textContent ?? "";
    expect([toastText(getCurrentToast()!, language === "zh-CN"), warnings.every((warning) => area.includes(warning))]).toEqual([toast, true]);
  });

  // The deleted experiment leaves the list and the page shows none: a warning stays on the page
  // whether it lists the experiment's project or all projects.
  it.each([
    ["zh-CN", "", "实验 · 删除 · 失败"],
    ["en-US", "", "Experiment · Delete · Failed"],
    ["en-US", "project-1", "Experiment · Delete · Failed"],
  ])("keeps a delete's warning on the page (%s, project filter %j)", async (language, filter, toast) => {
    seed(language);
    const warning = "The experiment's manuscript folder could not be closed.";
    vi.spyOn(experimentRunLifecycleService, "softDeleteExperimentMetadata").mockImplementation(async () => {
      const rows = JSON.parse(localStorage.getItem("tessary.experiments")!) as { id: string; deletedAt: string | null }[];
      localStorage.setItem("tessary.experiments", JSON.stringify(rows.map((row) => (row.id === "experiment-a" ? { ...row, deletedAt: now } : row))));
      return { status: "success", changed: true, warnings: [warning] } as never;
    });
    await render("/experiments");
    await until(() => texts("experiment-detail-title")[0] === "Rotor balance");
    await type('[data-testid="experiment-filter-project"]', filter);
    await until(() => texts("experiment-card").length === (filter ? 1 : 2) && texts("experiment-detail-title")[0] === "Rotor balance");
    await click('[data-testid="experiment-edit"]');
    await click('[data-testid="experiment-form-data-clear"]');
    await click('[data-testid="experiment-form-delete"]');
    await until(() => !!document.querySelector(".operation-confirm-dialog"));
    await click(".operation-confirm-dialog .danger-button");
    await until(() => !!getCurrentToast() && !texts("experiment-card").some((card) => card.includes("Rotor balance")));
    const area = page.container.querySelector(".write-feedback-panel")?.textContent ?? "";
    expect([toastText(getCurrentToast()!, language === "zh-CN"), area.includes(warning)]).toEqual([toast, true]);
  });

  it("keeps a slow create's form open through refreshes and applies the edit made after it", async () => {
    seed("en-US");
    // Project 1 starts without experiments, so a reload has nothing selected to keep.
    localStorage.setItem("tessary.experiments", JSON.stringify(JSON.parse(localStorage.getItem("tessary.experiments")!).filter((row: { id: string }) => row.id !== "experiment-a")));
    const create = experimentService.createExperiment;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    vi.spyOn(experimentService, "createExperiment").mockImplementation(async (record) => {
      const stored = await create(record);
      await gate; // the workspace is still being prepared
      return stored;
    });
    await render("/experiments");
    await until(() => !!document.querySelector('[data-testid="experiment-list-empty"]'));
    await click('[data-testid="experiment-create"]');
    await type('[data-testid="experiment-form-title"]', "Bearing noise");
    await click('[data-testid="experiment-form-save"]');
    await act(async () => {
      publishRefreshEvent({
        id: newRefreshEventId(), keys: ["experiment.changed", "fileRef.changed"], affectedEntities: [], affectedScopes: [], source: "test", warnings: [], errors: [], skipped: [],
        createdAt: new Date().toISOString(),
      });
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(document.querySelector('[data-testid="experiment-form-save"]')).not.toBeNull();
    expect(texts("experiment-detail-title")).toEqual([]);

    await act(async () => release());
    await until(() => texts("experiment-detail-title")[0] === "Bearing noise" && !document.querySelector('[data-testid="experiment-form-save"]'));
    await click('[data-testid="experiment-edit"]');
    await type('[data-testid="experiment-form-status"]', "running");
    await click('[data-testid="experiment-form-save"]');
    await until(() => texts("experiment-card").some((card) => card.includes("Running")));
  });

  describe("an incomplete manuscript workspace", () => {
    const issue = (extra: Partial<ProvisioningIssue> = {}): ProvisioningIssue => ({
      ownerId: "experiment-a", stage: "workspace", code: "MANAGED_WRITE_FAILED", metadataKind: "workspace", recoverability: "retry", retryable: true,
      completedSteps: [], requestState: "idle", summary: "", operationId: "op-1", ...extra,
    });
    const retry = () => [...page.container.querySelectorAll('[data-testid="provisioning-issue-panel"] button')][0] as HTMLButtonElement | undefined;
    const openButton = () => document.querySelector('[data-testid="experiment-manuscript-open"]') as HTMLButtonElement;
    const workspaceEntries = () => feedbackStore.all().filter((entry) => entry.dedupeKey === "experiment:experiment-a:manuscript-incomplete");

    function provisioning(first: ProvisioningIssue) {
      let current: ProvisioningIssue | undefined = first;
      vi.spyOn(experimentCurrentManuscripts, "resolveCurrentDescriptor").mockResolvedValue({ status: "success", fileName: "experiment.md" } as never);
      vi.spyOn(experimentService, "inspectExperimentManuscriptProvisioning").mockImplementation(async () => (current ? { state: "incomplete", issue: current } : { state: "complete" }));
      const answers: ((outcome: ProvisioningOutcome) => void)[] = [];
      const ensure = vi.spyOn(experimentService, "ensureExperimentManuscriptProvisioned").mockImplementation(() => new Promise((resolve) => answers.push((outcome) => {
        current = outcome.completionState === "complete" ? undefined : outcome.issue;
        resolve(outcome);
      })));
      return { ensure, answer: (outcome: ProvisioningOutcome) => act(async () => answers.shift()!(outcome)) };
    }

    it("retries once at a time, shows a new issue, and opens the editor only after the workspace is complete", async () => {
      seed("zh-CN");
      const { ensure, answer } = provisioning(issue());
      await render("/experiments");
      await until(() => retry()?.textContent === "重试准备文稿");
      expect(openButton().disabled).toBe(true);
      expect(workspaceEntries().map((entry) => [entry.severity, entry.title, entry.details.includes("错误分类: MANAGED_WRITE_FAILED")])).toEqual([["warning", "文稿工作区尚未建立", true]]);

      // A double click starts one recovery; the panel and the feedback show it running.
      await act(async () => {
        retry()!.click();
        retry()!.click();
      });
      expect(ensure).toHaveBeenCalledTimes(1);
      expect([retry()!.textContent, retry()!.disabled]).toEqual(["正在准备文稿…", true]);
      expect(workspaceEntries().map((entry) => [entry.severity, entry.title])).toEqual([["info", "正在准备文稿工作区…"]]);

      // Still incomplete: the answer's issue replaces the old one and can be retried again.
      await answer({ completionState: "incomplete", status: "partial", issue: issue({ stage: "binding", code: "BINDING_WRITE_FAILED", operationId: "op-2" }) });
      await until(() => retry()?.textContent === "重试准备文稿");
      expect(page.container.textContent).toContain("BINDING_WRITE_FAILED");
      expect(workspaceEntries().map((entry) => [entry.severity, entry.details.includes("操作号: op-2")])).toEqual([["warning", true]]);
      expect(openButton().disabled).toBe(true);

      await act(async () => retry()!.click());
      await answer({ completionState: "complete", status: "success" });
      await until(() => !document.querySelector('[data-testid="provisioning-issue-panel"]'));
      expect(ensure).toHaveBeenCalledTimes(2);
      expect(workspaceEntries()).toEqual([]);
      expect(feedbackSummaries()).toContain("文稿工作区准备完成");
      await until(() => !openButton().disabled);
    });

    it("offers no retry for a path that is too long and explains it in English", async () => {
      seed("en-US");
      const { ensure } = provisioning(issue({ causeCode: "PATH_TOO_LONG", retryable: false, recoverability: "none" }));
      await render("/experiments");
      await until(() => !!document.querySelector('[data-testid="provisioning-issue-panel"]'));
      expect(retry()).toBeUndefined();
      expect(page.container.textContent).toContain("This state cannot be retried directly; keep the diagnostics above.");
      expect(workspaceEntries().map((entry) => [entry.severity, entry.title, entry.summary, entry.details.includes("Cause: PATH_TOO_LONG")])).toEqual([[
        "error", "The path configuration cannot create the manuscript workspace",
        "The manuscript root and Project directory exceed the safe path budget. Adjust the formal manuscript root or Project naming policy.", true,
      ]]);
      expect(openButton().disabled).toBe(true);
      expect(ensure).not.toHaveBeenCalled();
    });
  });
});
