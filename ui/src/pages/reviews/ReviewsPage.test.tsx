// The Reviews page over a stored planning snapshot and in-memory structured states: creating a
// review with targets, and the save checks that refuse without writing.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { click as press, type as setValue, until as settle } from "../pageTestKit";
import type { PlanningRepository } from "../../data/planning/repository";
import { DeletedFileRefIdentityError } from "../../services/fileRefService";
import { ReviewDeleteSafetyService } from "../../services/reviewDeleteSafety";
import { FakeBackend } from "../../services/reviewLifecycle.testkit";
import { CommandRejection } from "../../bridge/bridge";
import { feedbackStore } from "../../data/feedbackStore";
import { dismissToast, getCurrentToast, toastText } from "../../data/toastStore";
import { $, usePageHarness } from "./pageHarness";
import { ReviewsPage } from "./ReviewsPage";
import { deleteElsewhere } from "./reviewsPageTestKit";

const stored = vi.hoisted(() => ({ states: new Map<string, unknown>(), created: [] as unknown[], refReads: [] as string[], stateReads: [] as number[], provision: undefined as undefined | ((input: { reviewId: string; reviewType?: string }) => Promise<unknown>), addRef: undefined as undefined | (() => unknown), refuseState: undefined as string | undefined }));

vi.mock("../../services/planningFacade", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/planningFacade")>();
  const { localPlanningFacade } = await import("../pageTestKit");
  const { normalizeReviewOutline, reviewDescriptorIdentity } = await import("../../data/review/reviewTypes");
  const { structuredStateErrorOf } = await import("../../data/review/structuredState");
  type Input = { reviewId: string; reviewType?: string; outlineSections?: unknown };
  const structuredStates = {
    provisionReviewStructuredState: async (input: Input) => {
      // The backend's own reply when the write is refused.
      if (stored.refuseState) throw structuredStateErrorOf(stored.refuseState);
      const reviewType = (input.reviewType ?? "stage") as "stage";
      const state = { reviewId: input.reviewId, reviewType, descriptorIdentity: reviewDescriptorIdentity(reviewType), structuredRevision: 0,
        outlineSections: normalizeReviewOutline(reviewType, input.outlineSections), lifecycleEvidence: "e0", lifecycleStatus: "active", createdAt: "t", updatedAt: "t" };
      stored.states.set(input.reviewId, state);
      return state;
    },
    readReviewStructuredStates: async (ids: string[]) => (stored.stateReads.push(ids.length), ids).flatMap((id) => (stored.states.has(id) ? [structuredClone(stored.states.get(id))] : [])),
    migrateReviewStructuredStates: async () => [],
    replaceReviewStructuredState: async () => { throw new Error("not used"); },
  };
  stored.provision = structuredStates.provisionReviewStructuredState;
  const records = {
    experiments: async () => [{ id: "exp-1", projectId: "project-1", title: "Dose run" }, { id: "exp-2", projectId: "project-2", title: "Far away" }],
    experimentRuns: async () => [],
    literatures: async () => [],
    literatureLinks: async () => [],
  };
  const facade = await localPlanningFacade(real, {
    structuredStates, records, manuscripts: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" as const }) },
  });
  const service = facade.planningService;
  const createReviewWithTargets = service.createReviewWithTargets;
  service.createReviewWithTargets = (input) => {
    stored.created.push(input);
    return createReviewWithTargets(input);
  };
  return facade;
});

vi.mock("../../services/planningReviews", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/planningReviews")>();
  return {
    ...real,
    collectionReviewTargetRecords: {
      experiments: async () => [{ id: "exp-1", projectId: "project-1", title: "Dose run" }, { id: "exp-2", projectId: "project-2", title: "Far away" }],
      experimentRuns: async () => [], literatures: async () => [], literatureLinks: async () => [],
    },
  };
});

vi.mock("../../services/reviews/windowReviewServices", () => ({
  reviewFileRefService: {
    queryAllReviewFileRefs: async (reviewId: string) => {
      stored.refReads.push(reviewId);
      return [];
    },
    createReviewFileRef: async () => stored.addRef?.(),
  },
  reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
  reviewRestoreQueries: {},
  reviewResultItems: {},
}));

