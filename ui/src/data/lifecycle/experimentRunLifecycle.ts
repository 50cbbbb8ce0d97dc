// Soft delete, restore and hard delete of experiment and experiment-run metadata through the
// backend's lifecycle commands. Files on disk are never touched. Open manuscript sessions, planning
// entity links and one-time preflight tokens are checked first; every failure is a result value.
import { invoke as bridgeInvoke, type Invoked } from "../../bridge/bridge";
import { randomUuid } from "../ids";
import { acquireOwnerLock, currentOwnerLock } from "../ownerLocks";
import { publishRefreshEvent, type RefreshEvent } from "../refreshEvents";
import type { WriteStatus } from "../writeFeedback";
import {
  LIFECYCLE_CODES, lifecycleError, lifecycleErrorOf, type LifecycleCode, type LifecycleErrorResult,
} from "./lifecycleCodes";
import type { ManuscriptSessionTable } from "./manuscriptSessionTable";
import { lifecycleDigest, resolveMountedManuscriptLifecycleDecision, sessionBlockingReason, type LifecycleReaders } from "./mountedManuscript";
import { closeOwnerCleanSessions, listOwnerSessionSummaries, RunSessionRegistry, type LifecycleSessionSummary } from "./sessionRegistry";
import type { Row } from "../row";

export type LifecycleOwnerType = "experiment" | "experimentRun";
export type LifecycleAction = "softDelete" | "restore" | "hardDelete";

export interface LifecycleDependency {
  kind: string;
  count: number;
}

export interface LifecyclePreflightReport {
  ownerType: string;
  ownerId: string;
  deleted: boolean;
  ownerRevision?: string;
  deletedAt?: string | null;
  blockingDependencies: LifecycleDependency[];
  cleanableRelations?: LifecycleDependency[];
  metricCount: number;
  stateDigest: string;
  [member: string]: unknown;
}

export interface LifecycleMutationResult {
  status: string;
  ownerType: string;
  ownerId: string;
  changed: boolean;
  operationLogId?: string | null;
  physicalFileActionCount?: number;
  [member: string]: unknown;
}

export interface LifecycleBlockedResult {
  status: "blocked";
  error: { code: LifecycleCode; message: string };
  report?: LifecyclePreflightReport;
  sessionDigest?: string;
  sessions?: LifecycleSessionSummary[];
}

export type LifecyclePreflightResult =
  | (LifecyclePreflightReport & {
      status: "ready";
      requiresConfirmation: true;
      preflightToken: string;
      expiresAt: string;
      sessionDigest: string;
      sessions: LifecycleSessionSummary[];
    })
  | LifecycleBlockedResult
  | LifecycleErrorResult;

export type MetadataLifecycleResult =
  | (LifecycleMutationResult & { partial: boolean; warnings: string[]; occurredAt: string; authoritativeState: "deleted" | "active" })
  | LifecycleMutationResult
  | LifecycleErrorResult;

export type HardDeleteResult = LifecycleMutationResult | LifecycleErrorResult;

export interface ExperimentRunLifecyclePorts {
  /** Owner reads for the lifecycle decision (live or soft-deleted records, live projects). */
  readers: LifecycleReaders;
  /** The planning snapshot's entity links. */
  readEntityLinks: () => Promise<readonly Row[]>;
  sessions: ManuscriptSessionTable;
  invoke?: <T>(cmd: string, payload: Record<string, unknown>) => Promise<Invoked<T>>;
  publish?: (event: RefreshEvent) => unknown;
  nowMs?: () => number;
  newOperationId?: () => string;
}

interface PreflightEntry {
  ownerType: LifecycleOwnerType;
  ownerId: string;
  report: LifecyclePreflightReport;
  sessionDigest: string;
  externalDependencyDigest: string;
  expiresAtMs: number;
}

