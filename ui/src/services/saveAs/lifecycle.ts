// The interface side of a save-as's last steps: the owner's mounted lease that a finalization
// request names, the handles an install must not displace, and the presentation hand-over of an
// activated copy to the page that shows it.
import { newId } from "../../data/ids";

export interface OwnerKey { ownerType: string; ownerId: string; channel: string }
export interface OwnerLease { ownerInstanceToken: string; mountToken: string; leaseToken: string; mountGeneration: number; replacementGeneration: number }

/** The text an owner is known by in maps. */
export const ownerKey = (o: OwnerKey): string => JSON.stringify([o.ownerType, o.ownerId, o.channel]);

/** A page's request for one copy: a copy may be installed only under a receipt that names it. */
export interface CandidateRequest {
  readonly token: string;
  readonly owner: OwnerKey;
  readonly producer: "save-as" | "recovery";
  readonly leaseToken: string;
  readonly replacementGeneration: number;
}

/** What the road hands over with a presented copy: the custody receipt and the copy it names. */
export interface CandidateReceipt {
  candidateToken: string;
  ownerInstanceToken: string;
  owner: OwnerKey;
  producer: string;
  receiptId: string;
  fileRefId: string;
  handle: string;
  operationId: string;
  consumerId: string;
}

export type CandidateTerminal = "installed" | "rejected" | "already_absent";

/** The mounted owners and their save-as candidates; an install is only allowed while mounted. */
export class SaveAsLifecycleRegistry {
  private readonly leases = new Map<string, OwnerLease>();
  private readonly protectedHandles = new Set<string>();
  private readonly candidates = new Map<string, { owner: string; state: "begun" | "installed" | "revoked" }>();
  private generation = 0;
  private readonly requests = new Map<string, { request: CandidateRequest; receipt?: CandidateReceipt; terminal?: CandidateTerminal }>();
  private nextRequest = 0;

  mount(owner: OwnerKey): OwnerLease {
    const key = ownerKey(owner);
    const held = this.leases.get(key);
    if (held) return held;
    const lease = { ownerInstanceToken: newId("owner"), mountToken: newId("mount"), leaseToken: newId("lease"), mountGeneration: ++this.generation, replacementGeneration: 0 };
    this.leases.set(key, lease);
    return lease;
  }

  /** The owner is gone (deleted, the page left): nothing begun under its lease installs any more. */
  unmount(owner: OwnerKey): void {
    this.leases.delete(ownerKey(owner));
  }

  /** A request for one copy under the owner's present lease; a later request supersedes it. */
  beginCandidate(owner: OwnerKey, producer: CandidateRequest["producer"]): CandidateRequest {
    const lease = this.mount(owner);
    lease.replacementGeneration += 1;
    const request: CandidateRequest = Object.freeze({
      token: `candidate:${++this.nextRequest}`, owner: { ...owner }, producer, leaseToken: lease.leaseToken, replacementGeneration: lease.replacementGeneration,
    });
    this.requests.set(request.token, { request });
    return request;
  }

  /** True while the request's lease is mounted, no later request superseded it and it has not ended. */
  isCurrentCandidate(request: CandidateRequest): boolean {
    const entry = this.requests.get(request.token);
    const lease = this.leases.get(ownerKey(request.owner));
    return !!entry && entry.request === request && !entry.terminal && !!lease && lease.leaseToken === request.leaseToken
      && lease.replacementGeneration === request.replacementGeneration;
  }

  /** The receipt must name this registry's lease, the request, its owner and producer, and a copy; a verified one is kept. */
  verifyReceipt(request: CandidateRequest, receipt: CandidateReceipt | undefined): boolean {
    if (!receipt || !this.isCurrentCandidate(request)) return false;
    const lease = this.leases.get(ownerKey(request.owner));
    const filled = (value: unknown) => typeof value === "string" && value !== "";
    const matches = receipt.candidateToken === request.token && receipt.ownerInstanceToken === lease?.ownerInstanceToken
      && ownerKey(receipt.owner) === ownerKey(request.owner) && receipt.producer === request.producer
      && [receipt.receiptId, receipt.fileRefId, receipt.handle, receipt.operationId, receipt.consumerId].every(filled);
    if (matches) this.requests.get(request.token)!.receipt = receipt;
    return matches;
  }

  verifiedReceipt(request: CandidateRequest): CandidateReceipt | undefined {
    return this.requests.get(request.token)?.receipt;
  }

