// Answers that reach the Reviews page after the person moved on: a save, a delete, a path record or a
// result item of review A, held until the person has chosen elsewhere and begun typing there.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { planningService, reviewDeleteSafetyService } from "../../services/planningFacade";
import { feedbackStore } from "../../shell/feedbackStore";
import { holdNext } from "../literature/literaturePageTestKit";
import { click, type, until } from "../pageTestKit";
import { $, usePageHarness } from "./pageHarness";
import { ReviewsPage } from "./ReviewsPage";

const side = vi.hoisted(() => ({ states: new Map<string, unknown>(), provision: undefined as undefined | ((input: { reviewId: string }) => Promise<unknown>), hold: undefined as Promise<void> | undefined, written: [] as string[] }));

vi.mock("../../services/planningFacade", async (importOriginal) => {
  const { normalizeReviewOutline, reviewDescriptorIdentity } = await import("../../data/review/reviewTypes");
  const structuredStates = {
    provisionReviewStructuredState: async (input: { reviewId: string; reviewType?: string; outlineSections?: unknown }) => {
      const reviewType = (input.reviewType ?? "stage") as "stage";
      const state = { reviewId: input.reviewId, reviewType, descriptorIdentity: reviewDescriptorIdentity(reviewType), structuredRevision: 0,
        outlineSections: normalizeReviewOutline(reviewType, input.outlineSections), lifecycleEvidence: "e0", lifecycleStatus: "active", createdAt: "t", updatedAt: "t" };
      side.states.set(input.reviewId, state);
      return state;
    },
    readReviewStructuredStates: async (ids: string[]) => ids.flatMap((id) => (side.states.has(id) ? [structuredClone(side.states.get(id))] : [])),
    migrateReviewStructuredStates: async () => [],
    replaceReviewStructuredState: async () => { throw new Error("not used"); },
  };
  side.provision = structuredStates.provisionReviewStructuredState;
  const records = { experiments: async () => [], experimentRuns: async () => [], literatures: async () => [], literatureLinks: async () => [] };
  return (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>(), {
    structuredStates, records, manuscripts: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" as const }) },
  });
});

// A review's path records and result items, kept here; the next write of either may be held (`hold`).
const held = async (reviewId: string) => {
  const wait = side.hold;
  side.hold = undefined;
  await wait;
  side.written.push(reviewId);
};
vi.mock("../../services/reviews/windowReviewServices", () => ({
  reviewFileRefService: { queryAllReviewFileRefs: async () => [], createReviewFileRef: (reviewId: string) => held(reviewId) },
  reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
  reviewRestoreQueries: {},
  reviewResultItems: {
    buildReviewResultItemDraft: async (reviewId: string) => ({ sourceTitle: reviewId, proposedTitle: `From ${reviewId}`, summary: "", sourceNote: "", resultType: "text" }),
    createResultItemFromReview: async (reviewId: string) => (await held(reviewId), { resultItem: { id: "item-1", title: `From ${reviewId}` } }),
  },
}));
vi.mock("../../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./pageHarness")).noReviewManuscripts }));
// The trace choice is written through the desktop shell: it answers a moment later, as a real call does.
vi.mock("../planning-kit/researchTracePreferences", () => ({ getTracePreference: async () => undefined, saveTraceCheckbox: () => new Promise((done) => setTimeout(done, 40)) }));

const at = new Date().toISOString();
const base = { createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [] };
const review = (id: string, projectId: string, title: string, day: string) => ({ ...base, id, projectId, title, periodStart: day, periodEnd: day });

/** Reviews A ("Newer review") and B ("Older review") of "Soil study", C ("Coast review") of "Coast study"; A is selected first. */
function seed() {
  side.states.clear();
  side.written.length = 0;
  side.hold = undefined;
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], experimentSummaries: [], entityLinks: [], changeLogs: [],
    researchRoutines: [], routineCheckIns: [], routeNodes: [], tasks: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", status: "active" }, { ...base, id: "project-2", title: "Coast study", status: "active" }],
    reviews: [review("review-a", "project-1", "Newer review", "2026-02-05"), review("review-b", "project-1", "Older review", "2026-01-05"), review("review-c", "project-2", "Coast review", "2026-01-10")],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  for (const reviewId of ["review-a", "review-b", "review-c"]) void side.provision?.({ reviewId });
}

const harness = usePageHarness(seed);
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 80)));
const shown = () => $('[data-testid="reviews-detail-title"]')?.textContent;
const ready = () => $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false;
const card = (title: string) => [...document.querySelectorAll('[data-testid="reviews-list-item"]')].find((each) => each.textContent?.includes(title)) ?? null;
const said = (text: string) => feedbackStore.all().some((entry) => [entry.title, entry.summary, ...entry.details].includes(text));
const storedTitles = async () => (await planningService.queryReviews()).map((each) => [each.id, each.title, !!each.deletedAt]);
const holdWrite = () => {
  let release!: () => void;
  side.hold = new Promise<void>((resolve) => (release = resolve));
  return { release: () => act(async () => release()), restore: () => undefined };
};