const SOURCE_KINDS = new Set(["resultItems", "fileRefInboundReferences", "outputSourceLinks", "outputConversionRelations", "literatureLinks"]);
const PROJECTION_WARNING = "Committed metadata state was refreshed, but mounted session projection cleanup needs retry.";
const PUBLISH_WARNING = "Metadata mutation was committed, but lifecycle refresh publication needs retry.";

/** The code that keeps a census report from a hard delete, or undefined. */
export function reportBlockingCode(report: LifecyclePreflightReport): LifecycleCode | undefined {
  const kinds = (report.blockingDependencies ?? []).map((dependency) => dependency.kind);
  if (report.deleted !== true) return LIFECYCLE_CODES.ownerNotDeleted;
  if (kinds.includes("runs")) return LIFECYCLE_CODES.runsExist;
  if (Number(report.metricCount) > 0) return LIFECYCLE_CODES.metricsExist;
  if (kinds.some((kind) => SOURCE_KINDS.has(kind))) return LIFECYCLE_CODES.sourceDependenciesExist;
  if (kinds.length > 0) return LIFECYCLE_CODES.businessDependenciesExist;
  return undefined;
}

/** The planning entity links naming the owner, and the digest of their sorted identity texts. */
export function externalDependencies(links: readonly Row[], ownerType: string, ownerId: string): { links: Row[]; digest: string } {
  const naming = links.filter(
    (link) => (link.sourceType === ownerType && link.sourceId === ownerId) || (link.targetType === ownerType && link.targetId === ownerId),
  );
  const texts = naming.map((link) => [link.id, link.sourceType, link.sourceId, link.targetType, link.targetId, link.relationType].map((part) => String(part ?? "")).join(":"));
  return { links: naming, digest: lifecycleDigest(texts.sort()) };
}

export function lifecycleRefreshEvent(input: {
  action: LifecycleAction;
  ownerType: LifecycleOwnerType;
  ownerId: string;
  occurredAt: string;
  status: WriteStatus;
  warnings?: string[];
}): RefreshEvent {
  const { action, ownerType, ownerId, occurredAt } = input;
  return {
    id: `experiment-lifecycle-${action}-${ownerId}-${occurredAt}`,
    keys: [ownerType === "experimentRun" ? "experimentRun.changed" : "experiment.changed", "fileRef.changed", "operationLog.changed"],
    affectedEntities: [{ type: ownerType, id: ownerId, relation: action === "restore" ? "restored" : "deleted" }],
    affectedScopes: [{ module: "experiment", reason: `Experiment metadata lifecycle ${action}.` }],
    source: "service.write",
    operation: `experiment.lifecycle.${action}`,
    reason: "Metadata-only lifecycle operation committed without physical file actions.",
    writeFeedbackStatus: input.status,
    warnings: [...(input.warnings ?? [])],
    errors: [],
    skipped: [],
    createdAt: occurredAt,
  };
}

const isErrorReply = (value: unknown): value is LifecycleErrorResult => !!value && typeof value === "object" && (value as Row).status === "error";

