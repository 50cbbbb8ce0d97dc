// Planning owner authority permits: a backend lease plus a validation against the planning snapshot,
// and the writer guard that wraps every planning, binding, file-reference and managed-root write.
import { call, emit, rejectionText } from "../../bridge/bridge";
import { assertProvisioningDataSource, CodedError, isDesktopRuntime } from "../dataSourceMode";
import type { PlanningEnvelope } from "../planning/envelope";
import { deepFreeze } from "../freeze";
import { evidenceDigest } from "./evidenceDigest";
import { leaseRequestsFor, leasesCover, type AuthorityLeaseRequest, type PlanningAuthorityRequest } from "./leaseRequests";
import type { Row } from "../row";

/** The backend's owner-authority leases; the calling window is implied. */
export const ownerLeaseClient = {
  tryAcquireMany: (requestId: string, requests: AuthorityLeaseRequest[]) =>
    call<{ token: string; requestId?: string; requests?: AuthorityLeaseRequest[] }>("owner_authority_try_acquire_many", { requestId, requests }),
  validate: (token: string, requests: AuthorityLeaseRequest[]) => call<unknown>("owner_authority_validate", { token, requests }),
  release: (token: string) => call<unknown>("owner_authority_release", { token }),
};

export type RefusalStatus =
  | "LeaseUnavailable" | "LeaseStale" | "DataSourceUnsupported" | "InternalFailure" | "NotFound" | "NotWritable"
  | "Deleted" | "ProjectUnavailable" | "OwnerProjectMismatch" | "AuthorityChanged";

export interface Refusal {
  status: RefusalStatus;
  code: string;
}

export interface PlanningOwnerAuthority {
  authorityDomain: "planning-owner";
  authorityVersion: 1;
  projectId?: string;
  ownerType?: string;
  ownerId?: string;
  scope?: string;
  projectLifecycle: string;
  ownerLifecycle?: string;
  projectTitle?: string;
  ownerTitle?: string;
  ownerCreatedAt?: string;
  projectWriteability?: "writable";
  ownerWriteability?: "writable";
  ownerProjectRelationship?: string;
  derivedEligibility: "eligible";
  repositoryEpoch?: string;
  repositoryRevision?: string;
  evidenceDigest: string;
  validatedAtMonotonic: number;
}

export interface PermitHandle {
  readonly leaseRequests: readonly AuthorityLeaseRequest[];
}

export type Validated = { status: "Validated"; handle: PermitHandle; authority: PlanningOwnerAuthority; context: PlanningEnvelope | undefined };

interface LiveProperties {
  token: string;
  requests: AuthorityLeaseRequest[];
  request: PlanningAuthorityRequest;
  authority: PlanningOwnerAuthority;
  context: PlanningEnvelope | undefined;
}

export interface AuthorityPorts {
  readEnvelope: (request: PlanningAuthorityRequest) => Promise<PlanningEnvelope | undefined>;
  /** The record of an experiment, literature or output owner (soft-deleted ones included), or undefined. */
  readExternalOwner?: (ownerType: string, ownerId: string) => Promise<Record<string, unknown> | undefined>;
  now: () => number;
}

const refusal = (status: RefusalStatus, code: string): Refusal => ({ status, code });

const OWNER_AUTHORITY_UNAVAILABLE = "OwnerAuthorityUnavailable";
/** The failure of work that could not acquire its owner authority, carrying the authority's code. */
export const ownerAuthorityUnavailable = (code: string): CodedError => new CodedError(code, OWNER_AUTHORITY_UNAVAILABLE);
/** Whether a failure is one of `ownerAuthorityUnavailable`, not one of the work done under the authority. */
export const isOwnerAuthorityUnavailable = (error: unknown): boolean => error instanceof Error && error.name === OWNER_AUTHORITY_UNAVAILABLE;

export function mapLeaseRejection(rejection: unknown): Refusal {
  const text = rejectionText(rejection);
  if (text.includes("BUSY") || text.includes("CONFLICT")) return refusal("LeaseUnavailable", text);
  if (text.includes("STALE") || text.includes("NOT_OWNED")) return refusal("LeaseStale", text);
  if (text.includes("DATA_SOURCE") || text.includes("DESKTOP_RUNTIME")) return refusal("DataSourceUnsupported", text);
  return refusal("InternalFailure", text);
}

