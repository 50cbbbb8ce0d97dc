// Planning owner authority permits: a backend lease plus a validation against the planning snapshot,
// and the writer guard that wraps every planning, binding, file-reference and managed-root write.
import { call, emit, rejectionText } from "../../shell/bridge";
import { assertProvisioningDataSource, CodedError } from "../dataSourceMode";
import type { PlanningEnvelope } from "../planning/envelope";
import { evidenceDigest } from "./digest";
import { leaseRequestsFor, leasesCover, type AuthorityLeaseRequest, type PlanningAuthorityRequest } from "./leaseRequests";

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
  now: () => number;
}

const refusal = (status: RefusalStatus, code: string): Refusal => ({ status, code });

export function mapLeaseRejection(rejection: unknown): Refusal {
  const text = rejectionText(rejection);
  if (text.includes("BUSY") || text.includes("CONFLICT")) return refusal("LeaseUnavailable", text);
  if (text.includes("STALE") || text.includes("NOT_OWNED")) return refusal("LeaseStale", text);
  if (text.includes("DATA_SOURCE") || text.includes("DESKTOP_RUNTIME")) return refusal("DataSourceUnsupported", text);
  return refusal("InternalFailure", text);
}

type Row = Record<string, unknown>;
const PLANNING_LISTS: Record<string, string> = {
  project: "projects", review: "reviews", routeNode: "routeNodes", routeCheckpoint: "routeCheckpoints", task: "tasks",
  taskCheckpoint: "taskCheckpoints", researchRoutine: "researchRoutines", routineCheckIn: "routineCheckIns", entityLink: "entityLinks",
};
const PROJECTLESS = new Set(["researchRoutine", "routineCheckIn", "entityLink"]);
const isDeleted = (record: Row | undefined): boolean => !!record?.deletedAt;
const isArchived = (record: Row | undefined): boolean => !!record?.archivedAt || record?.status === "archived";

function findRecord(context: PlanningEnvelope | undefined, ownerType: string, id: string): Row | undefined {
  const list = (context?.snapshot as unknown as Record<string, Row[]> | undefined)?.[PLANNING_LISTS[ownerType] ?? ""];
  return list?.find((record) => record.id === id);
}

