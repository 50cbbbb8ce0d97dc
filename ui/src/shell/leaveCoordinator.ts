// One coordinator per page asks, editor by editor, whether unsaved manuscript edits are saved,
// discarded or kept (cancel) before a navigation, close, reload or switch runs its continuation.
import { randomUuid } from "../data/ids";

export interface SessionIdentity {
  ownerType: string;
  ownerId: string;
  channel: string;
  windowRole: string;
  fileRefId: string;
  sessionKey: string;
  sessionGeneration: number;
}

export interface LiveSession {
  identity: SessionIdentity;
  dirty: boolean;
  /** Gives the draft up without an editor (a session no editor shows); false when that was refused. */
  discardDraft?: () => boolean;
}

export interface Participant {
  participantId: string;
  presentationEpoch: number;
  readSession: () => LiveSession | undefined;
  save: () => Promise<void>;
  discard: () => Promise<void>;
  operationBlocked?: () => boolean;
}

export type Surface = "application" | "editor";
export type Decision = "save" | "discard" | "cancel";
export type RequestPhase = "AWAITING_DECISION" | "SAVING" | "DISCARDING" | "CLOSED" | "FAILED" | "CANCELLED";

export interface LifecycleRequest {
  requestToken: string;
  requestGeneration: number;
  participantId: string;
  presentationEpoch: number;
  identity: SessionIdentity;
  trigger: string;
  continuationIntent: string;
  surface: Surface;
  phase: RequestPhase;
  queuePosition: number;
  queueLength: number;
  error?: string;
}

export interface CoordinatorSnapshot {
  revision: number;
  activeParticipantId?: string;
  request?: LifecycleRequest;
  exitSequenceActive: boolean;
  finalClosePermitArmed: boolean;
}

export type Continuation = (decision?: Decision) => void;

export type RequestResult =
  | { status: "continued" }
  | { status: "decision-required"; request: LifecycleRequest }
  | { status: "busy"; request: LifecycleRequest }
  | { status: "operation-blocked"; error: "MANUSCRIPT_EDITOR_OPERATION_ACTIVE" }
  | { status: "unavailable"; error?: "DIRTY_SESSION_PRESENTATION_UNAVAILABLE"; session?: LiveSession }
  | { status: "failed"; error: string }
  | { status: "stale" };

export interface RequestOptions {
  trigger: string;
  continuationIntent: string;
  surface?: Surface;
  continuation: Continuation;
}

interface Sequence {
  id: string;
  trigger: string;
  continuationIntent: string;
  surface: Surface;
  identities: SessionIdentity[];
  cursor: number;
  continuation: Continuation;
}

export function sessionIdentityKey(identity: SessionIdentity): string {
  return [identity.ownerType, identity.ownerId, identity.channel, identity.windowRole, identity.fileRefId, identity.sessionKey, String(identity.sessionGeneration)]
    .map((part) => encodeURIComponent(part))
    .join(":");
}

const sameIdentity = (a: SessionIdentity, b: SessionIdentity): boolean => sessionIdentityKey(a) === sessionIdentityKey(b);

const freshId = (): string =>
  randomUuid() ?? `editor-lifecycle-${Date.now()}-${Math.random().toString(16).slice(2)}`;

export class EditorLifecycleCoordinator {
  private readonly participants = new Map<string, Participant>();
  private readonly listeners = new Set<(snapshot: CoordinatorSnapshot) => void>();
  private snapshot: CoordinatorSnapshot = { revision: 0, exitSequenceActive: false, finalClosePermitArmed: false };
  private activeParticipantId: string | undefined;
  private request: LifecycleRequest | undefined;
  private requestContinuation: Continuation | undefined;
  private requestSequenceId: string | undefined;
  private sequence: Sequence | undefined;
  private answerInFlight = false;
  private finalClosePermit = false;
  private requestGeneration = 0;

  /** @param listSessions the live manuscript sessions of the page (the session runtime). */
  constructor(private readonly listSessions: () => LiveSession[] = () => []) {
    this.publish();
  }

  register(participant: Participant): () => void {
    if (!participant.readSession()) throw new Error("MANUSCRIPT_LIFECYCLE_SESSION_UNAVAILABLE");
    this.participants.set(participant.participantId, participant);
    return () => {
      if (this.participants.get(participant.participantId) !== participant) return;
      this.participants.delete(participant.participantId);
      if (this.activeParticipantId === participant.participantId) this.activeParticipantId = undefined;
      if (this.request?.participantId === participant.participantId) {
        this.dropRequest();
        this.sequence = undefined;
      }
      this.publish();
    };
  }

  markActive(participantId: string): boolean {
    if (!this.participants.has(participantId)) return false;
    this.activeParticipantId = participantId;
    this.publish();
    return true;
  }

  getSnapshot = (): CoordinatorSnapshot => this.snapshot;

