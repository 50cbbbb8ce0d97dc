// The window's open manuscript sessions as lifecycle decisions see them: who owns each one, what
// state it is in, and the two bulk moves a metadata change makes (close the clean sessions, turn
// the others read-only). The session runtime registers each session here and reports its state.
import { randomUuid } from "../ids";

export interface SessionLogicalIdentity {
  ownerType: string;
  ownerId: string;
  channel: string;
  windowRole: string;
  fileRefId: string;
}

export type SessionLoadStatus = "idle" | "loading" | "ready" | "error";
export type SessionSaveStatus = "idle" | "saving" | "saved" | "conflict" | "recovery-required" | "error";

export interface ManuscriptSessionState {
  sessionKey: string;
  logicalIdentity: SessionLogicalIdentity;
  /** The caller's target; lifecycleRevision names the owner's parent as "parent:{id}:…" for runs. */
  targetSnapshot: { readOnly?: boolean; lifecycleRevision?: string } & Record<string, unknown>;
  accessMode: "writable" | "read-only";
  dirty: boolean;
  loadStatus: SessionLoadStatus;
  saveStatus: SessionSaveStatus;
  stale: boolean;
  externalChangeObserved: boolean;
  recoveryRequired: boolean;
  recovery?: { required: boolean; writeApplied: boolean | "unknown"; causeCode?: string };
  error?: { code: string; causeCode?: string };
  activeOperation?: { kind: string };
  consumerCount: number;
}

export type SessionRegistration = Pick<ManuscriptSessionState, "logicalIdentity"> & Partial<Omit<ManuscriptSessionState, "logicalIdentity" | "sessionKey" | "consumerCount">>;
export type SessionStatePatch = Partial<Omit<ManuscriptSessionState, "logicalIdentity" | "sessionKey" | "consumerCount">>;

export interface SessionCloseResult {
  status: "success" | "error" | "warning" | "conflict";
  code?: string;
  sessionCleanupState?: "released" | "retained-by-other-consumer";
}

export type SessionPredicate = (session: ManuscriptSessionState) => boolean;

export const READ_ONLY_SESSION_CODE = "MANUSCRIPT_SESSION_READ_ONLY";

export function manuscriptSessionKey(identity: SessionLogicalIdentity): string {
  const { ownerType, ownerId, channel, windowRole, fileRefId } = identity;
  return ["shared-manuscript-session-v1", ...[ownerType, ownerId, channel, windowRole, fileRefId].map(encodeURIComponent)].join(":");
}

const newHandle = (): string => `manuscript-session-handle:${randomUuid() ?? `shared-session-${Date.now()}-${Math.random().toString(16).slice(2)}`}`;

type StoredSession = Omit<ManuscriptSessionState, "consumerCount">;

export const isSessionBusy = (session: StoredSession): boolean =>
  session.activeOperation !== undefined || session.loadStatus === "loading" || session.saveStatus === "saving";

export const sessionNeedsRecovery = (session: StoredSession): boolean =>
  session.recoveryRequired || !!session.recovery?.required || session.saveStatus === "recovery-required";

/** A session may be closed without a decision only when nothing in it could be lost. */
export const isSessionClean = (session: StoredSession): boolean => !session.dirty && !isSessionBusy(session) && !sessionNeedsRecovery(session);

/** The session runtime that holds the admissions hears of closes and read-only turns made here. */
export interface SessionTableObserver {
  handleReleased(handle: string, sessionKey: string): void;
  sessionTurnedReadOnly(sessionKey: string, causeCode: string): void;
}

export class ManuscriptSessionTable {
  private readonly sessions = new Map<string, StoredSession>();
  private readonly handles = new Map<string, string>();
  private observer: SessionTableObserver | undefined;

  observe(observer: SessionTableObserver | undefined): void {
    this.observer = observer;
  }