const openEditor = async (title: string) => {
  await click($('[data-testid="reviews-edit"]'));
  await until(() => !!$('[data-testid="review-title"]'));
  await type($<HTMLInputElement>('[data-testid="review-title"]'), title);
};
const openPath = async (path: string) => {
  if (!$('[data-testid="review-path-add"]')) await click($('[data-testid="review-path-records"] .route-group__toggle'));
  await click($('[data-testid="review-path-add"]'));
  await type($<HTMLInputElement>('[data-testid="review-path-input"]'), path);
};
const openResult = async (title: string) => {
  await click($('[data-testid="reviews-generate-result"]'));
  await until(() => !!$('[data-testid="review-result-dialog"] input'));
  await type($<HTMLInputElement>('[data-testid="review-result-dialog"] input'), title);
};

// What is put on its way on A and held; the dialog it came from is closed while it runs.
const LATE = {
  "A's edit saved": async () => {
    await openEditor("Revised review");
    const { release, spy } = holdNext(planningService, "updateReview");
    await click($('[data-testid="review-save"]'));
    await until(() => spy.mock.calls.length === 1);
    await click($('[data-testid="review-editor-close"]'));
    return { release, restore: () => spy.mockRestore() };
  },
  "A deleted from its editor": async () => {
    await click($('[data-testid="reviews-edit"]'));
    await until(() => !!$('[data-testid="review-editor"]'));
    const { release, spy } = holdNext(reviewDeleteSafetyService, "softDeleteReview", async () => normalizeWriteFeedback({ status: "success", operation: "review.softDelete" }));
    await click($('[data-testid="review-editor"] .data-clear-toggle'));
    await click($('[data-testid="review-editor"] .danger-button'));
    await until(() => !!$(".operation-confirm-dialog"));
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => spy.mock.calls.length === 1);
    await click($('[data-testid="review-editor-close"]'));
    return { release, restore: () => spy.mockRestore() };
  },
  "a path record added to A": async () => {
    await openPath("/data/a.txt");
    const hold = holdWrite();
    await click($('[data-testid="review-path-save"]'));
    await click($('[data-testid="review-path-dialog-close"]'));
    return hold;
  },
  "a result item of A": async () => {
    await click($('[data-testid="reviews-generate-result"]'));
    await until(() => !!$('[data-testid="review-result-dialog"] button[type="submit"]'));
    const hold = holdWrite();
    await click($('[data-testid="review-result-dialog"] button[type="submit"]'));
    await click($('[data-testid="review-result-dialog-close"]'));
    return hold;
  },
};

// Where the person went meanwhile: the review (shown under its stored title) and the project filter that must stay.
const WHERE = {
  "another project": { go: async () => {
    await type($<HTMLSelectElement>('[data-testid="reviews-project"]'), "project-2");
    await until(() => shown() === "Coast review" && ready());
  }, review: "review-c", project: "project-2" },
  "another review": { go: async () => {
    await click(card("Older review"));
    await until(() => shown() === "Older review" && ready());
  }, review: "review-b", project: "project-1" },
  "the same review": { go: async () => undefined, review: "review-a", project: "project-1" },
};

// What they begin there, with text typed, and how to read back what is still typed.
const BEGUN = {
  "the edit form": { begin: () => openEditor("Typed meanwhile"), typed: () => $<HTMLInputElement>('[data-testid="review-title"]')?.value },
  "a new review": { begin: async () => {
    await click($('[data-testid="reviews-new"]'));
    await until(() => !!$('[data-testid="review-title"]'));
    await type($<HTMLInputElement>('[data-testid="review-title"]'), "Typed meanwhile");
  }, typed: () => $<HTMLInputElement>('[data-testid="review-title"]')?.value },
  "a path record": { begin: () => openPath("Typed meanwhile"), typed: () => $<HTMLInputElement>('[data-testid="review-path-input"]')?.value },
  "a result item": { begin: () => openResult("Typed meanwhile"), typed: () => $<HTMLInputElement>('[data-testid="review-result-dialog"] input')?.value },
};

