// The review soft delete and restore: a durable lifecycle action in the backend, driven stage by
// stage (prepare, planning commit, operation log, recycle effect, completion). An interrupted
// action is found again and driven on from its own stage.
import type { Refusal, Validated } from "../data/authority/planningAuthority";
import type { PlanningAuthorityRequest } from "../data/authority/leaseRequests";
import type { PlanningEnvelope, PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import type { PlanningRepository } from "../data/planning/repository";
import { isLive } from "../data/planning/snapshotCommit";
import { errorText, normalizeWriteFeedback, skippedFeedback, successFeedback, type WriteFeedback } from "../data/writeFeedback";
import { CommandRejection } from "../bridge/bridge";
import {
  lifecycleRejectionOf, ReviewLifecycleExecutionError, type PrepareActionInput, type ReviewLifecycleActionRecord, type ReviewLifecycleClient,
} from "./reviewLifecycleClient";
import { type Row, textField } from "../data/row";

type Kind = "soft_delete" | "restore";

export interface ReviewDeleteSafetyPorts {
  client: ReviewLifecycleClient;
  repository: Pick<PlanningRepository, "getPlanningFirstLayerRepositoryEnvelope" | "commitReviewLifecyclePlanningSnapshot">;
  authority: {
    acquire(request: PlanningAuthorityRequest): Promise<Validated | Refusal>;
    release(handle: Validated["handle"]): Promise<unknown>;
  };
  /** One live row of the generic recycle-entry collection, or undefined. */
  readRecycleEntry(id: string): Promise<Row | undefined>;
  /** Review recycle entries (live rows of the generic collection). */
  listRecycleEntries(): Promise<Row[]>;
  /** File references of a review, for the impact preview. */
  listReviewFileRefs?(reviewId: string): Promise<Row[]>;
  /** Inside the desktop shell with the database data source. */
  durableStore(): boolean;
  now(): string;
  newActionId(): string;
}

export interface ReviewLifecycleOptions {
  confirmedByUser: boolean;
  lifecycleActionId?: string;
  /** Restore only: the recycle entry to restore and the soft delete that created it. */
  exactRecycleEntryId?: string;
  sourceDeleteActionId?: string;
}

export interface ReviewDeleteImpactPreview {
  reviewId: string;
  mode: "soft_delete" | "permanent_delete";
  headline: string;
  items: { entityType: string; entityId: string; title: string; note: string }[];
}

const SAFE_ID = /^[A-Za-z0-9:_-]+$/;
const OPERATION = { soft_delete: "review.softDelete", restore: "review.restoreDeleted" } as const;
const TYPE = { soft_delete: "review_soft_delete", restore: "review_restore" } as const;
const VERB = { soft_delete: "deleted", restore: "restored" } as const;
const REFRESH_KEYS = ["review.changed", "reviewContext.changed", "entityLink.changed", "fileRef.changed", "operationLog.changed", "recycleBin.changed", "aiContext.changed"];

const conflict = (code: string) => new ReviewLifecycleExecutionError(code, false);
const sameOptional = (a: unknown, b: unknown): boolean => (a ?? null) === (b ?? null) || (!a && !b);
const findReview = (snapshot: PlanningSnapshot, id: string): PlanningRecord | undefined => snapshot.reviews.find((review) => review.id === id);

function toBigInt(value: string): bigint | undefined {
  return /^\+?[0-9]+$/.test(value) ? BigInt(value.replace(/^\+/, "")) : undefined;
}

/** The terminal result that a non-retryable failure code closes the action with. */
export function terminalResultFor(code: string): string {
  if (code.includes("planning")) return "planning_conflict";
  if (code.includes("target_without_exact") || code.includes("identity")) return "identity_conflict";
  if (code.includes("recycle")) return "recycle_entry_conflict";
  return "source_state_conflict";
}

/** The failure record of a failed stage: terminal for a refusal that says it cannot be retried. */
export function failureOutcome(error: unknown): { errorCode: string; retryable: boolean; terminalResult: string | null } {
  if (error instanceof ReviewLifecycleExecutionError && !error.retryable) {
    return { errorCode: error.code, retryable: false, terminalResult: terminalResultFor(error.code) };
  }
  const rejection = lifecycleRejectionOf(error);
  if (rejection && !rejection.retryable) {
    return { errorCode: rejection.code, retryable: false, terminalResult: terminalResultFor(rejection.code) };
  }
  if (error instanceof CommandRejection || !(error instanceof Error)) {
    return { errorCode: "review_lifecycle_retryable_failure", retryable: true, terminalResult: null };
  }
  return { errorCode: error.message || "review_lifecycle_retryable_failure", retryable: true, terminalResult: null };
}

const errorCode = (error: unknown): string => {
  if (error instanceof ReviewLifecycleExecutionError) return error.code;
  const rejection = lifecycleRejectionOf(error);
  if (rejection) return rejection.code;
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" && code ? code : errorText(error);
};

interface Held {
  validated: Validated;
  context: PlanningEnvelope;
}

/** How far a run got: whether the planning change is in the planning store. */
interface Progress {
  planningLanded: boolean;
}

export class ReviewDeleteSafetyService {
  constructor(private readonly ports: ReviewDeleteSafetyPorts) {}

  // ---- impact preview

  buildReviewDeleteImpactPreviewFromSnapshot(
    snapshot: PlanningSnapshot, reviewId: string, mode: ReviewDeleteImpactPreview["mode"], fileRefs: Row[] = [],
  ): ReviewDeleteImpactPreview | undefined {
    const review = findReview(snapshot, reviewId);
    if (!review) return undefined;
    const title = textField(review.title) || reviewId;
    const items: ReviewDeleteImpactPreview["items"] = [{ entityType: "review", entityId: reviewId, title, note: "" }];
    const project = snapshot.projects.find((p) => p.id === review.projectId);
    if (project) {
      items.push({ entityType: "project", entityId: project.id, title: textField(project.title) || project.id,
        note: "Project is retained; Review context link is hidden with the Review." });
    }
    for (const link of snapshot.entityLinks.filter((l) => l.sourceId === reviewId || l.targetId === reviewId)) {
      items.push({ entityType: "entityLink", entityId: link.id, title: textField(link.description) || link.id,
        note: "EntityLinks are preserved so restore can recover Review context." });
    }
    for (const ref of fileRefs) {
      items.push({ entityType: "fileRef", entityId: textField(ref.id), title: textField(ref.title) || textField(ref.id),
        note: "FileRef metadata is retained; referenced local files will not be read, moved, uploaded, or deleted." });
    }
    const headline = mode === "soft_delete"
      ? `Review "${title}" will be moved to the recycle bin and hidden from review lists, context, Markdown editing and AI context until restored.`
      : `Review "${title}" metadata will be deleted permanently; local file bodies are not touched. Soft-deleted Review metadata remains available from the Review recycle area.`;
    return { reviewId, mode, headline, items };
  }

  async getReviewDeleteImpactPreview(reviewId: string, mode: ReviewDeleteImpactPreview["mode"]): Promise<ReviewDeleteImpactPreview | undefined> {
    const envelope = await this.ports.repository.getPlanningFirstLayerRepositoryEnvelope();
    const refs = (await this.ports.listReviewFileRefs?.(reviewId).catch(() => [])) ?? [];
    return this.buildReviewDeleteImpactPreviewFromSnapshot(envelope.snapshot, reviewId, mode, refs);
  }

  // ---- entry points

  softDeleteReview = (reviewId: string, options: ReviewLifecycleOptions): Promise<WriteFeedback> => this.run("soft_delete", reviewId, options);

  restoreDeletedReview = (reviewId: string, options: ReviewLifecycleOptions): Promise<WriteFeedback> => this.run("restore", reviewId, options);

  private async run(kind: Kind, reviewId: string, options: ReviewLifecycleOptions): Promise<WriteFeedback> {
    const operation = OPERATION[kind];
    const skip = (code: string, data?: unknown) => skippedFeedback({ operation, skipped: [code], data, messages: [{ severity: "warning", message: code, code }] });
    if (!options.confirmedByUser) {
      if (kind === "restore") return skip("review_restore_requires_user_confirmation");
      const preview = await this.getReviewDeleteImpactPreview(reviewId, "soft_delete").catch(() => undefined);
      return skip("review_delete_requires_user_confirmation", preview);
    }
    if (!this.ports.durableStore()) return skip("review_lifecycle_durable_store_required");
    const progress: Progress = { planningLanded: false };
    try {
      const outcome = await this.resumeOrPrepare(kind, reviewId, options, progress);
      if ("skipped" in outcome) return skip(outcome.skipped);
      // A restore says what came back, as a restore from the recycle bin does; the review is
      // restored whether or not its title can still be read.
      const restored = kind === "restore" ? `${await this.titleOf(reviewId).catch(() => reviewId)} restored.` : undefined;
      return successFeedback({
        operation, data: outcome.record, refreshKeys: REFRESH_KEYS,
        ...(restored ? { messages: [{ severity: "success" as const, message: restored }] } : {}),
        affectedEntities: [{ entityType: "review", entityId: reviewId, action: VERB[kind] } as never],
        affectedScopes: [{ module: "review", reviewId }],
      });
    } catch (error) {
      const code = errorCode(error);
      // Past the planning commit the review already reads as deleted (or restored) while the action is
      // unfinished: the refusal says so, and asking again drives the action on from its stage.
      const landed = progress.planningLanded
        ? { partial: true, refreshKeys: REFRESH_KEYS, affectedEntities: [{ entityType: "review", entityId: reviewId, action: VERB[kind] } as never] }
        : {};
      return normalizeWriteFeedback({
        status: "error", operation, data: error, errors: [code], messages: [{ severity: "error", message: errorText(error), code }], ...landed,
      });
    }
  }

  private async resumeOrPrepare(kind: Kind, reviewId: string, options: ReviewLifecycleOptions, progress: Progress): Promise<{ record: ReviewLifecycleActionRecord } | { skipped: string }> {
    const { client } = this.ports;
    const found = options.lifecycleActionId ? await client.readback(options.lifecycleActionId) : await client.readPending(reviewId);
    if (found) {
      if (found.reviewId !== reviewId || found.operationType !== TYPE[kind]) return { skipped: "review_lifecycle_pending_conflict" };
      const envelope = found.currentStage === "prepared" && !found.terminalResult ? await this.ports.repository.getPlanningFirstLayerRepositoryEnvelope() : undefined;
      if (!envelope || !this.overtaken(kind, found, envelope)) return { record: await this.drive(kind, found, progress) };
      // The review's project as it is now: an edit may have moved it since the action was prepared.
      return { record: await this.prepareAgain(kind, found, textField(findReview(envelope.snapshot, reviewId)?.projectId), progress) };
    }

    const envelope = await this.ports.repository.getPlanningFirstLayerRepositoryEnvelope();
    const review = findReview(envelope.snapshot, reviewId);
    if (!review) return { skipped: "review_not_found" };
    let entryId = "";
    let sourceDeleteActionId = "";
    if (kind === "soft_delete") {
      if (!isLive(review)) return { skipped: "review_already_deleted_without_recoverable_action" };
    } else {
      if (isLive(review)) return { skipped: "review_already_restored_without_recoverable_action" };
      const chosen = options.exactRecycleEntryId ?? (await this.restorableEntryOf(reviewId));
      if (!chosen) return { skipped: "review_restore_exact_recycle_entry_required" };
      const entry = await this.ports.readRecycleEntry(chosen);
      if (!entry) return { skipped: "recycle_entry_conflict" };
      sourceDeleteActionId = options.sourceDeleteActionId ?? textField(entry.createdByLifecycleActionId);
      if (!sourceDeleteActionId) return { skipped: "recycle_entry_legacy_unbound" };
      entryId = chosen;
    }

    const actionId = options.lifecycleActionId ?? this.ports.newActionId();
    if (!SAFE_ID.test(actionId) || (kind === "restore" && !SAFE_ID.test(entryId))) throw conflict("review_lifecycle_identity_invalid");
    const held = await this.acquire(kind, reviewId, textField(review.projectId));
    try {
      return { record: await this.prepareAndDrive(kind, actionId, held, reviewId, entryId, sourceDeleteActionId, progress) };
    } finally {
      await this.ports.authority.release(held.validated.handle).catch(() => undefined);
    }
  }

  /** A new action prepared from the held context, the review read again there, and driven. */
  private async prepareAndDrive(kind: Kind, actionId: string, held: Held, reviewId: string, entryId: string, sourceDeleteActionId: string, progress: Progress) {
    const current = findReview(held.context.snapshot, reviewId);
    const inSource = current && (kind === "soft_delete" ? isLive(current) : !isLive(current));
    if (!current || !inSource) throw conflict("review_lifecycle_source_state_conflict");
    const prepared = await this.ports.client.prepare(this.prepareInput(kind, actionId, current, held.context, entryId, sourceDeleteActionId));
    return this.drive(kind, prepared, progress, held);
  }

  /**
   * A prepared action whose planning change never landed (no effect of it in the store, the review
   * still in its source state) while the store or the review moved on since it was prepared, for
   * instance by a save between a refused commit and its retry: it changed nothing and can no longer
   * commit as prepared.
   */
  private overtaken(kind: Kind, action: ReviewLifecycleActionRecord, envelope: PlanningEnvelope): boolean {
    const snapshot = envelope.snapshot;
    if (snapshot.changeLogs.some((log) => log.id === action.planningEffectId)) return false;
    const review = findReview(snapshot, action.reviewId);
    if (!review || (kind === "soft_delete" ? !isLive(review) : isLive(review))) return false;
    const atSource = review.updatedAt === action.expectedReviewUpdatedAt && sameOptional(review.deletedAt, action.expectedReviewDeletedAt);
    return !(atSource && envelope.repositoryEpoch === action.expectedPlanningEpoch && envelope.revision === action.expectedPlanningRevision);
  }

  /**
   * Under the review's authority, an overtaken action is closed as cancelled before any change and
   * the same delete or restore is prepared anew on the store as it is now, so that asking again
   * finishes it once.
   */
  private async prepareAgain(kind: Kind, action: ReviewLifecycleActionRecord, projectId: string, progress: Progress): Promise<ReviewLifecycleActionRecord> {
    const held = await this.acquire(kind, action.reviewId, projectId);
    try {
      if (!this.overtaken(kind, action, held.context)) return await this.drive(kind, action, progress, held);
      await this.ports.client.recordFailure({
        ...this.expect(action), errorCode: "review_lifecycle_overtaken_before_planning_commit", retryable: false, terminalResult: "cancelled_before_mutation",
      });
      const entryId = kind === "restore" ? action.exactRecycleEntryId : "";
      return await this.prepareAndDrive(kind, this.ports.newActionId(), held, action.reviewId, entryId, action.sourceDeleteActionId ?? "", progress);
    } finally {
      await this.ports.authority.release(held.validated.handle).catch(() => undefined);
    }
  }

  private async restorableEntryOf(reviewId: string): Promise<string | undefined> {
    const entries = await this.ports.listRecycleEntries();
    const open = entries.filter((e) => e.entityType === "review" && e.entityId === reviewId && e.restoreStatus === "not_started" && e.canRestore !== false);
    open.sort((a, b) => textField(b.entityDeletedAt).localeCompare(textField(a.entityDeletedAt)));
    return open[0] ? textField(open[0].id) : undefined;
  }

  private async acquire(kind: Kind, reviewId: string, projectId: string): Promise<Held> {
    const soft = kind === "soft_delete";
    const request: PlanningAuthorityRequest = {
      intent: soft ? "reviewSoftDelete" : "reviewRestore", requestId: `${soft ? "review-soft-delete" : "review-restore"}-${reviewId}`,
      projectId, ownerType: "review", ownerId: reviewId, scope: "primary",
    };
    const result = await this.ports.authority.acquire(request);
    if (result.status !== "Validated") {
      const refusal = result as Refusal;
      throw new ReviewLifecycleExecutionError(refusal.code, true, undefined, refusal.status);
    }
    if (!result.context) {
      await this.ports.authority.release(result.handle).catch(() => undefined);
      throw new ReviewLifecycleExecutionError("review_lifecycle_planning_unavailable", true);
    }
    return { validated: result, context: result.context };
  }

  private prepareInput(kind: Kind, id: string, review: PlanningRecord, context: PlanningEnvelope, entryId: string, sourceDeleteActionId: string): PrepareActionInput {
    const base = `review-lifecycle:${id}`;
    const now = this.ports.now();
    const soft = kind === "soft_delete";
    const exact = soft ? `${base}:recycle-entry` : entryId;
    return {
      lifecycleActionId: id, operationType: TYPE[kind], reviewId: review.id, projectId: textField(review.projectId),
      expectedReviewSourceState: soft ? "active" : "deleted", expectedReviewUpdatedAt: textField(review.updatedAt),
      expectedReviewDeletedAt: soft ? null : textField(review.deletedAt), targetReviewUpdatedAt: now, targetReviewDeletedAt: soft ? now : null,
      expectedPlanningEpoch: context.repositoryEpoch, expectedPlanningRevision: context.revision,
      plannedCommittedPlanningRevision: ((toBigInt(context.revision) ?? -1n) + 1n).toString(),
      planningEffectId: `${base}:planning`, sourceDeleteActionId: soft ? null : sourceDeleteActionId, exactRecycleEntryId: exact,
      operationLogEffectId: `${base}:operation-log`, recycleEffectId: soft ? `${base}:recycle-create` : `${base}:recycle-terminal:${exact}`,
    };
  }

  // ---- the drive

  private async drive(kind: Kind, action: ReviewLifecycleActionRecord, progress: Progress, held?: Held): Promise<ReviewLifecycleActionRecord> {
    if (action.operationType === "review_permanent_delete") throw conflict("review_lifecycle_operation_requires_dedicated_authority");
    if (action.terminalResult) return action;
    let record = action;
    progress.planningLanded = record.currentStage !== "prepared";
    try {
      if (record.currentStage === "prepared") record = await this.planningStage(kind, record, progress, held);
      if (record.currentStage === "planning_committed") record = await this.operationLogStage(kind, record);
      if (record.currentStage === "operation_log_recorded") record = await this.recycleStage(kind, record);
      if (record.currentStage === "recycle_effect_recorded") record = await this.ports.client.complete(this.expect(record));
    } catch (error) {
      await this.ports.client.recordFailure({ ...this.expect(record), ...failureOutcome(error) }).catch(() => undefined);
      throw error;
    }
    return record;
  }

  private expect(record: ReviewLifecycleActionRecord) {
    return { lifecycleActionId: record.lifecycleActionId, expectedRevision: record.revision, expectedStage: record.currentStage };
  }

  private async planningStage(kind: Kind, action: ReviewLifecycleActionRecord, progress: Progress, held?: Held): Promise<ReviewLifecycleActionRecord> {
    const envelope = held?.context ?? (await this.ports.repository.getPlanningFirstLayerRepositoryEnvelope());
    const committed = this.classify(kind, action, envelope);
    let pair: { epoch: string; revision: string };
    if (committed) {
      pair = committed;
    } else {
      const authority = held ?? (await this.acquire(kind, action.reviewId, action.projectId));
      try {
        pair = await this.commitPlanning(kind, action, authority, envelope);
      } finally {
        if (!held) await this.ports.authority.release(authority.validated.handle).catch(() => undefined);
      }
    }
    progress.planningLanded = true;
    return this.ports.client.recordPlanningCommit({
      ...this.expect(action), committedPlanningEpoch: pair.epoch, committedPlanningRevision: pair.revision,
    });
  }

  /** The committed pair when the planning change is already proven; undefined when it must be written. */
  private classify(kind: Kind, action: ReviewLifecycleActionRecord, envelope: PlanningEnvelope): { epoch: string; revision: string } | undefined {
    const snapshot = envelope.snapshot;
    const review = findReview(snapshot, action.reviewId);
    const entry = snapshot.changeLogs.find((log) => log.id === action.planningEffectId);
    const atTarget = !!review && review.updatedAt === action.targetReviewUpdatedAt && sameOptional(review.deletedAt, action.targetReviewDeletedAt);
    const atSource = !!review && review.updatedAt === action.expectedReviewUpdatedAt && sameOptional(review.deletedAt, action.expectedReviewDeletedAt);
    if (entry) {
      const note = `Review lifecycle ${VERB[kind]}; lifecycleActionId=${action.lifecycleActionId}`;
      if (entry.entityType !== "review" || entry.entityId !== action.reviewId || entry.action !== VERB[kind] || entry.note !== note) {
        throw conflict("review_lifecycle_planning_effect_identity_conflict");
      }
      const have = toBigInt(envelope.revision);
      const planned = toBigInt(action.plannedCommittedPlanningRevision);
      if (have === undefined || planned === undefined) throw conflict("review_lifecycle_planning_identity_invalid");
      if (atTarget && envelope.repositoryEpoch === action.expectedPlanningEpoch && have >= planned) {
        return { epoch: envelope.repositoryEpoch, revision: action.plannedCommittedPlanningRevision };
      }
      throw conflict("review_lifecycle_source_state_conflict");
    }
    if (atSource && envelope.repositoryEpoch === action.expectedPlanningEpoch && envelope.revision === action.expectedPlanningRevision) return undefined;
    if (atTarget) throw conflict("review_lifecycle_target_without_exact_effect");
    throw conflict("review_lifecycle_source_state_conflict");
  }

  private async commitPlanning(kind: Kind, action: ReviewLifecycleActionRecord, held: Held, classified: PlanningEnvelope) {
    const context = held.context;
    if (
      context.repositoryEpoch !== classified.repositoryEpoch || context.revision !== classified.revision ||
      context.repositoryEpoch !== action.expectedPlanningEpoch || context.revision !== action.expectedPlanningRevision
    ) {
      throw conflict("review_lifecycle_planning_conflict");
    }
    const next = structuredClone(context.snapshot) as PlanningSnapshot;
    const review = findReview(next, action.reviewId);
    if (!review || (kind === "soft_delete" ? !isLive(review) : isLive(review))) throw conflict("review_lifecycle_source_state_conflict");
    review.updatedAt = action.targetReviewUpdatedAt;
    if (kind === "soft_delete") review.deletedAt = action.targetReviewDeletedAt ?? action.targetReviewUpdatedAt;
    else delete review.deletedAt;
    next.changeLogs.push({
      id: action.planningEffectId, entityType: "review", entityId: action.reviewId, action: VERB[kind],
      note: `Review lifecycle ${VERB[kind]}; lifecycleActionId=${action.lifecycleActionId}`,
      createdBy: "system", createdAt: action.targetReviewUpdatedAt, schemaVersion: 1,
    } as PlanningRecord);
    const result = await this.ports.repository.commitReviewLifecyclePlanningSnapshot({
      authorityPermit: held.validated.handle, context, reviewId: action.reviewId, projectId: action.projectId, action: kind,
      nextSnapshot: next, planningEffectId: action.planningEffectId, lifecycleActionId: action.lifecycleActionId,
    });
    if (result.planningEffectId !== action.planningEffectId) throw conflict("review_lifecycle_planning_effect_identity_conflict");
    return { epoch: result.committedPlanningEpoch, revision: result.committedPlanningRevision };
  }

  private async titleOf(reviewId: string): Promise<string> {
    const envelope = await this.ports.repository.getPlanningFirstLayerRepositoryEnvelope();
    return textField(findReview(envelope.snapshot, reviewId)?.title) || reviewId;
  }

  private async operationLogStage(kind: Kind, action: ReviewLifecycleActionRecord): Promise<ReviewLifecycleActionRecord> {
    const title = await this.titleOf(action.reviewId);
    return this.ports.client.recordOperationLog({
      ...this.expect(action), targetTitle: title,
      summary: kind === "soft_delete" ? `${title} moved to Review recycle area.` : `${title} restored from Review recycle area.`,
      impactSummaryJson: null, confirmationJson: JSON.stringify({ required: true, confirmedByUser: true }), feedbackJson: null,
      createdAt: action.targetReviewUpdatedAt,
    });
  }

  private async recycleStage(kind: Kind, action: ReviewLifecycleActionRecord): Promise<ReviewLifecycleActionRecord> {
    if (kind === "soft_delete") {
      return this.ports.client.recordRecycleCreate({
        ...this.expect(action), title: await this.titleOf(action.reviewId), summary: "Review metadata moved to recycle bin.",
        knownImpactSummaryJson: null, deletedAt: action.targetReviewDeletedAt ?? action.targetReviewUpdatedAt,
      });
    }
    const entry = await this.ports.readRecycleEntry(action.exactRecycleEntryId);
    if (!entry || textField(entry.createdByLifecycleActionId) !== action.sourceDeleteActionId) throw conflict("recycle_entry_conflict");
    return this.ports.client.recordRecycleRestore({
      lifecycleActionId: action.lifecycleActionId, expectedActionRevision: action.revision, expectedActionStage: action.currentStage,
      exactRecycleEntryId: action.exactRecycleEntryId, expectedEntryRevision: Number(entry.revision ?? 0),
      sourceDeleteActionId: action.sourceDeleteActionId ?? "", restoredAt: action.targetReviewUpdatedAt,
    });
  }
}
