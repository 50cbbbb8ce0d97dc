import { beforeEach, describe, expect, it, vi } from "vitest";
import type { GuardedWrite } from "../data/authority/planningAuthority";
import { PlanningEnvelopeStore, type PlanningEnvelope } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";
import { normalizeReviewOutline, reviewDescriptorIdentity, type PlanningReviewType } from "../data/review/reviewTypes";
import {
  ReviewStructuredStateError, type ReviewStructuredInput, type ReviewStructuredReplaceInput, type ReviewStructuredState,
} from "../data/review/structuredState";
import { subscribeRefreshEvents, type RefreshEvent } from "../data/refreshEvents";
import { skippedFeedback, successFeedback } from "../data/writeFeedback";
import { ReviewDurableConcernError, type ReviewManuscriptProvisioning, type ReviewPorts } from "./planningReviews";
import { PlanningService } from "./planningService";
import { formFromReview, reviewRecordOfForm, type ReviewForm } from "../pages/reviews/reviewsModel";

const P = "project-p";

/** The backend's structured states, with the revision, descriptor and evidence checks of a replacement. */
function fakeBackend() {
  const states = new Map<string, ReviewStructuredState>();
  const failures: { provision?: string; replace?: string } = {};
  const build = (input: ReviewStructuredInput, revision: number): ReviewStructuredState => {
    const reviewType = (input.reviewType ?? "stage") as PlanningReviewType;
    return {
      reviewId: input.reviewId, reviewType, descriptorIdentity: reviewDescriptorIdentity(reviewType), structuredRevision: revision,
      outlineSections: normalizeReviewOutline(reviewType, input.outlineSections), lifecycleEvidence: `evidence-${revision}`, lifecycleStatus: "active",
      createdAt: "t", updatedAt: "t",
    };
  };
  const client = {
    // As the backend does: missing states are created, existing ones kept.
    migrateReviewStructuredStates: async (inputs: ReviewStructuredInput[]) =>
      inputs.map((input) => {
        if (!states.has(input.reviewId)) states.set(input.reviewId, build(input, 0));
        return structuredClone(states.get(input.reviewId)!);
      }),
    provisionReviewStructuredState: async (input: ReviewStructuredInput) => {
      if (failures.provision) throw new ReviewStructuredStateError(failures.provision);
      const state = build(input, 0);
      states.set(input.reviewId, state);
      return state;
    },
    readReviewStructuredStates: async (ids: string[]) => ids.flatMap((id) => (states.has(id) ? [structuredClone(states.get(id)!)] : [])),
    replaceReviewStructuredState: async (input: ReviewStructuredReplaceInput) => {
      if (failures.replace) throw new ReviewStructuredStateError(failures.replace);
      const current = states.get(input.reviewId);
      if (!current) throw new ReviewStructuredStateError("SECOND_LAYER_NOT_PROVISIONED");
      if (input.expectedStructuredRevision !== current.structuredRevision) throw new ReviewStructuredStateError("REVIEW_STRUCTURED_REVISION_STALE");
      if (input.expectedDescriptorIdentity !== current.descriptorIdentity) throw new ReviewStructuredStateError("REVIEW_DESCRIPTOR_IDENTITY_STALE");
      if (input.expectedLifecycleEvidence !== current.lifecycleEvidence) throw new ReviewStructuredStateError("REVIEW_STRUCTURED_LIFECYCLE_STALE");
      const state = build(input, current.structuredRevision + 1);
      states.set(input.reviewId, state);
      return state;
    },
  };
  return { states, failures, client };
}

const records = {
  experiments: [
    { id: "exp-1", projectId: P, title: "E1", status: "completed", purposeAndQuestion: "  ", resultSummary: "R1" },
    { id: "exp-2", projectId: P, title: "E2", conclusionAndNextSteps: "C2" },
    { id: "exp-far", projectId: "project-far", title: "E far" },
  ],
  experimentRuns: [{ id: "run-1", experimentId: "exp-1", title: "Run 1", conditionSummary: "cond" }],
  literatures: [
    { id: "lit-own", primaryProjectId: P, title: "Own", readingStatus: "reading", abstract: "abs" },
    { id: "lit-linked", primaryProjectId: null, title: "Linked" },
    { id: "lit-far", primaryProjectId: "project-far", title: "Far" },
  ],
  literatureLinks: [{ id: "ll", literatureId: "lit-linked", targetType: "project", targetId: P }],
};