vi.mock("../../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./pageHarness")).noReviewManuscripts }));

// The backend's answer on the disk under the window's storage; it has room unless a case says not,
// or from the `from`-th question on.
const disk = vi.hoisted(() => ({ room: true, asked: [] as number[], from: Infinity }));
vi.mock("../../data/planning/diskRoom", () => ({ webStorageHasRoom: async (text: string) => (disk.asked.push(text.length), disk.room && disk.asked.length < disk.from) }));

const trace = vi.hoisted(() => ({ read: async (): Promise<unknown> => undefined, saved: [] as unknown[][] }));
vi.mock("../planning-kit/researchTracePreferences", () => ({ getTracePreference: () => trace.read(), saveTraceCheckbox: async (...args: unknown[]) => void trace.saved.push(args) }));

const now = new Date().toISOString();
const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };

function seed(reviews: Record<string, unknown>[] = []) {
  stored.states.clear();
  stored.created.length = 0;
  stored.refReads.length = 0;
  stored.stateReads.length = 0;
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews,
    experimentSummaries: [], entityLinks: [], changeLogs: [], researchRoutines: [], routineCheckIns: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", status: "active" }, { ...base, id: "project-2", title: "Coast study", status: "active" }],
    routeNodes: [{ ...base, id: "route-1", projectId: "project-1", title: "Sampling", status: "active", captureState: "scheduled", showInGantt: true, orderIndex: 0 }],
    tasks: [],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
}

const harness = usePageHarness(() => seed());

// The editor's target options (routes and tasks after the first screen; experiments, runs and
// literature with the dialog) are in once its loading note is gone; on a loaded machine that takes a while.
const optionsIn = () => !!$('[data-testid="review-editor"]') && !$('[data-testid="review-editor"] .planning-hint');

async function openEditor({ awaitOptions = true } = {}) {
  await harness.mount(<ReviewsPage />, "/reviews");
  await settle(() => !!$('[data-testid="reviews-empty"]'));
  await press($('[data-testid="reviews-new"]'));
  await settle(() => !!$('[data-testid="review-editor"]'));
  if (awaitOptions) await settle(optionsIn);
}

// The editor of one stored review, "Q1 review", opened from its detail.
async function editStoredReview(language = "en-US") {
  seed([{ ...base, id: "review-1", projectId: "project-1", title: "Q1 review", reviewType: "stage" }]);
  await stored.provision?.({ reviewId: "review-1", reviewType: "stage" });
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  localStorage.setItem("tessary.language", language);
  await harness.mount(<ReviewsPage />, "/reviews");
  await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Q1 review");
  await press($('[data-testid="reviews-edit"]'));
  await settle(optionsIn);
}

/** A new review typed in the editor: "Spring stage", an outline, the route as its target; answers the outline's field. */
async function typeNewReview(): Promise<HTMLTextAreaElement> {
  await openEditor();
  await setValue($('[data-testid="review-title"]'), "Spring stage");
  const outline = $<HTMLTextAreaElement>('[data-testid="review-editor"] textarea[data-testid^="review-outline-"]')!;
  await setValue(outline, "What went well");
  await tickRoute();
  return outline;
}

// The routes are read after the first screen; on a loaded machine the list may not be in yet.
async function tickRoute(): Promise<void> {
  await press($('[data-testid="review-picker-routes"] button'));
  const routeBox = () => $<HTMLInputElement>('[data-testid="review-picker-routes"] .review-picker__list input[type="checkbox"]');
  await settle(() => !!routeBox());
  await press(routeBox()!);
  await settle(() => !$('[data-testid="review-picker-experiments"] button[disabled]'));
}

const planning = () => JSON.parse(localStorage.getItem("vorlix.planning.v1")!).snapshot as {
  reviews: { id: string; title: string; deletedAt?: string }[]; entityLinks: { sourceId: string; targetId: string; relationType: string }[];
};

