// Reviews of the planning service. A review has two layers that commit separately: its record in the
// planning snapshot with its "summarizes" target links (one planning commit), and its structured state
// (type, outline, revision) in the backend. Writes that may leave one layer changed and the other not
// say so through ReviewDurableConcernError.
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { CodedError } from "../data/dataSourceMode";
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import { REVIEW_SECOND_LAYER_FIELDS } from "../data/planning/normalize";
import type { PlanningInput, PlanningPatch, PlanningRepository } from "../data/planning/repository";
import { findRecord, isLive } from "../data/planning/snapshotCommit";
import {
  isReviewSummarizesLink, listReviewTargets, normalizeReviewTargets, REVIEW_TARGET_TYPES, summarizesLinksMatch, validateReviewCore,
  type NormalizedReviewTarget, type ReviewTarget, type ReviewTargetLookup, type ReviewTargetView,
} from "../data/review/reviewCore";
import { normalizeReviewOutline, normalizeReviewType, type OutlineSection, type PlanningReviewType } from "../data/review/reviewTypes";
import * as structuredStateClient from "../data/review/structuredState";
import { withReviewStructuredState, type ReviewStructuredState } from "../data/review/structuredState";
import { errorText, skippedFeedback, type FeedbackMessage, type WriteFeedback } from "../data/writeFeedback";
import type { QueryFilter } from "./planningQuery";
import { matchesSearch, planningWriteResult, type PlanningWriteResult } from "./planningServiceKit";
import { type Row, textField } from "../data/row";

// ---- ports

export interface ReviewManuscriptProvisioningError {
  code: string;
  message: string;
}

/** The answer of the review manuscript provisioning; only these members are read here. */
export interface ReviewManuscriptProvisioning {
  completionState: "complete" | "partial" | "failed";
  errors?: ReviewManuscriptProvisioningError[];
  [member: string]: unknown;
}

export interface ReviewManuscriptProvisioningPort {
  ensureReviewManuscriptProvisioning(reviewId: string, options: { reviewRecordState: "created" | "existing" }): Promise<ReviewManuscriptProvisioning>;
}

export interface ReviewDeleteSafetyPort {
  softDeleteReview(reviewId: string, options: { confirmedByUser: boolean; lifecycleActionId?: string }): Promise<WriteFeedback>;
}

/** The record collections that review targets of other modules are read from (live records). */
export interface ReviewTargetRecordReader {
  experiments(): Promise<Row[]>;
  experimentRuns(): Promise<Row[]>;
  literatures(): Promise<Row[]>;
  literatureLinks(): Promise<Row[]>;
}

export type ReviewStructuredStatePort = Pick<
  typeof structuredStateClient, "provisionReviewStructuredState" | "readReviewStructuredStates" | "replaceReviewStructuredState"
>;

export interface ReviewPorts {
  manuscripts: ReviewManuscriptProvisioningPort;
  deleteSafety: ReviewDeleteSafetyPort;
  records: ReviewTargetRecordReader;
  structuredStates: ReviewStructuredStatePort;
}

// Until the manuscript mainline and the review lifecycle exist in the backend, creation reports an
// incomplete manuscript and deletion reports that the durable path is missing.
export const unavailableReviewManuscripts: ReviewManuscriptProvisioningPort = {
  ensureReviewManuscriptProvisioning: async () => ({
    completionState: "failed",
    errors: [{ code: "REVIEW_MANUSCRIPT_PROVISIONING_UNAVAILABLE", message: "Review manuscript provisioning is not available." }],
  }),
};

export const unavailableReviewDeleteSafety: ReviewDeleteSafetyPort = {
  softDeleteReview: async () => skippedFeedback({ operation: "review.softDelete", skipped: ["review_lifecycle_durable_store_required"] }),
};

const listOf = (name: keyof typeof COLLECTIONS) => () => new EntityCollectionRepository(COLLECTIONS[name]).list() as Promise<Row[]>;

export const collectionReviewTargetRecords: ReviewTargetRecordReader = {
  experiments: listOf("experiments"),
  experimentRuns: listOf("experimentRuns"),
  literatures: listOf("literatures"),
  literatureLinks: listOf("literatureLinks"),
};

// ---- errors and result shapes