const PLANNING_LISTS: Record<string, string> = {
  project: "projects", review: "reviews", routeNode: "routeNodes", routeCheckpoint: "routeCheckpoints", task: "tasks",
  taskCheckpoint: "taskCheckpoints", researchRoutine: "researchRoutines", routineCheckIn: "routineCheckIns", entityLink: "entityLinks",
};
const EXTERNAL_OWNERS = new Set(["experiment", "experimentRun", "literature", "resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"]);
const PROJECTLESS = new Set(["researchRoutine", "routineCheckIn", "entityLink"]);
const REVIEW_LIFECYCLE = new Set(["reviewSoftDelete", "reviewRestore", "reviewPermanentDelete"]);
const PROJECT_INTENTS = new Set(["projectCreate", "projectWrite", "projectRestore"]);
const LITERATURE_PROJECTLESS_INTENTS = new Set(["provisioningRead", "provisioningWrite", "metadataWrite"]);
const isDeleted = (record: Row | undefined): boolean => !!record?.deletedAt;
const isArchived = (record: Row | undefined): boolean => !!record?.archivedAt || record?.status === "archived";
const isPlanningOwner = (ownerType: string): boolean => ownerType in PLANNING_LISTS;
const isCreatable = (ownerType: string): boolean => isPlanningOwner(ownerType) && ownerType !== "project";
const blank = (value: unknown): boolean => typeof value !== "string" || value.trim() === "";
const ownerProject = (owner: Row | undefined): unknown => owner?.projectId ?? owner?.primaryProjectId;
const mayStandWithoutProject = (request: PlanningAuthorityRequest): boolean =>
  PROJECTLESS.has(request.ownerType ?? "") || (request.ownerType === "literature" && LITERATURE_PROJECTLESS_INTENTS.has(request.intent));

function findRecord(context: PlanningEnvelope | undefined, ownerType: string, id: string): Row | undefined {
  const list = (context?.snapshot as unknown as Record<string, Row[]> | undefined)?.[PLANNING_LISTS[ownerType] ?? ""];
  return list?.find((record) => record.id === id);
}

/** The owner a request names: a planning record from the context, else the external owner given. */
const lookupOwner = (request: PlanningAuthorityRequest, context: PlanningEnvelope | undefined, external: Row | undefined): Row | undefined =>
  isPlanningOwner(request.ownerType ?? "") ? findRecord(context, request.ownerType ?? "", request.ownerId ?? "") : external;

const SAFE_ID = /^[A-Za-z0-9:_-]+$/;

/** The shape check of a request, before and after its project is resolved. */
export function checkRequest(request: PlanningAuthorityRequest): boolean {
  if (blank(request.requestId)) return false;
  if (request.intent === "reviewPermanentDelete") {
    return request.ownerType === "review" && !blank(request.ownerId) && !blank(request.projectId) && request.scope === "primary" &&
      [request.lifecycleActionId, request.exactRecycleEntryId, request.sourceDeleteActionId].every((id) => typeof id === "string" && SAFE_ID.test(id)) &&
      request.impactPlanVersion === 1 && typeof request.impactDigest === "string" && /^[0-9a-f]{64}$/.test(request.impactDigest) &&
      !blank(request.expectedPlanningEpoch) && typeof request.expectedPlanningRevision === "string" && /^[0-9]+$/.test(request.expectedPlanningRevision);
  }
  if (request.intent === "managedRootWrite") return true;
  if (blank(request.projectId)) {
    if (blank(request.ownerType) || blank(request.ownerId)) return false;
    if (request.intent === "ownerCreate" && !PROJECTLESS.has(request.ownerType ?? "")) return false;
  }
  if (PROJECT_INTENTS.has(request.intent)) return true;
  return !blank(request.ownerType) && !blank(request.ownerId) && !blank(request.scope);
}

const lifecycleOf = (record: Row | undefined): string => (!record ? "missing" : isDeleted(record) ? "deleted" : isArchived(record) ? "archived" : "active");

