// Pages with a list and a detail, with record B picked while A is shown and B's detail held: the
// detail being replaced names B and offers nothing, and every action taken around that moment
// writes to the record it names, which is B once B's detail has landed.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../data/writeFeedback";
import { fileRefService } from "../services/windowFileRefService";
import { fileRefRepository } from "../services/fileRefRepository";
import { literatureContextService } from "../services/windowLiteratureContext";
import { literatureService } from "../services/windowLiteratureServices";
import { resultItemGenerationService } from "../services/resultItems/windowResultItemGeneration";
import { click, pageMountPoint, reviewStructuredStatesIn, storedCollection, type, until } from "./pageTestKit";
import { I18nProvider } from "../i18n/I18nProvider";
import { MemoryRouter } from "react-router";
import { OutputsPage } from "./outputs/OutputsPage";
import { ReviewsPage } from "./reviews/ReviewsPage";
import { feedbackStore } from "../data/feedbackStore";
import { planningService, reviewDeleteSafetyService } from "../services/planningFacade";
import { $, holdNext, listedEntry, literaturePageMount, seed, seedCollection, withReadinessAnswered } from "./literature/literaturePageTestKit";

// The planning service over a local store, with the reviews' structured states kept in memory.
const reviewStates = vi.hoisted(() => ({ kept: new Map<string, unknown>() }));
vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacadeWithReviews(await importOriginal<object>(), reviewStates.kept));

// A review's path records and result items, kept here; the next path record read, part of a
// review's detail, may be held, and so may the next path record write (`writeHold`, gone once asked).
const reviewSide = vi.hoisted(() => ({ hold: undefined as Promise<void> | undefined, writeHold: undefined as Promise<void> | undefined, written: [] as string[] }));
vi.mock("../services/reviews/windowReviewServices", () => ({
  reviewFileRefService: {
    queryAllReviewFileRefs: async (reviewId: string) => {
      const held = reviewSide.hold;
      reviewSide.hold = undefined;
      await held;
      return [{ id: `ref-${reviewId}`, ownerType: "review", ownerId: reviewId, fileRole: "attachment", resourceKind: "file", path: `/data/${reviewId}.txt`, title: `${reviewId} notes`, fileType: "other" }];
    },
    createReviewFileRef: async (reviewId: string) => {
      const held = reviewSide.writeHold;
      reviewSide.writeHold = undefined;
      await held;
      reviewSide.written.push(reviewId);
    },
  },
  reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
  reviewRestoreQueries: {},
  reviewResultItems: {
    buildReviewResultItemDraft: async (reviewId: string) => ({ sourceTitle: reviewId, proposedTitle: `From ${reviewId}`, summary: "", sourceNote: "", resultType: "text" }),
    createResultItemFromReview: async (reviewId: string) => (reviewSide.written.push(reviewId), { resultItem: { id: "item-1", title: `From ${reviewId}` } }),
  },
}));

vi.mock("../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./reviews/pageHarness")).noReviewManuscripts }));

// The next read of an Outputs object's source summary, part of its detail, may be held (or fail);
// so may the next object update, source link, list of record writes or feedback card write (`write`), asked once begun.
const outputsHold = vi.hoisted(() => ({ next: undefined as Promise<void> | undefined, write: undefined as Promise<void> | undefined, asked: false }));
const heldWrite = vi.hoisted(() => <A extends unknown[], R>(real: (...args: A) => Promise<R>) => async (...args: A) => {
  const held = outputsHold.write;
  outputsHold.write = undefined;
  outputsHold.asked = true;
  await held;
  return real(...args);
});
vi.mock("../services/outputSourceLinkService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../services/outputSourceLinkService")>();
  return {
    ...real,
    getOutputSourceSummary: async (...args: Parameters<typeof real.getOutputSourceSummary>) => {
      const held = outputsHold.next;
      outputsHold.next = undefined;
      await held;
      return real.getOutputSourceSummary(...args);
    },
    createOutputSourceLink: heldWrite(real.createOutputSourceLink),
  };
});
// A deposition's records are written as one list.
vi.mock("../data/collections/recordWrites", async (importOriginal) => {
  const real = await importOriginal<typeof import("../data/collections/recordWrites")>();
  return { ...real, applyRecordWrites: heldWrite(real.applyRecordWrites) };
});
vi.mock("../services/outputConversionService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../services/outputConversionService")>();
  return { ...real, updateOutputRecord: heldWrite(real.updateOutputRecord) };
});
vi.mock("../services/outputGapFeedbackCards", async (importOriginal) => {
  const real = await importOriginal<typeof import("../services/outputGapFeedbackCards")>();
  return { ...real, createOutputGapFeedbackCard: heldWrite(real.createOutputGapFeedbackCard) };
});