export class ReviewDurableConcernError extends CodedError {
  readonly reviewId: string;
  readonly firstLayerCommitted: boolean;
  constructor(code: string, options: { reviewId: string; firstLayerCommitted: boolean; cause: unknown }) {
    super(code, "ReviewDurableConcernError", errorText(options.cause));
    this.reviewId = options.reviewId;
    this.firstLayerCommitted = options.firstLayerCommitted;
    this.cause = options.cause;
  }
}

export type ReviewCreateInput = PlanningInput & { targets?: readonly ReviewTarget[] };
export type ReviewUpdatePatch = PlanningPatch & { targets?: readonly ReviewTarget[] };

export interface ValidatedReviewCreate {
  review: Row & { projectId: string; reviewType: PlanningReviewType; outlineSections: OutlineSection[] };
  targets: NormalizedReviewTarget[];
}

export interface ReviewCreateResult extends PlanningWriteResult {
  provisioning?: ReviewManuscriptProvisioning;
  warnings: string[];
  /** The provisioning errors, each as "<code>: <message>". */
  errors: string[];
}

export type ReviewCatalogEntry = PlanningRecord & {
  reviewType?: PlanningReviewType;
  /** "unread": the structured state was not asked for (a first screen reads only the reviews it shows). */
  structuredStateStatus: "available" | "not_provisioned" | "unread";
};

export type ReviewQueryFilter = QueryFilter & { reviewType?: string };

export const selectReviews = (data: PlanningSnapshot, filter: QueryFilter = {}): PlanningRecord[] =>
  data.reviews.filter((r) =>
    (filter.includeDeleted || isLive(r)) && (filter.includeArchived || !r.archivedAt) && (!filter.projectId || r.projectId === filter.projectId) && matchesSearch(r, filter.search));

// ---- helpers

const firstText = (...values: unknown[]): string | undefined =>
  values.find((value): value is string => typeof value === "string" && value.trim() !== "");

/** The review's project is its projectId, never a target: project targets are dropped. */
const withoutProjectTargets = (targets: readonly ReviewTarget[] | undefined): ReviewTarget[] =>
  (targets ?? []).filter((target) => textField(target.targetType).trim() !== "project");

function withSecondLayerOf(review: PlanningRecord, merged: PlanningRecord): PlanningRecord {
  const result: Row = { ...review };
  for (const field of REVIEW_SECOND_LAYER_FIELDS) if (field in merged) result[field] = merged[field];
  return result as PlanningRecord;
}

const missingEvidence = (value: unknown): boolean => value === undefined || value === null || value === "";

const summarizesLinksOf = (snapshot: PlanningSnapshot, reviewId: string): PlanningRecord[] =>
  snapshot.entityLinks.filter((link) => isReviewSummarizesLink(link, reviewId));

const linkTargets = (links: readonly PlanningRecord[]): ReviewTarget[] =>
  links
    .filter((link) => REVIEW_TARGET_TYPES.some((type) => type === link.targetType))
    .map((link) => ({ targetType: textField(link.targetType), targetId: textField(link.targetId), description: textField(link.description) || undefined }));

const PROVISIONING_FAILED = "PROVISIONING_UNEXPECTED";

// ---- the review operations

export class PlanningReviews {
  private readonly ports: ReviewPorts;

  constructor(private readonly repository: PlanningRepository, private readonly now: () => string, ports: Partial<ReviewPorts> = {}) {
    this.ports = {
      manuscripts: ports.manuscripts ?? unavailableReviewManuscripts,
      deleteSafety: ports.deleteSafety ?? unavailableReviewDeleteSafety,
      records: ports.records ?? collectionReviewTargetRecords,
      structuredStates: ports.structuredStates ?? structuredStateClient,
    };
  }