/** Validates a request against a planning context: the authority, or a refusal. */
export function validateAuthority(request: PlanningAuthorityRequest, context: PlanningEnvelope | undefined, now: number): PlanningOwnerAuthority | Refusal {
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
  if (!request.projectId) {
    if (!PROJECTLESS.has(ownerType)) return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
    const owner = findRecord(context, ownerType, ownerId);
    if (!owner) {
      if (request.intent !== "ownerCreate") return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
    } else {
      if (request.intent === "ownerCreate") return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS");
      if (isDeleted(owner)) return refusal("Deleted", "PLANNING_AUTHORITY_OWNER_DELETED");
      if (isArchived(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE");
      if (owner.projectId) return refusal("OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH");
    }
    return {
      ...base, ownerType, ownerId, projectLifecycle: "not-applicable", ownerLifecycle: "active", ownerProjectRelationship: "unassigned",
      evidenceDigest: evidenceDigest({ owner: owner ?? null, ownerId, projectId: null }),
    };
  }
  const project = findRecord(context, "project", request.projectId);
  if (!project) {
    if (request.intent === "projectCreate") {
      return { ...base, projectId: request.projectId, projectLifecycle: "missing-for-create", evidenceDigest: evidenceDigest({ projectId: request.projectId, missing: true }) };
    }
    return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
  }
  if (request.intent === "projectCreate") return refusal("NotWritable", "PLANNING_AUTHORITY_PROJECT_ALREADY_EXISTS");
  const restorable = request.intent === "projectRestore" && isArchived(project) && !isDeleted(project);
  if ((isDeleted(project) || isArchived(project)) && !restorable) return refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE");
  if (request.intent === "projectWrite" || request.intent === "projectRestore") {
    return { ...base, projectId: request.projectId, projectLifecycle: restorable ? "archived" : "active", evidenceDigest: evidenceDigest(project) };
  }
  if (!ownerType || !ownerId) return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_IDENTITY_REQUIRED");
  if (!(ownerType in PLANNING_LISTS)) {
    // External owners (experiments, literature, outputs) are checked by their own services.
    return { ...base, projectId: request.projectId, ownerType, ownerId, projectLifecycle: "active", ownerLifecycle: "active", ownerProjectRelationship: "matched", evidenceDigest: evidenceDigest({ project, ownerType, ownerId }) };
  }
  const owner = findRecord(context, ownerType, ownerId);
  if (!owner) {
    if (request.intent !== "ownerCreate") return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
    if (ownerType === "project") return refusal("InternalFailure", "PLANNING_AUTHORITY_OWNER_CREATE_DOMAIN_UNSUPPORTED");
    return { ...base, projectId: request.projectId, ownerType, ownerId, projectLifecycle: "active", ownerLifecycle: "active", ownerProjectRelationship: "matched", evidenceDigest: evidenceDigest({ project, ownerId, missing: true }) };
  }
  if (request.intent === "ownerCreate") return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS");
  if (request.intent !== "ownerRestore" && isDeleted(owner)) return refusal("Deleted", "PLANNING_AUTHORITY_OWNER_DELETED");
  if (request.intent !== "ownerRestore" && isArchived(owner)) return refusal("NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE");
  if (owner.projectId && owner.projectId !== request.projectId) return refusal("OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH");
  return {
    ...base, projectId: request.projectId, ownerType, ownerId, projectLifecycle: "active", ownerLifecycle: isDeleted(owner) ? "deleted" : "active",
    ownerProjectRelationship: "matched", evidenceDigest: evidenceDigest({ project, owner }),
  };
}

/** The project of a request that names none: the owner's, when it has one. */
export function resolveProject(request: PlanningAuthorityRequest, context: PlanningEnvelope | undefined): PlanningAuthorityRequest | Refusal {
  if (request.projectId || request.intent === "managedRootWrite") return request;
  if (!request.ownerType || !request.ownerId) return refusal("InternalFailure", "PLANNING_AUTHORITY_PROJECT_KEY_REQUIRED");
  if (!(request.ownerType in PLANNING_LISTS)) return request;
  const owner = findRecord(context, request.ownerType, request.ownerId);
  let projectId = owner?.projectId as string | undefined;
  if (!projectId && request.ownerType === "routeCheckpoint") projectId = findRecord(context, "routeNode", String(owner?.routeNodeId ?? ""))?.projectId as string | undefined;
  if (!projectId && request.ownerType === "taskCheckpoint") projectId = findRecord(context, "task", String(owner?.taskId ?? ""))?.projectId as string | undefined;
  if (!projectId && request.ownerType === "routineCheckIn") projectId = findRecord(context, "researchRoutine", String(owner?.routineId ?? ""))?.projectId as string | undefined;
  if (!owner) {
    if (request.intent === "ownerCreate" && PROJECTLESS.has(request.ownerType)) return request;
    return refusal("NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND");
  }
  if (projectId) return { ...request, projectId };
  return PROJECTLESS.has(request.ownerType) ? request : refusal("ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND");
}

const isRefusal = (value: unknown): value is Refusal => !!value && typeof value === "object" && "code" in value && "status" in value && !("authorityDomain" in value);

export class PlanningAuthorityPort {
  private readonly live = new WeakMap<PermitHandle, LiveProperties>();

  constructor(private readonly ports: AuthorityPorts) {}

  async acquire(request: PlanningAuthorityRequest, envelope?: PlanningEnvelope): Promise<Validated | Refusal> {
    if (!request.requestId) return refusal("InternalFailure", "PLANNING_AUTHORITY_INVALID_REQUEST");
    let context: PlanningEnvelope | undefined;
    let resolved: PlanningAuthorityRequest | Refusal;
    try {
      context = envelope ?? (request.intent === "managedRootWrite" ? undefined : await this.ports.readEnvelope(request));
      if (context) context = Object.freeze(structuredClone(context));
      resolved = resolveProject(request, context);
    } catch (error) {
      return refusal("InternalFailure", error instanceof Error ? error.message : String(error));
    }
    if (isRefusal(resolved)) return resolved;
    const requests = leaseRequestsFor(resolved);
    let lease: { token: string; requests?: AuthorityLeaseRequest[] };
    try {
      lease = await call("owner_authority_try_acquire_many", { requestId: resolved.requestId, requests });
    } catch (error) {
      return mapLeaseRejection((error as { rejection?: unknown }).rejection ?? error);
    }
    const validation = validateAuthority(resolved, context, this.ports.now());
    if (isRefusal(validation)) {
      await call("owner_authority_release", { token: lease.token }).catch(() => {});
      return validation;
    }
    const handle: PermitHandle = Object.freeze({ leaseRequests: Object.freeze(structuredClone(requests)) });
    this.live.set(handle, { token: lease.token, requests: lease.requests ?? requests, request: resolved, authority: Object.freeze(validation), context });
    return { status: "Validated", handle, authority: validation, context };
  }

  async revalidate(handle: PermitHandle, request?: PlanningAuthorityRequest): Promise<Validated | Refusal> {
    const live = this.live.get(handle);
    if (!live) return refusal("LeaseStale", "PLANNING_AUTHORITY_HANDLE_STALE");
    try {
      await call("owner_authority_validate", { token: live.token, requests: live.requests });
    } catch (error) {
      this.live.delete(handle);
      return mapLeaseRejection((error as { rejection?: unknown }).rejection ?? error);
    }
    if (request && !leasesCover(live.requests, leaseRequestsFor({ ...request, projectId: request.projectId ?? live.request.projectId }))) {
      return refusal("LeaseStale", "PLANNING_AUTHORITY_PERMIT_SCOPE_MISMATCH");
    }
    if (live.request.intent === "managedRootWrite") return { status: "Validated", handle, authority: live.authority, context: live.context };
    const kill = async (failure: Refusal): Promise<Refusal> => {
      this.live.delete(handle);
      await call("owner_authority_release", { token: live.token }).catch(() => {});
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
    const again = validateAuthority(live.request, context, this.ports.now());
    if (isRefusal(again) || again.evidenceDigest !== live.authority.evidenceDigest) return kill(refusal("AuthorityChanged", "PLANNING_AUTHORITY_CHANGED"));
    live.authority = Object.freeze(again);
    live.context = context ? Object.freeze(structuredClone(context)) : undefined;
    return { status: "Validated", handle, authority: live.authority, context: live.context };
  }

  async release(handle: PermitHandle): Promise<{ status: "Released" } | Refusal> {
    const live = this.live.get(handle);
    if (!live) return refusal("LeaseStale", "PLANNING_AUTHORITY_HANDLE_STALE");
    this.live.delete(handle);
    try {
      await call("owner_authority_release", { token: live.token });
      return { status: "Released" };
    } catch (error) {
      return refusal("LeaseStale", rejectionText((error as { rejection?: unknown }).rejection ?? error));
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
  assertProvisioningDataSource();
  let handle = guarded.permit;
  const acquired = !handle;
  if (!handle) {
    const result = await port.acquire(guarded.request);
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