const literature = literaturePageMount();
const drawn = () => act(() => new Promise((resolve) => setTimeout(resolve, 60)));
const readingTitle = () => $('[data-testid="record-being-read-title"]')?.textContent;
const button = (scope: string, label: string) => [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find((each) => each.textContent === label) ?? null;
// Path records are written by the desktop backend: here each write answers success.
const written = (operation: string) => async () => ({ feedback: normalizeWriteFeedback({ status: "success", operation }) });
const removed = async () => normalizeWriteFeedback({ status: "success", operation: "fileRef.deleteFileRefWithAudit" });

/**
 * One action of a page. `open` starts it from `control` on the detail drawn (it may open nothing);
 * `finish` fills in and saves what `isOpen` shows open, and answers the id of the record written to.
 */
interface Action {
  control: string;
  /** Offered on the picked record while its detail is read (it is bound to that record). */
  offeredWhileRead?: boolean;
  open: () => Promise<void>;
  isOpen: () => boolean;
  finish: () => Promise<string | undefined>;
}

/** Starts reading where a write goes: called before the save, it answers a reader of the record written to. */
type Recorder = () => () => string | undefined;
const spyRecorder = <T extends object>(target: T, key: keyof T & string): Recorder => () => {
  const spy = vi.spyOn(target, key as never) as unknown as { mock: { calls: unknown[][] } };
  return () => spy.mock.calls[0]?.[0] as string | undefined;
};

/** An edit opened from `control`: `field` changed, then `save` until `form` has closed. */
const editing = (control: string, field: string, save: string, form: string, recorder: Recorder): Action => ({
  control,
  open: () => click($(control)),
  isOpen: () => !!$(field),
  finish: async () => {
    const written = recorder();
    await type($<HTMLInputElement>(field), "Revised title");
    await click($(save));
    await until(() => !$(form) && written() !== undefined);
    return written();
  },
});

/** A delete asked from the form opened from `control`: the question names `named`, the form's record. */
const deletingFromForm = (control: string, form: string, named: string, recorder: Recorder): Action => ({
  control,
  open: () => click($(control)),
  isOpen: () => !!$(form),
  finish: async () => {
    const written = recorder();
    await click($(`${form} .data-clear-toggle`));
    await click($(`${form} .danger-button`));
    await until(() => !!$(".operation-confirm-dialog"));
    expect($(".operation-confirm-dialog")?.textContent).toContain(named);
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => written() !== undefined);
    return written();
  },
});

/** A path record removal asked from `control`: the question names `named`, the record removed; `owners` answers its owner. */
const removingPath = (control: string, named: string, owners: Record<string, string>): Action => ({
  control,
  open: () => click($(control)),
  isOpen: () => !!$(".operation-confirm-dialog"),
  finish: async () => {
    const remove = vi.spyOn(fileRefService, "deleteFileRefWithAudit").mockImplementation(removed as never);
    expect($(".operation-confirm-dialog")?.textContent).toContain(named);
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => remove.mock.calls.length === 1);
    return owners[remove.mock.calls[0]![0].id];
  },
});