async function setup(ports: Partial<ReviewPorts> = {}) {
  // The disk's answer to the room check before each planning commit: no room from the `from`-th check on.
  const room = { ok: true, asked: 0, from: Infinity };
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot), undefined, async () => room.ok && ++room.asked < room.from);
  store.activateWriter({ processGeneration: "g", producerSessionGeneration: 1, transportGeneration: 1 });
  const backend = fakeBackend();
  let tick = 0;
  const now = () => new Date(Date.UTC(2026, 0, 1, 0, 0, 0, tick++)).toISOString();
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: backend.client,
    now,
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => {
      const context: PlanningEnvelope = await repository.getPlanningFirstLayerRepositoryEnvelope();
      return write.write(undefined, context);
    },
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  const manuscripts = { ensureReviewManuscriptProvisioning: vi.fn(async (): Promise<ReviewManuscriptProvisioning> => ({ completionState: "complete" })) };
  const reader = {
    experiments: vi.fn(async () => records.experiments),
    experimentRuns: vi.fn(async () => records.experimentRuns),
    literatures: vi.fn(async () => records.literatures),
    literatureLinks: vi.fn(async () => records.literatureLinks),
  };
  const service = new PlanningService(repository, now, { manuscripts, records: reader, structuredStates: backend.client, ...ports });
  await service.createProject({ id: P, title: "P" });
  await service.createProject({ id: "project-far", title: "Far" });
  const route = (await service.createRouteNode({ projectId: P, title: "Route", description: "route text" })).data!;
  const task = (await service.createTask({ projectId: P, title: "Task", routeNodeId: route.id })).data!;
  const farTask = (await service.createTask({ projectId: "project-far", title: "Far task" })).data!;
  const first = () => repository.getPlanningFirstLayerData();
  return { service, repository, backend, manuscripts, reader, route, task, farTask, first, room, store };
}

type Setup = Awaited<ReturnType<typeof setup>>;

const reviewLinks = async (s: Setup, reviewId: string) =>
  (await s.first()).entityLinks.filter((link) => link.sourceId === reviewId && link.relationType === "summarizes").map((link) => `${String(link.targetType)}:${String(link.targetId)}`);

const captureEvents = async <T,>(work: () => Promise<T>): Promise<[T, RefreshEvent[]]> => {
  const events: RefreshEvent[] = [];
  const sub = subscribeRefreshEvents((event) => events.push(event));
  try {
    return [await work(), events];
  } finally {
    sub.unsubscribe();
  }
};

beforeEach(() => localStorage.clear());

