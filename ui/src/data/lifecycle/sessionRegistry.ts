// Lifecycle views of the open manuscript sessions: the summaries a lifecycle check digests, the run
// session registry that follows a run's or its parent's deletion, and the same for experiments.
import { LIFECYCLE_CODES, LifecycleCodeError } from "./lifecycleCodes";
import {
  sessionNeedsRecovery, windowManuscriptSessions, type ManuscriptSessionState, type ManuscriptSessionTable, type SessionCloseResult, type SessionPredicate,
} from "./manuscriptSessionTable";
import type { SessionSummary } from "./mountedManuscript";

export interface LifecycleSessionSummary extends Required<SessionSummary> {
  sessionKey: string;
  fileRefId: string;
  mode?: string;
  ownerDeleted: boolean;
  parentDeleted: boolean;
  revalidationRequired: boolean;
}

const RUN = "experimentRun";
export const RUN_DELETED_CAUSE = "RUN_DELETED";
export const PARENT_DELETED_CAUSE = "PARENT_DELETED";

const runSaveStatus = (status: string): string => (status === "saving" || status === "conflict" || status === "recovery-required" ? status : "idle");

/** One summary with a fixed member order, so equal sessions digest equally. */
export function summarizeSession(session: ManuscriptSessionState): LifecycleSessionSummary {
  const run = session.logicalIdentity.ownerType === RUN;
  const writeAppliedUnverified = !!session.recovery?.required && session.recovery.writeApplied !== false;
  const recovery = sessionNeedsRecovery(session);
  const cause = run ? session.error?.causeCode : undefined;
  return {
    sessionKey: session.sessionKey,
    fileRefId: session.logicalIdentity.fileRefId,
    ...(run ? { mode: session.logicalIdentity.windowRole } : {}),
    dirty: session.dirty,
    loadStatus: run ? (session.loadStatus === "loading" ? "loading" : "ready") : session.loadStatus,
    saveStatus: run ? runSaveStatus(session.saveStatus) : session.saveStatus,
    conflict: session.saveStatus === "conflict",
    writeAppliedUnverified,
    recovery,
    closed: false,
    disposed: false,
    ownerDeleted: cause === RUN_DELETED_CAUSE,
    parentDeleted: cause === PARENT_DELETED_CAUSE,
    revalidationRequired: writeAppliedUnverified || recovery,
  };
}

const ownedBy = (ownerType: string, ownerId: string, channel?: string): SessionPredicate => (session) =>
  session.logicalIdentity.ownerType === ownerType && session.logicalIdentity.ownerId === ownerId && (channel === undefined || session.logicalIdentity.channel === channel);

/** Summaries of an owner's open sessions (of one channel when given), sorted by session key. */
export const listOwnerSessionSummaries = (table: ManuscriptSessionTable, ownerType: string, ownerId: string, channel?: string): LifecycleSessionSummary[] =>
  table.listSessions().filter(ownedBy(ownerType, ownerId, channel)).map(summarizeSession);

/** Closes the owner's clean sessions; false (nothing closed) when one is dirty, busy or in recovery. */
export const closeOwnerCleanSessions = (table: ManuscriptSessionTable, ownerType: string, ownerId: string, channel?: string): Promise<boolean> =>
  table.closeCleanSessions(ownedBy(ownerType, ownerId, channel));

export class RunSessionRegistry {
  constructor(private readonly table: ManuscriptSessionTable) {}

  listOwnerSessions = (runId: string): LifecycleSessionSummary[] => listOwnerSessionSummaries(this.table, RUN, runId);

  listFileSessions = (fileRefId: string): LifecycleSessionSummary[] =>
    this.runSessions().filter((session) => session.logicalIdentity.fileRefId === fileRefId).map(summarizeSession);

  listAllSessions = (): LifecycleSessionSummary[] => this.runSessions().map(summarizeSession);

  /** Deleted: the run's sessions turn read-only (answers their number). Restored: its clean sessions close. */
  setOwnerDeleted = (runId: string, deleted: boolean): Promise<number> => this.follow(ownedBy(RUN, runId), deleted, RUN_DELETED_CAUSE);

  /** The same for the sessions of every run whose lifecycle revision names this parent. */
  setParentDeleted = (experimentId: string, deleted: boolean): Promise<number> =>
    this.follow((session) => session.logicalIdentity.ownerType === RUN && (session.targetSnapshot.lifecycleRevision ?? "").includes(`parent:${experimentId}:`), deleted, PARENT_DELETED_CAUSE);

  close = (handle: string): Promise<SessionCloseResult> => this.table.close(handle);

  /** Closes discarding the draft. */
  dispose = (handle: string): Promise<SessionCloseResult> => this.table.close(handle, { discard: true });

  /** Closes the run's clean sessions; false when one of them cannot be closed. */
  disposeOwner = (runId: string): Promise<boolean> => closeOwnerCleanSessions(this.table, RUN, runId);

  private runSessions(): ManuscriptSessionState[] {
    return this.table.listSessions().filter((session) => session.logicalIdentity.ownerType === RUN);
  }

  private async follow(predicate: SessionPredicate, deleted: boolean, cause: string): Promise<number> {
    const ofRuns: SessionPredicate = (session) => session.logicalIdentity.ownerType === RUN && predicate(session);
    if (deleted) return this.table.transitionToReadOnlySessions(ofRuns, cause);
    const count = this.table.listSessions().filter(ofRuns).length;
    if (!(await this.table.closeCleanSessions(ofRuns))) throw new LifecycleCodeError(LIFECYCLE_CODES.sessionDirty);
    return count;
  }
}

/** The run sessions of this window. */
export const windowRunSessions = new RunSessionRegistry(windowManuscriptSessions);
