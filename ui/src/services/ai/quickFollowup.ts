// The follow-up of a context request raised during a quick analysis run continues that run: it
// reads the run's frozen sources together with the approved bodies, under a derived copy of the
// run's authorization with its one automatic request spent, and a receipt that ties every body and
// metadata contribution to the request.
import type { Row } from "../../data/row";

export const QUICK_RUN_FIELD = "quickAnalysisRunAuthorization";
export const QUICK_FOLLOWUP_FIELD = "quickAnalysisContextFollowupAuthorization";

export interface QuickFollowup {
  /** Every file the follow-up reads: the run's frozen sources and the approved bodies, in byte order. */
  authorizedFileRefIds: string[];
  /** The source's context sources with the derived authorization and the receipt. */
  contextSourceRefs: unknown[];
  /** The envelope's spent capability. */
  capability: Record<string, unknown>;
}

/** The run authorization the source attempt was prepared under, if it belongs to a quick analysis run. */
export function quickRunAuthorization(sources: unknown): Row | undefined {
  if (!Array.isArray(sources)) return undefined;
  return sources.find((entry) => entry && typeof entry === "object" && (entry as Row).field === QUICK_RUN_FIELD) as Row | undefined;
}

const sortedUnique = (ids: readonly string[]): string[] => [...new Set(ids)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

export function quickFollowup(input: {
  sources: readonly unknown[];
  run: Row;
  contextRequestId: string;
  candidates: readonly Row[];
  /** The files the run itself was authorized to read. */
  frozenFileRefIds: readonly string[];
  /** The current freshness receipt of each file, as the attachment list offers it. */
  receiptOf: (fileRefId: string) => unknown;
}): QuickFollowup {
  const { run, contextRequestId, candidates } = input;
  const bodies = new Set(candidates.filter((row) => row.contributionKind === "BODY_CONTENT" && typeof row.refId === "string").map((row) => row.refId as string));
  const frozen = new Set(input.frozenFileRefIds);
  const authorizedFileRefIds = sortedUnique([...frozen, ...bodies]);
  const scope = { projectId: run.quickAnalysisProjectId, ownerType: run.quickAnalysisOwnerType, ownerId: run.quickAnalysisOwnerId, channel: run.quickAnalysisChannel };
  const bodyEntries = authorizedFileRefIds.map((fileRefId) => ({
    fileRefId,
    materialUse: "BODY_CONTENT",
    authorizationOrigins: [...(frozen.has(fileRefId) ? ["RUN_SCOPED_FROZEN_SOURCE"] : []), ...(bodies.has(fileRefId) ? ["CONTEXT_REQUEST_APPROVAL"] : [])],
    ...scope,
    sourceFreshnessIdentity: input.receiptOf(fileRefId),
    contextRequestIds: bodies.has(fileRefId) ? [contextRequestId] : [],
  }));
  const metadataEntries = candidates.filter((row) => row.contributionKind === "IDENTITY_METADATA").map((row) => ({
    refKind: row.refKind, refId: row.refId, contributionKind: "IDENTITY_METADATA", projectId: run.quickAnalysisProjectId, contextRequestId,
  }));
  const derived = {
    ...run,
    quickAnalysisAuthorizationSource: "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION",
    quickAnalysisAutoContextBudgetRemaining: 0,
    quickAnalysisContextCapabilityState: "CONTEXT_EXHAUSTED",
  };
  const receipt = {
    field: QUICK_FOLLOWUP_FIELD, module: "ai", entityType: "system", sourceKind: "systemGenerated", isVerified: true,
    quickAnalysisFollowupContextRequestId: contextRequestId, entityId: contextRequestId,
    quickAnalysisFollowupBodyAuthorizationEntries: bodyEntries, quickAnalysisFollowupMetadataReferenceEntries: metadataEntries,
    quickAnalysisRunId: run.quickAnalysisRunId, quickAnalysisProjectId: run.quickAnalysisProjectId, quickAnalysisOwnerType: run.quickAnalysisOwnerType,
    quickAnalysisOwnerId: run.quickAnalysisOwnerId, quickAnalysisChannel: run.quickAnalysisChannel,
  };
  const contextSourceRefs = [
    ...input.sources.filter((entry) => !(entry && typeof entry === "object" && (entry as Row).field === QUICK_FOLLOWUP_FIELD))
      .map((entry) => (entry && typeof entry === "object" && (entry as Row).field === QUICK_RUN_FIELD ? derived : entry)),
    receipt,
  ];
  return { authorizedFileRefIds, contextSourceRefs, capability: { runId: run.quickAnalysisRunId, wholeRunBudgetLimit: 1, remaining: 0, state: "CONTEXT_EXHAUSTED" } };
}