describe("creating reviews", () => {
  it("writes both layers and the summarizes links, never one for the project, and provisions the manuscript", async () => {
    const s = await setup();
    const [result, events] = await captureEvents(() => s.service.createReviewWithTargets({
      title: "Q1", projectId: P, reviewType: "periodic", periodStart: "2026-01-01", periodEnd: "2026-03-31",
      outlineSections: [{ key: "stage_summary", content: "moved" }],
      targets: [
        { targetType: "project", targetId: P }, { targetType: "routeNode", targetId: s.route.id }, { targetType: "task", targetId: s.task.id },
        { targetType: "experiment", targetId: "exp-1" }, { targetType: "experimentRun", targetId: "run-1" },
        { targetType: "literature", targetId: "lit-own" }, { targetType: "literature", targetId: "lit-linked", description: "why" },
      ],
    }));
    expect(result.status).toBe("success");
    expect(result.data).toMatchObject({ reviewType: "periodic", structuredRevision: 0, structuredLifecycleEvidence: "evidence-0" });
    expect((result.data!.outlineSections as { key: string; content: string }[])[0]).toEqual({ key: "period_summary", content: "moved" });
    expect(result.provisioning?.completionState).toBe("complete");
    expect(s.manuscripts.ensureReviewManuscriptProvisioning).toHaveBeenCalledWith(result.data!.id, { reviewRecordState: "created" });
    expect(await reviewLinks(s, result.data!.id)).toEqual([
      `routeNode:${s.route.id}`, `task:${s.task.id}`, "experiment:exp-1", "experimentRun:run-1", "literature:lit-own", "literature:lit-linked",
    ]);
    expect((await s.first()).reviews[0]).not.toHaveProperty("outlineSections");
    expect(events.map((event) => event.operation)).toEqual(["planning.createReviewWithTargets"]);
    expect(events[0]?.keys).toEqual(expect.arrayContaining(["review.changed", "reviewContext.changed", "aiContext.changed"]));
  });

  it("reads only the collections its targets need", async () => {
    const s = await setup();
    await s.service.createReview({ title: "plain", projectId: P, targets: [{ targetType: "task", targetId: s.task.id }] });
    expect([s.reader.experiments, s.reader.literatures, s.reader.literatureLinks].map((read) => read.mock.calls.length)).toEqual([0, 0, 0]);
  });

  it.each([
    ["no project", { projectId: " " }, "Review core contract violation: projectId is required."],
    ["an unknown type", { reviewType: "weekly" }, "Review type contract violation: reviewType is unsupported."],
    ["a label without a period", { periodLabel: "Q1" }, "periodLabel is display-only"],
    ["half a period", { periodStart: "2026-01-01" }, "periodStart and periodEnd must be provided together."],
    ["an unsupported target", { targets: [{ targetType: "output", targetId: "o" }] }, "Review targetType is not supported: output."],
    ["a missing target", { targets: [{ targetType: "experiment", targetId: "exp-gone" }] }, "experiment target exp-gone is missing."],
    ["a target of another project", { targets: [{ targetType: "experiment", targetId: "exp-far" }] }, `experiment target exp-far must belong to project ${P}.`],
    ["literature of another project", { targets: [{ targetType: "literature", targetId: "lit-far" }] }, `literature target lit-far must belong to project ${P}.`],
    ["a run-less comparison", { reviewType: "experiment_comparison", targets: [{ targetType: "experiment", targetId: "exp-1" }] }, "requires at least 2 Experiment or ExperimentRun targets."],
    ["a one-entry literature comparison", { reviewType: "literature_comparison", targets: [{ targetType: "literature", targetId: "lit-own" }] }, "requires at least 2 Literature targets."],
  ])("refuses %s before writing", async (_case, input, message) => {
    const s = await setup();
    await expect(s.service.createReview({ title: "x", projectId: P, ...input })).rejects.toThrow(message);
    expect((await s.first()).reviews).toEqual([]);
  });

  it("accepts a comparison of an experiment and a run of it", async () => {
    const s = await setup();
    const result = await s.service.createReview({
      title: "cmp", projectId: P, reviewType: "experiment_comparison",
      targets: [{ targetType: "experiment", targetId: "exp-2" }, { targetType: "experimentRun", targetId: "run-1" }],
    });
    expect(result.status).toBe("success");
  });

  it("reports a failed second layer with the review and its links committed", async () => {
    const s = await setup();
    s.backend.failures.provision = "REVIEW_STRUCTURED_WRITE_BEGIN_FAILED";
    const failure = await s.service.createReview({ title: "x", projectId: P, targets: [{ targetType: "task", targetId: s.task.id }] }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ReviewDurableConcernError);
    expect(failure).toMatchObject({ code: "REVIEW_SECOND_LAYER_PROVISION_FAILED", firstLayerCommitted: true, name: "ReviewDurableConcernError" });
    expect((failure as Error).message).toBe("REVIEW_SECOND_LAYER_PROVISION_FAILED: REVIEW_STRUCTURED_WRITE_BEGIN_FAILED");
    const [stored] = (await s.first()).reviews;
    expect(stored?.id).toBe((failure as ReviewDurableConcernError).reviewId);
    expect(await reviewLinks(s, stored!.id)).toEqual([`task:${s.task.id}`]);
    expect(s.manuscripts.ensureReviewManuscriptProvisioning).not.toHaveBeenCalled();
  });

  // A review and its links are one planning commit: refused at any planning commit of the save, it
  // says what is stored, and saving again as the editor does stores one review with its links and content.
  it.each([1, 2])("a new review refused at its planning commit %i", async (k) => {
    const s = await setup();
    const input = { title: "x", projectId: P, outlineSections: [{ key: "stage_summary", content: "S" }], targets: [{ targetType: "task", targetId: s.task.id }] };
    const before = await s.store.readEnvelope();
    Object.assign(s.room, { asked: 0, from: k });
    const outcome = await s.service.createReviewWithTargets(input).then((result) => ({ result }), (failure: unknown) => ({ failure }));
    s.room.from = Infinity;
    const stored = (await s.first()).reviews;
    if ("failure" in outcome) {
      const kept = outcome.failure instanceof ReviewDurableConcernError && outcome.failure.firstLayerCommitted;
      expect(stored.length, "said as stored").toBe(kept ? 1 : 0);
      if (!kept) expect((await s.store.readEnvelope()).revision).toBe(before.revision);
    }
    const retry = { ...input, title: "corrected" };
    const failure = "failure" in outcome ? (outcome.failure as ReviewDurableConcernError) : undefined;
    const saved = "result" in outcome ? await s.service.updateReview(outcome.result.data!.id, { title: "corrected" })
      : failure?.firstLayerCommitted ? await s.service.finishReviewCreate(failure.reviewId, retry) : await s.service.createReviewWithTargets(retry);
    expect((await s.first()).reviews.map((review) => review.title)).toEqual(["corrected"]);
    expect(await reviewLinks(s, saved.data!.id)).toEqual([`task:${s.task.id}`]);
    expect(s.backend.states.get(saved.data!.id)?.outlineSections.find((section) => section.key === "stage_summary")?.content).toBe("S");
  });

  it.each([1, 2])("finishing a stored review refused at its planning commit %i stores neither its title nor its links", async (k) => {
    const s = await setup();
    s.backend.failures.provision = "REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED";
    const input = { title: "x", projectId: P, outlineSections: [{ key: "stage_summary", content: "S" }] };
    const failure = (await s.service.createReviewWithTargets(input).catch((error: unknown) => error)) as ReviewDurableConcernError;
    delete s.backend.failures.provision;
    const finish = { ...input, title: "corrected", targets: [{ targetType: "task", targetId: s.task.id }] };
    Object.assign(s.room, { asked: 0, from: k });
    const refused = await s.service.finishReviewCreate(failure.reviewId, finish).then(() => false, () => true);
    s.room.from = Infinity;
    const held = async () => [findTitle(await s.first(), failure.reviewId), await reviewLinks(s, failure.reviewId), s.backend.states.size];
    if (refused) expect(await held()).toEqual(["x", [], 0]);
    await s.service.finishReviewCreate(failure.reviewId, finish);
    expect(await held()).toEqual(["corrected", [`task:${s.task.id}`], 1]);
  });

  it.each([
    ["nothing read it meanwhile", false],
    ["a read filled its empty outline meanwhile", true],
  ])("finishes a create refused at its structured state on the stored review, once: %s", async (_case, readBetween) => {
    const s = await setup();
    const input = { title: "x", projectId: P, reviewType: "stage", outlineSections: [{ key: "key_progress", content: "went well" }], targets: [{ targetType: "task", targetId: s.task.id }] };
    s.backend.failures.provision = "REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED";
    const failure = (await s.service.createReviewWithTargets(input).catch((error: unknown) => error)) as ReviewDurableConcernError;
    delete s.backend.failures.provision;
    if (readBetween) await s.service.getReviewById(failure.reviewId);
    const finish = () => s.service.finishReviewCreate(failure.reviewId, { ...input, title: "x corrected" });
    const result = await finish();
    expect(result.status).toBe("success");
    await finish();
    const reviews = (await s.first()).reviews;
    expect(reviews.map((review) => [review.id, review.title])).toEqual([[failure.reviewId, "x corrected"]]);
    expect(s.backend.states.get(failure.reviewId)?.outlineSections.find((section) => section.key === "key_progress")?.content).toBe("went well");
    expect(await reviewLinks(s, failure.reviewId)).toEqual([`task:${s.task.id}`]);
  });

  it.each([
    ["the default provisioner", undefined, ["REVIEW_MANUSCRIPT_PROVISIONING_UNAVAILABLE: Review manuscript provisioning is not available."], "failed"],
    ["a partial provisioning", async () => ({ completionState: "partial", errors: [{ code: "PROVISIONING_BINDING_FAILED", message: "no binding" }] }), ["PROVISIONING_BINDING_FAILED: no binding"], "partial"],
    ["a thrown provisioning", async () => { throw new Error("bridge gone"); }, ["PROVISIONING_UNEXPECTED: bridge gone"], "failed"],
  ] as const)("keeps the created review and warns with %s", async (_case, ensure, errors, state) => {
    const s = await setup({ manuscripts: ensure && { ensureReviewManuscriptProvisioning: ensure as () => Promise<ReviewManuscriptProvisioning> } });
    const result = await s.service.createReview({ title: "x", projectId: P });
    expect(result.status).toBe("partial");
    expect(result.data?.id).toBeTruthy();
    expect(result.warnings).toEqual([`Review record was created, but manuscript provisioning is ${state}.`]);
    expect(result.errors).toEqual(errors);
    expect(result.feedback.warnings).toEqual(result.warnings);
  });
});