  /**
   * Per target type, the records a review may name, as summaries {title, status, summary, projectId};
   * only the collections the wanted types need are read.
   */
  private async targetLookup(projectId: string, types: ReadonlySet<string>, known?: PlanningSnapshot): Promise<ReviewTargetLookup> {
    const lookup: ReviewTargetLookup = {};
    const needsPlanning = ["project", "routeNode", "task"].some((type) => types.has(type));
    const snapshot = needsPlanning ? (known ?? (await this.repository.getPlanningFirstLayerData())) : undefined;
    const planning = (records: readonly PlanningRecord[], ownProject?: boolean) =>
      new Map(records.filter(isLive).map((r) => [r.id, { title: r.title, status: r.status, summary: r.description, projectId: ownProject ? r.id : r.projectId }]));
    if (snapshot && types.has("project")) lookup.project = planning(snapshot.projects, true);
    if (snapshot && types.has("routeNode")) lookup.routeNode = planning(snapshot.routeNodes);
    if (snapshot && types.has("task")) lookup.task = planning(snapshot.tasks);
    if (types.has("experiment") || types.has("experimentRun")) {
      const experiments = await this.ports.records.experiments();
      lookup.experiment = new Map(experiments.map((e) => [textField(e.id), {
        title: e.title, status: e.status, summary: firstText(e.purposeAndQuestion, e.resultSummary, e.conclusionAndNextSteps), projectId: e.projectId,
      }]));
      if (types.has("experimentRun")) {
        const parents = lookup.experiment;
        const runs = await this.ports.records.experimentRuns();
        lookup.experimentRun = new Map(runs.map((run) => [textField(run.id), {
          title: run.title ?? run.name, status: run.status, summary: firstText(run.resultSummary, run.conclusion, run.conditionSummary),
          projectId: parents.get(textField(run.experimentId))?.projectId,
        }]));
      }
    }
    if (types.has("literature")) {
      const literatures = await this.ports.records.literatures();
      const needLinks = literatures.some((entry) => entry.primaryProjectId !== projectId);
      const links = needLinks ? await this.ports.records.literatureLinks() : [];
      const linkedToProject = new Set(
        links.filter((link) => (link.targetType === "project" && link.targetId === projectId) || link.projectId === projectId).map((link) => textField(link.literatureId)),
      );
      lookup.literature = new Map(literatures.map((entry) => {
        const inProject = entry.primaryProjectId === projectId || linkedToProject.has(textField(entry.id));
        return [textField(entry.id), { title: entry.title, status: entry.readingStatus, summary: entry.abstract, projectId: inProject ? projectId : entry.primaryProjectId }];
      }));
    }
    return lookup;
  }

  /** Normalised targets checked against the review's project, period and type. */
  private async checkedTargets(core: Row, targets: readonly ReviewTarget[], snapshot?: PlanningSnapshot): Promise<NormalizedReviewTarget[]> {
    const wanted = normalizeReviewTargets(withoutProjectTargets(targets));
    const lookup = await this.targetLookup(textField(core.projectId), new Set(wanted.map((target) => target.targetType)), snapshot);
    return validateReviewCore(core, wanted, lookup).normalizedTargets;
  }

  private mergedReview(id: string): Promise<PlanningRecord | undefined> {
    return this.repository.getLiveReviewWithSecondLayer(id);
  }

  private async provisionManuscript(reviewId: string): Promise<ReviewManuscriptProvisioning> {
    try {
      return await this.ports.manuscripts.ensureReviewManuscriptProvisioning(reviewId, { reviewRecordState: "created" });
    } catch (error) {
      // The review exists by now; a thrown provisioning is reported on the result, not as a failed create.
      return { completionState: "failed", errors: [{ code: PROVISIONING_FAILED, message: errorText(error) }] };
    }
  }

  // ---- creating

  async validateReviewCreateInput(input: ReviewCreateInput): Promise<ValidatedReviewCreate> {
    const reviewType = normalizeReviewType(input.reviewType);
    const outlineSections = normalizeReviewOutline(reviewType, input.outlineSections);
    const { targets, ...fields } = input;
    const normalizedTargets = await this.checkedTargets({ ...fields, reviewType }, targets ?? []);
    return { review: { ...fields, projectId: textField(fields.projectId), reviewType, outlineSections }, targets: normalizedTargets };
  }

  /** The review and its target links in one planning commit, then its structured state. */
  async createReview(input: ReviewCreateInput, operation = "planning.createReview"): Promise<ReviewCreateResult> {
    const { review, targets } = await this.validateReviewCreateInput(input);
    const created = await this.repository.createReview(review, targets);
    if (!created) return { ...planningWriteResult<PlanningRecord>("review", operation, "created", undefined, { projectId: review.projectId }), warnings: [], errors: [] };
    return this.completeCreate(created, review, operation, false);
  }