/** `action` on a row of the path record panel: the panel's `toggle` is what is offered, and opens the panel first. */
const inPathPanel = (toggle: string, action: Action): Action => ({
  ...action,
  control: toggle,
  open: async () => {
    await click($(toggle));
    await until(() => !!$(action.control));
    await action.open();
  },
});

/** A path record of `ownerType`/`ownerId`, titled by its id. */
const pathRef = (id: string, ownerType: string, ownerId: string) => ({
  id, ownerType, ownerId, resourceKind: "file", fileRole: "attachment", locationMode: "external", fileType: "other", path: `/data/${id}.pdf`, title: id, description: "", source: "user", schemaVersion: 1,
});

const LITERATURE_REF_OWNERS: Record<string, string> = { "ref-a": "lit-1", "ref-b": "lit-3" };
const LITERATURE: Record<string, Action> = {
  edit: editing('[data-testid="literature-edit"]', '[data-testid="literature-title"]', '[data-testid="literature-save"]', '[data-testid="literature-editor"]', spyRecorder(literatureService, "updateLiterature")),
  "path record add": {
    control: '[data-testid="literature-paths-toggle"]',
    open: async () => {
      await click($('[data-testid="literature-paths-toggle"]'));
      await until(() => $<HTMLButtonElement>('[data-testid="literature-path-add"]')?.disabled === false);
      await click($('[data-testid="literature-path-add"]'));
    },
    isOpen: () => !!$('[data-testid="literature-path-editor"]'),
    finish: async () => {
      const register = vi.spyOn(fileRefService, "registerFileRef").mockImplementation(written("fileRef.registerFileRef") as never);
      await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/new.pdf");
      await click($('[data-testid="literature-path-save"]'));
      await until(() => register.mock.calls.length === 1 && !$('[data-testid="literature-path-editor"]'));
      return register.mock.calls[0]?.[0].ownerId as string;
    },
  },
  "path record edit": {
    control: '[data-testid="literature-paths-toggle"]',
    open: async () => {
      await click($('[data-testid="literature-paths-toggle"]'));
      await until(() => !!button('[data-testid="literature-path-row"]', "Edit"));
      await click(button('[data-testid="literature-path-row"]', "Edit"));
    },
    isOpen: () => !!$('[data-testid="literature-path-editor"]'),
    finish: async () => {
      const replace = vi.spyOn(fileRefService, "replaceFileRefPath").mockImplementation(written("fileRef.replaceFileRefPath") as never);
      await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/moved.pdf");
      await click($('[data-testid="literature-path-save"]'));
      await until(() => replace.mock.calls.length === 1);
      return LITERATURE_REF_OWNERS[replace.mock.calls[0]![0]];
    },
  },
  "path record delete": inPathPanel('[data-testid="literature-paths-toggle"]', removingPath('[data-testid="literature-path-delete"]', "ref-b", LITERATURE_REF_OWNERS)),
  notes: {
    control: '[data-testid="literature-notes-edit"]',
    open: () => click($('[data-testid="literature-notes-edit"]')),
    isOpen: () => !!$('[data-testid="literature-notes-editor"]'),
    finish: async () => {
      const update = vi.spyOn(literatureService, "updateLiterature");
      await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), "Notes");
      await click($('[data-testid="literature-notes-save"]'));
      await until(() => update.mock.calls.length === 1 && !$('[data-testid="literature-notes-editor"]'));
      return update.mock.calls[0]?.[0];
    },
  },
  generation: {
    control: '[data-testid="literature-generate-notes"]',
    open: () => click($('[data-testid="literature-generate-notes"]')),
    isOpen: () => !!$('[data-testid="literature-result-dialog"]'),
    finish: async () => {
      const create = vi.spyOn(resultItemGenerationService, "createResultItemFromLiteratureProjectNote").mockResolvedValue({ resultItem: { id: "item-1", title: "Notes result" } } as never);
      await click($('[data-testid="literature-result-confirm"]'));
      await until(() => create.mock.calls.length === 1 && !$('[data-testid="literature-result-dialog"]'));
      return create.mock.calls[0]?.[0].sourceId;
    },
  },
  "delete from a form": deletingFromForm('[data-testid="literature-edit"]', '[data-testid="literature-editor"]', "Second root paper", spyRecorder(literatureService, "deleteLiterature")),
};