// The review lifecycle over the desktop's durable store, here a fake backend.
async function durableLifecycle(): Promise<FakeBackend> {
  const { planningService, reviewDeleteSafetyService } = await import("../../services/planningFacade");
  const repository = (planningService as unknown as { repository: PlanningRepository }).repository;
  const backend = new FakeBackend();
  let serial = 0;
  const service = new ReviewDeleteSafetyService({
    client: backend.client, repository,
    authority: {
      acquire: async () => ({ status: "Validated", handle: { leaseRequests: [] }, authority: {} as never, context: await repository.getPlanningRepositoryEnvelope() }),
      release: async () => undefined,
    },
    readRecycleEntry: async () => undefined, listRecycleEntries: async () => [], durableStore: () => true, now: () => new Date().toISOString(), newActionId: () => `action-${++serial}`,
  });
  vi.spyOn(reviewDeleteSafetyService, "softDeleteReview").mockImplementation(service.softDeleteReview);
  return backend;
}

// The editor's data-clearing delete, confirmed.
async function remove() {
  const toggle = $('[data-testid="review-editor"] .data-clear-toggle')!;
  if (toggle.getAttribute("aria-expanded") !== "true") await press(toggle);
  await press($('[data-testid="review-editor"] .data-clear-action.danger-button'));
  await settle(() => !!$(".operation-confirm-dialog"));
  await press($(".operation-confirm-dialog .danger-button"));
}