describe("updating reviews", () => {
  async function withReview() {
    const s = await setup();
    const review = (await s.service.createReview({
      title: "R", projectId: P, outlineSections: [{ key: "stage_summary", content: "S" }, { key: "next_plan", content: "N" }],
      targets: [{ targetType: "task", targetId: s.task.id }],
    })).data!;
    return { ...s, review };
  }

  it("writes the first layer, then the links, then the second layer with the last read's revision", async () => {
    const s = await withReview();
    const replace = vi.spyOn(s.backend.client, "replaceReviewStructuredState");
    const result = await s.service.updateReview(s.review.id, {
      title: "R2", reviewType: "periodic", targets: [{ targetType: "routeNode", targetId: s.route.id }],
    });
    expect(result.status).toBe("success");
    expect(replace).toHaveBeenCalledWith(expect.objectContaining({ expectedStructuredRevision: 0, expectedDescriptorIdentity: "review/primary/stage/v1", expectedLifecycleEvidence: "evidence-0" }));
    expect(result.data).toMatchObject({ title: "R2", reviewType: "periodic", structuredRevision: 1 });
    expect((result.data!.outlineSections as { key: string; content: string }[]).filter((section) => section.content)).toEqual([
      { key: "period_summary", content: "S" }, { key: "next_period_plan", content: "N" },
    ]);
    expect(await reviewLinks(s, s.review.id)).toEqual([`routeNode:${s.route.id}`]);
    expect((await s.service.getReviewById(s.review.id))).toMatchObject({ title: "R2", reviewType: "periodic", structuredRevision: 1 });
  });

  it("leaves the second layer and the links alone when neither changes", async () => {
    const s = await withReview();
    const replace = vi.spyOn(s.backend.client, "replaceReviewStructuredState");
    const changes = (await s.first()).changeLogs.length;
    const result = await s.service.updateReview(s.review.id, { title: "R", reviewType: "stage", targets: [{ targetType: "task", targetId: s.task.id }] });
    expect(result.data).toMatchObject({ reviewType: "stage", structuredRevision: 0 });
    expect(replace).not.toHaveBeenCalled();
    expect((await s.first()).changeLogs).toHaveLength(changes);
  });

  it.each([1, 2])("stores neither the title nor the links of an edit refused at its planning commit %i", async (k) => {
    const s = await withReview();
    const edit = { title: "R2", targets: [{ targetType: "routeNode", targetId: s.route.id }] };
    Object.assign(s.room, { asked: 0, from: k });
    const failure = await s.service.updateReview(s.review.id, edit).then(() => undefined, (error: unknown) => error);
    s.room.from = Infinity;
    if (failure) {
      expect(failure).toMatchObject({ code: "PLANNING_REPOSITORY_DISK_FULL" });
      expect([findTitle(await s.first(), s.review.id), await reviewLinks(s, s.review.id)]).toEqual(["R", [`task:${s.task.id}`]]);
    }
    await s.service.updateReview(s.review.id, edit);
    expect([findTitle(await s.first(), s.review.id), await reviewLinks(s, s.review.id)]).toEqual(["R2", [`routeNode:${s.route.id}`]]);
  });

  it("reports a second-layer write refused as stale after the first layer changed", async () => {
    const s = await withReview();
    const earlierRead = (await s.service.getReviewById(s.review.id))!;
    await s.service.updateReview(s.review.id, { outlineSections: [{ key: "other", content: "first" }] });
    const failure = await s.service.updateReview(s.review.id, { ...earlierRead, title: "changed", outlineSections: [{ key: "other", content: "x" }] })
      .catch((error: unknown) => error);
    expect(failure).toMatchObject({ code: "REVIEW_EDIT_PARTIALLY_APPLIED", firstLayerCommitted: true });
    expect((failure as Error).message).toBe("REVIEW_EDIT_PARTIALLY_APPLIED: REVIEW_STRUCTURED_REVISION_STALE");
    expect(((failure as Error).cause as ReviewStructuredStateError).code).toBe("REVIEW_STRUCTURED_REVISION_STALE");
    expect(findTitle(await s.first(), s.review.id)).toBe("changed");
  });

  it("refuses an outline edit without the last read's evidence before writing anything", async () => {
    const s = await withReview();
    const state = s.backend.states.get(s.review.id)! as Partial<ReviewStructuredState>;
    delete state.lifecycleEvidence;
    const failure = await s.service.updateReview(s.review.id, { title: "changed", outlineSections: [{ key: "other", content: "x" }] }).catch((error: unknown) => error);
    expect(failure).toMatchObject({ code: "REVIEW_EDIT_PARTIALLY_APPLIED", firstLayerCommitted: false });
    expect(((failure as Error).cause as { code: string }).code).toBe("REVIEW_STRUCTURED_EXPECTED_EVIDENCE_MISSING");
    expect(findTitle(await s.first(), s.review.id)).toBe("R");
  });

  it("skips an unknown review", async () => {
    const s = await withReview();
    const result = await s.service.updateReview("review-none", { title: "x" });
    expect([result.status, result.feedback.skipped]).toEqual(["skipped", ["review_not_found"]]);
  });

  it.each([
    ["a period out of order", () => ({ periodStart: "2026-02-01", periodEnd: "2026-01-01" }), "periodStart must not be later than periodEnd."],
    ["a target of another project", (s: Setup) => ({ targets: [{ targetType: "task", targetId: s.farTask.id }] }), "must belong to project"],
  ])("refuses %s before writing", async (_case, patch, message) => {
    const s = await withReview();
    await expect(s.service.updateReview(s.review.id, { title: "changed", ...patch(s) })).rejects.toThrow(message);
    expect(findTitle(await s.first(), s.review.id)).toBe("R");
  });
});

