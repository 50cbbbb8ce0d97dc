// The planning repository: reads with the review second layer migrated out of the snapshot or merged
// in from the backend, and the guarded record writes the planning pages use.
import type { PermitHandle, Refusal } from "../authority/planningAuthority";
import type { GuardedWrite, Invalidation } from "../authority/planningAuthority";
import type { PlanningAuthorityRequest, PlanningIntent } from "../authority/leaseRequests";
import { nowIso } from "../clock";
import { CodedError } from "../dataSourceMode";
import { newId } from "../ids";
import {
  isReviewSummarizesLink, normalizeReviewTargets, reviewTargetLinkDescription, reviewTargetLinkId, summarizesLinksMatch, type NormalizedReviewTarget, type ReviewTarget,
} from "../review/reviewCore";
import { createEmptyReviewOutline, normalizeReviewOutline, normalizeReviewType } from "../review/reviewTypes";
import * as structuredStateClient from "../review/structuredState";
import {
  PlanningEnvelopeStore, PlanningRepositoryEnvelopeError, type PlanningEnvelope, type PlanningRecord, type PlanningSnapshot,
} from "./envelope";
import {
  hasReviewSecondLayerFields, normalizePlanningPersistenceData, normalizePlanningRecord, normalizeRouteNodeFields,
  stripReviewSecondLayerPatch, type PlanningListName,
} from "./normalize";
import { commitPlanningChange, findRecord, isArchivedProject, isLive, PlanningSnapshotCommitError } from "./snapshotCommit";
import { checkReviewLifecycleCandidate, type ReviewLifecycleCommitInput, type ReviewLifecycleCommitResult } from "./reviewLifecycle";
import type { Row } from "../row";

export type PlanningPatch = Row;
export type PlanningInput = Row & { id?: string };

export interface PlanningRepositoryPorts {
  store: PlanningEnvelopeStore;
  /** The writer guard: lease, re-validation, write on the validated context, invalidation. */
  guard: <T>(guarded: GuardedWrite<T>) => Promise<T>;
  /** The commit-permit check of the review lifecycle commit. */
  checkCommitPermit: (handle: PermitHandle, request: PlanningAuthorityRequest, context: PlanningEnvelope) => { status: "Validated" } | Refusal;
  structuredStates?: Pick<typeof structuredStateClient, "migrateReviewStructuredStates" | "readReviewStructuredStates" | "provisionReviewStructuredState">;
  now?: () => string;
}

type EntityType = "project" | "routeNode" | "routeCheckpoint" | "taskCheckpoint" | "researchRoutine" | "routineCheckIn" | "task" | "review";

interface OwnerKind {
  list: PlanningListName;
  ownerType: EntityType | "entityLink";
  prefix: string;
  slug: string;
}

const KINDS = {
  project: { list: "projects", ownerType: "project", prefix: "project", slug: "project" },
  routeNode: { list: "routeNodes", ownerType: "routeNode", prefix: "route", slug: "route-node" },
  routeCheckpoint: { list: "routeCheckpoints", ownerType: "routeCheckpoint", prefix: "route-checkpoint", slug: "route-checkpoint" },
  taskCheckpoint: { list: "taskCheckpoints", ownerType: "taskCheckpoint", prefix: "task-checkpoint", slug: "task-checkpoint" },
  researchRoutine: { list: "researchRoutines", ownerType: "researchRoutine", prefix: "research-routine", slug: "research-routine" },
  routineCheckIn: { list: "routineCheckIns", ownerType: "routineCheckIn", prefix: "routine-check-in", slug: "routine-check-in" },
  task: { list: "tasks", ownerType: "task", prefix: "task", slug: "task" },
  review: { list: "reviews", ownerType: "review", prefix: "review", slug: "review" },
  entityLink: { list: "entityLinks", ownerType: "entityLink", prefix: "link", slug: "entity-link" },
} as const satisfies Record<string, OwnerKind>;