/** Validates a request against a planning context: the authority, or a refusal. */
export function validateAuthority(request: PlanningAuthorityRequest, context: PlanningEnvelope | undefined, now: number, externalOwner?: Row): PlanningOwnerAuthority | Refusal {
  const base = {
    authorityDomain: "planning-owner" as const,
    authorityVersion: 1 as const,
    derivedEligibility: "eligible" as const,
    validatedAtMonotonic: now,
    ...(context ? { repositoryEpoch: context.repositoryEpoch, repositoryRevision: context.revision } : {}),
    ...(request.scope !== undefined ? { scope: request.scope } : {}),
  };
  if (request.intent === "managedRootWrite") return { ...base, projectLifecycle: "missing-for-create", evidenceDigest: evidenceDigest({ intent: request.intent }) };
  const ownerType = request.ownerType ?? "";
  const ownerId = request.ownerId ?? "";
  const owner = ownerType ? lookupOwner(request, context, externalOwner) : undefined;
  const ownerFacts = (record: Row | undefined) => ({
    ownerType, ownerId,
    ...(typeof record?.title === "string" ? { ownerTitle: record.title } : {}),
    ...(typeof record?.createdAt === "string" ? { ownerCreatedAt: record.createdAt } : {}),
  });
  if (!request.projectId) {
    if (!mayStandWithoutProject(request)) return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
    if (!owner) {
      if (request.intent !== "ownerCreate") return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
      if (!isCreatable(ownerType)) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_CREATE_DOMAIN_UNSUPPORTED");
    } else {
      if (request.intent === "ownerCreate") return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS");
      if (isDeleted(owner)) return refusal("Deleted", "PLANNING_AUTHORITY_OWNER_DELETED");
      if (isArchived(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE");
      if (ownerProject(owner)) return refusal("OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH");
    }
    return {
      ...base, ...ownerFacts(owner), projectLifecycle: "not-applicable", ownerLifecycle: "active", ownerWriteability: "writable" as const, ownerProjectRelationship: "unassigned",
      evidenceDigest: evidenceDigest({ owner: owner ?? null, ownerId, projectId: null }),
    };
  }
  const project = findRecord(context, "project", request.projectId);
  const projectFacts = typeof project?.title === "string" ? { projectTitle: project.title } : {};
  if (REVIEW_LIFECYCLE.has(request.intent)) {
    if (ownerType !== "review" || request.scope !== "primary") return refusal("InternalFailure", "PLANNING_AUTHORITY_REVIEW_LIFECYCLE_SCOPE_INVALID");
    if (!owner) return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
    if (owner.projectId !== request.projectId) return refusal("OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH");
    if (request.intent === "reviewPermanentDelete") {
      if (!isDeleted(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_PERMANENT_DELETE_REQUIRES_DELETED_OWNER");
      if (request.expectedPlanningEpoch !== context?.repositoryEpoch || request.expectedPlanningRevision !== context?.revision) {
        return refusal("AuthorityChanged", "PLANNING_AUTHORITY_PERMANENT_DELETE_ENVELOPE_STALE");
      }
    } else if (request.intent === "reviewRestore") {
      if (!isDeleted(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_RESTORE_REQUIRES_DELETED_OWNER");
      if (lifecycleOf(project) !== "active") return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE");
    } else {
      if (isDeleted(owner)) return refusal("Deleted", "PLANNING_AUTHORITY_OWNER_DELETED");
      if (isArchived(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE");
    }
    const orNull = (value: unknown) => value ?? null;
    return {
      ...base, ...projectFacts, ...ownerFacts(owner), projectId: request.projectId, projectLifecycle: lifecycleOf(project),
      ownerLifecycle: isDeleted(owner) ? "deleted" : "active", ownerProjectRelationship: "matched",
      evidenceDigest: evidenceDigest({
        intent: request.intent, project: project ?? null, owner, lifecycleActionId: orNull(request.lifecycleActionId),
        exactRecycleEntryId: orNull(request.exactRecycleEntryId), sourceDeleteActionId: orNull(request.sourceDeleteActionId),
        impactPlanVersion: orNull(request.impactPlanVersion), impactDigest: orNull(request.impactDigest),
      }),
    };
  }
  if (!project) {
    if (request.intent === "projectCreate") {
      return { ...base, projectId: request.projectId, projectLifecycle: "missing-for-create", evidenceDigest: evidenceDigest({ projectId: request.projectId, missing: true }) };
    }
    return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
  }
  if (request.intent === "projectCreate") return refusal("NotWritable", "PLANNING_AUTHORITY_PROJECT_ALREADY_EXISTS");
  const restorable = request.intent === "projectRestore" && isArchived(project) && !isDeleted(project);
  if ((isDeleted(project) || isArchived(project)) && !restorable) return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE");
  const projectBase = { ...base, ...projectFacts, projectId: request.projectId, projectWriteability: "writable" as const };
  if (request.intent === "projectWrite" || request.intent === "projectRestore") {
    return { ...projectBase, projectLifecycle: restorable ? "archived" : "active", evidenceDigest: evidenceDigest(project) };
  }
  if (!ownerType || !ownerId) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_IDENTITY_REQUIRED");
  if (!isPlanningOwner(ownerType) && !EXTERNAL_OWNERS.has(ownerType)) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_TYPE_UNSUPPORTED");
  if (!owner) {
    if (request.intent !== "ownerCreate") return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
    if (!isCreatable(ownerType)) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_CREATE_DOMAIN_UNSUPPORTED");
    return {
      ...projectBase, ...ownerFacts(undefined), projectLifecycle: "active", ownerLifecycle: "active", ownerWriteability: "writable" as const, ownerProjectRelationship: "matched",
      evidenceDigest: evidenceDigest({ project, ownerId, missing: true }),
    };
  }
  if (request.intent === "ownerCreate") {
    return isCreatable(ownerType)
      ? refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS")
      : refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_CREATE_DOMAIN_UNSUPPORTED");
  }
  if (request.intent !== "ownerRestore" && isDeleted(owner)) return refusal("Deleted", "PLANNING_AUTHORITY_OWNER_DELETED");
  if (request.intent !== "ownerRestore" && isArchived(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE");
  const ownersProject = ownerProject(owner);
  if (ownersProject && ownersProject !== request.projectId) return refusal("OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH");
  return {
    ...projectBase, ...ownerFacts(owner), projectLifecycle: "active", ownerLifecycle: isDeleted(owner) ? "deleted" : "active", ownerWriteability: "writable" as const,
    ownerProjectRelationship: "matched", evidenceDigest: evidenceDigest({ project, owner }),
  };
}

/** The project of a request that names none: the owner's, when it has one. */
export function resolveProject(request: PlanningAuthorityRequest, context: PlanningEnvelope | undefined, externalOwner?: Row): PlanningAuthorityRequest | Refusal {
  if (request.projectId || request.intent === "managedRootWrite") return request;
  const ownerType = request.ownerType ?? "";
  if (!ownerType || !request.ownerId) return refusal("InternalFailure", "PLANNING_AUTHORITY_PROJECT_KEY_REQUIRED");
  if (!isPlanningOwner(ownerType) && !EXTERNAL_OWNERS.has(ownerType)) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_TYPE_UNSUPPORTED");
  const owner = lookupOwner(request, context, externalOwner);
  if (!owner) {
    if (request.intent === "ownerCreate" && isCreatable(ownerType) && PROJECTLESS.has(ownerType)) return request;
    return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
  }
  if (request.intent === "ownerCreate") {
    return isCreatable(ownerType)
      ? refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS")
      : refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_CREATE_DOMAIN_UNSUPPORTED");
  }
  let projectId: unknown;
  if (ownerType === "entityLink") projectId = undefined;
  else if (ownerType === "routeCheckpoint") projectId = findRecord(context, "routeNode", String(owner.routeNodeId ?? ""))?.projectId ?? owner.projectId;
  else if (ownerType === "taskCheckpoint") projectId = findRecord(context, "task", String(owner.taskId ?? ""))?.projectId ?? owner.projectId;
  else if (ownerType === "routineCheckIn") projectId = owner.projectId ?? findRecord(context, "researchRoutine", String(owner.routineId ?? ""))?.projectId;
  else projectId = ownerProject(owner);
  if (typeof projectId === "string" && projectId !== "") return { ...request, projectId };
  return mayStandWithoutProject(request) ? request : refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
}

const isRefusal = (value: unknown): value is Refusal => !!value && typeof value === "object" && "code" in value && "status" in value && !("authorityDomain" in value);

export class PlanningAuthorityPort {
  private readonly live = new WeakMap<PermitHandle, LiveProperties>();
  /** How many permits of this window are live, and who waits for the next one to end. */
  private liveCount = 0;
  private releaseWaiters: (() => void)[] = [];

  constructor(private readonly ports: AuthorityPorts) {}

  private forget(handle: PermitHandle): void {
    if (this.live.delete(handle)) this.ended();
  }

  private ended(): void {
    this.liveCount -= 1;
    const waiters = this.releaseWaiters;
    this.releaseWaiters = [];
    for (const wake of waiters) wake();
  }

  private nextRelease(): Promise<void> {
    return new Promise((wake) => this.releaseWaiters.push(wake));
  }

  /**
   * Acquires like `acquire`, but while the backend refuses because this window already holds a
   * lease on a requested key and one of this window's own permits is live, waits for a permit to
   * end and tries again (at most `patienceMs`). The backend never grants one window two leases on
   * a key, not even two reads, so independent readers of one window take turns here. Never call it
   * while holding an overlapping permit in the same flow: it would only wait out its patience.
   */
  async acquireWhenFree(request: PlanningAuthorityRequest, patienceMs = 30_000): Promise<Validated | Refusal> {
    const deadline = this.ports.now() + patienceMs;
    for (;;) {
      const released = this.nextRelease();
      const result = await this.acquire(request);
      if (result.status !== "LeaseUnavailable" || !result.code.includes("CONFLICT") || this.liveCount === 0) return result;
      const left = deadline - this.ports.now();
      if (left <= 0) return result;
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([released, new Promise<void>((wake) => (timer = setTimeout(wake, left)))]);
      clearTimeout(timer);
    }
  }

  async acquire(request: PlanningAuthorityRequest, envelope?: PlanningEnvelope): Promise<Validated | Refusal> {
    const invalid = refusal("InternalFailure", "PLANNING_AUTHORITY_INVALID_REQUEST");
    if (!checkRequest(request)) return invalid;
    let context: PlanningEnvelope | undefined;
    let resolved: PlanningAuthorityRequest | Refusal;
    let external: Record<string, unknown> | undefined;
    try {
      context = envelope ?? (request.intent === "managedRootWrite" ? undefined : await this.ports.readEnvelope(request));
      if (context) context = deepFreeze(structuredClone(context));
      external = await this.externalOwner(request);
      resolved = resolveProject(request, context, external);
    } catch (error) {
      return refusal("InternalFailure", error instanceof Error ? error.message : String(error));
    }
    if (isRefusal(resolved)) return resolved;
    if (!checkRequest(resolved)) return invalid;
    const requests = leaseRequestsFor(resolved);
    let lease: { token: string; requests?: AuthorityLeaseRequest[] };
    try {
      lease = await ownerLeaseClient.tryAcquireMany(resolved.requestId, requests);
    } catch (error) {
      return mapLeaseRejection((error as { rejection?: unknown }).rejection ?? error);
    }
    let validation: PlanningOwnerAuthority | Refusal;
    try {
      validation = validateAuthority(resolved, context, this.ports.now(), external);
    } catch (error) {
      validation = refusal("InternalFailure", error instanceof Error ? error.message : String(error));
    }
    if (isRefusal(validation)) {
      // The lease stays held until the backend lets it go: readers waiting their turn must wait for it.
      this.liveCount += 1;
      await ownerLeaseClient.release(lease.token).catch(() => {}).finally(() => this.ended());
      return validation;
    }
    const handle: PermitHandle = Object.freeze({ leaseRequests: Object.freeze(structuredClone(requests)) });
    this.live.set(handle, { token: lease.token, requests: lease.requests ?? requests, request: structuredClone(resolved), authority: Object.freeze(validation), context });
    this.liveCount += 1;
    return { status: "Validated", handle, authority: validation, context };
  }

  private async externalOwner(request: PlanningAuthorityRequest): Promise<Record<string, unknown> | undefined> {
    const ownerType = request.ownerType ?? "";
    if (!ownerType || !request.ownerId || ownerType in PLANNING_LISTS || !this.ports.readExternalOwner) return undefined;
    return this.ports.readExternalOwner(ownerType, request.ownerId);
  }

  /**
   * The permit check of the review lifecycle commit: a live handle, the same request, and the very
   * context object the permit was validated against.
   */
  checkCommitPermit(handle: PermitHandle, request: PlanningAuthorityRequest, context: PlanningEnvelope): { status: "Validated" } | Refusal {
    const live = this.live.get(handle);
    if (!live) return refusal("LeaseStale", "PLANNING_AUTHORITY_COMMIT_PERMIT_INVALID");
    const fields = [
      "intent", "requestId", "projectId", "ownerType", "ownerId", "scope", "lifecycleActionId", "exactRecycleEntryId", "sourceDeleteActionId",
      "impactPlanVersion", "impactDigest", "expectedPlanningEpoch", "expectedPlanningRevision",
    ] as const;
    if (fields.some((field) => live.request[field] !== request[field])) return refusal("LeaseStale", "PLANNING_AUTHORITY_COMMIT_REQUEST_MISMATCH");
    if (
      context !== live.context || context.repositoryEpoch !== live.authority.repositoryEpoch || context.revision !== live.authority.repositoryRevision
    ) {
      return refusal("AuthorityChanged", "PLANNING_AUTHORITY_COMMIT_CONTEXT_MISMATCH");
    }
    return { status: "Validated" };
  }

  /** Confirms the permit's lease with the backend; a rejection kills the permit. */
  async readValidated(handle: PermitHandle): Promise<Validated | Refusal> {
    const live = this.live.get(handle);
    if (!live) return refusal("LeaseStale", "PLANNING_AUTHORITY_HANDLE_STALE");
    try {
      await ownerLeaseClient.validate(live.token, live.requests);
    } catch (error) {
      this.forget(handle);
      return mapLeaseRejection((error as { rejection?: unknown }).rejection ?? error);
    }
    return { status: "Validated", handle, authority: live.authority, context: live.context };
  }

  async revalidate(handle: PermitHandle, request?: PlanningAuthorityRequest): Promise<Validated | Refusal> {
    const confirmed = await this.readValidated(handle);
    const live = this.live.get(handle);
    if (confirmed.status !== "Validated" || !live) return confirmed.status !== "Validated" ? confirmed : refusal("LeaseStale", "PLANNING_AUTHORITY_HANDLE_STALE");
    if (request && !leasesCover(live.requests, leaseRequestsFor({ ...request, projectId: request.projectId ?? live.request.projectId }))) {
      return refusal("LeaseStale", "PLANNING_AUTHORITY_PERMIT_SCOPE_MISMATCH");
    }
    if (live.request.intent === "managedRootWrite") return { status: "Validated", handle, authority: live.authority, context: live.context };
    const kill = async (failure: Refusal): Promise<Refusal> => {
      if (this.live.delete(handle)) {
        await ownerLeaseClient.release(live.token).catch(() => {});
        this.ended();
      }
      return failure;
    };
    let context: PlanningEnvelope | undefined;
    try {
      context = await this.ports.readEnvelope(live.request);
    } catch (error) {
      return kill(refusal("InternalFailure", error instanceof Error ? error.message : String(error)));
    }
    if (context?.repositoryEpoch !== live.context?.repositoryEpoch) return kill(refusal("AuthorityChanged", "PLANNING_AUTHORITY_REPOSITORY_EPOCH_MISMATCH"));
    if (context?.revision !== live.context?.revision) return kill(refusal("AuthorityChanged", "PLANNING_AUTHORITY_REPOSITORY_REVISION_STALE"));
    let again: PlanningOwnerAuthority | Refusal;
    try {
      again = validateAuthority(live.request, context, this.ports.now(), await this.externalOwner(live.request));
    } catch (error) {
      return kill(refusal("InternalFailure", error instanceof Error ? error.message : String(error)));
    }
    if (isRefusal(again) || again.evidenceDigest !== live.authority.evidenceDigest) return kill(refusal("AuthorityChanged", "PLANNING_AUTHORITY_CHANGED"));
    live.authority = Object.freeze(again);
    live.context = context ? deepFreeze(structuredClone(context)) : undefined;
    return { status: "Validated", handle, authority: live.authority, context: live.context };
  }

  async release(handle: PermitHandle): Promise<{ status: "Released" } | Refusal> {
    const live = this.live.get(handle);
    if (!live) return refusal("LeaseStale", "PLANNING_AUTHORITY_HANDLE_STALE");
    // The handle dies at once; waiters wake only once the backend has let the lease go.
    this.live.delete(handle);
    try {
      await ownerLeaseClient.release(live.token);
      return { status: "Released" };
    } catch (error) {
      return refusal("LeaseStale", rejectionText((error as { rejection?: unknown }).rejection ?? error));
    } finally {
      this.ended();
    }
  }

  readPermitLease(handle: PermitHandle): { token: string; requests: AuthorityLeaseRequest[] } {
    const live = this.live.get(handle);
    if (!live) throw new CodedError("PLANNING_AUTHORITY_COMMIT_PERMIT_INVALID");
    return { token: live.token, requests: structuredClone(live.requests) };
  }
}

export class AuthorityWriterGuardError extends Error {
  readonly status: string;
  readonly code: string;
  constructor(failure: Refusal) {
    super(failure.code);
    this.name = "AuthorityWriterGuardError";
    this.status = failure.status;
    this.code = failure.code;
  }
}

export interface Invalidation {
  domain: string;
  projectId?: string;
  ownerType?: string;
  ownerId?: string;
  scope?: string;
}

export const AUTHORITY_INVALIDATED_EVENT = "vorlix://authority-invalidated";

export function publishInvalidation(invalidation: Invalidation): void {
  const frozen = Object.freeze({ ...invalidation });
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(AUTHORITY_INVALIDATED_EVENT, { detail: frozen }));
  void emit(AUTHORITY_INVALIDATED_EVENT, frozen).catch(() => {});
}

export interface GuardedWrite<T> {
  request: PlanningAuthorityRequest;
  permit?: PermitHandle;
  invalidation: Invalidation;
  write: (handle: PermitHandle | undefined, context: PlanningEnvelope | undefined) => Promise<T>;
}

/** Admission, permit (acquired or the caller's), re-validation right before the write, invalidation, release. */
export async function runGuardedWrite<T>(port: PlanningAuthorityPort, guarded: GuardedWrite<T>): Promise<T> {
  if (typeof window === "undefined") {
    const result = await guarded.write(undefined, undefined);
    publishInvalidation(guarded.invalidation);
    return result;
  }
  // The managed root is kept by the backend whatever store the planning records use, so its write
  // needs the desktop runtime only; otherwise local-storage mode could never set a first root.
  if (guarded.request.intent !== "managedRootWrite") assertProvisioningDataSource();
  else if (!isDesktopRuntime()) throw new CodedError("PROVISIONING_DESKTOP_RUNTIME_REQUIRED");
  let handle = guarded.permit;
  const acquired = !handle;
  if (!handle) {
    // A read of this window (a readiness inspection) may hold a shared key for a moment: wait for
    // it to end instead of failing the write.
    const result = await port.acquireWhenFree(guarded.request);
    if (result.status !== "Validated") throw new AuthorityWriterGuardError(result);
    handle = result.handle;
  }
  try {
    const checked = await port.revalidate(handle, guarded.request);
    if (checked.status !== "Validated") throw new AuthorityWriterGuardError(checked);
    const result = await guarded.write(handle, checked.context);
    publishInvalidation(guarded.invalidation);
    return result;
  } finally {
    if (acquired) await port.release(handle).catch(() => {});
  }
}