  /**
   * Finishes a create whose review record was stored and its structured state refused: the record
   * and its links take what the form holds now (one planning commit), then the structured state is
   * written to it. Sent again, it writes only what is still missing; it never makes a second review.
   */
  async finishReviewCreate(id: string, input: ReviewCreateInput): Promise<ReviewCreateResult> {
    const operation = "planning.createReviewWithTargets";
    const { review, targets } = await this.validateReviewCreateInput(input);
    const { snapshot, review: stored } = await this.firstLayerReview(id);
    const patch: PlanningPatch = {};
    for (const field of ["title", "description", "projectId", "periodStart", "periodEnd", "periodLabel"] as const) {
      if ((stored?.[field] ?? "") !== (review[field] ?? "")) patch[field] = review[field];
    }
    const linksChanged = !summarizesLinksMatch(id, snapshot.entityLinks, targets);
    const changed = Object.keys(patch).length > 0 || linksChanged;
    const record = !stored ? undefined : changed ? await this.repository.updateReview(id, patch, { targets }) : stored;
    if (!record) return { ...planningWriteResult<PlanningRecord>("review", operation, "created", undefined, { id }), warnings: [], errors: [] };
    return this.completeCreate(record, review, operation, true);
  }

  /** The structured state of a stored review: provisioned, or set to the form's where one is there already. */
  private async completeCreate(created: PlanningRecord, review: ValidatedReviewCreate["review"], operation: string, retried: boolean): Promise<ReviewCreateResult> {
    const { reviewType, outlineSections } = review;
    let state: ReviewStructuredState;
    try {
      const [present] = retried ? await this.ports.structuredStates.readReviewStructuredStates([created.id]) : [];
      const same = present && present.reviewType === reviewType && JSON.stringify(present.outlineSections) === JSON.stringify(outlineSections);
      state = same ? present
        : present ? await this.ports.structuredStates.replaceReviewStructuredState({
          reviewId: created.id, reviewType, outlineSections,
          expectedStructuredRevision: present.structuredRevision, expectedDescriptorIdentity: present.descriptorIdentity, expectedLifecycleEvidence: present.lifecycleEvidence,
        })
        : await this.ports.structuredStates.provisionReviewStructuredState({ reviewId: created.id, reviewType, outlineSections });
    } catch (error) {
      throw new ReviewDurableConcernError("REVIEW_SECOND_LAYER_PROVISION_FAILED", { reviewId: created.id, firstLayerCommitted: true, cause: error });
    }
    const provisioning = await this.provisionManuscript(created.id);
    const incomplete = provisioning.completionState !== "complete";
    const warnings = incomplete ? [`Review record was created, but manuscript provisioning is ${provisioning.completionState}.`] : [];
    const failures = incomplete ? (provisioning.errors ?? []) : [];
    const errors = failures.map((failure) => `${failure.code}: ${failure.message}`);
    const messages = failures.map((failure, index): FeedbackMessage => ({ severity: "error", message: errors[index] ?? "", code: failure.code }));
    const result = planningWriteResult("review", operation, "created", withReviewStructuredState(created, state), { warnings, messages });
    return { ...result, provisioning, warnings, errors };
  }

  createReviewWithTargets = (input: ReviewCreateInput): Promise<ReviewCreateResult> => this.createReview(input, "planning.createReviewWithTargets");

  // ---- updating

