// A path record pointed at another path, on every page whose path editor changes a path, while
// another process holds the database's write lock: the new path's record and the old one's
// retirement are one list, refused whole. Each editor says nothing was saved, keeps what was typed,
// and the same save once the lock is gone, with the title corrected meanwhile, stores that title and
// leaves one record. Then the Reviews path record delete, with its log and bin entry, refused whole.
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listRefusals } from "../data/collections/recordWrites.testkit";
import { I18nProvider } from "../i18n/I18nProvider";
import { fileRefRepository } from "../services/fileRefRepository";
import { feedbackStore } from "../data/feedbackStore";
import { ExperimentsPage } from "./experiments/ExperimentsPage";
import { literaturePageMount, listedEntry, seedCollection, withReadinessAnswered } from "./literature/literaturePageTestKit";
import { click, pageMountPoint, reviewStructuredStatesIn, storedCollection, type, until } from "./pageTestKit";
import { ReviewsPage } from "./reviews/ReviewsPage";

// The planning service over a local store, with the reviews' structured states kept in memory.
const reviewStates = vi.hoisted(() => new Map<string, unknown>());
vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacadeWithReviews(await importOriginal<object>(), reviewStates));
// A review's path records are the stored ones, read through the window's file reference service.
vi.mock("../services/reviews/windowReviewServices", () => ({
  reviewFileRefService: {
    queryAllReviewFileRefs: async (reviewId: string) => (await import("../services/windowFileRefService")).fileRefService.getFileRefsByOwner("review", reviewId),
  },
  reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
  reviewRestoreQueries: {},
  reviewResultItems: {},
}));
vi.mock("../data/collections/recordWrites", async (importOriginal) => (await import("../data/collections/recordWrites.testkit")).refusableLists(importOriginal));
vi.mock("../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./reviews/pageHarness")).noReviewManuscripts }));

/** The store's words for a list of writes refused while another process holds the write lock. */
const LIST_LOCKED = "failed to save SQLite record: database is locked";
const NOTHING_SAVED = {
  "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。",
  "en-US": "The database is busy; nothing was saved. Please try again in a moment.",
};
type Language = keyof typeof NOTHING_SAVED;

const at = "2026-03-01T10:00:00.000Z";
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const inputs = (scope: string) => [...document.querySelectorAll<HTMLInputElement>(`${scope} input`)];
const pathRef = (id: string, ownerType: string, ownerId: string, extra: Record<string, unknown> = {}) => ({
  id, ownerType, ownerId, manuscriptChannel: "primary", resourceKind: "file", fileRole: "attachment", locationMode: "external", fileType: "other",
  path: "/data/old.csv", pathIdentityKey: "/data/old.csv", title: "Old table", description: "", source: "user", schemaVersion: 1, ...extra,
});
/** The owner's live path records as [path, title]. */
const liveRefs = (ownerId: string) => storedCollection("fileRefs").filter((row) => row.ownerId === ownerId && !row.deletedAt).map((row) => [row.path, row.title]);

beforeEach(() => {
  // The desktop shell's writer admission, granted: the file reference store answers as the backend does.
  vi.spyOn(fileRefRepository as never, "write").mockImplementation(((_operation: string, _ref: unknown, work: () => Promise<unknown>) => work()) as never);
  // Whether a manuscript names the record is the desktop's answer: here none does.
  vi.spyOn(fileRefRepository, "isReferencedByBinding").mockResolvedValue(false);
  vi.spyOn((fileRefRepository as unknown as { ports: { isReferencedByBinding: () => Promise<boolean> } }).ports, "isReferencedByBinding").mockResolvedValue(false);
});
afterEach(() => {
  listRefusals.length = 0;
  feedbackStore.all().forEach((entry) => feedbackStore.dismiss(entry.id));
  vi.restoreAllMocks();
});

const literature = literaturePageMount();
const mounted = pageMountPoint();