  /** Adds a consumer to the session of this identity, creating it on first use; answers its handle. */
  register(registration: SessionRegistration, handle: string = newHandle()): string {
    const sessionKey = manuscriptSessionKey(registration.logicalIdentity);
    if (!this.sessions.has(sessionKey)) {
      this.sessions.set(sessionKey, structuredClone({
        targetSnapshot: {}, accessMode: "writable", dirty: false, loadStatus: "idle", saveStatus: "idle", stale: false,
        externalChangeObserved: false, recoveryRequired: false, ...registration, sessionKey,
      } as const));
    }
    this.handles.set(handle, sessionKey);
    return handle;
  }

  /** Records a state change of a live session; false when the session is gone. */
  update(sessionKey: string, patch: SessionStatePatch): boolean {
    const session = this.sessions.get(sessionKey);
    if (!session) return false;
    Object.assign(session, structuredClone(patch));
    return true;
  }

  /** Releases one handle; the session goes when its last handle goes. */
  unregister(handle: string): SessionCloseResult["sessionCleanupState"] | undefined {
    const sessionKey = this.handles.get(handle);
    if (sessionKey === undefined) return undefined;
    this.handles.delete(handle);
    this.observer?.handleReleased(handle, sessionKey);
    if (this.handleCount(sessionKey) > 0) return "retained-by-other-consumer";
    this.sessions.delete(sessionKey);
    return "released";
  }

  getSession(handle: string): ManuscriptSessionState | undefined {
    const sessionKey = this.handles.get(handle);
    return sessionKey === undefined ? undefined : this.copy(sessionKey);
  }

  /** Copies of every live session, sorted by session key. */
  listSessions(): ManuscriptSessionState[] {
    return [...this.sessions.keys()].sort().map((key) => this.copy(key)!);
  }

  /** Closes a handle; a dirty session needs discard (its draft is dropped), a busy one is refused. */
  async close(handle: string, options: { discard?: boolean } = {}): Promise<SessionCloseResult> {
    const sessionKey = this.handles.get(handle);
    const session = sessionKey === undefined ? undefined : this.sessions.get(sessionKey);
    if (!session) return { status: "error", code: "MANUSCRIPT_STALE_SESSION_HANDLE" };
    if (isSessionBusy(session)) return { status: "conflict", code: "MANUSCRIPT_OPERATION_IN_PROGRESS" };
    if (session.dirty && !options.discard) return { status: "warning", code: "MANUSCRIPT_DIRTY_DECISION_REQUIRED" };
    if (options.discard) session.dirty = false;
    return { status: "success", sessionCleanupState: this.unregister(handle)! };
  }

  /** False, closing nothing, when a matching session is dirty, busy or in recovery; else closes them all. */
  async closeCleanSessions(predicate: SessionPredicate): Promise<boolean> {
    const matching = this.listSessions().filter(predicate);
    if (!matching.every(isSessionClean)) return false;
    const keys = new Set(matching.map((session) => session.sessionKey));
    for (const [handle, sessionKey] of [...this.handles]) if (keys.has(sessionKey)) this.unregister(handle);
    return true;
  }

  /** Turns every matching session read-only with the cause; answers how many match. */
  async transitionToReadOnlySessions(predicate: SessionPredicate, causeCode: string): Promise<number> {
    const matching = this.listSessions().filter(predicate);
    for (const { sessionKey } of matching) {
      const session = this.sessions.get(sessionKey)!;
      Object.assign(session, {
        accessMode: "read-only", targetSnapshot: { ...session.targetSnapshot, readOnly: true }, stale: true, externalChangeObserved: true,
        error: { code: READ_ONLY_SESSION_CODE, causeCode },
      });
      this.observer?.sessionTurnedReadOnly(sessionKey, causeCode);
    }
    return matching.length;
  }

  private handleCount(sessionKey: string): number {
    let count = 0;
    for (const key of this.handles.values()) if (key === sessionKey) count += 1;
    return count;
  }

  private copy(sessionKey: string): ManuscriptSessionState | undefined {
    const session = this.sessions.get(sessionKey);
    return session && { ...structuredClone(session), consumerCount: this.handleCount(sessionKey) };
  }
}

/** The sessions of this window. */
export const windowManuscriptSessions = new ManuscriptSessionTable();