// Each case mounts the whole page; a loaded machine needs more than the default five seconds.
describe("reviews page", { timeout: 30_000 }, () => {
  it("creates a stage review with a route target and shows it selected with its objects", async () => {
    await openEditor();
    await setValue($('[data-testid="review-title"]'), "Spring stage");
    await tickRoute();
    await press($('[data-testid="review-save"]'));
    await settle(() => !$('[data-testid="review-editor"]'));
    expect(stored.created).toEqual([expect.objectContaining({ title: "Spring stage", projectId: "project-1", reviewType: "stage", targets: [{ targetType: "routeNode", targetId: "route-1" }] })]);
    await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Spring stage");
    await settle(() => !!$('[data-testid="reviews-objects-routeNode"]')?.textContent?.includes("Sampling"));
    expect($('[data-testid="reviews-list-item"]')?.textContent).toContain("Stage");
  });

  it("reads the selected review's detail once per selection and never answers a later one with an earlier read", async () => {
    const review = (id: string, title: string, day: string) => ({ ...base, id, projectId: "project-1", title, periodStart: day, periodEnd: day });
    seed([review("review-old", "Older review", "2026-01-05"), review("review-new", "Newer review", "2026-02-05")]);
    for (const reviewId of ["review-old", "review-new"]) await stored.provision?.({ reviewId, reviewType: "stage" });
    // A project chosen earlier lets the load tell its selection before the list is drawn.
    localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
    await harness.mount(<ReviewsPage />, "/reviews");
    await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Newer review" && stored.refReads.length > 0);
    await act(() => new Promise((r) => setTimeout(r, 30)));
    expect(stored.refReads).toEqual(["review-new"]);
    const item = (title: string) => [...document.querySelectorAll('[data-testid="reviews-list-item"]')].find((card) => card.textContent?.includes(title)) ?? null;
    await press(item("Older review"));
    await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Older review");
    await press(item("Newer review"));
    await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Newer review" && stored.refReads.length === 3);
    expect(stored.refReads).toEqual(["review-new", "review-old", "review-new"]);
  });

  it("clears an emptied description and period label and leaves a trace preference it could not read as stored", async () => {
    seed([{ ...base, id: "review-1", projectId: "project-1", title: "Q1 review", description: "Brief", reviewType: "stage", periodStart: "2026-01-01", periodEnd: "2026-03-31", periodLabel: "Q1" }]);
    await stored.provision?.({ reviewId: "review-1", reviewType: "stage" });
    localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
    trace.saved.length = 0;
    trace.read = async () => { throw new Error("preference unreadable"); };
    try {
      await harness.mount(<ReviewsPage />, "/reviews");
      await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Q1 review");
      await press($('[data-testid="reviews-edit"]'));
      await settle(() => !!$('[data-testid="review-editor"]'));
      await setValue($('[data-testid="review-editor"] textarea'), "");
      await setValue($('[data-testid="review-period-label"]'), "");
      await press($('[data-testid="review-save"]'));
      await settle(() => !$('[data-testid="review-editor"]'));
    } finally {
      trace.read = async () => undefined;
    }
    const review = JSON.parse(localStorage.getItem("vorlix.planning.v1")!).snapshot.reviews.find((row: { id: string }) => row.id === "review-1");
    expect(review).toMatchObject({ title: "Q1 review", periodStart: "2026-01-01", periodEnd: "2026-03-31" });
    expect([review.description ?? "", review.periodLabel ?? ""]).toEqual(["", ""]);
    expect(trace.saved).toEqual([]);
  });

  it("shows a delete that did not happen as its write result beside the failure notice, and keeps the review", async () => {
    await editStoredReview();
    await press($('[data-testid="review-editor"] .data-clear-toggle'));
    await press($('[data-testid="review-editor"] .data-clear-action.danger-button'));
    await settle(() => !!$(".operation-confirm-dialog"));
    // Outside the desktop shell the durable lifecycle is not there: the delete is skipped.
    await press($(".operation-confirm-dialog .danger-button"));
    await settle(() => !!$(".write-feedback-panel")?.textContent?.includes("review_lifecycle_durable_store_required"));
    expect($(".write-feedback-panel")?.textContent).toContain("Review lifecycle authority could not be verified.");
    expect($('[data-testid="review-editor"]')).not.toBeNull();
    expect($('[data-testid="reviews-detail-title"]')?.textContent).toBe("Q1 review");
  });

  it.each([
    ["en-US", "The database is busy; the review was removed from the list but its deletion has not finished; deleting it again finishes it, and once this is closed it can be continued in the Operation center on the Settings page. Please try again in a moment."],
    ["zh-CN", "数据库正忙，复盘已从列表中删除，但删除尚未完成；再次删除即可完成，关闭后也可在“设置”页的操作中心继续完成；请稍后重试。"],
  ])("says a delete refused after the review left the list as unfinished, and its delete pressed again finishes it (%s)", async (language, said) => {
    const backend = await durableLifecycle();
    // The operation log's write refused as a locked database refuses it: the planning change is in.
    backend.failOn.recordOperationLog = new CommandRejection({ code: "review_lifecycle_storage_failure", message: "operation log begin failed: database is locked", retryable: true });
    await editStoredReview(language);
    await remove();
    await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe(said);
    expect(document.querySelectorAll('[data-testid="reviews-list-item"]')).toHaveLength(0);
    // The editor stays on the review; its delete, once the lock is gone, drives the same action on.
    backend.failOn = {};
    await remove();
    await settle(() => !$('[data-testid="review-editor"]'));
    expect([...backend.actions.values()].map((action) => [action.lifecycleActionId, action.currentStage])).toEqual([["action-1", "completed"]]);
  });

  it.each([
    ["en-US", "This review no longer exists or was deleted; nothing was deleted.", "“Q1 review”: This review no longer exists or was deleted; nothing was deleted."],
    ["zh-CN", "该复盘已不存在或已删除，未删除任何内容。", "“Q1 review”：该复盘已不存在或已删除，未删除任何内容。"],
  ])("says a delete confirmed in the editor of a review deleted elsewhere meanwhile as the review gone, in the editor and its entry (%s)", async (language, said, entry) => {
    const backend = await durableLifecycle();
    feedbackStore.all().forEach((each) => feedbackStore.dismiss(each.id));
    await editStoredReview(language);
    deleteElsewhere("review-1");
    await remove();
    await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe(said);
    const entries = feedbackStore.all().filter((each) => each.operation === "review.softDelete");
    expect(entries.map((each) => [each.severity, each.summary])).toEqual([["error", expect.stringMatching(new RegExp(`^(${said}|${entry})$`))]]);
    expect(entries[0]?.details.join("\n")).toContain("review_already_deleted_without_recoverable_action");
    expect(backend.actions.size).toBe(0);
  });

  it.each([
    ["en-US", "The disk is full and the database cannot be written; nothing was deleted."],
    ["zh-CN", "磁盘已满，数据库无法写入，未删除任何内容。"],
  ])("a delete refused on a full disk, then a save, then deleted again: deleted once (%s)", async (language, said) => {
    const backend = await durableLifecycle();
    await editStoredReview(language);
    disk.room = false;
    try {
      await remove();
      await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    } finally {
      disk.room = true;
    }
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe(said);
    expect(document.querySelectorAll('[data-testid="reviews-list-item"]')).toHaveLength(1);
    // Room again: the review's title saved, which moves the planning store on, then its delete again.
    await setValue($('[data-testid="review-title"]'), "Q1 review, renamed");
    await press($('[data-testid="review-save"]'));
    await settle(() => !$('[data-testid="review-editor"]'));
    await press($('[data-testid="reviews-edit"]'));
    await settle(() => !!$('[data-testid="review-editor"]'));
    await remove();
    await settle(() => !$('[data-testid="review-editor"]'));
    expect(document.querySelectorAll('[data-testid="reviews-list-item"]')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem("vorlix.planning.v1")!).snapshot.reviews[0]).toMatchObject({ id: "review-1", title: "Q1 review, renamed", deletedAt: expect.any(String) });
    expect([...backend.actions.values()].map((action) => [action.lifecycleActionId, action.terminalResult])).toEqual([
      ["action-1", "cancelled_before_mutation"], ["action-2", "completed"],
    ]);
  });

  it.each<[string, () => unknown, string | undefined, string]>([
    ["a refused path save in the dialog and as a page notice", () => { throw new Error("FILE_REF_OWNER_NOT_FOUND: review-1"); },
      "Path record save failed: FILE_REF_OWNER_NOT_FOUND: review-1", "FILE_REF_OWNER_NOT_FOUND: review-1"],
    ["a path whose record is in the recycle bin, naming that record", () => { throw new DeletedFileRefIdentityError({ id: "ref-9", title: "Run 3 table", path: "/data/run-3/table.csv" } as never); },
      "Path record save failed: The path record “Run 3 table” for this path is in the recycle bin, so it cannot be added again; restore it from the recycle bin in the Operation center on the Settings page.",
      "The path record “Run 3 table” for this path is in the recycle bin"],
    ["a path already recorded as kept, not added", () => ({ state: "reused", fileRef: { id: "ref-8", title: "Run 3 table", path: "/data/run-3/table.csv" } }),
      undefined, "This path already has the path record “Run 3 table”; it was kept as it is and no second one was added."],
  ])("shows %s", async (_label, answer, alert, notice) => {
    seed([{ ...base, id: "review-1", projectId: "project-1", title: "Q1 review", reviewType: "stage" }]);
    await stored.provision?.({ reviewId: "review-1", reviewType: "stage" });
    localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
    stored.addRef = answer;
    try {
      await harness.mount(<ReviewsPage />, "/reviews");
      await settle(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Q1 review");
      await press($('[data-testid="review-path-records"] .route-group__toggle'));
      await press($('[data-testid="review-path-add"]'));
      await setValue($('[data-testid="review-path-input"]'), "/data/run-3/table.csv");
      await press($('[data-testid="review-path-save"]'));
      await settle(() => (alert ? !!$('[data-testid="review-path-dialog"] [role="alert"]') : !$('[data-testid="review-path-dialog"]')));
    } finally {
      stored.addRef = undefined;
    }
    expect($('[data-testid="review-path-dialog"] [role="alert"]')?.textContent).toBe(alert);
    if (alert) expect($(".write-feedback-panel")?.textContent).toContain("Path record save failed");
    expect($(".write-feedback-panel")?.textContent).toContain(notice);
  });

  it("reads the structured states of the cards drawn first, then every review's once the list is shown", async () => {
    const day = (n: number) => `2026-03-${String(n + 1).padStart(2, "0")}`;
    const reviews = Array.from({ length: 60 }, (_, n) => ({ ...base, id: `review-${n}`, projectId: "project-1", title: `Review ${n}`, periodStart: day(n % 28), periodEnd: day(n % 28) }));
    seed(reviews);
    for (const { id } of reviews) await stored.provision?.({ reviewId: id, reviewType: "periodic" });
    localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
    await harness.mount(<ReviewsPage />, "/reviews");
    const cards = () => [...document.querySelectorAll('[data-testid="reviews-list-item"]')];
    await settle(() => cards().length === 60 && cards().every((card) => card.textContent?.includes("Periodic")));
    // The list's own reads: the first screen, then the whole catalog (the selection's detail reads one more).
    expect(stored.stateReads.filter((count) => count > 1)).toEqual([28, 60]);
    expect($('[data-testid="reviews-detail-title"]')?.textContent).toBe(cards()[0]?.querySelector("strong")?.textContent);
  });

  it("reads the routes and tasks after the first screen; an editor opened before they are in refuses to save as still loading", async () => {
    const { planningPageModels } = await import("../../services/planningFacade");
    const read = planningPageModels.getPlanningReviewTargetsModel.bind(planningPageModels);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    vi.spyOn(planningPageModels, "getPlanningReviewTargetsModel").mockImplementationOnce(async () => {
      await held;
      return read();
    });
    await openEditor({ awaitOptions: false });
    await setValue($('[data-testid="review-title"]'), "Early review");
    await act(() => new Promise((r) => setTimeout(r, 30)));
    await press($('[data-testid="review-save"]'));
    await settle(() => $('[data-testid="review-editor-error"]')?.textContent === "Review target options are still loading.");
    expect(stored.created).toEqual([]);
    await act(async () => release());
    await press($('[data-testid="review-picker-routes"] button'));
    await settle(() => !!$('[data-testid="review-picker-routes"]')?.textContent?.includes("Sampling"));
  });

  it.each([
    ["locked", "retry", "REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED:database is locked", "The database is busy; the review's basic information was saved, its content was not. Please try again in a moment."],
    ["read-only", "retry", "REVIEW_STRUCTURED_PROVISION_WRITE_FAILED:attempt to write a readonly database", "The database file is read-only and cannot be written; the review's basic information was saved, its content was not."],
    ["locked", "close", "REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED:database is locked", "The database is busy; the review's basic information was saved, its content was not. Please try again in a moment."],
    // A reason that is not the store's: still said as stored.
    ["descriptor-refusing", "retry", "REVIEW_STRUCTURED_DESCRIPTOR_UNSUPPORTED:stage/v9", "Saved in part: the review's basic information was saved, its content was not. Reason: REVIEW_SECOND_LAYER_PROVISION_FAILED: REVIEW_STRUCTURED_DESCRIPTOR_UNSUPPORTED:stage/v9"],
  ])("a new review whose content the %s database refuses goes on as the stored review's edit; a %s leaves one review", async (_store, then, reply, said) => {
    feedbackStore.all().forEach((each) => feedbackStore.dismiss(each.id));
    const toast = getCurrentToast();
    if (toast) dismissToast(toast.id);
    const outline = await typeNewReview();
    const live = () => planning().reviews.filter((review) => review.title === "Spring stage" && !review.deletedAt);
    const links = () => planning().entityLinks.filter((link) => link.relationType === "summarizes").map((link) => [link.sourceId, link.targetId]);
    stored.refuseState = reply;
    try {
      await press($('[data-testid="review-save"]'));
      await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    } finally {
      stored.refuseState = undefined;
    }
    // What is said is what is stored: the review's record with its links (one planning commit), no content.
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe(said);
    expect([live().length, stored.states.size, links()]).toEqual([1, 0, [[live()[0]!.id, "route-1"]]]);
    expect($('[data-testid="review-editor"] h2')?.textContent).toBe("Edit review");
    expect([$<HTMLInputElement>('[data-testid="review-title"]')?.value, outline.value]).toEqual(["Spring stage", "What went well"]);
    const [review] = live();
    if (then === "close") {
      await press([...document.querySelectorAll<HTMLButtonElement>('[data-testid="review-editor"] button')].find((button) => button.textContent === "Cancel")!);
      await settle(() => !$('[data-testid="review-editor"]'));
    } else {
      await press($('[data-testid="review-save"]'));
      await settle(() => !$('[data-testid="review-editor"]'));
      expect((stored.states.get(review!.id) as { outlineSections: { content: string }[] }).outlineSections.map((section) => section.content)).toContain("What went well");
      expect(links()).toEqual([[review!.id, "route-1"]]);
      // The refusal's line and toast give way to the retry's answer: the review is stored whole now.
      const refusals = feedbackStore.all().filter((entry) => entry.severity === "error" && entry.operation === "planning.createReviewWithTargets");
      const answered = feedbackStore.all().find((entry) => entry.operation === "planning.createReviewWithTargets");
      expect([refusals.length, answered?.summary, answered?.formalCrudTerminalPresentation, toastText(getCurrentToast()!, false)]).toEqual([0, "Review created.", undefined, "Review · Create · Succeeded"]);
    }
    expect(live().map((row) => row.id)).toEqual([review!.id]);
    expect(stored.created).toHaveLength(1);
    if (then === "close") expect([stored.states.size, links()]).toEqual([0, [[review!.id, "route-1"]]]);
  });

  // A new review and its target links are one planning commit, whichever planning commit of the
  // save the disk refuses: said as stored is what is stored, and saving again stores one review.
  it.each([
    ["en-US", 1, "The disk is full and the database cannot be written; nothing was saved."],
    ["en-US", 2, "The disk is full and the database cannot be written; nothing was saved."],
    ["zh-CN", 1, "磁盘已满，数据库无法写入，未保存任何内容。"],
    ["zh-CN", 2, "磁盘已满，数据库无法写入，未保存任何内容。"],
  ] as const)("a new review with a target (%s), the disk refusing its planning commits from the %i-th on: said as stored, one review once saved", async (language, k, said) => {
    localStorage.setItem("tessary.language", language);
    await typeNewReview();
    const held = () => {
      const reviews = planning().reviews.filter((review) => review.title === "Spring stage");
      const links = planning().entityLinks.filter((link) => link.relationType === "summarizes").map((link) => [link.sourceId, link.targetId]);
      return { reviews: reviews.length, links, content: reviews.some((review) => JSON.stringify(stored.states.get(review.id) ?? "").includes("What went well")) };
    };
    Object.assign(disk, { asked: [], from: k });
    try {
      await press($('[data-testid="review-save"]'));
      await settle(() => !$('[data-testid="review-editor"]') || !!$('[data-testid="review-editor-error"]')?.textContent);
    } finally {
      disk.from = Infinity;
    }
    if ($('[data-testid="review-editor"]')) {
      expect($('[data-testid="review-editor-error"]')?.textContent).toBe(said);
      expect(held()).toEqual({ reviews: 0, links: [], content: false });
      await press($('[data-testid="review-save"]'));
      await settle(() => !$('[data-testid="review-editor"]'));
    }
    const [review] = planning().reviews;
    expect(held()).toEqual({ reviews: 1, links: [[review!.id, "route-1"]], content: true });
  });

  it("says in the dialog that a save the storage quota refuses found the store full, and keeps both the input and the stored data", async () => {
    await openEditor();
    const before = localStorage.getItem("vorlix.planning.v1");
    await setValue($('[data-testid="review-title"]'), "Kept title");
    await act(() => new Promise((r) => setTimeout(r, 30)));
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (key === "vorlix.planning.v1") throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      setItem.call(this, key, value);
    };
    try {
      await press($('[data-testid="review-save"]'));
      await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe("The local planning store is full (the window's local storage holds at most 5 MiB); nothing was saved.");
    expect($<HTMLInputElement>('[data-testid="review-title"]')?.value).toBe("Kept title");
    expect(localStorage.getItem("vorlix.planning.v1")).toBe(before);
    expect(document.querySelectorAll('[data-testid="reviews-list-item"]')).toHaveLength(0);
  });

  it("refuses a title change the disk under the window's storage has no room for as a full disk, keeping the dialog, the text and the stored review", async () => {
    await editStoredReview();
    const before = localStorage.getItem("vorlix.planning.v1");
    await setValue($('[data-testid="review-title"]'), "Q1 review, renamed");
    disk.room = false;
    disk.asked.length = 0;
    try {
      await press($('[data-testid="review-save"]'));
      await settle(() => !!$('[data-testid="review-editor-error"]')?.textContent);
    } finally {
      disk.room = true;
    }
    expect($('[data-testid="review-editor-error"]')?.textContent).toBe("The disk is full and the database cannot be written; nothing was saved.");
    expect($<HTMLInputElement>('[data-testid="review-title"]')?.value).toBe("Q1 review, renamed");
    expect(localStorage.getItem("vorlix.planning.v1")).toBe(before);
    // Asked with the whole store it would have written.
    expect(disk.asked.length).toBeGreaterThan(0);
    expect(disk.asked.every((length) => length > before!.length)).toBe(true);
    // With room again the same dialog saves what was typed.
    await press($('[data-testid="review-save"]'));
    await settle(() => !$('[data-testid="review-editor"]'));
    expect(JSON.parse(localStorage.getItem("vorlix.planning.v1")!).snapshot.reviews[0]).toMatchObject({ id: "review-1", title: "Q1 review, renamed" });
  });

  it("shows its loading state, not the empty list, until the load answers; a failed load offers a retry that loads again", async () => {
    const { planningService } = await import("../../services/planningFacade");
    const read = planningService.reviewCatalogOf.bind(planningService);
    let fail!: () => void;
    const held = new Promise<void>((_resolve, reject) => (fail = () => reject(new Error("Catalog unreadable."))));
    held.catch(() => undefined);
    vi.spyOn(planningService, "reviewCatalogOf").mockImplementationOnce(async (...args) => {
      await held;
      return read(...args);
    });
    await harness.mount(<ReviewsPage />, "/reviews");
    await settle(() => !!$('[data-testid="reviews-loading"]'));
    expect($('[data-testid="reviews-empty"]')).toBeNull();
    await act(async () => fail());
    await settle(() => !!$('[data-testid="page-load-failure"]'));
    expect($('[data-testid="page-load-failure"]')?.textContent).toBe("Review page data could not be loaded.Retry");
    expect($('[data-testid="reviews-empty"]')).toBeNull();
    await press($('[data-testid="page-load-retry"]'));
    await settle(() => !!$('[data-testid="reviews-empty"]'));
    expect($('[data-testid="page-load-failure"]')).toBeNull();
  });

  it.each([
    ["a periodic review without dates", async () => setValue($('[data-testid="review-type"]'), "periodic"), "Periodic reviews require both start and end dates."],
    ["a period label without a start", async () => setValue($('[data-testid="review-period-label"]'), "Week 3"), "Period start and end dates must be provided together."],
    ["an experiment comparison under two objects", async () => setValue($('[data-testid="review-type"]'), "experiment_comparison"), "Experiment comparison reviews require at least 2 experiments or runs."],
  ])("refuses %s, writes nothing and keeps the input", async (_name, change, message) => {
    await openEditor();
    await setValue($('[data-testid="review-title"]'), "Kept title");
    await change();
    // The experiment, run and literature options load with the dialog.
    await act(() => new Promise((r) => setTimeout(r, 30)));
    await press($('[data-testid="review-save"]'));
    await settle(() => $('[data-testid="review-editor-error"]')?.textContent === message);
    expect(stored.created).toEqual([]);
    expect($<HTMLInputElement>('[data-testid="review-title"]')?.value).toBe("Kept title");
  });
});
