// Answers that reach the Reviews page after the person moved on: a save, a delete, a path record or a
// result item of review A, held until the person has chosen elsewhere and begun typing there. Then the
// dialogs' own answers: while their save runs, a review deleted meanwhile, the store refusing.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { planningService, reviewDeleteSafetyService } from "../../services/planningFacade";
import { CommandRejection } from "../../bridge/bridge";
import { feedbackStore } from "../../data/feedbackStore";
import { holdNext } from "../literature/literaturePageTestKit";
import { click, type, until } from "../pageTestKit";
import { $, usePageHarness } from "./pageHarness";
import { ReviewsPage } from "./ReviewsPage";
import { deleteElsewhere, openEditor, openPath, openResult, REVIEW_IDS, seedReviews } from "./reviewsPageTestKit";

// `refuse`: what the next path record or result item write is refused with; `replaceRefusal`: the
// structured state's; `traceRefusal`: the research-trace preference's (each as the backend words it).
const side = vi.hoisted(() => ({
  states: new Map<string, unknown>(), provision: undefined as undefined | ((input: { reviewId: string }) => Promise<unknown>), hold: undefined as Promise<void> | undefined, written: [] as string[],
  refuse: undefined as unknown, replaceRefusal: undefined as unknown, traceRefusal: undefined as unknown,
}));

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
    replaceReviewStructuredState: async (input: { reviewId: string; reviewType: "stage"; outlineSections?: unknown }) => {
      const { structuredStateErrorOf } = await import("../../data/review/structuredState");
      if (side.replaceRefusal) throw structuredStateErrorOf(side.replaceRefusal);
      const state = side.states.get(input.reviewId) as { structuredRevision: number };
      const next = { ...state, reviewType: input.reviewType, outlineSections: normalizeReviewOutline(input.reviewType, input.outlineSections), structuredRevision: state.structuredRevision + 1 };
      side.states.set(input.reviewId, next);
      return structuredClone(next);
    },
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
  const refusal = side.refuse;
  side.refuse = undefined;
  if (refusal) throw refusal;
  side.written.push(reviewId);
};
vi.mock("../../services/reviews/windowReviewServices", async () => (await import("./reviewServicesFake")).reviewServicesOver((reviewId) => held(reviewId), async (id) => (await import("../../services/planningFacade")).planningService.getReviewById(id)));
vi.mock("../../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./pageHarness")).noReviewManuscripts }));
// The trace choice is written through the desktop shell: it answers a moment later, as a real call does.
vi.mock("../planning-kit/researchTracePreferences", () => ({
  getTracePreference: async () => undefined,
  saveTraceCheckbox: () => new Promise((done, refused) => setTimeout(() => (side.traceRefusal ? refused(side.traceRefusal) : done(undefined)), 40)),
}));