describe("the review edit form", () => {
  const full = { title: "Q1", description: "Brief", periodStart: "2026-01-01", periodEnd: "2026-03-31", periodLabel: "2026 Q1", reviewType: "periodic" as const };
  async function save(edit: (form: ReviewForm) => ReviewForm) {
    const s = await setup();
    const created = (await s.service.createReviewWithTargets({ ...full, projectId: P, outlineSections: [{ key: "period_summary", content: "S" }], targets: [{ targetType: "task", targetId: s.task.id }] })).data!;
    const before = (await s.service.getReviewById(created.id))!;
    const targets = (await reviewLinks(s, created.id)).map((link) => ({ targetType: link.split(":")[0]!, targetId: link.slice(link.indexOf(":") + 1) }));
    const form = formFromReview(before, targets);
    await s.service.updateReview(created.id, reviewRecordOfForm(edit(form), "edit") as never);
    const after = (await s.service.getReviewById(created.id))!;
    return { before, after, form, targets: await reviewLinks(s, created.id) };
  }
  const kept = (record: Record<string, unknown>, ...without: string[]) => {
    const copy = { ...record };
    for (const field of ["updatedAt", ...without]) delete copy[field];
    return copy;
  };

  // A period's dates go together, and its label cannot stand without them.
  it.each([["description"], ["periodLabel"], ["periodStart", "periodEnd", "periodLabel"]] as const)("%s emptied is stored empty and nothing else moves", async (...fields) => {
    const { before, after } = await save((form) => ({ ...form, ...Object.fromEntries(fields.map((field) => [field, " "])) }));
    for (const field of fields) expect(after[field] ?? "").toBe("");
    expect(kept(after, ...fields)).toEqual(kept(before, ...fields));
  });

  it("saves an untouched form back to the same record, links and form", async () => {
    const { before, after, form, targets } = await save((form) => form);
    expect(kept(after)).toEqual(kept(before));
    expect(formFromReview(after, targets.map((link) => ({ targetType: link.split(":")[0]!, targetId: link.slice(link.indexOf(":") + 1) })))).toEqual(form);
  });
});