  async updateReview(id: string, patch: ReviewUpdatePatch): Promise<PlanningWriteResult> {
    const operation = "planning.updateReview";
    const current = await this.mergedReview(id);
    if (!current) return planningWriteResult<PlanningRecord>("review", operation, "updated", undefined, { id });
    const { targets, ...fields } = patch;
    const reviewType = normalizeReviewType(fields.reviewType ?? current.reviewType);
    const outlineSections = normalizeReviewOutline(reviewType, fields.outlineSections ?? current.outlineSections);
    const secondLayerChanged = reviewType !== current.reviewType || JSON.stringify(outlineSections) !== JSON.stringify(current.outlineSections);
    const effective: Row = { ...current, ...fields, reviewType };
    const core = { projectId: effective.projectId, periodStart: effective.periodStart, periodEnd: effective.periodEnd, periodLabel: effective.periodLabel };
    const nextTargets = targets === undefined ? undefined : await this.checkedTargets(effective, targets);
    if (nextTargets === undefined) validateReviewCore(core, [], {});

    // The compare-and-set expects what was last read: the caller's values when it passes them, else this read's.
    const expected = {
      expectedStructuredRevision: fields.structuredRevision ?? current.structuredRevision,
      expectedDescriptorIdentity: fields.descriptorIdentity ?? current.descriptorIdentity,
      expectedLifecycleEvidence: fields.structuredLifecycleEvidence ?? current.structuredLifecycleEvidence,
    };
    if (secondLayerChanged && Object.values(expected).some(missingEvidence)) {
      throw new ReviewDurableConcernError("REVIEW_EDIT_PARTIALLY_APPLIED", {
        reviewId: id, firstLayerCommitted: false, cause: new CodedError("REVIEW_STRUCTURED_EXPECTED_EVIDENCE_MISSING"),
      });
    }

    // The fields and the links go in one planning commit.
    const linksChanged = !!nextTargets && !summarizesLinksMatch(id, (await this.repository.getPlanningFirstLayerData()).entityLinks, nextTargets);
    const updated = await this.repository.updateReview(id, fields, linksChanged ? { targets: nextTargets } : {});
    if (!updated) return planningWriteResult<PlanningRecord>("review", operation, "updated", undefined, { id });
    const firstLayerCommitted = updated.updatedAt !== current.updatedAt || linksChanged;
    let data = withSecondLayerOf(updated, current);
    if (secondLayerChanged) {
      try {
        const state = await this.ports.structuredStates.replaceReviewStructuredState({
          reviewId: id, reviewType, outlineSections,
          expectedStructuredRevision: expected.expectedStructuredRevision as number,
          expectedDescriptorIdentity: expected.expectedDescriptorIdentity as string,
          expectedLifecycleEvidence: expected.expectedLifecycleEvidence as string,
        });
        data = withReviewStructuredState(updated, state);
      } catch (error) {
        throw new ReviewDurableConcernError("REVIEW_EDIT_PARTIALLY_APPLIED", { reviewId: id, firstLayerCommitted, cause: error });
      }
    }
    return planningWriteResult("review", operation, "updated", data, { id });
  }

  private async firstLayerReview(id: string, options: { includeDeleted?: boolean } = {}): Promise<{ snapshot: PlanningSnapshot; review?: PlanningRecord }> {
    const snapshot = await this.repository.getPlanningFirstLayerData();
    const review = findRecord(snapshot.reviews, id);
    return { snapshot, review: options.includeDeleted || isLive(review) ? review : undefined };
  }

  async archiveReview(id: string, options: { note?: string } = {}): Promise<PlanningWriteResult> {
    const { review } = await this.firstLayerReview(id);
    const patch: Row = { archivedAt: this.now() };
    if (options.note) patch.customFields = { ...((review?.customFields as Row | undefined) ?? {}), archiveNote: options.note };
    const updated = review ? await this.repository.updateReview(id, patch) : undefined;
    return planningWriteResult<PlanningRecord>("review", "planning.archiveReview", "updated", updated, { id, missingWarning: "Review archive update failed." });
  }

  async restoreReview(id: string): Promise<PlanningWriteResult> {
    const { review } = await this.firstLayerReview(id);
    const updated = review ? await this.repository.updateReview(id, { archivedAt: undefined }) : undefined;
    return planningWriteResult<PlanningRecord>("review", "planning.restoreReview", "updated", updated, { id });
  }

  /** A soft delete through the review lifecycle; true when it went through. */
  async deleteReview(id: string, _options: { note?: string } = {}): Promise<boolean> {
    const result = await this.ports.deleteSafety.softDeleteReview(id, { confirmedByUser: true });
    return result.status === "success" || result.status === "partial";
  }

  // ---- reading

  async getReviewById(id: string): Promise<PlanningRecord | undefined> {
    return this.mergedReview(id);
  }

  async queryReviewFirstLayerIdentities(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    return selectReviews(await this.repository.getPlanningFirstLayerData(), filter);
  }