  subscribe(listener: (snapshot: CoordinatorSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  hasDirtySessions(): boolean {
    return this.dirtySessions().length > 0;
  }

  armFinalClosePermit(): void {
    this.finalClosePermit = true;
    this.publish();
  }

  consumeFinalClosePermit(): boolean {
    const armed = this.finalClosePermit;
    this.finalClosePermit = false;
    if (armed) this.publish();
    return armed;
  }

  requestParticipant(options: RequestOptions & { participantId: string }): RequestResult {
    const participant = this.participants.get(options.participantId);
    const session = participant?.readSession();
    if (!participant || !session) return { status: "unavailable" };
    if (participant.operationBlocked?.()) return { status: "operation-blocked", error: "MANUSCRIPT_EDITOR_OPERATION_ACTIVE" };
    if (this.request) return { status: "busy", request: { ...this.request } };
    if (session.dirty) {
      const request = this.openRequest(participant, session.identity, { ...options, surface: options.surface ?? "editor" }, 1, 1);
      this.requestContinuation = options.continuation;
      return { status: "decision-required", request };
    }
    options.continuation();
    return { status: "continued" };
  }

  requestSequence(options: RequestOptions): RequestResult {
    for (const participant of this.participants.values()) {
      if (participant.operationBlocked?.()) return { status: "operation-blocked", error: "MANUSCRIPT_EDITOR_OPERATION_ACTIVE" };
    }
    if (this.request) return { status: "busy", request: { ...this.request } };
    if (this.sequence) return { status: "failed", error: "LIFECYCLE_SEQUENCE_BUSY" };
    const dirty = this.dirtySessions();
    if (dirty.length === 0) {
      options.continuation();
      return { status: "continued" };
    }
    this.sequence = {
      id: freshId(),
      trigger: options.trigger,
      continuationIntent: options.continuationIntent,
      surface: options.surface ?? "application",
      identities: dirty.map((session) => session.identity),
      cursor: 0,
      continuation: options.continuation,
    };
    this.publish();
    return this.advance();
  }

  async resolve(requestToken: string, decision: Decision): Promise<RequestResult> {
    const request = this.request;
    if (!request || request.requestToken !== requestToken || this.answerInFlight) return { status: "stale" };
    if (!this.isValid(request)) {
      this.dropRequest();
      this.sequence = undefined;
      this.publish();
      return { status: "stale" };
    }
    if (decision === "cancel") {
      request.phase = "CANCELLED";
      this.dropRequest();
      this.sequence = undefined;
      this.publish();
      return { status: "continued" };
    }
    const participant = this.participants.get(request.participantId) as Participant;
    this.answerInFlight = true;
    this.request = { ...request, phase: decision === "save" ? "SAVING" : "DISCARDING" };
    delete this.request.error;
    this.publish();
    try {
      await (decision === "save" ? participant.save() : participant.discard());
    } catch (error) {
      this.answerInFlight = false;
      if (!this.request || this.request.requestToken !== requestToken || !this.isValid(this.request)) return this.endStale(requestToken);
      const message = error instanceof Error && error.message ? error.message : "MANUSCRIPT_LIFECYCLE_OPERATION_FAILED";
      this.request = { ...this.request, phase: "FAILED", error: message };
      this.publish();
      return { status: "failed", error: message };
    }
    this.answerInFlight = false;
    const current = this.request;
    if (!current || current.requestToken !== requestToken || !this.isValid(current)) return this.endStale(requestToken);
    const live = this.liveSession(current.identity);
    if (!live || live.dirty) {
      const error = decision === "save" ? "MANUSCRIPT_SAVE_DID_NOT_CLEAR_DIRTY" : "MANUSCRIPT_DISCARD_DID_NOT_CLEAR_DIRTY";
      this.request = { ...current, phase: "FAILED", error };
      this.publish();
      return { status: "failed", error };
    }
    const continuation = this.requestContinuation;
    const inSequence = this.requestSequenceId !== undefined && this.sequence?.id === this.requestSequenceId;
    this.dropRequest();
    if (inSequence) return this.advance();
    this.publish();
    continuation?.(decision);
    return { status: "continued" };
  }

  /** A request that went stale while its answer ran ends silently; left open it would keep a dialog with disabled buttons. */
  private endStale(requestToken: string): RequestResult {
    if (this.request?.requestToken === requestToken) {
      this.dropRequest();
      this.sequence = undefined;
      this.publish();
    }
    return { status: "stale" };
  }

  private dirtySessions(): LiveSession[] {
    const byKey = new Map<string, LiveSession>();
    const all = [...this.listSessions(), ...[...this.participants.values()].map((p) => p.readSession()).filter((s): s is LiveSession => !!s)];
    for (const session of all) {
      const key = sessionIdentityKey(session.identity);
      if (session.dirty && !byKey.has(key)) byKey.set(key, session);
    }
    const activeSession = this.activeParticipantId ? this.participants.get(this.activeParticipantId)?.readSession() : undefined;
    const activeKey = activeSession ? sessionIdentityKey(activeSession.identity) : undefined;
    return [...byKey.entries()]
      .sort(([a], [b]) => (a === activeKey ? -1 : b === activeKey ? 1 : a.localeCompare(b)))
      .map(([, session]) => session);
  }

  private liveSession(identity: SessionIdentity): LiveSession | undefined {
    const fromRuntime = this.listSessions().find((session) => sameIdentity(session.identity, identity));
    if (fromRuntime) return fromRuntime;
    for (const participant of this.participants.values()) {
      const session = participant.readSession();
      if (session && sameIdentity(session.identity, identity)) return session;
    }
    return undefined;
  }

  private presents(participant: Participant, identity: SessionIdentity): boolean {
    const session = participant.readSession();
    return !!session && sameIdentity(session.identity, identity);
  }

  private presenterOf(identity: SessionIdentity): Participant | undefined {
    const active = this.activeParticipantId ? this.participants.get(this.activeParticipantId) : undefined;
    if (active && this.presents(active, identity)) return active;
    return [...this.participants.values()]
      .sort((a, b) => (a.participantId < b.participantId ? -1 : a.participantId > b.participantId ? 1 : 0))
      .find((participant) => this.presents(participant, identity));
  }

  private isValid(request: LifecycleRequest): boolean {
    const participant = this.participants.get(request.participantId);
    return (
      this.request?.requestToken === request.requestToken &&
      !!participant &&
      participant.presentationEpoch === request.presentationEpoch &&
      this.presents(participant, request.identity)
    );
  }

  private advance(): RequestResult {
    const sequence = this.sequence;
    if (!sequence) return { status: "stale" };
    while (sequence.cursor < sequence.identities.length) {
      const identity = sequence.identities[sequence.cursor] as SessionIdentity;
      const live = this.liveSession(identity);
      if (!live || !live.dirty) {
        sequence.cursor += 1;
        continue;
      }
      const presenter = this.presenterOf(identity);
      if (!presenter) {
        this.sequence = undefined;
        this.publish();
        return { status: "unavailable", error: "DIRTY_SESSION_PRESENTATION_UNAVAILABLE", session: live };
      }
      const request = this.openRequest(presenter, identity, sequence, sequence.cursor + 1, sequence.identities.length);
      this.requestSequenceId = sequence.id;
      sequence.cursor += 1;
      return { status: "decision-required", request };
    }
    this.sequence = undefined;
    this.publish();
    sequence.continuation();
    return { status: "continued" };
  }

  private openRequest(
    participant: Participant,
    identity: SessionIdentity,
    options: { trigger: string; continuationIntent: string; surface: Surface },
    queuePosition: number,
    queueLength: number,
  ): LifecycleRequest {
    this.requestGeneration += 1;
    this.request = {
      requestToken: freshId(),
      requestGeneration: this.requestGeneration,
      participantId: participant.participantId,
      presentationEpoch: participant.presentationEpoch,
      identity,
      trigger: options.trigger,
      continuationIntent: options.continuationIntent,
      surface: options.surface,
      phase: "AWAITING_DECISION",
      queuePosition,
      queueLength,
    };
    this.requestContinuation = undefined;
    this.requestSequenceId = undefined;
    this.publish();
    return { ...this.request };
  }

  private dropRequest(): void {
    this.request = undefined;
    this.requestContinuation = undefined;
    this.requestSequenceId = undefined;
  }

  private publish(): void {
    const snapshot: CoordinatorSnapshot = {
      revision: this.snapshot.revision + 1,
      exitSequenceActive: this.sequence !== undefined,
      finalClosePermitArmed: this.finalClosePermit,
    };
    if (this.activeParticipantId !== undefined) snapshot.activeParticipantId = this.activeParticipantId;
    if (this.request) snapshot.request = { ...this.request };
    this.snapshot = Object.freeze(snapshot);
    for (const listener of [...this.listeners]) listener(this.snapshot);
  }
}

let liveSessionSource: () => LiveSession[] = () => [];

/** The window's manuscript session runtime connects its sessions here once it is loaded. */
export function connectLiveSessions(source: () => LiveSession[]): void {
  liveSessionSource = source;
}

export const editorLifecycleCoordinator = new EditorLifecycleCoordinator(() => liveSessionSource());

/**
 * Starts a request on the window's coordinator and answers whether its continuation ran (at once
 * or after the user's decision); a cancelled, refused or vanished request answers false.
 */
export function untilContinued(start: (continuation: () => void) => RequestResult, coordinator: EditorLifecycleCoordinator = editorLifecycleCoordinator): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (continued: boolean) => {
      if (settled) return;
      settled = true;
      unsubscribe();
      resolve(continued);
    };
    const unsubscribe = coordinator.subscribe((snapshot) => {
      if (!snapshot.request && !snapshot.exitSequenceActive) queueMicrotask(() => settle(false));
    });
    const answer = start(() => settle(true));
    if (answer.status === "continued") settle(true);
    else if (answer.status !== "decision-required") settle(false);
  });
}