/**
 * Picks B with B's detail held and starts the action on what is drawn if it offers it; then lets
 * B's detail land, finishes what stayed open (or starts it again on B's detail) and answers whether
 * the detail being replaced offered it, what it showed meanwhile, and where the write landed.
 */
interface PageCase {
  pickB: () => Promise<void>;
  hold: () => { release: () => Promise<unknown>; restore: () => void };
  /** What the detail names while B's detail is read. */
  shown?: () => string | null | undefined;
  landed: () => boolean;
}

async function heldPick(page: PageCase, action: Action) {
  const { release, restore } = page.hold();
  try {
    await page.pickB();
    const shown = (page.shown ?? readingTitle)();
    const offered = !!$<HTMLButtonElement>(action.control) && !$<HTMLButtonElement>(action.control)!.disabled;
    if (offered) await action.open().catch(() => undefined);
    await release();
    await until(page.landed);
    if (!action.isOpen()) {
      await action.open();
      await until(action.isOpen);
    }
    return { offered: offered === !!action.offeredWhileRead ? "as it should" : offered, shown, landed: await action.finish() };
  } finally {
    restore();
  }
}

const literatureCase = {
  pickB: async () => {
    await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Second root paper")) ?? null);
    await drawn();
  },
  hold: () => {
    const { release, spy } = holdNext(literatureContextService, "getLiteratureDetailContext");
    return { release, restore: () => spy.mockRestore() };
  },
  landed: () => $('[data-testid="literature-detail-title"]')?.textContent === "Second root paper",
};

const OUTPUT_DETAIL = '[data-testid="outputs-detail-finding"]';
const OUTPUT_PATHS = `${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`;
const OUTPUT_REF_OWNERS: Record<string, string> = { "ref-a": "finding-a", "ref-b": "finding-b" };
const OUTPUTS: Record<string, Action> = {
  edit: editing(`${OUTPUT_DETAIL} [data-testid="outputs-edit"]`, '[data-testid="outputs-form-title"]', '[data-testid="outputs-form-save"]', '[data-testid="outputs-object-form"]',
    () => () => storedCollection("findings").find((row) => row.title === "Revised title")?.id as string | undefined),
  "path record add": {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`,
    open: async () => {
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`));
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-add"]`));
    },
    isOpen: () => !!$('[data-testid="outputs-path-editor"]'),
    finish: async () => {
      const register = vi.spyOn(fileRefService, "registerFileRef").mockImplementation((async (input: Record<string, unknown>) => ({ fileRef: { ...input, id: "ref-new" }, state: "created" })) as never);
      await type($<HTMLInputElement>('[data-testid="outputs-path-input"]'), "/data/new.csv");
      await click($('[data-testid="outputs-path-editor"] .primary-button'));
      await until(() => register.mock.calls.length === 1 && !$('[data-testid="outputs-path-editor"]'));
      return register.mock.calls[0]?.[0].ownerId as string;
    },
  },
  // The stored path record's update needs the desktop backend: here it answers the patched record.
  "path record edit": inPathPanel(OUTPUT_PATHS, editing(`${OUTPUT_DETAIL} [data-testid="outputs-path-edit"]`, '[data-testid="outputs-path-title"]', '[data-testid="outputs-path-save"]', '[data-testid="outputs-path-editor"]', () => {
    const update = vi.spyOn(fileRefRepository, "update").mockImplementation((async (id: string, patch: object) => ({ ...storedCollection("fileRefs").find((row) => row.id === id), ...patch })) as never);
    return () => OUTPUT_REF_OWNERS[update.mock.calls[0]?.[0] as string];
  })),
  "path record delete": inPathPanel(OUTPUT_PATHS, removingPath(`${OUTPUT_DETAIL} [data-testid="outputs-path-delete"]`, "ref-b", OUTPUT_REF_OWNERS)),
  "delete from a form": deletingFromForm(`${OUTPUT_DETAIL} [data-testid="outputs-edit"]`, '[data-testid="outputs-object-form"]', "Leaves turn yellow",
    () => () => storedCollection("findings").find((row) => row.deletedAt)?.id as string | undefined),
  deposition: {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-deposit-outputCandidate"]`,
    open: () => click($(`${OUTPUT_DETAIL} [data-testid="outputs-deposit-outputCandidate"]`)),
    isOpen: () => !!$('[data-testid="outputs-deposition"]'),
    finish: async () => {
      await click($('[data-testid="outputs-deposition-submit"]'));
      await until(() => !$('[data-testid="outputs-deposition"]'));
      return storedCollection("outputConversionRelations")[0]?.sourceId as string;
    },
  },
};