  async queryReviews(filter: ReviewQueryFilter = {}): Promise<PlanningRecord[]> {
    return selectReviews(await this.repository.getPlanningData(), filter).filter((review) => !filter.reviewType || review.reviewType === filter.reviewType);
  }

  /** First-layer reviews, each marked by whether its structured state exists; a missing one fails nothing here. */
  async queryReviewCatalog(filter: QueryFilter = {}): Promise<ReviewCatalogEntry[]> {
    return this.reviewCatalogOf(await this.queryReviewFirstLayerIdentities(filter));
  }

  /**
   * The catalog entries of first-layer reviews. With `readIds`, only those reviews' structured states
   * are read and every other entry is "unread".
   */
  async reviewCatalogOf(reviews: readonly PlanningRecord[], readIds?: ReadonlySet<string>): Promise<ReviewCatalogEntry[]> {
    const wanted = readIds ? reviews.filter((review) => readIds.has(review.id)) : reviews;
    const states = await this.ports.structuredStates.readReviewStructuredStates(wanted.map((review) => review.id));
    const byId = new Map(states.map((state) => [state.reviewId, state]));
    return reviews.map((review): ReviewCatalogEntry => {
      if (readIds && !readIds.has(review.id)) return { ...review, structuredStateStatus: "unread" };
      const state = byId.get(review.id);
      return state ? { ...review, reviewType: state.reviewType, structuredStateStatus: "available" } : { ...review, structuredStateStatus: "not_provisioned" };
    });
  }

  // ---- targets

  async queryReviewTargets(reviewId: string): Promise<ReviewTargetView[]> {
    const { snapshot, review } = await this.firstLayerReview(reviewId, { includeDeleted: true });
    if (!review) throw new Error(`Review not found: ${reviewId}`);
    const links = summarizesLinksOf(snapshot, reviewId);
    const types = new Set(["project", ...links.map((link) => textField(link.targetType))]);
    return listReviewTargets(review, links, await this.targetLookup(textField(review.projectId), types, snapshot));
  }

  async replaceReviewTargets(reviewId: string, targets: readonly ReviewTarget[]): Promise<PlanningWriteResult<PlanningRecord[]>> {
    const operation = "planning.replaceReviewTargets";
    const review = await this.mergedReview(reviewId);
    if (!review) return planningWriteResult<PlanningRecord[]>("review", operation, "updated", undefined, { id: reviewId });
    const normalized = await this.checkedTargets(review, targets);
    const links = await this.repository.replaceReviewSummarizesTargetLinks(reviewId, normalized);
    const written = normalized.length > 0 && links.length === 0 ? undefined : links;
    return planningWriteResult("review", operation, "updated", written, { id: reviewId, projectId: textField(review.projectId) || undefined });
  }

  /** Adds one target to the review's existing ones and answers its link. */
  async ensureReviewTargetLink(reviewId: string, target: ReviewTarget): Promise<PlanningRecord> {
    const { snapshot, review } = await this.firstLayerReview(reviewId);
    if (!review) throw new Error(`Review not found: ${reviewId}`);
    const [wanted] = normalizeReviewTargets([target]);
    if (!wanted) throw new Error(`Review targetType is not supported: ${textField(target.targetType)}.`);
    const isWanted = (link: PlanningRecord) => link.targetType === wanted.targetType && link.targetId === wanted.targetId;
    const links = summarizesLinksOf(snapshot, reviewId);
    const present = links.find(isWanted);
    if (present && (wanted.description === undefined || present.description === wanted.description)) return present;
    // Only the new target is checked: an older target whose record is gone must not block adding another.
    await this.checkedTargets({ projectId: review.projectId, periodStart: review.periodStart, periodEnd: review.periodEnd, periodLabel: review.periodLabel }, [wanted], snapshot);
    const all = normalizeReviewTargets([...linkTargets(links), wanted]);
    const written = await this.repository.replaceReviewSummarizesTargetLinks(reviewId, all);
    const link = written.find(isWanted);
    planningWriteResult("review", "planning.replaceReviewTargets", "updated", link ? written : undefined, { id: reviewId, projectId: textField(review.projectId) || undefined });
    if (!link) throw new Error(`Review target link was not written: ${wanted.targetType}:${wanted.targetId}.`);
    return link;
  }
}