export function createExperimentRunLifecycleService(ports: ExperimentRunLifecyclePorts) {
  const send = ports.invoke ?? bridgeInvoke;
  const publish = ports.publish ?? publishRefreshEvent;
  const nowMs = ports.nowMs ?? Date.now;
  const newOperationId = ports.newOperationId ?? (() => randomUuid() ?? `operation-${nowMs()}-${Math.random().toString(16).slice(2)}`);
  const runSessions = new RunSessionRegistry(ports.sessions);
  const cache = new Map<string, PreflightEntry>();

  /** The backend's reply, or an error result for a rejected call or a missing bridge. */
  async function command<T>(cmd: string, input: Row): Promise<T | LifecycleErrorResult> {
    const reply = await send<T>(cmd, { input });
    if (reply.kind === "ok") return reply.value;
    return lifecycleErrorOf(reply.kind === "rejected" ? reply.rejection : "DESKTOP_BRIDGE_UNAVAILABLE");
  }

  const ownerSessions = (ownerType: LifecycleOwnerType, ownerId: string) => {
    const sessions = listOwnerSessionSummaries(ports.sessions, ownerType, ownerId);
    return { sessions, digest: lifecycleDigest(sessions) };
  };

  const ownerLinks = async (ownerType: LifecycleOwnerType, ownerId: string) => externalDependencies(await ports.readEntityLinks(), ownerType, ownerId);

  async function preflight(ownerType: LifecycleOwnerType, ownerId: string): Promise<LifecyclePreflightResult> {
    if (currentOwnerLock(ownerType, ownerId)) return { status: "blocked", error: lifecycleError(LIFECYCLE_CODES.sessionSaving).error };
    try {
      const [report, external] = await Promise.all([
        command<LifecyclePreflightReport>("db_inspect_experiment_run_lifecycle", { ownerType, ownerId }),
        ownerLinks(ownerType, ownerId),
      ]);
      if (isErrorReply(report)) return report;
      const { sessions, digest: sessionDigest } = ownerSessions(ownerType, ownerId);
      const blocking =
        reportBlockingCode(report) ?? (external.links.length > 0 ? LIFECYCLE_CODES.businessDependenciesExist : undefined) ?? (sessionBlockingReason(sessions) as LifecycleCode | undefined);
      if (blocking) return { status: "blocked", error: lifecycleError(blocking).error, report, sessionDigest, sessions };
      const issued = await command<{ preflightToken: string; expiresAtUnixMs: number }>("db_issue_experiment_run_lifecycle_preflight_token", {
        ownerType, ownerId, expectedStateDigest: report.stateDigest, sessionDigest, externalDependencyDigest: external.digest,
      });
      if (isErrorReply(issued)) return issued;
      const now = nowMs();
      for (const [token, entry] of cache) if (entry.expiresAtMs < now) cache.delete(token);
      const expiresAtMs = Number(issued.expiresAtUnixMs);
      const expiresAt = new Date(expiresAtMs).toISOString();
      cache.set(issued.preflightToken, { ownerType, ownerId, report, sessionDigest, externalDependencyDigest: external.digest, expiresAtMs });
      return { ...report, status: "ready", requiresConfirmation: true, preflightToken: issued.preflightToken, expiresAt, sessionDigest, sessions };
    } catch (failure) {
      return lifecycleErrorOf(failure);
    }
  }

  async function confirm(token: string): Promise<HardDeleteResult> {
    const entry = cache.get(token);
    if (!entry) return lifecycleError(LIFECYCLE_CODES.preflightConsumed);
    cache.delete(token);
    const { ownerType, ownerId } = entry;
    const release = acquireOwnerLock(ownerType, ownerId, "hardMetadataDelete");
    if (!release) return lifecycleError(LIFECYCLE_CODES.sessionSaving);
    let committed = false;
    try {
      const { sessions, digest } = ownerSessions(ownerType, ownerId);
      const blocking = sessionBlockingReason(sessions) as LifecycleCode | undefined;
      if (blocking) return lifecycleError(blocking);
      if (digest !== entry.sessionDigest) return lifecycleError(LIFECYCLE_CODES.ownerChanged);
      const external = await ownerLinks(ownerType, ownerId);
      if (external.links.length > 0 || external.digest !== entry.externalDependencyDigest) return lifecycleError(LIFECYCLE_CODES.businessDependenciesExist);
      const occurredAt = new Date(nowMs()).toISOString();
      const reply = await command<LifecycleMutationResult>("db_confirm_experiment_run_hard_metadata_delete", {
        preflightToken: token, occurredAt, operationId: newOperationId(),
      });
      if (isErrorReply(reply)) return reply;
      committed = true;
      if (ownerType === "experimentRun") {
        void runSessions.disposeOwner(ownerId).catch(() => undefined);
      } else if (!(await closeOwnerCleanSessions(ports.sessions, ownerType, ownerId))) {
        return lifecycleError(LIFECYCLE_CODES.postCommitVerifyFailed);
      }
      publish(lifecycleRefreshEvent({ action: "hardDelete", ownerType, ownerId, occurredAt, status: "success" }));
      return reply;
    } catch (failure) {
      return committed ? lifecycleError(LIFECYCLE_CODES.postCommitVerifyFailed) : lifecycleErrorOf(failure);
    } finally {
      release();
    }
  }

  async function changeMetadata(action: "softDelete" | "restore", ownerType: LifecycleOwnerType, ownerId: string): Promise<MetadataLifecycleResult> {
    const release = acquireOwnerLock(ownerType, ownerId, "metadataLifecycle");
    if (!release) return lifecycleError(LIFECYCLE_CODES.sessionSaving);
    const deleting = action === "softDelete";
    let committed = false;
    try {
      const decision = await resolveMountedManuscriptLifecycleDecision(ports.readers, { ownerType, ownerId, manuscriptChannel: "primary" });
      if (!deleting && !decision.canRestore) return lifecycleError(LIFECYCLE_CODES.ownerNotDeleted);
      if (deleting && !decision.canWrite) {
        if (decision.ownerDeleted) return lifecycleError(LIFECYCLE_CODES.ownerAlreadyDeleted);
        if (ownerType === "experimentRun" && decision.parentDeleted) return lifecycleError(LIFECYCLE_CODES.parentDeleted);
        return lifecycleError(LIFECYCLE_CODES.transactionFailed);
      }
      if (!(await closeOwnerCleanSessions(ports.sessions, ownerType, ownerId, "primary"))) return lifecycleError(LIFECYCLE_CODES.sessionDirty);
      const occurredAt = new Date(nowMs()).toISOString();
      const reply = await command<LifecycleMutationResult>(deleting ? "db_soft_delete_experiment_run_metadata" : "db_restore_experiment_run_metadata", {
        ownerType, ownerId, occurredAt, operationId: newOperationId(),
      });
      if (isErrorReply(reply) || reply.changed === false) return reply;
      committed = true;
      const after = await resolveMountedManuscriptLifecycleDecision(ports.readers, { ownerType, ownerId, manuscriptChannel: "primary" });
      if (after.ownerDeleted !== deleting) return lifecycleError(LIFECYCLE_CODES.postCommitVerifyFailed);
      const warnings: string[] = [];
      try {
        if (ownerType === "experimentRun") await runSessions.setOwnerDeleted(ownerId, deleting);
        else await runSessions.setParentDeleted(ownerId, deleting);
      } catch {
        warnings.push(PROJECTION_WARNING);
      }
      try {
        publish(lifecycleRefreshEvent({ action, ownerType, ownerId, occurredAt, status: warnings.length > 0 ? "partial" : "success", warnings }));
      } catch {
        warnings.push(PUBLISH_WARNING);
      }
      return { ...reply, partial: warnings.length > 0, warnings, occurredAt, authoritativeState: deleting ? "deleted" : "active" };
    } catch (failure) {
      return committed ? lifecycleError(LIFECYCLE_CODES.postCommitVerifyFailed) : lifecycleErrorOf(failure);
    } finally {
      release();
    }
  }

  return {
    preflightExperimentHardMetadataDelete: (experimentId: string) => preflight("experiment", experimentId),
    preflightExperimentRunHardMetadataDelete: (runId: string) => preflight("experimentRun", runId),
    confirmExperimentHardMetadataDelete: (token: string) => confirm(token),
    confirmExperimentRunHardMetadataDelete: (token: string) => confirm(token),
    softDeleteExperimentMetadata: (id: string) => changeMetadata("softDelete", "experiment", id),
    softDeleteExperimentRunMetadata: (id: string) => changeMetadata("softDelete", "experimentRun", id),
    restoreExperimentMetadata: (id: string) => changeMetadata("restore", "experiment", id),
    restoreExperimentRunMetadata: (id: string) => changeMetadata("restore", "experimentRun", id),
  };
}

export type ExperimentRunLifecycleService = ReturnType<typeof createExperimentRunLifecycleService>;