const findTitle = (snapshot: { reviews: { id: string; title?: unknown }[] }, id: string) => snapshot.reviews.find((review) => review.id === id)?.title;

describe("archive, restore and delete", () => {
  it("archives with a note, hides the review from queries and restores it", async () => {
    const s = await setup();
    const review = (await s.service.createReview({ title: "R", projectId: P })).data!;
    const archived = await s.service.archiveReview(review.id, { note: "done" });
    expect(archived.data).toMatchObject({ archivedAt: expect.any(String), customFields: { archiveNote: "done" } });
    expect(archived.feedback.operation).toBe("planning.archiveReview");
    expect(await s.service.queryReviews()).toEqual([]);
    expect(await s.service.queryReviews({ includeArchived: true })).toHaveLength(1);
    const restored = await s.service.restoreReview(review.id);
    expect(restored.data).not.toHaveProperty("archivedAt");
    const missing = await s.service.archiveReview("review-none");
    expect([missing.status, missing.feedback.skipped, missing.feedback.warnings]).toEqual(["skipped", ["review_not_found"], ["Review archive update failed."]]);
  });

  it.each([
    ["the default, which has no durable path", undefined, false],
    ["a completed soft delete", successFeedback({ operation: "review.softDelete" }), true],
    ["a skipped soft delete", skippedFeedback({ operation: "review.softDelete", skipped: ["review_lifecycle_pending_conflict"] }), false],
  ])("answers whether the delete went through with %s", async (_case, answer, expected) => {
    const softDeleteReview = vi.fn(async () => answer!);
    const s = await setup(answer ? { deleteSafety: { softDeleteReview } } : {});
    expect(await s.service.deleteReview("review-1", { note: "n" })).toBe(expected);
    if (answer) expect(softDeleteReview).toHaveBeenCalledWith("review-1", { confirmedByUser: true });
  });
});

