// The Outputs page over stored records: what the five sections show in each language, creating an
// object through the form, a deposition and the confirmed delete.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { COLLECTION_DATASET_VERSION, COLLECTIONS, type CollectionName } from "../../data/collections/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import { listRefusals } from "../../data/collections/recordWrites.testkit";
import { manuscriptBindingClient } from "../../services/fileRefRepository";
import { pageMountPoint } from "../pageTestKit";
import { OutputsPage } from "./OutputsPage";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));
vi.mock("../../data/collections/recordWrites", async (importOriginal) => (await import("../../data/collections/recordWrites.testkit")).refusableLists(importOriginal));

// The delete reads the owner through the window's readers; here they read the local collections.
vi.mock("../../services/authority", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/authority")>();
  const { collectionRepository } = await import("../../data/collections/repository");
  return {
    ...real,
    planningRepository: { getPlanningFirstLayerData: async () => ({ entityLinks: [], projects: [], reviews: [] }) },
    ownerLifecycleReaders: {
      readOwner: async (_type: string, id: string) => (await collectionRepository("findings").getById(id)) ?? (await collectionRepository("outputCandidates").getById(id)),
      projectIsLive: async () => true,
    },
  };
});

// A test may hold or fail the relation reads of the next deposition modal.
const relationReads = vi.hoisted(() => ({ next: undefined as undefined | (() => Promise<never>) }));
vi.mock("../../services/outputConversionRelationService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputConversionRelationService")>();
  return { ...real, queryOutputConversionRelations: (...args: Parameters<typeof real.queryOutputConversionRelations>) => relationReads.next?.() ?? real.queryOutputConversionRelations(...args) };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = "2026-03-01T10:00:00.000Z";
function seedCollection(name: CollectionName, records: Record<string, unknown>[]) {
  const key = COLLECTIONS[name].storageKey;
  localStorage.setItem(key, JSON.stringify(records.map((r) => ({ createdAt: now, updatedAt: now, deletedAt: null, ...r }))));
  localStorage.setItem(`${key}.datasetVersion`, COLLECTION_DATASET_VERSION);
}
const stored = (name: CollectionName) => JSON.parse(localStorage.getItem(COLLECTIONS[name].storageKey) ?? "[]") as Record<string, unknown>[];

function seed(language: string) {
  const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [],
    entityLinks: [], changeLogs: [], routeNodes: [], tasks: [], researchRoutines: [], routineCheckIns: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", description: "", status: "active", priority: "high" }],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", language);
  seedCollection("findings", [{ id: "finding-1", projectId: "project-1", title: "Roots grow faster", summary: "in wet soil", status: "validated", structuredSummary: {} }]);
  seedCollection("outputCandidates", [{ id: "candidate-1", projectId: "project-1", title: "Moisture paper", description: "claim", status: "pending_evaluation", candidateType: "paper", structuredSummary: {} }]);
}

const page = pageMountPoint();
afterEach(() => {
  vi.restoreAllMocks();
  relationReads.next = undefined;
});