const MAX_MIGRATION_ROUNDS = 3;

export class PlanningRepository {
  private readQueue: Promise<unknown> = Promise.resolve();
  private readonly structured: NonNullable<PlanningRepositoryPorts["structuredStates"]>;
  private readonly now: () => string;

  constructor(private readonly ports: PlanningRepositoryPorts) {
    this.structured = ports.structuredStates ?? structuredStateClient;
    this.now = ports.now ?? nowIso;
  }

  activatePlanningRepositoryProducerWriter = (identity: Parameters<PlanningEnvelopeStore["activateWriter"]>[0]) => this.ports.store.activateWriter(identity);
  revokePlanningRepositoryProducerWriter = (identity: Parameters<PlanningEnvelopeStore["revokeWriter"]>[0]) => this.ports.store.revokeWriter(identity);

  // ---- reading

  private inReadQueue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.readQueue.then(work, work);
    this.readQueue = run.catch(() => {});
    return run;
  }

  /** The stored envelope, after moving any review second layer that is still in it to the backend. */
  getPlanningFirstLayerRepositoryEnvelope(): Promise<PlanningEnvelope> {
    return this.inReadQueue(async () => {
      for (let round = 0; round < MAX_MIGRATION_ROUNDS; round++) {
        const envelope = await this.ports.store.readEnvelope();
        const carrying = envelope.snapshot.reviews.filter(hasReviewSecondLayerFields);
        if (carrying.length === 0) return envelope;
        await this.structured.migrateReviewStructuredStates(
          carrying.map((review) => ({ reviewId: review.id, reviewType: review.reviewType, outlineSections: review.outlineSections })),
        );
        const outcome = await this.ports.store.commitSnapshot(envelope.repositoryEpoch, envelope.revision, envelope.snapshot);
        if (outcome.status === "committed" || outcome.status === "unchanged") return outcome.envelope;
      }
      throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_READ_BACK_MISMATCH");
    });
  }

  async getPlanningFirstLayerData(): Promise<PlanningSnapshot> {
    return (await this.getPlanningFirstLayerRepositoryEnvelope()).snapshot;
  }

  /** The first layer with every review's outline and structured facts merged in from the backend. */
  async getPlanningRepositoryEnvelope(): Promise<PlanningEnvelope> {
    const envelope = await this.getPlanningFirstLayerRepositoryEnvelope();
    const reviews = envelope.snapshot.reviews;
    if (reviews.length === 0) return envelope;
    // The envelope is shared by its readers: only this call's copy gets the merged review list.
    return { ...envelope, snapshot: { ...envelope.snapshot, reviews: await this.withSecondLayer(reviews) } };
  }

  /**
   * One live review with its second layer merged in as the whole read merges it; undefined when
   * there is no such live review. Only this review's structured state is read.
   */
  async getLiveReviewWithSecondLayer(id: string): Promise<PlanningRecord | undefined> {
    const review = findRecord((await this.getPlanningFirstLayerData()).reviews, id);
    return isLive(review) ? (await this.withSecondLayer([review]))[0] : undefined;
  }

  private async withSecondLayer(reviews: readonly PlanningRecord[]): Promise<PlanningRecord[]> {
    const ids = reviews.map((review) => review.id);
    let states = await this.structured.readReviewStructuredStates(ids);
    let unmatched = reviewsWithoutState(ids, states);
    if (unmatched.missing.length > 0 && !unmatched.duplicated) {
      // A review whose structured state was never provisioned gets its type's empty outline, so one
      // failed provisioning cannot block every later read. Migration, unlike provisioning, also
      // accepts a review that was soft-deleted meanwhile; only an action in flight refuses it.
      const repairs = unmatched.missing.map((id) => {
        const review = reviews.find((candidate) => candidate.id === id);
        const reviewType = normalizeReviewType(review?.reviewType);
        return { reviewId: id, reviewType, outlineSections: createEmptyReviewOutline(reviewType) };
      });
      await this.structured.migrateReviewStructuredStates(repairs).catch(() => undefined);
      states = await this.structured.readReviewStructuredStates(ids);
      unmatched = reviewsWithoutState(ids, states);
    }
    if (unmatched.missing.length > 0 || unmatched.duplicated) throw new CodedError("SECOND_LAYER_NOT_PROVISIONED");
    const byId = new Map(states.map((state) => [state.reviewId, state]));
    return reviews.map((review) => {
      const state = byId.get(review.id);
      return state ? structuredStateClient.withReviewStructuredState(review, state) : review;
    });
  }

  async getPlanningData(): Promise<PlanningSnapshot> {
    return (await this.getPlanningRepositoryEnvelope()).snapshot;
  }

  // ---- commit machinery

  private guarded<R>(
    request: { intent: PlanningIntent; requestId: string; projectId?: string; ownerType?: string; ownerId?: string },
    change: (snapshot: PlanningSnapshot) => R,
    permit?: PermitHandle,
  ): Promise<R> {
    const full: PlanningAuthorityRequest = { ...request, scope: "primary" };
    if (full.projectId === undefined) delete full.projectId;
    const invalidation: Invalidation = { domain: "planning", projectId: request.projectId, ownerType: request.ownerType, ownerId: request.ownerId, scope: "primary" };
    return this.ports.guard({
      request: full,
      permit,
      invalidation,
      write: async (_handle, context) => (await commitPlanningChange(this.ports.store, context, change, this.now)).value,
    });
  }

  private changeLog(snapshot: PlanningSnapshot, entityType: EntityType, entityId: string, action: string, note?: string): void {
    const entry: Row = { id: newId("change"), entityType, entityId, action, createdBy: "system", createdAt: this.now(), schemaVersion: 1 };
    if (note !== undefined) entry.note = note;
    snapshot.changeLogs.push(entry as PlanningRecord);
  }

  /** A new record with the common fields and the list's defaults. */
  private buildRecord(kind: OwnerKind, id: string, input: PlanningInput, index: number): PlanningRecord {
    const now = this.now();
    const record: Row = { ...input, id, createdAt: now, updatedAt: now };
    if (kind.list !== "entityLinks") {
      record.source = input.source ?? "user";
      if (record.source === "ai") {
        const metadata = (input.aiMetadata && typeof input.aiMetadata === "object" ? input.aiMetadata : {}) as Row;
        record.aiMetadata = { ...metadata, needsReview: metadata.needsReview ?? true };
      }
    }
    if (kind.list === "projects") record.orderIndex = input.orderIndex ?? 0;
    if (kind.list === "reviews") {
      const reviewType = normalizeReviewType(input.reviewType);
      record.reviewType = reviewType;
      record.outlineSections = normalizeReviewOutline(reviewType, input.outlineSections);
    }
    return normalizePlanningRecord(kind.list, record, index, now) as PlanningRecord;
  }

  /** `also`: what the same commit writes beside the new record. */
  private createIn(
    kind: OwnerKind, input: PlanningInput, request: { projectId?: string; intent?: PlanningIntent }, check?: (snapshot: PlanningSnapshot) => void,
    also?: (snapshot: PlanningSnapshot, id: string) => void,
  ) {
    const id = input.id ?? newId(kind.prefix);
    return this.guarded(
      { intent: request.intent ?? "ownerCreate", requestId: `planning-${kind.slug}-create-${id}`, projectId: request.projectId, ownerType: kind.ownerType, ownerId: id },
      (snapshot) => {
        check?.(snapshot);
        const list = snapshot[kind.list];
        const record = this.buildRecord(kind, id, input, list.length);
        list.push(record);
        if (kind.ownerType !== "entityLink") this.changeLog(snapshot, kind.ownerType, id, "created");
        also?.(snapshot, id);
        return id;
      },
    ).then((createdId) => this.ports.store.readEnvelope().then((envelope) => findRecord(envelope.snapshot[kind.list], createdId) as PlanningRecord));
  }

  /** `also`: what the same commit writes beside the record, when the record is there to update. */
  private updateIn(
    kind: OwnerKind, id: string, patch: PlanningPatch, options: { projectId?: string; permit?: PermitHandle; action?: string; also?: (snapshot: PlanningSnapshot) => void } = {},
  ) {
    return this.guarded(
      { intent: "ownerWrite", requestId: `planning-${kind.slug}-${options.action ?? "update"}-${id}`, projectId: options.projectId, ownerType: kind.ownerType, ownerId: id },
      (snapshot) => {
        const updated = this.applyUpdate(snapshot, kind, id, patch);
        if (updated) options.also?.(snapshot);
        return updated;
      },
      options.permit,
    );
  }

  private applyUpdate(snapshot: PlanningSnapshot, kind: OwnerKind, id: string, patch: PlanningPatch, action = "updated"): PlanningRecord | undefined {
    const list = snapshot[kind.list];
    const index = list.findIndex((record) => record.id === id);
    const stored = list[index];
    if (!isLive(stored)) return undefined;
    const cleaned: Row = kind.list === "reviews" ? stripReviewSecondLayerPatch(patch) : { ...patch };
    // A field the patch names but normalisation drops (undefined, or an invalid route date such as
    // "") clears the stored value instead of leaving it in place.
    const named = Object.keys(cleaned);
    if (kind.list === "routeNodes") normalizeRouteNodeFields(cleaned);
    const merged: Row = { ...stored, ...cleaned, id: stored.id, createdAt: stored.createdAt, schemaVersion: stored.schemaVersion };
    for (const field of named) if (cleaned[field] === undefined) delete merged[field];
    const normalizedBefore = normalizePlanningRecord(kind.list, stored, index, this.now());
    const normalizedAfter = normalizePlanningRecord(kind.list, { ...merged, updatedAt: stored.updatedAt }, index, this.now());
    if (JSON.stringify(normalizedBefore) === JSON.stringify(normalizedAfter)) return stored;
    merged.updatedAt = this.now();
    list[index] = merged as PlanningRecord;
    if (kind.ownerType !== "entityLink") this.changeLog(snapshot, kind.ownerType, id, action);
    return merged as PlanningRecord;
  }

  private deleteIn(kind: OwnerKind, id: string, options: { projectId?: string; permit?: PermitHandle; note?: string; intent?: PlanningIntent } = {}) {
    return this.guarded(
      { intent: options.intent ?? "ownerWrite", requestId: `planning-${kind.slug}-delete-${id}`, projectId: options.projectId, ownerType: kind.ownerType, ownerId: id },
      (snapshot) => {
        const list = snapshot[kind.list];
        const index = list.findIndex((record) => record.id === id);
        if (kind.list === "entityLinks") {
          if (index < 0) return false;
          list.splice(index, 1);
          return true;
        }
        const stored = list[index];
        if (!isLive(stored)) return false;
        const now = this.now();
        list[index] = { ...stored, deletedAt: now, updatedAt: now };
        this.changeLog(snapshot, kind.ownerType as EntityType, id, "deleted", options.note);
        return true;
      },
      options.permit,
    );
  }

  private async readUpdatedRecord(kind: OwnerKind, result: PlanningRecord | undefined): Promise<PlanningRecord | undefined> {
    if (!result) return undefined;
    return findRecord((await this.ports.store.readEnvelope()).snapshot[kind.list], result.id);
  }

  // ---- projects

  createProject = (input: PlanningInput) => {
    const id = input.id ?? newId("project");
    return this.createIn(KINDS.project, { ...input, id }, { intent: "projectCreate", projectId: id });
  };

  updateProject = async (id: string, patch: PlanningPatch, permit?: PermitHandle) =>
    this.readUpdatedRecord(KINDS.project, await this.guarded(
      { intent: "projectWrite", requestId: `planning-project-update-${id}`, projectId: id, ownerType: "project", ownerId: id },
      (snapshot) => this.applyUpdate(snapshot, KINDS.project, id, patch),
      permit,
    ));

  /**
   * Brings an archived project back to work. Only this intent may write an archived project; one that
   * is not archived (or is deleted) is left as it is and nothing is returned.
   */
  restoreProject = async (id: string, patch: PlanningPatch) =>
    this.readUpdatedRecord(KINDS.project, await this.guarded(
      { intent: "projectRestore", requestId: `planning-project-restore-${id}`, projectId: id, ownerType: "project", ownerId: id },
      (snapshot) => {
        const stored = findRecord(snapshot.projects, id);
        if (!isLive(stored) || !isArchivedProject(stored)) return undefined;
        return this.applyUpdate(snapshot, KINDS.project, id, { ...patch, archivedAt: undefined }, "restored");
      },
    ));

  deleteProject = (id: string, options: { authorityPermit?: PermitHandle; note?: string } = {}) =>
    this.deleteIn(KINDS.project, id, { intent: "projectWrite", projectId: id, permit: options.authorityPermit, note: options.note });

  // ---- routes

  createRouteNode = (input: PlanningInput) => this.createIn(KINDS.routeNode, input, { projectId: stringOrUndefined(input.projectId) });
  updateRouteNode = async (id: string, patch: PlanningPatch) => this.readUpdatedRecord(KINDS.routeNode, await this.updateIn(KINDS.routeNode, id, patch));
  deleteRouteNode = (id: string) => this.deleteIn(KINDS.routeNode, id);

  createRouteCheckpoint = async (input: PlanningInput) => {
    const routeNodeId = String(input.routeNodeId ?? "");
    const parent = findRecord((await this.getPlanningFirstLayerData()).routeNodes, routeNodeId);
    if (!isLive(parent)) throw new Error(`RouteNode not found: ${routeNodeId}.`);
    const projectId = stringOrUndefined(parent.projectId);
    return this.createIn(KINDS.routeCheckpoint, input, { projectId }, (snapshot) => {
      const current = findRecord(snapshot.routeNodes, routeNodeId);
      if (!isLive(current) || current.projectId !== parent.projectId) throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_ROUTE_CHECKPOINT_PARENT_INVALID");
    });
  };
  updateRouteCheckpoint = async (id: string, patch: PlanningPatch) => this.readUpdatedRecord(KINDS.routeCheckpoint, await this.updateIn(KINDS.routeCheckpoint, id, patch));
  deleteRouteCheckpoint = (id: string) => this.deleteIn(KINDS.routeCheckpoint, id);

  // ---- tasks

  createTask = (input: PlanningInput) => this.createIn(KINDS.task, input, { projectId: stringOrUndefined(input.projectId) });
  updateTask = async (id: string, patch: PlanningPatch) => this.readUpdatedRecord(KINDS.task, await this.updateIn(KINDS.task, id, patch));
  archiveTask = (id: string) => this.updateTask(id, { status: "archived", archivedAt: this.now() });
  deleteTask = (id: string) => this.deleteIn(KINDS.task, id);

  createTaskCheckpoint = async (input: PlanningInput) => {
    const taskId = String(input.taskId ?? "");
    const parent = findRecord((await this.getPlanningFirstLayerData()).tasks, taskId);
    if (!isLive(parent)) throw new Error(`Task not found: ${taskId}.`);
    return this.createIn(KINDS.taskCheckpoint, input, { projectId: stringOrUndefined(parent.projectId) }, (snapshot) => {
      const current = findRecord(snapshot.tasks, taskId);
      if (!isLive(current) || current.projectId !== parent.projectId) throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_TASK_CHECKPOINT_PARENT_INVALID");
    });
  };
  updateTaskCheckpoint = async (id: string, patch: PlanningPatch) => this.readUpdatedRecord(KINDS.taskCheckpoint, await this.updateIn(KINDS.taskCheckpoint, id, patch));
  deleteTaskCheckpoint = (id: string) => this.deleteIn(KINDS.taskCheckpoint, id);

  // ---- routines

  createResearchRoutine = (input: PlanningInput) => this.createIn(KINDS.researchRoutine, input, { projectId: stringOrUndefined(input.projectId) });
  updateResearchRoutine = async (id: string, patch: PlanningPatch) => this.readUpdatedRecord(KINDS.researchRoutine, await this.updateIn(KINDS.researchRoutine, id, patch));
  deleteResearchRoutine = (id: string) => this.deleteIn(KINDS.researchRoutine, id);

  createRoutineCheckIn = async (input: PlanningInput) => {
    const routineId = String(input.routineId ?? "");
    const routine = findRecord((await this.getPlanningFirstLayerData()).researchRoutines, routineId);
    if (!isLive(routine)) throw new Error(`ResearchRoutine not found: ${routineId}.`);
    const projectId = stringOrUndefined(input.projectId) ?? stringOrUndefined(routine.projectId);
    return this.createIn(KINDS.routineCheckIn, input, { projectId }, (snapshot) => {
      const current = findRecord(snapshot.researchRoutines, routineId);
      const owner = stringOrUndefined(current?.projectId) ?? stringOrUndefined(input.projectId);
      if (!isLive(current) || owner !== projectId) throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_ROUTINE_CHECK_IN_PARENT_INVALID");
    });
  };

  // ---- reviews

  /** The review's "summarizes" links set to the targets; left alone when they already are exactly those, unless `always`. */
  private putSummarizesLinks(snapshot: PlanningSnapshot, reviewId: string, targets: readonly NormalizedReviewTarget[], always = false): void {
    if (!always && summarizesLinksMatch(reviewId, snapshot.entityLinks, targets)) return;
    const now = this.now();
    snapshot.entityLinks = snapshot.entityLinks.filter((link) => !isReviewSummarizesLink(link, reviewId));
    for (const target of targets) {
      snapshot.entityLinks.push({
        id: reviewTargetLinkId(reviewId, target.targetType, target.targetId),
        sourceType: "review", sourceId: reviewId, targetType: target.targetType, targetId: target.targetId, relationType: "summarizes",
        description: reviewTargetLinkDescription(reviewId, target), createdAt: now, updatedAt: now, schemaVersion: 1,
      });
    }
    this.changeLog(snapshot, "review", reviewId, "updated", "Replaced Review formal target EntityLinks.");
  }

  /** A new review and the links to its targets, in one commit. */
  createReview = (input: PlanningInput, targets: readonly ReviewTarget[] = []) => {
    const links = normalizeReviewTargets(targets);
    return this.createIn(KINDS.review, input, { projectId: stringOrUndefined(input.projectId) }, undefined,
      links.length > 0 ? (snapshot, id) => this.putSummarizesLinks(snapshot, id, links) : undefined);
  };

  /** The review's fields and, when `targets` is given, the links to them, in one commit. */
  updateReview = async (id: string, patch: PlanningPatch, options: { permit?: PermitHandle; targets?: readonly ReviewTarget[] } = {}) => {
    const stored = findRecord((await this.getPlanningFirstLayerData()).reviews, id);
    const projectId = stringOrUndefined(patch.projectId) ?? stringOrUndefined(stored?.projectId);
    if (!projectId) return undefined;
    const links = options.targets && normalizeReviewTargets(options.targets);
    const also = links && ((snapshot: PlanningSnapshot) => this.putSummarizesLinks(snapshot, id, links));
    return this.readUpdatedRecord(KINDS.review, await this.updateIn(KINDS.review, id, patch, { projectId, permit: options.permit, also }));
  };

  replaceReviewSummarizesTargetLinks = async (reviewId: string, targets: readonly ReviewTarget[]): Promise<PlanningRecord[]> => {
    const review = findRecord((await this.getPlanningFirstLayerData()).reviews, reviewId);
    if (!isLive(review)) return [];
    const projectId = stringOrUndefined(review.projectId);
    const normalized = normalizeReviewTargets(targets);
    await this.guarded(
      { intent: "ownerWrite", requestId: `planning-review-target-links-replace-${reviewId}`, projectId, ownerType: "review", ownerId: reviewId },
      (snapshot) => {
        const current = findRecord(snapshot.reviews, reviewId);
        if (!isLive(current) || stringOrUndefined(current.projectId) !== projectId) {
          throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_REVIEW_TARGET_LINK_OWNER_INVALID");
        }
        this.putSummarizesLinks(snapshot, reviewId, normalized, true);
      },
    );
    return (await this.ports.store.readEnvelope()).snapshot.entityLinks.filter((link) => isReviewSummarizesLink(link, reviewId));
  };

  // ---- entity links

  createEntityLink = (input: PlanningInput) => this.createIn(KINDS.entityLink, input, {});
  deleteEntityLink = (id: string) => this.deleteIn(KINDS.entityLink, id);

  // ---- review lifecycle

  /** Commits the planning step of a review soft delete or restore, exactly as the candidate describes it. */
  commitReviewLifecyclePlanningSnapshot = async (input: ReviewLifecycleCommitInput): Promise<ReviewLifecycleCommitResult> => {
    const soft = input.action === "soft_delete";
    const request: PlanningAuthorityRequest = {
      intent: soft ? "reviewSoftDelete" : "reviewRestore",
      requestId: `${soft ? "review-soft-delete" : "review-restore"}-${input.reviewId}`,
      projectId: input.projectId, ownerType: "review", ownerId: input.reviewId, scope: "primary",
    };
    const checked = this.ports.checkCommitPermit(input.authorityPermit, request, input.context);
    if (checked.status !== "Validated") {
      const code = (checked as Refusal).code;
      const status = /IDENTITY|CONTEXT/.test(code) ? "identity_mismatch" : /LEASE|SCOPE/.test(code) ? "lease_mismatch" : "permit_invalid";
      throw new PlanningSnapshotCommitError(status, code);
    }
    checkReviewLifecycleCandidate(input);
    const committed = await commitPlanningChange(this.ports.store, input.context, (snapshot) => {
      Object.assign(snapshot, structuredClone(input.nextSnapshot));
    }, this.now);
    const envelope = await this.ports.store.readEnvelope();
    const effect = envelope.snapshot.changeLogs.find((entry) => entry.id === input.planningEffectId);
    if (!effect || effect.entityType !== "review" || effect.entityId !== input.reviewId || effect.action !== (soft ? "deleted" : "restored")) {
      throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_REVIEW_LIFECYCLE_EFFECT_READBACK_INVALID");
    }
    return {
      committedPlanningEpoch: committed.envelope.repositoryEpoch,
      committedPlanningRevision: committed.envelope.revision,
      snapshot: committed.snapshot,
      planningEffectId: input.planningEffectId,
    };
  };
}

const stringOrUndefined = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

function reviewsWithoutState(ids: readonly string[], states: readonly { reviewId: string }[]): { missing: string[]; duplicated: boolean } {
  const counts = new Map<string, number>();
  for (const state of states) counts.set(state.reviewId, (counts.get(state.reviewId) ?? 0) + 1);
  const known = new Set(ids);
  const duplicated = [...counts.values()].some((count) => count > 1) || states.some((state) => !known.has(state.reviewId));
  return { missing: ids.filter((id) => !counts.has(id)), duplicated };
}

export { normalizePlanningPersistenceData };