/** One path editor: its page mounted with the record `ref-1` of `owner`, the editor opened on it, its fields. */
interface PathEditor {
  owner: string;
  mount: (language: Language) => Promise<void>;
  open: () => Promise<void>;
  editor: string;
  path: () => HTMLInputElement | undefined;
  title: () => HTMLInputElement | undefined;
  save: string;
  line: string;
  /** The editor's line for a refusal sentence. */
  said: (sentence: string, language: Language) => string;
}

async function mountExperiments(language: Language) {
  const record = { source: "user", tags: [], createdLocalDate: "2026-03-01", createdLocalTime: "1000", schemaVersion: 2 };
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [], entityLinks: [],
    changeLogs: [], researchRoutines: [], routineCheckIns: [], routeNodes: [], tasks: [],
    projects: [{ id: "project-1", title: "Kitchen trials", status: "active", createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [] }],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", language);
  seedCollection("experiments", [{ ...record, id: "experiment-a", projectId: "project-1", title: "Poach time", status: "running", workspaceTitleIdentity: "poach-time" }]);
  seedCollection("experimentRuns", []);
  seedCollection("resultMetrics", []);
  seedCollection("fileRefs", [pathRef("ref-1", "experiment", "experiment-a")]);
  await mounted.mount(<I18nProvider><MemoryRouter initialEntries={["/experiments"]}><Routes><Route path="/experiments" element={<ExperimentsPage />} /></Routes></MemoryRouter></I18nProvider>);
  await until(() => $('[data-testid="experiment-detail-title"]')?.textContent === "Poach time");
}