const outputs = pageMountPoint();
const findingCard = (title: string) => [...document.querySelectorAll('[data-testid="outputs-layer-finding"] [data-testid="outputs-list-card"]')].find((card) => card.textContent?.includes(title)) ?? null;
const outputsCase = {
  pickB: async () => {
    await click(findingCard("Leaves turn yellow"));
    await drawn();
  },
  hold: () => {
    let release!: () => void;
    outputsHold.next = new Promise<void>((resolve) => (release = resolve));
    return { release: () => act(async () => release()), restore: () => void (outputsHold.next = undefined) };
  },
  landed: () => $(`${OUTPUT_DETAIL} [data-testid="outputs-detail-title"]`)?.textContent === "Leaves turn yellow",
};

const REVIEWS: Record<string, Action> = {
  edit: editing('[data-testid="reviews-edit"]', '[data-testid="review-title"]', '[data-testid="review-save"]', '[data-testid="review-editor"]', spyRecorder(planningService, "updateReview")),
  "path record add": {
    // The path panel belongs to the review picked from the pick on.
    control: '[data-testid="review-path-records"] .route-group__toggle',
    offeredWhileRead: true,
    open: async () => {
      if (!$('[data-testid="review-path-add"]')) await click($('[data-testid="review-path-records"] .route-group__toggle'));
      await click($('[data-testid="review-path-add"]'));
    },
    isOpen: () => !!$('[data-testid="review-path-dialog"]'),
    finish: async () => {
      await type($<HTMLInputElement>('[data-testid="review-path-input"]'), "/data/new.txt");
      await click($('[data-testid="review-path-save"]'));
      await until(() => !$('[data-testid="review-path-dialog"]'));
      return reviewSide.written[0];
    },
  },
  "path record edit": {
    control: '[data-testid="review-path-card"] .secondary-button',
    open: async () => {
      if (!$('[data-testid="review-path-card"]')) await click($('[data-testid="review-path-records"] .route-group__toggle'));
      await click($('[data-testid="review-path-card"] .button-row .secondary-button'));
    },
    isOpen: () => !!$('[data-testid="review-path-dialog"]'),
    finish: async () => {
      const update = vi.spyOn(fileRefService, "updateFileRef").mockResolvedValue(normalizeWriteFeedback({ status: "success", operation: "fileRef.updateFileRef" }) as never);
      await click($('[data-testid="review-path-save"]'));
      await until(() => update.mock.calls.length === 1);
      return String(update.mock.calls[0]?.[0]).replace("ref-", "");
    },
  },
  generation: {
    control: '[data-testid="reviews-generate-result"]',
    open: () => click($('[data-testid="reviews-generate-result"]')),
    isOpen: () => !!$('[data-testid="review-result-dialog"]'),
    finish: async () => {
      await click($('[data-testid="review-result-dialog"] .primary-button'));
      await until(() => !$('[data-testid="review-result-dialog"]'));
      return reviewSide.written[0];
    },
  },
  "delete from a form": deletingFromForm('[data-testid="reviews-edit"]', '[data-testid="review-editor"]', "Older review", () => {
    const remove = vi.spyOn(reviewDeleteSafetyService, "softDeleteReview").mockResolvedValue(normalizeWriteFeedback({ status: "success", operation: "review.softDelete" }) as never);
    return () => remove.mock.calls[0]?.[0];
  }),
};