describe("reading reviews and their targets", () => {
  it("marks catalog entries without a structured state and filters reviews by type", async () => {
    const s = await setup();
    const stage = (await s.service.createReview({ title: "A", projectId: P })).data!;
    await s.service.createReview({ title: "B", projectId: P, reviewType: "custom" });
    const bare = (await s.repository.createReview({ title: "bare", projectId: P }))!;
    const catalog = await s.service.queryReviewCatalog({ projectId: P });
    expect(catalog.map((entry) => [entry.title, entry.reviewType, entry.structuredStateStatus])).toEqual([
      ["A", "stage", "available"], ["B", "custom", "available"], ["bare", undefined, "not_provisioned"],
    ]);
    // A first screen asks for some states only: exactly those are read, the others stay unread.
    const reviews = await s.service.queryReviewFirstLayerIdentities({ projectId: P });
    const read = vi.spyOn(s.backend.client, "readReviewStructuredStates");
    const part = await s.service.reviewCatalogOf(reviews, new Set([stage.id, bare.id]));
    expect(read.mock.calls).toEqual([[[stage.id, bare.id]]]);
    expect(part.map((entry) => [entry.title, entry.reviewType, entry.structuredStateStatus])).toEqual([
      ["A", "stage", "available"], ["B", undefined, "unread"], ["bare", undefined, "not_provisioned"],
    ]);
    expect((await s.service.queryReviews({ reviewType: "custom" })).map((review) => review.title)).toEqual(["B"]);
    expect(await s.service.getReviewById(stage.id)).toMatchObject({ reviewType: "stage", descriptorIdentity: "review/primary/stage/v1" });
    expect(bare.id).toBeTruthy();
  });

  it("lists the project first, then each target with its summary or a missing warning", async () => {
    const s = await setup();
    const review = (await s.service.createReview({
      title: "R", projectId: P,
      targets: [{ targetType: "experiment", targetId: "exp-1" }, { targetType: "experimentRun", targetId: "run-1" }, { targetType: "literature", targetId: "lit-own" }],
    })).data!;
    records.experiments.push({ id: "exp-tmp", projectId: P, title: "tmp" });
    await s.service.ensureReviewTargetLink(review.id, { targetType: "experiment", targetId: "exp-tmp" });
    records.experiments.pop();
    const views = await s.service.queryReviewTargets(review.id);
    expect(views.map((view) => [view.targetType, view.title, view.status, view.summary, view.missing])).toEqual([
      ["project", "P", "planning", undefined, false],
      ["experiment", "E1", "completed", "R1", false],
      ["experimentRun", "Run 1", undefined, "cond", false],
      ["literature", "Own", "reading", "abs", false],
      ["experiment", undefined, undefined, undefined, true],
    ]);
    expect(views[4]?.warning).toBe("experiment target is missing: exp-tmp");
    await expect(s.service.queryReviewTargets("review-none")).rejects.toThrow("Review not found: review-none");
  });
});

