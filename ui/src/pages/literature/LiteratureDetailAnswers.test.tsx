// What the Literature detail answers in the page's language when a project or a store says no: a
// result item refused by the store, generation for an entry refused for its project, an archived
// entry of an archived project, and a path record added for a path already recorded.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ownerAuthorityUnavailable } from "../../data/authority/planningAuthority";
import { listRefusals } from "../../data/collections/recordWrites.testkit";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { I18nProvider } from "../../i18n/I18nProvider";
import { manuscriptReadinessInspector } from "../../manuscriptWindows/readiness/windowReadiness";
import { DeletedFileRefIdentityError } from "../../services/fileRefService";
import { planningService } from "../../services/planningFacade";
import { fileRefService } from "../../services/windowFileRefService";
import { connectLiteratureReadiness } from "../../services/windowLiteratureContext";
import { click, seedCollection, storedCollection, type, until } from "../pageTestKit";
import { LiteraturePage } from "./LiteraturePage";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));
vi.mock("../../data/collections/recordWrites", async (importOriginal) => (await import("../../data/collections/recordWrites.testkit")).refusableLists(importOriginal));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const now = "2026-03-01T10:00:00.000Z";
const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
const notes = [{ id: "knowledgeProjectSummary", name: "knowledgeProjectSummary", value: "Compare root depth" }];

function seed(language: string, projectStatus = "active", entry: Record<string, unknown> = {}) {
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [],
    entityLinks: [], changeLogs: [], routeNodes: [], tasks: [], researchRoutines: [], routineCheckIns: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", description: "", status: projectStatus, priority: "high" }],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", language);
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  seedCollection("literatures", [
    { id: "lit-1", title: "Roots in wet soil", primaryProjectId: "project-1", authors: [], readingStatus: "summarized", isArchived: false, customFields: notes, ...entry },
  ], now);
}

let container: HTMLDivElement;
let root: Root | undefined;
beforeEach(() => {
  localStorage.clear();
  container = document.body.appendChild(document.createElement("div"));
});
afterEach(async () => {
  if (root) await act(async () => root?.unmount());
  root = undefined;
  container.remove();
  vi.restoreAllMocks();
  connectLiteratureReadiness((ownerId) => manuscriptReadinessInspector.inspectLiterature({ ownerId, requestedAt: now }) as never);
});

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const disabled = (testId: string) => $<HTMLButtonElement>(`[data-testid="${testId}"]`)?.disabled;
const reasons = () => [...document.querySelectorAll('[data-testid="literature-readonly-reason"]')].map((line) => line.textContent);

/** The page over the seeded entry, whose manuscripts' readiness answers `readiness` (ready when not given). */
async function render(readiness: () => Promise<unknown> = async () => ({ readiness: {}, channels: {}, blockers: [] })) {
  connectLiteratureReadiness(readiness as never);
  root = createRoot(container);
  await act(async () => root?.render(<I18nProvider><MemoryRouter initialEntries={["/literature"]}><LiteraturePage /></MemoryRouter></I18nProvider>));
  await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Roots in wet soil");
}