/** Reviews A ("Newer review") and B ("Older review") of "Soil study", C ("Coast review") of "Coast study"; A is selected first. */
function seed() {
  side.states.clear();
  side.written.length = 0;
  side.hold = undefined;
  side.refuse = undefined;
  side.replaceRefusal = undefined;
  side.traceRefusal = undefined;
  seedReviews();
  for (const reviewId of REVIEW_IDS) void side.provision?.({ reviewId });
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
    ["A's edit saved", "another project", "a new review", "“Revised review”: Review saved.", async () => expect(await storedTitles()).toEqual(A_EDITED)],
    ["A's edit saved", "another review", "a path record", "“Revised review”: Review saved.", async () => expect([await storedTitles(), side.written]).toEqual([A_EDITED, []])],
    ["A's edit saved", "the same review", "the edit form", "Review saved.", async () => expect(await storedTitles()).toEqual(A_EDITED)],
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

// ---- the dialogs' own answers

const entryOf = (text: string) => feedbackStore.all().find((entry) => entry.summary === text || entry.title === text);
const LOCKED = "failed to save SQLite record: database is locked";

// Each dialog of the page: how it is opened with text typed, its save, what it shows, what it stored.
const DIALOGS = {
  "the review editor": {
    open: () => openEditor("Typed meanwhile"), save: () => click($('[data-testid="review-save"]')), root: '[data-testid="review-editor"]',
    typed: () => $<HTMLInputElement>('[data-testid="review-title"]')?.value, line: () => $('[data-testid="review-editor-error"]')?.textContent,
    stored: async () => (await planningService.queryReviews()).find((each) => each.id === "review-a")?.title === "Typed meanwhile",
  },
  "the path record dialog": {
    open: () => openPath("Typed meanwhile"), save: () => click($('[data-testid="review-path-save"]')), root: '[data-testid="review-path-dialog"]',
    typed: () => $<HTMLInputElement>('[data-testid="review-path-input"]')?.value, line: () => $('[data-testid="review-path-error"]')?.textContent,
    stored: async () => side.written.includes("review-a"),
  },
  "the result-item dialog": {
    open: () => openResult("Typed meanwhile"), save: () => click($('[data-testid="review-result-dialog"] button[type="submit"]')), root: '[data-testid="review-result-dialog"]',
    typed: () => $<HTMLInputElement>('[data-testid="review-result-dialog"] input')?.value, line: () => $('[data-testid="review-result-error"]')?.textContent,
    stored: async () => side.written.includes("review-a"),
  },
};
const mountOnA = async () => {
  await harness.mount(<ReviewsPage />, "/reviews");
  await until(() => shown() === "Newer review" && ready());
};

describe("the Reviews dialogs' own answers", { timeout: 30_000 }, () => {
  // While its own save runs, a dialog's fields and inner sections take nothing new: what the person
  // could type there would close, unsaved, with the dialog when the save lands.
  it.each<[keyof typeof DIALOGS, string, () => Promise<{ release: () => Promise<unknown>; restore?: () => void }>]>([
    ["the review editor", '[data-testid="review-picker-experiments"] .route-group__toggle', async () => {
      const { release, spy } = holdNext(planningService, "updateReview");
      await DIALOGS["the review editor"].save();
      await until(() => spy.mock.calls.length === 1);
      return { release, restore: () => spy.mockRestore() };
    }],
    ["the review editor", '[data-testid="review-outline-stage_summary"]', async () => {
      const { release, spy } = holdNext(planningService, "updateReview");
      await DIALOGS["the review editor"].save();
      await until(() => spy.mock.calls.length === 1);
      return { release, restore: () => spy.mockRestore() };
    }],
    ["the path record dialog", '[data-testid="review-path-dialog"] input', async () => {
      const hold = holdWrite();
      await DIALOGS["the path record dialog"].save();
      return hold;
    }],
    ["the result-item dialog", '[data-testid="review-result-dialog"] textarea', async () => {
      const hold = holdWrite();
      await DIALOGS["the result-item dialog"].save();
      return hold;
    }],
  ])("the dialog's own save answering while a form inside it holds text: %s, %s rests while it saves", async (dialog, inner, saveHeld) => {
    await mountOnA();
    await DIALOGS[dialog].open();
    const { release, restore } = await saveHeld();
    try {
      const control = $<HTMLInputElement | HTMLButtonElement>(inner);
      const said = $(`${DIALOGS[dialog].root} [role="status"]`)?.textContent;
      expect([control?.disabled || control?.closest("fieldset")?.disabled, said]).toEqual([true, "Saving; nothing here can be changed until the save ends."]);
      await release();
      await until(() => !$(DIALOGS[dialog].root));
      expect(await DIALOGS[dialog].stored()).toBe(true);
    } finally {
      restore?.();
    }
  });

  it.each<[keyof typeof DIALOGS, string]>([
    ["the review editor", "This review no longer exists or was deleted; nothing was saved."],
    ["the path record dialog", "Path record save failed: This review no longer exists or was deleted; nothing was saved."],
    ["the result-item dialog", "Failed to generate result. This review no longer exists or was deleted; nothing was saved."],
  ])("a save of %s whose record was deleted meanwhile, with text typed: the form stays with its text and says so", async (dialog, line) => {
    await mountOnA();
    await DIALOGS[dialog].open();
    deleteElsewhere("review-a");
    await DIALOGS[dialog].save();
    await until(() => !!DIALOGS[dialog].line());
    await settle();
    expect([!!$(DIALOGS[dialog].root), DIALOGS[dialog].typed(), DIALOGS[dialog].line(), await DIALOGS[dialog].stored()]).toEqual([true, "Typed meanwhile", line, false]);
  });

  // The review is stored and the editor closes; the choice refused is said beside the save, in the
  // page's words, the store's words kept in the entry.
  it.each([
    ["en-US", "Saved, but the choice “Show in project research trace” was not stored: The database is busy; the choice stays as it was. Please try again in a moment."],
    ["zh-CN", "已保存，但“显示在课题研究脉络中”的选择未能保存：数据库正忙，该选择保持原样；请稍后重试。"],
  ])("a research-trace choice refused beside a save that went through (%s)", async (language, sentence) => {
    localStorage.setItem("tessary.language", language);
    await mountOnA();
    await openEditor("Revised review");
    side.traceRefusal = new CommandRejection(LOCKED);
    await click($('[data-testid="review-save"]'));
    await until(() => !$('[data-testid="review-editor"]') && !!entryOf(sentence));
    const entry = entryOf(sentence);
    expect([entry?.severity, entry?.details.includes(LOCKED), entry?.operation, (await storedTitles())[0]]).toEqual(["error", true, "researchTrace.preference.save", ["review-a", "Revised review", false]]);
  });

  // Refusals as the backend sends them: a record write's SQLite words, the structured state's code with
  // them, the lifecycle's storage failure. Each is said in the page's words, the form keeps its text,
  // the entry keeps the store's words.
  const lifecycleLocked = { code: "review_lifecycle_storage_failure", message: "action prepare begin failed: database is locked", retryable: true };
  it.each<[string, keyof typeof DIALOGS | "the review's delete", () => void, string, string]>([
    ["a path record under a lock", "the path record dialog", () => (side.refuse = new CommandRejection(LOCKED)),
      "Path record save failed: The database is busy; nothing was saved. Please try again in a moment.", LOCKED],
    ["a path record on a read-only database", "the path record dialog", () => (side.refuse = new CommandRejection("failed to save SQLite record: attempt to write a readonly database")),
      "Path record save failed: The database file is read-only and cannot be written; nothing was saved.", "failed to save SQLite record: attempt to write a readonly database"],
    ["a result item under a lock", "the result-item dialog", () => (side.refuse = new CommandRejection(LOCKED)),
      "Failed to generate result. The database is busy; nothing was saved. Please try again in a moment.", LOCKED],
    ["an outline under a lock", "the review editor", () => (side.replaceRefusal = "REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:database is locked"),
      "The database is busy; the review's basic information was saved, its content was not. Please try again in a moment.", "REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:database is locked"],
    ["the review's delete under a lock", "the review's delete", () => undefined,
      "The database is busy; nothing was deleted. Please try again in a moment.", lifecycleLocked.message],
  ])("%s: said in the page's words, the store's words kept", async (_label, dialog, refuse, line, words) => {
    await mountOnA();
    refuse();
    let typed: string | undefined;
    if (dialog === "the review's delete") {
      await click($('[data-testid="reviews-edit"]'));
      await until(() => !!$('[data-testid="review-editor"]'));
      const rejection = new CommandRejection(lifecycleLocked);
      vi.spyOn(reviewDeleteSafetyService, "softDeleteReview").mockResolvedValueOnce(normalizeWriteFeedback({
        status: "error", operation: "review.softDelete", data: rejection, errors: [lifecycleLocked.code], messages: [{ severity: "error", message: rejection.message, code: lifecycleLocked.code }],
      }));
      await click($('[data-testid="review-editor"] .data-clear-toggle'));
      await click($('[data-testid="review-editor"] .danger-button'));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
      await until(() => !!$('[data-testid="review-editor-error"]'));
      typed = $('[data-testid="review-editor-error"]')?.textContent ?? undefined;
    } else {
      await DIALOGS[dialog].open();
      if (dialog === "the review editor") await type($<HTMLTextAreaElement>('[data-testid="review-outline-stage_summary"]'), "Typed meanwhile");
      await DIALOGS[dialog].save();
      await until(() => !!DIALOGS[dialog].line());
      expect(DIALOGS[dialog].typed()).toBe("Typed meanwhile");
      typed = DIALOGS[dialog].line() ?? undefined;
    }
    const entry = entryOf(line) ?? feedbackStore.all().find((each) => each.details.includes(line));
    expect([typed, entry?.details.some((detail) => detail.includes(words))]).toEqual([line, true]);
  });

  // The review's basic information stored, its outline refused: the list and the detail show what was
  // stored, read with the filters and the review of the moment; the editor keeps its text and its line.
  const BASICS_STORED = "The database is busy; the review's basic information was saved, its content was not. Please try again in a moment.";
  it.each<[keyof typeof WHERE, string, string | undefined]>([
    ["the same review", "Revised review", BASICS_STORED],
    ["another project", "Coast review", undefined],
  ])("an edit refused after its basic information was stored, the person on %s: what was stored shows", async (where, detailTitle, line) => {
    await mountOnA();
    await openEditor("Revised review");
    await type($<HTMLTextAreaElement>('[data-testid="review-outline-stage_summary"]'), "Outline typed");
    side.replaceRefusal = "REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:database is locked";
    const { release, spy } = holdNext(planningService, "updateReview");
    try {
      await click($('[data-testid="review-save"]'));
      await until(() => spy.mock.calls.length === 1);
      if (where !== "the same review") {
        await click($('[data-testid="review-editor-close"]'));
        await WHERE[where].go();
        await BEGUN["the edit form"].begin();
      }
      await release();
      await until(() => said(where === "the same review" ? BASICS_STORED : `“Newer review”: ${BASICS_STORED}`));
      await settle();
      await settle();
      const outline = $<HTMLTextAreaElement>('[data-testid="review-outline-stage_summary"]')?.value;
      const typed = where === "the same review" ? ["Revised review", "Outline typed"] : ["Typed meanwhile", ""];
      expect([shown(), $<HTMLSelectElement>('[data-testid="reviews-project"]')?.value, $('[data-testid="review-title"]') && $<HTMLInputElement>('[data-testid="review-title"]')?.value, outline, DIALOGS["the review editor"].line()])
        .toEqual([detailTitle, WHERE[where].project, typed[0], typed[1], line]);
      await click($('[data-testid="review-editor-close"]'));
      if (where !== "the same review") {
        await type($<HTMLSelectElement>('[data-testid="reviews-project"]'), "project-1");
        await until(() => !!card("Older review"));
      }
      expect([!!card("Revised review"), !!card("Newer review")]).toEqual([true, false]);
    } finally {
      spy.mockRestore();
    }
  });

  // The lifecycle's storage failure is the store's refusal: one entry, said as the form says it (named
  // once the person is on another review), the lifecycle's code and words only in its details.
  it.each<[string, keyof typeof WHERE, string]>([
    ["zh-CN", "the same review", "数据库正忙，未删除任何内容；请稍后重试。"],
    ["en-US", "another review", "“Newer review”: The database is busy; nothing was deleted. Please try again in a moment."],
  ])("the review's delete refused under a lock (%s, the person on %s): one entry in the page's words", async (language, where, summary) => {
    localStorage.setItem("tessary.language", language);
    await mountOnA();
    const earlier = new Set(feedbackStore.all().map((entry) => entry.id));
    await click($('[data-testid="reviews-edit"]'));
    await until(() => !!$('[data-testid="review-editor"]'));
    const rejection = new CommandRejection(lifecycleLocked);
    const { release, spy } = holdNext(reviewDeleteSafetyService, "softDeleteReview", async () => normalizeWriteFeedback({
      status: "error", operation: "review.softDelete", data: rejection, errors: [lifecycleLocked.code], messages: [{ severity: "error", message: rejection.message, code: lifecycleLocked.code }],
    }));
    try {
      await click($('[data-testid="review-editor"] .data-clear-toggle'));
      await click($('[data-testid="review-editor"] .danger-button'));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
      await until(() => spy.mock.calls.length === 1);
      if (where !== "the same review") {
        await click($('[data-testid="review-editor-close"]'));
        await WHERE[where].go();
      }
      await release();
      await until(() => feedbackStore.all().some((entry) => !earlier.has(entry.id)));
      await settle();
      const added = feedbackStore.all().filter((entry) => !earlier.has(entry.id));
      expect(added.map((entry) => [entry.summary, entry.details.filter((detail) => detail !== entry.summary)]))
        .toEqual([[summary, [`${lifecycleLocked.code}: ${lifecycleLocked.message}`]]]);
    } finally {
      spy.mockRestore();
    }
  });

  // A refusal of A that lands once the person is on B, typing in B's editor: named as A's, nothing in B's form.
  it.each<[keyof typeof LATE, string]>([
    ["a path record added to A", "“Newer review”: Path record save failed: The database is busy; nothing was saved. Please try again in a moment."],
    ["a result item of A", "“Newer review”: Failed to generate result. The database is busy; nothing was saved. Please try again in a moment."],
  ])("%s, refused once the person is on another review, names A", async (late, answer) => {
    await mountOnA();
    const { release, restore } = await LATE[late]();
    try {
      side.refuse = new CommandRejection(LOCKED);
      await WHERE["another review"].go();
      await BEGUN["the edit form"].begin();
      await release();
      await until(() => said(answer));
      await settle();
      expect([shown(), BEGUN["the edit form"].typed(), $('[data-testid="review-editor-error"]'), side.written]).toEqual(["Older review", "Typed meanwhile", null, []]);
    } finally {
      restore();
    }
  });
});