  /** Ends a request once; the first terminal counts. */
  completeCandidate(request: CandidateRequest, terminal: CandidateTerminal): boolean {
    const entry = this.requests.get(request.token);
    if (!entry || entry.request !== request || entry.terminal) return false;
    entry.terminal = terminal;
    return true;
  }

  candidateTerminal(request: CandidateRequest): CandidateTerminal | undefined {
    return this.requests.get(request.token)?.terminal;
  }

  lease(owner: OwnerKey): OwnerLease | undefined {
    return this.leases.get(ownerKey(owner));
  }

  /** The owner's current and independent handles: a save-as never installs over them. */
  protect(handle: string): void {
    this.protectedHandles.add(handle);
  }

  isProtected(handle: string): boolean {
    return this.protectedHandles.has(handle);
  }

  unprotect(handle: string): void {
    this.protectedHandles.delete(handle);
  }

  begin(operationId: string, owner: OwnerKey): void {
    if (!this.candidates.has(operationId)) this.candidates.set(operationId, { owner: ownerKey(owner), state: "begun" });
  }

  /** "installed" while the owner is mounted under the same lease and the copy's handle is its own. */
  decide(operationId: string, owner: OwnerKey, lease: Pick<OwnerLease, "leaseToken">, handle: string | undefined): "installed" | "rejected" {
    const mounted = this.leases.get(ownerKey(owner));
    if (!mounted || mounted.leaseToken !== lease.leaseToken || !handle || this.isProtected(handle)) return "rejected";
    this.begin(operationId, owner);
    return "installed";
  }

  complete(operationId: string, state: "installed" | "revoked"): void {
    const candidate = this.candidates.get(operationId);
    if (candidate) candidate.state = state;
  }

  candidateState(operationId: string): "begun" | "installed" | "revoked" | undefined {
    return this.candidates.get(operationId)?.state;
  }
}

export interface PresentedRuntime { sessionHandle: string; sessionKey: string }
type Failure = { code: string };
export type Presented<T> = { ok: true; value: T } | { ok: false; failure: Failure };

interface Consumer { consumerGeneration: number; consume: (runtime: PresentedRuntime) => boolean | Promise<boolean> }
interface Permit { operationId: string; consumerId: string; consumerGeneration: number; runtime: PresentedRuntime; used: boolean }

/** Hands an activated copy to the one page registered for it, once per permit. */
export class SaveAsPresentation {
  private readonly consumers = new Map<string, Consumer>();
  private readonly permits = new Map<string, Permit>();

  registerConsumer(input: { consumerId: string; consumerGeneration: number; consume: Consumer["consume"] }): { status: "registered" } | { status: "failed"; code: string } {
    if (input.consumerId.trim() === "") return { status: "failed", code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID" };
    const held = this.consumers.get(input.consumerId);
    if (held && held.consumerGeneration > input.consumerGeneration) return { status: "failed", code: "SAVE_AS_OPERATION_STALE" };
    this.consumers.set(input.consumerId, { consumerGeneration: input.consumerGeneration, consume: input.consume });
    return { status: "registered" };
  }

  issue(input: { operationId: string; consumerId: string; consumerGeneration: number; runtime: PresentedRuntime }): Presented<{ permitId: string }> {
    const consumer = this.consumers.get(input.consumerId);
    if (!consumer || consumer.consumerGeneration !== input.consumerGeneration) return { ok: false, failure: { code: "SAVE_AS_OPERATION_STALE" } };
    const permitId = newId("permit");
    this.permits.set(permitId, { ...input, used: false });
    return { ok: true, value: { permitId } };
  }

  /** Hands the copy over once; a consumer that refuses it leaves the permit unused. */
  async transfer(permitId: string): Promise<Presented<{ operationId: string; runtime: PresentedRuntime }>> {
    const permit = this.permits.get(permitId);
    const consumer = permit && this.consumers.get(permit.consumerId);
    if (!permit || !consumer || consumer.consumerGeneration !== permit.consumerGeneration) return { ok: false, failure: { code: "SAVE_AS_OPERATION_STALE" } };
    if (!permit.used) {
      if (!(await consumer.consume(permit.runtime))) return { ok: false, failure: { code: "SAVE_AS_PRESENTATION_FAILED" } };
      permit.used = true;
    }
    return { ok: true, value: { operationId: permit.operationId, runtime: permit.runtime } };
  }

  detachConsumer(consumerId: string): void {
    this.consumers.delete(consumerId);
  }
}