/** Finding A ("Roots grow faster") and B ("Leaves turn yellow") of project 1, a path record each (ref-a, ref-b), with A's detail drawn. */
async function mountOutputsOnA() {
  seed("en-US");
  const finding = (id: string, title: string) => ({ id, projectId: "project-1", title, summary: "", status: "validated", structuredSummary: {}, createdAt: "2026-03-01T10:00:00.000Z", updatedAt: "2026-03-01T10:00:00.000Z", deletedAt: null });
  seedCollection("findings", [finding("finding-a", "Roots grow faster"), finding("finding-b", "Leaves turn yellow")]);
  seedCollection("fileRefs", [pathRef("ref-a", "finding", "finding-a"), pathRef("ref-b", "finding", "finding-b")]);
  await outputs.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
  await until(() => !!findingCard("Roots grow faster"));
  await click(findingCard("Roots grow faster"));
  await until(() => $(`${OUTPUT_DETAIL} [data-testid="outputs-detail-title"]`)?.textContent === "Roots grow faster");
}

/** A write asked on A's detail: `open` fills its dialog, `hold` holds the write that `save` then asks for. */
interface LateOutputsAnswer {
  open: () => Promise<void>;
  hold: () => { release: () => Promise<unknown>; asked: () => boolean };
  save: string;
  said: string;
}
const heldOutputsWrite = () => {
  let release!: () => void;
  outputsHold.asked = false;
  outputsHold.write = new Promise<void>((resolve) => (release = resolve));
  return { release: () => act(async () => release()), asked: () => outputsHold.asked };
};
const LATE_OUTPUTS: Record<string, LateOutputsAnswer> = {
  "path record add": {
    open: async () => {
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`));
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-add"]`));
      await type($<HTMLInputElement>('[data-testid="outputs-path-input"]'), "/data/new.csv");
    },
    hold: () => {
      const { release, spy } = holdNext(fileRefService, "registerFileRef", async (input) => ({ fileRef: { ...(input as object), id: "ref-new" }, state: "created" }));
      return { release, asked: () => spy.mock.calls.length === 1 };
    },
    save: '[data-testid="outputs-path-editor"] .primary-button',
    said: "“Roots grow faster”: Path record added.",
  },
  edit: {
    open: async () => {
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-edit"]`));
      await type($<HTMLInputElement>('[data-testid="outputs-form-title"]'), "Revised title");
    },
    hold: heldOutputsWrite,
    save: '[data-testid="outputs-form-save"]',
    said: "“Revised title”: Output object updated.",
  },
  "path record removal": {
    open: () => OUTPUTS["path record delete"]!.open(),
    hold: () => {
      const { release, spy } = holdNext(fileRefService, "deleteFileRefWithAudit", removed);
      return { release, asked: () => spy.mock.calls.length === 1 };
    },
    save: ".operation-confirm-dialog .danger-button",
    said: "“Roots grow faster”: Path record deleted.",
  },
  deposition: {
    open: () => click($(`${OUTPUT_DETAIL} [data-testid="outputs-deposit-outputCandidate"]`)),
    hold: heldOutputsWrite,
    save: '[data-testid="outputs-deposition-submit"]',
    said: "“Roots grow faster”: Created and deposited.",
  },
};
const said = (text: string) => feedbackStore.all().some((entry) => [entry.title, entry.summary, ...entry.details].includes(text));