describe("the literature detail's answers", { timeout: 20000 }, () => {
  // The item and its source link are one list, refused whole by the store: the dialog keeps the typed
  // title and summary, corrected then; confirming again stores one item with them and its link.
  it.each([
    ["zh-CN", "数据库正忙，未保存任何内容；请稍后重试。"],
    ["en-US", "The database is busy; nothing was saved. Please try again in a moment."],
  ])("says in %s that a refused result item stored nothing; confirming again with a corrected title stores one item and its link", async (language, said) => {
    seed(language);
    await render();
    await until(() => disabled("literature-generate-notes") === false);
    await click($('[data-testid="literature-generate-notes"]'));
    await until(() => !!$('[data-testid="literature-result-confirm"]'));
    await type($<HTMLInputElement>('[data-testid="literature-result-title"]'), "First title");
    listRefusals.push("failed to save SQLite record: database is locked");
    await click($('[data-testid="literature-result-confirm"]'));
    await until(() => $('[data-testid="literature-result-dialog"] [role="alert"]')?.textContent === said);
    expect([storedCollection("resultItems"), storedCollection("outputSourceLinks")]).toEqual([[], []]);
    await type($<HTMLInputElement>('[data-testid="literature-result-title"]'), "Corrected title");
    await type($<HTMLTextAreaElement>('[data-testid="literature-result-dialog"] textarea'), "Corrected summary");
    await click($('[data-testid="literature-result-confirm"]'));
    await until(() => !$('[data-testid="literature-result-dialog"]'));
    const items = storedCollection("resultItems");
    expect(items.map((item) => [item.title, item.summary])).toEqual([["Corrected title", "Corrected summary"]]);
    expect(storedCollection("outputSourceLinks").map((link) => [link.ownerId, link.sourceId])).toEqual([[items[0]!.id, "lit-1"]]);
  });

  it.each([
    ["zh-CN", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", "所属课题当前不能写入，不能生成结果资产、打开编辑器或进行 AI 分析。"],
    ["en-US", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND", "The linked project cannot be written to at the moment, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI."],
  ])("closes generation in %s for an entry refused for its project (%s) while the project catalog cannot be read", async (language, code, why) => {
    seed(language);
    vi.spyOn(planningService, "queryProjects").mockRejectedValue(new Error("Planning store unreadable."));
    await render(async () => { throw ownerAuthorityUnavailable(code); });
    await until(() => reasons().length === 2);
    expect(reasons()).toEqual([why, why]);
    expect([disabled("literature-generate-outline"), disabled("literature-generate-notes")]).toEqual([true, true]);
  });

  it.each([
    ["zh-CN", "文献和所属课题均已归档，文稿为只读。大纲和笔记可以查看；两者都恢复后才能打开编辑器或进行 AI 分析：可在“课题”页勾选“显示已归档课题”后恢复课题，并用本详情上方的“恢复”恢复文献。",
      "文献和所属课题均已归档，不能生成结果资产、打开编辑器或进行 AI 分析。"],
    ["en-US", "This literature and its linked project are both archived, so the manuscripts are read-only. The outline and notes can be viewed; once both are restored, the manuscripts can be opened in the editor or analysed with AI: restore the project on the Projects page after ticking “Show archived projects”, and the literature with “Restore” above this detail.",
      "This literature and its linked project are both archived, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI."],
  ])("names both states of an archived entry of an archived project in %s", async (language, notice, why) => {
    seed(language, "archived", { isArchived: true });
    localStorage.setItem("tessary.sharedCurrentProjectSelection", "");
    // The authority checks the project before the entry.
    connectLiteratureReadiness(async () => { throw ownerAuthorityUnavailable("PLANNING_AUTHORITY_PROJECT_UNAVAILABLE"); });
    root = createRoot(container);
    await act(async () => root?.render(<I18nProvider><MemoryRouter initialEntries={["/literature"]}><LiteraturePage /></MemoryRouter></I18nProvider>));
    await until(() => !!$('[data-testid="literature-filter-archive"]'));
    await type($<HTMLSelectElement>('[data-testid="literature-filter-archive"]'), "all");
    await until(() => $('[data-testid="literature-degradation"]')?.textContent === notice);
    expect(reasons()).toEqual([why, why]);
    expect([disabled("literature-generate-outline"), disabled("literature-generate-notes")]).toEqual([true, true]);
  });

  it.each<[string, string, () => Promise<unknown>, string]>([
    ["zh-CN", "kept, not added again", async () => ({ state: "reused", fileRef: { id: "ref-8", title: "扫描件", path: "/data/scan.pdf" }, feedback: normalizeWriteFeedback({ status: "success", operation: "fileRef.registerFileRef" }) }),
      "该路径已有路径记录“扫描件”，保持不变，未再新增。"],
    ["en-US", "in the recycle bin", async () => { throw new DeletedFileRefIdentityError({ id: "ref-9", title: "Scan", path: "/data/scan.pdf" } as never); },
      "The path record “Scan” for this path is in the recycle bin, so it cannot be added again; restore it from the recycle bin in the Operation center on the Settings page."],
  ])("says in %s that a path added again is %s", async (language, _label, answer, said) => {
    seed(language);
    // Registering needs the desktop shell; the page's answer to the registration is what matters here.
    vi.spyOn(fileRefService, "registerFileRef").mockImplementation(answer as never);
    await render();
    await click($('[data-testid="literature-paths-toggle"]'));
    await until(() => disabled("literature-path-add") === false);
    await click($('[data-testid="literature-path-add"]'));
    await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/scan.pdf");
    await click($('[data-testid="literature-path-save"]'));
    await until(() => $('[data-testid="literature-message"]')?.textContent === said);
  });
  it.each([
    ["zh-CN", "数据库正忙，未保存任何内容；请稍后重试。"],
    ["en-US", "The database is busy; nothing was saved. Please try again in a moment."],
  ])("says in %s inside the path editor that the database was busy, keeps the path, and saves it once asked again", async (language, said) => {
    seed(language);
    const register = vi.spyOn(fileRefService, "registerFileRef")
      .mockRejectedValueOnce(new Error("failed to save SQLite record: database is locked"))
      .mockResolvedValueOnce({ state: "created", fileRef: { id: "ref-1" }, feedback: normalizeWriteFeedback({ status: "success", operation: "fileRef.registerFileRef" }) } as never);
    await render();
    await click($('[data-testid="literature-paths-toggle"]'));
    await until(() => disabled("literature-path-add") === false);
    await click($('[data-testid="literature-path-add"]'));
    await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/scan.pdf");
    await click($('[data-testid="literature-path-save"]'));
    await until(() => disabled("literature-path-save") === false && !!$('[data-testid="literature-path-error"]'));
    expect([$('[data-testid="literature-path-editor"] [data-testid="literature-path-error"]')?.textContent, $<HTMLInputElement>('[data-testid="literature-path-input"]')?.value]).toEqual([said, "/data/scan.pdf"]);
    await click($('[data-testid="literature-path-save"]'));
    await until(() => !$('[data-testid="literature-path-editor"]'));
    expect(register.mock.calls.map(([record]) => (record as { path: string }).path)).toEqual(["/data/scan.pdf", "/data/scan.pdf"]);
  });
});
