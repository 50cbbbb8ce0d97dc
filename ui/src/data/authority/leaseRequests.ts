// The backend leases an authority request needs, by intent.

export type PlanningIntent =
  | "managedRootWrite" | "projectCreate" | "projectWrite" | "projectRestore" | "ownerCreate" | "ownerWrite" | "ownerRestore"
  | "reviewSoftDelete" | "reviewRestore" | "reviewPermanentDelete" | "metadataWrite" | "provisioningRead" | "provisioningWrite";

export interface PlanningAuthorityRequest {
  intent: PlanningIntent;
  requestId: string;
  projectId?: string;
  ownerType?: string;
  ownerId?: string;
  scope?: string;
  lifecycleActionId?: string;
  exactRecycleEntryId?: string;
  sourceDeleteActionId?: string;
  impactPlanVersion?: number;
  impactDigest?: string;
  expectedPlanningEpoch?: string;
  expectedPlanningRevision?: string;
}

export type LeaseKey =
  | { kind: "managedRoot" }
  | { kind: "project"; projectId: string }
  | { kind: "owner"; ownerType: string; ownerId: string }
  | { kind: "channelScope"; ownerType: string; ownerId: string; scope: string };

export interface AuthorityLeaseRequest {
  key: LeaseKey;
  mode: "read" | "write";
}

export function leaseRequestsFor(request: PlanningAuthorityRequest): AuthorityLeaseRequest[] {
  const ownerType = request.ownerType ?? "";
  const ownerId = request.ownerId ?? "";
  const project: AuthorityLeaseRequest[] = request.projectId ? [{ key: { kind: "project", projectId: request.projectId }, mode: "read" }] : [];
  const owner = (mode: "read" | "write"): AuthorityLeaseRequest => ({ key: { kind: "owner", ownerType, ownerId }, mode });
  const channel = (scope: string): AuthorityLeaseRequest => ({ key: { kind: "channelScope", ownerType, ownerId, scope }, mode: "write" });
  const managedRootRead: AuthorityLeaseRequest = { key: { kind: "managedRoot" }, mode: "read" };
  switch (request.intent) {
    case "managedRootWrite":
      return [{ key: { kind: "managedRoot" }, mode: "write" }];
    case "projectCreate":
    case "projectWrite":
    case "projectRestore":
      return [{ key: { kind: "project", projectId: request.projectId ?? "" }, mode: "write" }];
    case "metadataWrite":
      return [...project, owner("read"), channel(request.scope ?? "")];
    case "provisioningRead":
      return [managedRootRead, ...project, owner("read"), channel(request.scope ?? "")];
    case "provisioningWrite": {
      const scope = request.scope ?? "";
      const extra =
        ownerType === "literature" && scope === "literature-aggregate"
          ? ["primary", "literature_outline", "dedicated_notes"].map(channel)
          : scope === "primary"
            ? []
            : [channel("primary")];
      return [managedRootRead, ...project, owner("read"), ...extra, channel(scope)];
    }
    default:
      return [...project, owner("write")];
  }
}

const keyText = (key: LeaseKey): string => JSON.stringify(key);

/** Every requested lease must be held with an equal key, in write mode or the same mode. */
export function leasesCover(held: readonly AuthorityLeaseRequest[], wanted: readonly AuthorityLeaseRequest[]): boolean {
  return wanted.every((want) => held.some((have) => keyText(have.key) === keyText(want.key) && (have.mode === "write" || have.mode === want.mode)));
}