const $ = <T extends Element = HTMLElement>(selector: string, scope: ParentNode = document) => scope.querySelector<T>(selector);
async function until(check: () => boolean) {
  for (let i = 0; i < 150 && !check(); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
  expect(check()).toBe(true);
}
async function click(element: Element | null) {
  expect(element).not.toBeNull();
  await act(async () => (element as HTMLElement).click());
}
async function type(element: HTMLInputElement | HTMLTextAreaElement | null, value: string) {
  expect(element).not.toBeNull();
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element?.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function choose(element: HTMLSelectElement | null, value: string) {
  expect(element).not.toBeNull();
  await act(async () => {
    (element as HTMLSelectElement).value = value;
    element?.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
async function render(language: string, extra: () => void = () => undefined) {
  seed(language);
  extra();
  await page.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
  await until(() => !!page.container.textContent?.includes("Roots grow faster"));
}
const section = (layer: string) => $(`[data-testid="outputs-layer-${layer}"]`) as HTMLElement;

describe("outputs page", () => {
  it("shows its lists loading, not empty, until the first load answers; a failed load offers a retry that loads again", async () => {
    const { planningService } = await import("../../services/planningFacade");
    let fail!: () => void;
    const held = new Promise<never>((_resolve, reject) => (fail = () => reject(new Error("Projects unreadable."))));
    held.catch(() => undefined);
    vi.spyOn(planningService, "queryProjects").mockImplementationOnce(() => held);
    seed("en-US");
    await page.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
    expect(section("finding").textContent).toContain("Loading outputs…");
    expect(page.container.textContent).not.toContain("Nothing in this layer yet");
    await act(async () => fail());
    await until(() => !!$('[data-testid="page-load-failure"]'));
    expect($('[data-testid="page-load-failure"]')?.textContent).toBe("The page's data could not be loaded.Projects unreadable.Retry");
    expect(page.container.textContent).not.toContain("Nothing in this layer yet");
    await click($('[data-testid="page-load-retry"]'));
    await until(() => !!page.container.textContent?.includes("Roots grow faster"));
    expect($('[data-testid="page-load-failure"]')).toBeNull();
  });

  it.each([
    ["zh-CN", "转化说明：结果 → 关键发现 → 成果候选 → 成果缺口 → 正式成果", "结果项：0", "已确认"],
    ["en-US", "Conversion：Result → Finding → Output candidate → Output gap → Research output", "Result items：0", "Confirmed"],
  ])("shows the flow, the pills and mapped statuses in %s", async (language, flow, pill, status) => {
    await render(language);
    expect(page.container.textContent).toContain(flow);
    expect($('[data-testid="outputs-pill-resultItem"]')?.textContent).toBe(pill);
    expect(section("finding").textContent).toContain(status);
    expect($('[data-testid="outputs-layer-finding"]')?.id).toBe("outputs-layer-finding");
  });

  // The page's own "label: value" lines take the interface's punctuation.
  it.each([
    ["zh-CN", "沉淀目标：成果缺口", "来源：暂无来源"],
    ["en-US", "Deposition target: Output gap", "Sources: No sources yet"],
  ])("writes its own label lines with the punctuation of %s", async (language, target, sources) => {
    await render(language);
    await click($('[data-testid="outputs-list-card"]', section("outputCandidate")));
    await until(() => !!$('[data-testid="outputs-deposit-outputGap"]'));
    expect($('[data-testid="outputs-detail-outputCandidate"] [data-testid="outputs-source-toggle"]')?.textContent).toBe(sources);
    await click($('[data-testid="outputs-deposit-outputGap"]'));
    expect($('[data-testid="outputs-deposition"] p')?.textContent).toBe(target);
  });

  it("shows a selected object without waiting for its manuscript binding", async () => {
    const pending = new Promise<never>(() => undefined);
    vi.spyOn(manuscriptBindingClient, "readIdentityRecords").mockReturnValue(pending);
    await render("en-US");
    await click($('[data-testid="outputs-list-card"]', section("finding")));
    await until(() => !!$('[data-testid="outputs-detail-finding"]'));
    expect($('[data-testid="outputs-detail-finding"] [data-testid="outputs-detail-title"]')?.textContent).toBe("Roots grow faster");
  });

  it("shows a gap's new feedback card when the gap is selected again", async () => {
    seedCollection("outputGaps", ["gap-1", "gap-2"].map((id) => ({ id, projectId: "project-1", title: id, status: "pending", gapType: "analysis", structuredSummary: {} })));
    await render("en-US");
    const selectGap = async (title: string) => {
      await click([...section("outputGap").querySelectorAll('[data-testid="outputs-list-card"]')].find((card) => card.textContent?.includes(title)) ?? null);
      await until(() => $('[data-testid="outputs-detail-outputGap"] [data-testid="outputs-detail-title"]')?.textContent === title);
    };
    await selectGap("gap-1");
    await click($('[data-testid="outputs-card-create-route"]'));
    await click($('[data-testid="outputs-card-save"]'));
    await until(() => !!$('[data-testid="outputs-feedback-card"]'));
    await selectGap("gap-2");
    await until(() => !$('[data-testid="outputs-feedback-card"]'));
    await selectGap("gap-1");
    await until(() => !!$('[data-testid="outputs-feedback-card"]'));
  });

  it("creates a finding through the form with a visible title label and selects it", async () => {
    await render("en-US");
    await click($('[data-testid="outputs-new-finding"]'));
    const dialog = $('[data-testid="outputs-object-form"]') as HTMLElement;
    expect(dialog.textContent).toContain("Title");
    await click($('[data-testid="outputs-form-save"]'));
    expect($('[data-testid="outputs-form-error"]')?.textContent).toBe("Project and title are required.");
    await type($<HTMLInputElement>('[data-testid="outputs-form-title"]'), "Salt slows growth");
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    expect(stored("findings").map((f) => f.title)).toContain("Salt slows growth");
    expect($('[data-testid="outputs-detail-finding"] [data-testid="outputs-detail-title"]')?.textContent).toBe("Salt slows growth");
  });

  // A new result item is stored by one list with what follows it: refused, nothing is stored, the form
  // keeps its title and says so in the page's words; saving again stores the one item.
  it.each([
    ["zh-CN", "数据库正忙，未保存任何内容；请稍后重试。"],
    ["en-US", "The database is busy; nothing was saved. Please try again in a moment."],
  ])("says in %s that a refused result item stored nothing, and saving again stores it once", async (language, said) => {
    await render(language);
    await click($('[data-testid="outputs-new-resultItem"]'));
    await type($<HTMLInputElement>('[data-testid="outputs-form-title"]'), "Yield curve");
    listRefusals.push("failed to save SQLite record: database is locked");
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => $('[data-testid="outputs-form-error"]')?.textContent === said);
    expect([stored("resultItems"), $<HTMLInputElement>('[data-testid="outputs-form-title"]')?.value]).toEqual([[], "Yield curve"]);
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    expect(stored("resultItems").map((item) => [item.title, item.deletedAt])).toEqual([["Yield curve", null]]);
  });

  it("saves an archived research output once, closes the form and shows it under the archived filter", async () => {
    await render("zh-CN");
    await click($('[data-testid="outputs-new-researchOutput"]'));
    await type($<HTMLInputElement>('[data-testid="outputs-form-title"]'), "Final report");
    const status = $<HTMLSelectElement>('[data-testid="outputs-form-status"]') as HTMLSelectElement;
    await act(async () => {
      status.value = "archived";
      status.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    expect(stored("outputs").map((o) => [o.outputName, o.status])).toEqual([["Final report", "archived"]]);
    expect(($<HTMLSelectElement>("select", section("researchOutput")) as HTMLSelectElement).value).toBe("archived");
    expect(section("researchOutput").querySelector('[data-testid="outputs-list-card"]')?.textContent).toContain("Final report");
  });

  it("deposits a candidate into a new gap and refuses the same finding twice", async () => {
    await render("zh-CN");
    await click($('[data-testid="outputs-list-card"]', section("outputCandidate")));
    await until(() => !!$('[data-testid="outputs-deposit-outputGap"]'));
    await click($('[data-testid="outputs-deposit-outputGap"]'));
    expect($<HTMLInputElement>('[data-testid="outputs-deposition-title"]')?.value).toBe("成果缺口: Moisture paper");
    await click($('[data-testid="outputs-deposition-submit"]'));
    await until(() => !$('[data-testid="outputs-deposition"]'));
    const relations = stored("outputConversionRelations").map((r) => r.relationType).sort();
    expect(relations).toEqual(["blocks", "supports"]);
    expect(section("outputGap").textContent).toContain("成果缺口: Moisture paper");

    await click($('[data-testid="outputs-list-card"]', section("finding")));
    await until(() => !!$('[data-testid="outputs-deposit-outputCandidate"]'));
    for (let round = 0; round < 2; round++) {
      await click($('[data-testid="outputs-deposit-outputCandidate"]'));
      await click($('[data-testid="outputs-deposition-tab-addExisting"]'));
      const select = $<HTMLSelectElement>('[data-testid="outputs-deposition-existing"]');
      await act(async () => {
        if (select) select.value = "candidate-1";
        select?.dispatchEvent(new Event("change", { bubbles: true }));
      });
      if (round === 0) {
        await click($('[data-testid="outputs-deposition-submit"]'));
        await until(() => !$('[data-testid="outputs-deposition"]'));
      } else {
        await until(() => !!$('[data-testid="outputs-deposition-duplicate"]'));
        expect($<HTMLButtonElement>('[data-testid="outputs-deposition-submit"]')?.disabled).toBe(true);
      }
    }
    expect(stored("outputSourceLinks").filter((l) => l.ownerId === "candidate-1")).toHaveLength(1);
  });

  it("lays out each layer's form fields in its own order", async () => {
    await render("en-US");
    const order: Record<string, string[]> = {};
    for (const layer of ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"]) {
      await click($(`[data-testid="outputs-new-${layer}"]`));
      order[layer] = [...document.querySelectorAll('[data-testid="outputs-object-form"] select[data-testid^="outputs-form-"]')].map((select) => select.getAttribute("data-testid")?.replace("outputs-form-", "") ?? "");
      await click([...document.querySelectorAll('[data-testid="outputs-object-form"] button')].find((button) => button.textContent === "Cancel") ?? null);
    }
    expect(order).toEqual({
      resultItem: ["status", "type"],
      finding: ["type", "status", "confidence", "maturity"],
      outputCandidate: ["type", "status", "priority", "maturity"],
      outputGap: ["type", "status", "priority"],
      researchOutput: ["type", "status"],
    });
  });

  it("snapshots a source's summary: an experiment's objective when it has no description, a result item's summary before its outline", async () => {
    await render("en-US", () => {
      seedCollection("experiments", [{
        id: "exp-1", projectId: "project-1", title: "Trial", description: "", objective: "Find the yield", createdLocalDate: "2026-03-01", createdLocalTime: "1000", workspaceTitleIdentity: "trial",
      }]);
      seedCollection("resultItems", [{ id: "item-1", projectId: "project-1", title: "Curve", summary: "Brief", status: "marked", structuredSummary: { keyPhenomenon: "Peak" } }]);
    });
    const addSource = async (layer: string, type: string, id: string) => {
      await click($('[data-testid="outputs-list-card"]', section(layer)));
      await until(() => !!$(`[data-testid="outputs-detail-${layer}"] [data-testid="outputs-edit"]`));
      await click($(`[data-testid="outputs-detail-${layer}"] [data-testid="outputs-edit"]`));
      await choose($('[data-testid="outputs-source-type"]'), type);
      await until(() => !!$(`[data-testid="outputs-source-object"] option[value="${id}"]`));
      await choose($('[data-testid="outputs-source-object"]'), id);
      await click($('[data-testid="outputs-source-add"]'));
      await until(() => stored("outputSourceLinks").some((link) => link.sourceId === id));
      await click([...document.querySelectorAll('[data-testid="outputs-object-form"] button')].find((button) => button.textContent === "Cancel") ?? null);
    };
    await addSource("resultItem", "experiment", "exp-1");
    await addSource("finding", "resultItem", "item-1");
    expect(stored("outputSourceLinks").map((link) => [link.sourceId, link.sourceSummarySnapshot])).toEqual([["exp-1", "Find the yield"], ["item-1", "Brief"]]);
  });

  it("judges duplicates in a deposition modal by that modal's own reads, and reports reads that fail", async () => {
    await render("en-US", () => {
      seedCollection("findings", [
        { id: "finding-1", projectId: "project-1", title: "Roots grow faster", summary: "", status: "confirmed", structuredSummary: {} },
        { id: "finding-2", projectId: "project-1", title: "Leaves wilt", summary: "", status: "confirmed", structuredSummary: {} },
      ]);
      seedCollection("outputConversionRelations", [{ id: "rel-1", projectId: "project-1", sourceType: "finding", sourceId: "finding-1", targetType: "outputCandidate", targetId: "candidate-1", relationType: "supports", note: null }]);
    });
    const openFor = async (title: string) => {
      await click([...section("finding").querySelectorAll('[data-testid="outputs-list-card"]')].find((card) => card.textContent?.includes(title)) ?? null);
      await until(() => $('[data-testid="outputs-detail-finding"] [data-testid="outputs-detail-title"]')?.textContent === title);
      await click($('[data-testid="outputs-deposit-outputCandidate"]'));
      await click($('[data-testid="outputs-deposition-tab-addExisting"]'));
      await choose($('[data-testid="outputs-deposition-existing"]'), "candidate-1");
    };
    const close = () => click([...document.querySelectorAll('[data-testid="outputs-deposition"] button')].find((button) => button.textContent === "Cancel") ?? null);
    await openFor("Roots grow faster");
    await until(() => !!$('[data-testid="outputs-deposition-duplicate"]'));
    await close();

    relationReads.next = () => new Promise<never>(() => undefined);
    await openFor("Leaves wilt");
    expect($('[data-testid="outputs-deposition-duplicate"]')).toBeNull();
    expect($<HTMLButtonElement>('[data-testid="outputs-deposition-submit"]')?.disabled).toBe(false);
    await close();

    relationReads.next = () => Promise.reject(new Error("Relations unreadable."));
    await openFor("Leaves wilt");
    await until(() => !!page.container.textContent?.includes("Relations unreadable."));
    expect($('[data-testid="outputs-deposition-duplicate"]')).toBeNull();
  });

  it.each([
    ["en-US", "The object moves to the recycle bin; restoring it from the interface is not supported yet."],
    ["zh-CN", "删除后对象会移入回收站，当前版本暂不支持在界面中恢复。"],
  ])("asks before deleting a finding, saying it cannot come back from the bin; a cancel is no failure, a confirm deletes (%s)", async (language, noRestore) => {
    const toasts = await import("../../data/toastStore");
    const { feedbackStore } = await import("../../data/feedbackStore");
    const shown = toasts.getCurrentToast();
    if (shown) toasts.dismissToast(shown.id);
    await render(language);
    await click($('[data-testid="outputs-list-card"]', section("finding")));
    await until(() => !!$('[data-testid="outputs-edit"]'));
    await click($('[data-testid="outputs-edit"]'));
    const remove = $<HTMLButtonElement>('[data-testid="outputs-form-delete"]');
    expect([remove?.disabled, remove?.tabIndex]).toEqual([true, -1]);
    await click($('[data-testid="outputs-form-data-clear"]'));
    const ask = async () => {
      await click($('[data-testid="outputs-form-delete"]'));
      await until(() => !!document.querySelector('[role="alertdialog"] .danger-button'));
      return document.querySelector('[role="alertdialog"]')?.textContent ?? "";
    };
    expect(await ask()).toContain(noRestore);
    await click(document.querySelector('[role="alertdialog"] .secondary-button'));
    await until(() => !document.querySelector('[role="alertdialog"]'));
    await until(() => feedbackStore.all().some((entry) => entry.operation === "output.finding.softDelete" && entry.severity === "skipped"));
    // The cancel is said in the page's words, not by the skip's code.
    const cancelled = feedbackStore.all().find((entry) => entry.operation === "output.finding.softDelete");
    expect([cancelled?.summary, cancelled?.details.some((line) => line.includes("user_cancelled"))]).toEqual([language === "zh-CN" ? "已取消" : "Canceled", false]);
    expect([toasts.getCurrentToast(), stored("findings")[0]?.deletedAt ?? null, !!$('[data-testid="outputs-object-form"]')]).toEqual([undefined, null, true]);
    const question = await ask();
    if (language === "en-US") expect(question).toContain("Deleting Marlune metadata does not delete, read, upload, move, or modify referenced local files.");
    await click(document.querySelector('[role="alertdialog"] .danger-button'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    expect(stored("findings")[0]?.deletedAt).toBeTruthy();
    expect(stored("operationLogs")).toHaveLength(1);
    expect(stored("recycleEntries")).toHaveLength(1);
    expect(section("finding").textContent).not.toContain("Roots grow faster");
  });
});
