// Commit of one change to the planning snapshot on the context the writer guard validated.
import { nowIso } from "../clock";
import { acquireOwnerLock } from "../ownerLocks";
import {
  isPlanningSnapshot, isRevisionText, PlanningRepositoryEnvelopeError, type PlanningEnvelope, type PlanningEnvelopeStore,
  type PlanningRecord, type PlanningSnapshot, type RepositoryIdentity,
} from "./envelope";
import { normalizePlanningPersistenceData } from "./normalize";
import type { Row } from "../row";

export type SnapshotCommitStatus =
  | "candidate_invalid" | "epoch_mismatch" | "revision_stale" | "repository_unavailable" | "identity_mismatch" | "lease_mismatch" | "permit_invalid";

export class PlanningSnapshotCommitError extends Error {
  readonly status: SnapshotCommitStatus;
  readonly code: string;
  readonly expectedIdentity?: RepositoryIdentity;
  readonly currentIdentity?: RepositoryIdentity;
  constructor(status: SnapshotCommitStatus, code: string, identities: { expectedIdentity?: RepositoryIdentity; currentIdentity?: RepositoryIdentity; cause?: unknown } = {}) {
    super(code, identities.cause === undefined ? undefined : { cause: identities.cause });
    this.name = "PlanningSnapshotCommitError";
    this.status = status;
    this.code = code;
    this.expectedIdentity = identities.expectedIdentity;
    this.currentIdentity = identities.currentIdentity;
  }
}

export const LINK_OWNER_HARD_DELETE_ACTIVE = "LIFECYCLE_SESSION_SAVING: Planning EntityLink owner hard delete is active.";
const LOCKED_OWNER_TYPES = new Set(["experiment", "experimentRun"]);

/** Experiment and run owners named by links that the change added, removed or altered, in a fixed order. */
export function changedLinkOwners(before: readonly Row[], after: readonly Row[]): string[] {
  const text = (link: Row) => JSON.stringify(link);
  const beforeById = new Map(before.map((link) => [String(link.id), text(link)]));
  const afterById = new Map(after.map((link) => [String(link.id), text(link)]));
  const changed = [
    ...before.filter((link) => afterById.get(String(link.id)) !== text(link)),
    ...after.filter((link) => beforeById.get(String(link.id)) !== text(link)),
  ];
  const owners = new Set<string>();
  for (const link of changed) {
    for (const [type, id] of [[link.sourceType, link.sourceId], [link.targetType, link.targetId]]) {
      if (typeof type === "string" && LOCKED_OWNER_TYPES.has(type)) owners.add(`${type}:${String(id ?? "")}`);
    }
  }
  return [...owners].sort();
}

function takeLinkLocks(owners: readonly string[]): () => void {
  const releases: (() => void)[] = [];
  const releaseAll = () => {
    for (const release of releases.reverse()) release();
    releases.length = 0;
  };
  for (const owner of owners) {
    const colon = owner.indexOf(":");
    const release = acquireOwnerLock(owner.slice(0, colon), owner.slice(colon + 1), "businessDependencyWrite");
    if (!release) {
      releaseAll();
      throw new Error(LINK_OWNER_HARD_DELETE_ACTIVE);
    }
    releases.push(release);
  }
  return releaseAll;
}

export const contextIsValid = (context: PlanningEnvelope | undefined): context is PlanningEnvelope =>
  !!context && typeof context.repositoryEpoch === "string" && context.repositoryEpoch !== "" && isRevisionText(context.revision) && isPlanningSnapshot(context.snapshot);

export interface CommittedChange<R> {
  value: R;
  snapshot: PlanningSnapshot;
  envelope: PlanningEnvelope;
}

/**
 * Applies `change` to a copy of the context's snapshot and commits it on the context's epoch and
 * revision. exportedAt moves only when the snapshot really changed.
 */
export async function commitPlanningChange<R>(
  store: PlanningEnvelopeStore,
  context: PlanningEnvelope | undefined,
  change: (snapshot: PlanningSnapshot) => R,
  now: () => string = nowIso,
): Promise<CommittedChange<R>> {
  if (!contextIsValid(context)) throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_SNAPSHOT_CONTEXT_INVALID");
  const before = normalizePlanningPersistenceData(structuredClone(context.snapshot), context.snapshot.exportedAt);
  const working = structuredClone(context.snapshot);
  const value = change(working);
  working.exportedAt = context.snapshot.exportedAt;
  let next = normalizePlanningPersistenceData(working, now());
  if (JSON.stringify(next) !== JSON.stringify(before)) {
    next.exportedAt = now();
    next = normalizePlanningPersistenceData(next, next.exportedAt);
  }
  const release = takeLinkLocks(changedLinkOwners(before.entityLinks as Row[], next.entityLinks as Row[]));
  try {
    const outcome = await store.commitSnapshot(context.repositoryEpoch, context.revision, next);
    if ("envelope" in outcome) return { value, snapshot: outcome.envelope.snapshot, envelope: outcome.envelope };
    const code = outcome.status === "epoch_mismatch" ? "PLANNING_SNAPSHOT_EPOCH_MISMATCH" : "PLANNING_SNAPSHOT_REVISION_STALE";
    throw new PlanningSnapshotCommitError(outcome.status, code, outcome);
  } catch (error) {
    if (error instanceof PlanningRepositoryEnvelopeError) throw new PlanningSnapshotCommitError("repository_unavailable", error.code, { cause: error });
    throw error;
  } finally {
    release();
  }
}

export const findRecord = (list: readonly PlanningRecord[], id: string): PlanningRecord | undefined => list.find((record) => record.id === id);
export const isLive = (record: Row | undefined): record is PlanningRecord => !!record && (record.deletedAt === undefined || record.deletedAt === null || record.deletedAt === "");
/** A project (or planning item) taken out of work: archived by its status or its stamp. */
export const isArchivedProject = (record: Row): boolean => record.status === "archived" || !!record.archivedAt;