async function mountReviews(language: Language) {
  const base = { createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], experimentSummaries: [], entityLinks: [], changeLogs: [],
    researchRoutines: [], routineCheckIns: [], routeNodes: [], tasks: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", status: "active" }],
    reviews: [{ ...base, id: "review-a", projectId: "project-1", title: "Spring review", periodStart: "2026-02-05", periodEnd: "2026-02-05" }],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", language);
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  reviewStates.clear();
  await (await reviewStructuredStatesIn(reviewStates)).provisionReviewStructuredState({ reviewId: "review-a" });
  seedCollection("fileRefs", [pathRef("ref-1", "review", "review-a")]);
  await mounted.mount(<I18nProvider><MemoryRouter initialEntries={["/reviews"]}><ReviewsPage /></MemoryRouter></I18nProvider>);
  await until(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Spring review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
  await click($('[data-testid="review-path-records"] .route-group__toggle'));
  await until(() => !!$('[data-testid="review-path-card"]'));
}

const EDITORS: Record<string, PathEditor> = {
  Literature: {
    owner: "lit-1",
    mount: async (language) => {
      seedCollection("fileRefs", [pathRef("ref-1", "literature", "lit-1", { manuscriptChannel: "literature_outline" })]);
      await literature.render(language, [listedEntry("lit-3", "Second root paper")]);
    },
    open: async () => {
      await click($('[data-testid="literature-paths-toggle"]'));
      await until(() => !!$('[data-testid="literature-path-row"]'));
      await click([...document.querySelectorAll('[data-testid="literature-path-row"] button')].find((button) => ["Edit", "编辑"].includes(button.textContent ?? "")) ?? null);
    },
    editor: '[data-testid="literature-path-editor"]', save: '[data-testid="literature-path-save"]', line: '[data-testid="literature-path-error"]', said: (sentence) => sentence,
    path: () => $<HTMLInputElement>('[data-testid="literature-path-input"]') ?? undefined, title: () => inputs('[data-testid="literature-path-editor"]')[1],
  },
  Experiments: {
    owner: "experiment-a",
    mount: mountExperiments,
    open: async () => {
      await click($('[data-testid="experiment-paths"] .route-group__toggle'));
      await click($('[data-testid="experiment-paths"] [data-testid="path-record-edit"]'));
    },
    editor: '[data-testid="experiment-paths-editor"]', save: '[data-testid="experiment-paths-save"]', line: '[data-testid="experiment-paths-error"]', said: (sentence) => sentence,
    path: () => $<HTMLInputElement>('[data-testid="experiment-paths-path"]') ?? undefined, title: () => $<HTMLInputElement>('[data-testid="experiment-paths-title"]') ?? undefined,
  },
  Reviews: {
    owner: "review-a",
    mount: mountReviews,
    open: () => click($('[data-testid="review-path-card"] .button-row .secondary-button')),
    editor: '[data-testid="review-path-dialog"]', save: '[data-testid="review-path-save"]', line: '[data-testid="review-path-error"]',
    said: (sentence, language) => `${language === "zh-CN" ? "路径记录保存失败" : "Path record save failed"}: ${sentence}`,
    path: () => $<HTMLInputElement>('[data-testid="review-path-input"]') ?? undefined, title: () => inputs('[data-testid="review-path-dialog"]')[0],
  },
};

describe("a path change the locked database refuses", { timeout: 30000 }, () => {
  const cases = Object.keys(EDITORS).flatMap((name) => (["zh-CN", "en-US"] as const).map((language) => [name, language] as const));

  it.each(cases)("%s in %s: says nothing was saved and keeps what was typed; the same save stores the corrected title, one record left", (name, language) => withReadinessAnswered(async () => {
    const page = EDITORS[name]!;
    await page.mount(language);
    await page.open();
    await until(() => !!page.path());
    await type(page.path()!, "/data/moved.csv");
    await type(page.title()!, "Moved table");
    listRefusals.push(LIST_LOCKED);
    await click($(page.save));
    await until(() => !!$(page.line)?.textContent);
    expect([$(page.line)?.textContent, page.path()?.value, page.title()?.value, liveRefs(page.owner)])
      .toEqual([page.said(NOTHING_SAVED[language], language), "/data/moved.csv", "Moved table", [["/data/old.csv", "Old table"]]]);
    expect(feedbackStore.all().find((entry) => entry.details.includes(LIST_LOCKED))?.summary).toContain(NOTHING_SAVED[language]);

    // The lock is gone; the person corrects the title and saves again.
    await type(page.title()!, "Moved table, corrected");
    await click($(page.save));
    await until(() => !$(page.editor));
    expect(liveRefs(page.owner)).toEqual([["/data/moved.csv", "Moved table, corrected"]]);
  }));
});

describe("Reviews: a path record delete the store refuses", { timeout: 30000 }, () => {
  const SAID = {
    "zh-CN": ["路径记录删除失败: 数据库正忙，未删除任何内容；请稍后重试。", "路径记录删除失败: 数据库文件只读，无法写入，未删除任何内容。"],
    "en-US": ["Path record delete failed: The database is busy; nothing was deleted. Please try again in a moment.", "Path record delete failed: The database file is read-only and cannot be written; nothing was deleted."],
  };
  const REPLIES = [LIST_LOCKED, "failed to save SQLite record: attempt to write a readonly database"];
  const cases = (["zh-CN", "en-US"] as const).flatMap((language) => [0, 1].map((cause) => [language, REPLIES[cause]!, SAID[language][cause]!] as const));

  it.each(cases)("in %s, refused with %j: said as a delete not done and why, the store's words kept in the entry; nothing deleted, logged or put in the bin", async (language, reply, said) => {
    await mountReviews(language);
    listRefusals.push(reply);
    await click($('[data-testid="review-path-card"] .danger-button'));
    await until(() => !!$(".operation-confirm-dialog"));
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => feedbackStore.all().some((entry) => entry.operation === "review.fileRef.delete"));
    const entries = feedbackStore.all().filter((entry) => entry.operation === "review.fileRef.delete");
    expect(entries.map((entry) => [entry.severity, entry.summary, entry.details.includes(reply)])).toEqual([["error", said, true]]);
    expect([liveRefs("review-a"), storedCollection("operationLogs"), storedCollection("recycleEntries")]).toEqual([[["/data/old.csv", "Old table"]], [], []]);
  });
});