describe("an answer about review A that comes once the person is elsewhere", { timeout: 30_000 }, () => {
  const A_EDITED = [["review-a", "Revised review", false], ["review-b", "Older review", false], ["review-c", "Coast review", false]];
  const UNCHANGED = [["review-a", "Newer review", false], ["review-b", "Older review", false], ["review-c", "Coast review", false]];
  it.each<[keyof typeof LATE, keyof typeof WHERE, keyof typeof BEGUN, string, () => Promise<void>]>([
    ["A's edit saved", "another project", "a new review", "“Revised review”: Edit review", async () => expect(await storedTitles()).toEqual(A_EDITED)],
    ["A's edit saved", "another review", "a path record", "“Revised review”: Edit review", async () => expect([await storedTitles(), side.written]).toEqual([A_EDITED, []])],
    ["A's edit saved", "the same review", "the edit form", "Edit review", async () => expect(await storedTitles()).toEqual(A_EDITED)],
    ["A deleted from its editor", "another project", "the edit form", "Review moved to the recycle bin.", async () => {
      expect(vi.mocked(reviewDeleteSafetyService.softDeleteReview).mock.calls.map(([id]) => id)).toEqual(["review-a"]);
    }],
    ["a path record added to A", "another project", "a result item", "“Newer review”: Path record metadata added", async () => expect(side.written).toEqual(["review-a"])],
    ["a path record added to A", "another review", "the edit form", "“Newer review”: Path record metadata added", async () => expect(side.written).toEqual(["review-a"])],
    ["a path record added to A", "the same review", "a path record", "Path record metadata added", async () => expect(side.written).toEqual(["review-a"])],
    ["a result item of A", "another project", "a path record", "“Newer review”: Result created. View it in Outputs: From review-a", async () => expect(side.written).toEqual(["review-a"])],
    ["a result item of A", "the same review", "a result item", "Result created. View it in Outputs: From review-a", async () => expect([await storedTitles(), side.written]).toEqual([UNCHANGED, ["review-a"]])],
  ])("%s, on %s with %s typed: the choice, the filter and the typed text stay", async (late, where, begun, answer, stored) => {
    await harness.mount(<ReviewsPage />, "/reviews");
    await until(() => shown() === "Newer review" && ready());
    const { release, restore } = await LATE[late]();
    try {
      await WHERE[where].go();
      await BEGUN[begun].begin();
      await release();
      await until(() => said(answer));
      await settle();
      const review = (await planningService.getReviewById(WHERE[where].review))?.title;
      expect([shown(), $<HTMLSelectElement>('[data-testid="reviews-project"]')?.value, BEGUN[begun].typed()]).toEqual([review, WHERE[where].project, "Typed meanwhile"]);
      await stored();
    } finally {
      restore();
    }
  });

  // The person who stays sees what they saved, also when it went to another project: the list
  // settling on that project by itself is no choice of theirs.
  it("selects a new review saved into another project when the person stayed", async () => {
    await harness.mount(<ReviewsPage />, "/reviews");
    await until(() => shown() === "Newer review" && ready());
    await click($('[data-testid="reviews-new"]'));
    await until(() => !!$('[data-testid="review-title"]'));
    await type($<HTMLInputElement>('[data-testid="review-title"]'), "Made on the coast");
    await type($<HTMLSelectElement>('[data-testid="review-project"]'), "project-2");
    await type($<HTMLInputElement>('[data-testid="review-period-start"]'), "2025-03-01");
    await type($<HTMLInputElement>('[data-testid="review-period-end"]'), "2025-03-02");
    await click($('[data-testid="review-save"]'));
    await until(() => !$('[data-testid="review-editor"]'));
    await settle();
    await until(() => shown() === "Made on the coast" && ready());
    expect([shown(), $<HTMLSelectElement>('[data-testid="reviews-project"]')?.value]).toEqual(["Made on the coast", "project-2"]);
  });

  it("keeps the project chosen while the list read after A's save was under way", async () => {
    await harness.mount(<ReviewsPage />, "/reviews");
    await until(() => shown() === "Newer review" && ready());
    await openEditor("Revised review");
    // Every list read from the save on waits: the save's own and the one its refresh event asks for.
    const real = planningService.queryReviewFirstLayerIdentities.bind(planningService);
    let open!: () => void;
    const held = new Promise<void>((resolve) => (open = resolve));
    const spy = vi.spyOn(planningService, "queryReviewFirstLayerIdentities").mockImplementation(async () => (await held, real()));
    const release = () => act(async () => open());
    try {
      await click($('[data-testid="review-save"]'));
      await until(() => spy.mock.calls.length >= 1 && !$('[data-testid="review-editor"]'));
      await WHERE["another project"].go();
      await release();
      await settle();
      expect([shown(), $<HTMLSelectElement>('[data-testid="reviews-project"]')?.value, await storedTitles()]).toEqual(["Coast review", "project-2", A_EDITED]);
    } finally {
      spy.mockRestore();
    }
  });

  it.each<[keyof typeof BEGUN]>([["a path record"], ["a result item"]])("a click on the card of the review shown keeps %s being typed", async (begun) => {
    await harness.mount(<ReviewsPage />, "/reviews");
    await until(() => shown() === "Newer review" && ready());
    await BEGUN[begun].begin();
    await click(card("Newer review"));
    await settle();
    expect([shown(), BEGUN[begun].typed()]).toEqual(["Newer review", "Typed meanwhile"]);
  });
});