describe("target links", () => {
  it("adds one target to the existing ones, even when an older target's record is gone", async () => {
    const s = await setup();
    const review = (await s.service.createReview({ title: "R", projectId: P, targets: [{ targetType: "task", targetId: s.task.id }] })).data!;
    await s.service.deleteTask(s.task.id);
    const link = await s.service.ensureReviewTargetLink(review.id, { targetType: "routeNode", targetId: s.route.id });
    expect(link).toMatchObject({ sourceId: review.id, targetType: "routeNode", relationType: "summarizes" });
    expect(await reviewLinks(s, review.id)).toEqual([`task:${s.task.id}`, `routeNode:${s.route.id}`]);
    expect(await s.service.ensureReviewTargetLink(review.id, { targetType: "routeNode", targetId: s.route.id })).toEqual(link);
  });

  it.each([
    ["an unknown review", "review-none", "Review not found: review-none"],
    ["a link the repository did not write", "", "Review target link was not written: routeNode:"],
    ["a project target", "project", "Project target must be expressed by Review.projectId."],
  ])("fails for %s", async (_case, id, message) => {
    const s = await setup();
    const review = (await s.service.createReview({ title: "R", projectId: P })).data!;
    vi.spyOn(s.repository, "replaceReviewSummarizesTargetLinks").mockResolvedValue([]);
    const target = id === "project" ? { targetType: "project", targetId: P } : { targetType: "routeNode", targetId: s.route.id };
    await expect(s.service.ensureReviewTargetLink(id && id !== "project" ? id : review.id, target)).rejects.toThrow(message);
  });

  it("replaces the targets as a whole and skips an unknown review", async () => {
    const s = await setup();
    const review = (await s.service.createReview({ title: "R", projectId: P, targets: [{ targetType: "task", targetId: s.task.id }] })).data!;
    const [replaced, events] = await captureEvents(() => s.service.replaceReviewTargets(review.id, [
      { targetType: "project", targetId: P }, { targetType: "experiment", targetId: "exp-2" },
    ]));
    expect(replaced.status).toBe("success");
    expect(await reviewLinks(s, review.id)).toEqual(["experiment:exp-2"]);
    expect(events[0]).toMatchObject({ operation: "planning.replaceReviewTargets" });
    const missing = await s.service.replaceReviewTargets("review-none", []);
    expect([missing.status, missing.feedback.skipped]).toEqual(["skipped", ["review_not_found"]]);
  });
});