const reviews = pageMountPoint();
const reviewTitle = () => $('[data-testid="reviews-detail-title"]')?.textContent;
const reviewsCase: PageCase = {
  pickB: async () => {
    await click([...document.querySelectorAll('[data-testid="reviews-list-item"]')].find((card) => card.textContent?.includes("Older review")) ?? null);
    await drawn();
  },
  hold: () => {
    let release!: () => void;
    reviewSide.hold = new Promise<void>((resolve) => (release = resolve));
    return { release: () => act(async () => release()), restore: () => void (reviewSide.hold = undefined) };
  },
  shown: reviewTitle,
  landed: () => reviewTitle() === "Older review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false,
};

/** Two stage reviews of project 1: "Newer review" (A, selected first) and "Older review" (B). */
async function seedReviews() {
  const at = new Date().toISOString();
  const review = (id: string, title: string, day: string) => ({ createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [], id, projectId: "project-1", title, periodStart: day, periodEnd: day });
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], experimentSummaries: [], entityLinks: [], changeLogs: [],
    researchRoutines: [], routineCheckIns: [], routeNodes: [], tasks: [],
    projects: [{ createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [], id: "project-1", title: "Soil study", status: "active" }],
    reviews: [review("review-a", "Newer review", "2026-02-05"), review("review-b", "Older review", "2026-01-05")],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  reviewStates.kept.clear();
  reviewSide.written.length = 0;
  const states = await reviewStructuredStatesIn(reviewStates.kept);
  for (const reviewId of ["review-a", "review-b"]) await states.provisionReviewStructuredState({ reviewId });
}

describe("a detail being replaced while the picked record's detail is read", { timeout: 30000 }, () => {
  afterEach(() => void vi.restoreAllMocks());

  it.each(Object.keys(LITERATURE))("Literature, %s: offered only on the entry picked, and written there", (name) => withReadinessAnswered(async () => {
    seedCollection("fileRefs", [pathRef("ref-a", "literature", "lit-1"), pathRef("ref-b", "literature", "lit-3")]);
    await literature.render("en-US", [listedEntry("lit-3", "Second root paper")]);
    await until(() => $<HTMLButtonElement>('[data-testid="literature-generate-notes"]')?.disabled === false);
    expect(await heldPick(literatureCase, LITERATURE[name]!)).toEqual({ offered: "as it should", shown: "Second root paper", landed: "lit-3" });
  }));

  it.each(Object.keys(OUTPUTS))("Outputs, %s: offered only on the object picked, and written there", async (name) => {
    await mountOutputsOnA();
    expect(await heldPick(outputsCase, OUTPUTS[name]!)).toEqual({ offered: "as it should", shown: "Leaves turn yellow", landed: "finding-b" });
  });

  it("Outputs: a picked object whose detail cannot be read says so in place of the reading line", async () => {
    await mountOutputsOnA();
    const failed = Promise.reject(new Error("Sources unreadable."));
    failed.catch(() => undefined);
    outputsHold.next = failed;
    await outputsCase.pickB();
    await until(() => !!$('[data-testid="record-being-read"] [role="alert"]'));
    expect([readingTitle(), $('[data-testid="record-being-read"] [role="alert"]')?.textContent, $('[data-testid="page-load-failure"]')]).toEqual(["Leaves turn yellow", "Sources unreadable.", null]);
  });

  it.each(Object.keys(LATE_OUTPUTS))("Outputs, %s answered once another object is picked: the pick stays and the answer names its object", async (name) => {
    const row = LATE_OUTPUTS[name]!;
    await mountOutputsOnA();
    await row.open();
    const { release, asked } = row.hold();
    await click($(row.save));
    await until(asked);
    await outputsCase.pickB();
    await until(outputsCase.landed);
    await release();
    await until(() => said(row.said));
    await drawn();
    // Nothing selects the answer's object, nor the deposition's new target, over the pick.
    expect([$(`${OUTPUT_DETAIL} [data-testid="outputs-detail-title"]`)?.textContent, $('[data-testid="outputs-detail-outputCandidate"]')]).toEqual(["Leaves turn yellow", null]);
  });

  it("Outputs, a feedback card answered once another gap is picked: the answer names its gap, and its cards are not drawn under the one picked", async () => {
    seed("en-US");
    seedCollection("outputGaps", [["gap-a", "Dry plots"], ["gap-b", "Wet plots"]].map(([id, title]) => ({ id, projectId: "project-1", title, status: "pending", gapType: "analysis", structuredSummary: {} })));
    await outputs.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
    const gapTitle = () => $('[data-testid="outputs-detail-outputGap"] [data-testid="outputs-detail-title"]')?.textContent;
    const pickGap = async (title: string) => {
      await until(() => [...document.querySelectorAll('[data-testid="outputs-layer-outputGap"] [data-testid="outputs-list-card"]')].some((card) => card.textContent?.includes(title)));
      await click([...document.querySelectorAll('[data-testid="outputs-layer-outputGap"] [data-testid="outputs-list-card"]')].find((card) => card.textContent?.includes(title)) ?? null);
      await until(() => gapTitle() === title);
    };
    await pickGap("Dry plots");
    await click($('[data-testid="outputs-card-create-route"]'));
    const { release, asked } = heldOutputsWrite();
    await click($('[data-testid="outputs-card-save"]'));
    await until(asked);
    await pickGap("Wet plots");
    await release();
    await until(() => said("“Dry plots”: Feedback card created."));
    await drawn();
    expect([gapTitle(), $('[data-testid="outputs-feedback-card"]')]).toEqual(["Wet plots", null]);
  });

  it.each(Object.keys(REVIEWS))("Reviews, %s: offered only on the review picked, and written there", async (name) => {
    await seedReviews();
    await reviews.mount(<I18nProvider><MemoryRouter initialEntries={["/reviews"]}><ReviewsPage /></MemoryRouter></I18nProvider>);
    await until(() => reviewTitle() === "Newer review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
    expect(await heldPick(reviewsCase, REVIEWS[name]!)).toEqual({ offered: "as it should", shown: "Older review", landed: "review-b" });
  });

  it("Reviews: a path record save answered once another review is picked leaves the pick and names its review", async () => {
    await seedReviews();
    await reviews.mount(<I18nProvider><MemoryRouter initialEntries={["/reviews"]}><ReviewsPage /></MemoryRouter></I18nProvider>);
    await until(() => reviewTitle() === "Newer review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
    await REVIEWS["path record add"]!.open();
    await type($<HTMLInputElement>('[data-testid="review-path-input"]'), "/data/new.txt");
    let release!: () => void;
    reviewSide.writeHold = new Promise<void>((resolve) => (release = resolve));
    await click($('[data-testid="review-path-save"]'));
    await until(() => reviewSide.writeHold === undefined);
    await reviewsCase.pickB();
    await until(reviewsCase.landed);
    await act(async () => release());
    await until(() => said("“Newer review”: Path record metadata added"));
    await drawn();
    expect([reviewTitle(), reviewSide.written]).toEqual(["Older review", ["review-a"]]);
  });

  it("Reviews: a save answered once the person closed its editor and picked another review leaves the pick and names its review", async () => {
    await seedReviews();
    await reviews.mount(<I18nProvider><MemoryRouter initialEntries={["/reviews"]}><ReviewsPage /></MemoryRouter></I18nProvider>);
    await until(() => reviewTitle() === "Newer review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
    await click($('[data-testid="reviews-edit"]'));
    await until(() => !!$('[data-testid="review-title"]'));
    await type($<HTMLInputElement>('[data-testid="review-title"]'), "Revised review");
    const { release, spy } = holdNext(planningService, "updateReview");
    await click($('[data-testid="review-save"]'));
    await until(() => spy.mock.calls.length === 1);
    await click($('[data-testid="review-editor-close"]'));
    await reviewsCase.pickB();
    await until(reviewsCase.landed);
    await release();
    await until(() => feedbackStore.all().some((entry) => [entry.title, entry.summary, ...entry.details].includes("“Revised review”: Review saved.")));
    await drawn();
    expect([reviewTitle(), spy.mock.calls[0]?.[0]]).toEqual(["Older review", "review-a"]);
  });
});
