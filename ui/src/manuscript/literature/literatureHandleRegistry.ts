// Which manuscript session handles the two channel workspaces of one literature entry hold: the
// protected current handle and the independent handle of each channel, the residual handles that
// could not be closed, and the custody requests under which a produced copy may be handed over.
// Both channels share one registry, so a handle held by one channel is never closed by the other.
import { randomUuid } from "../../data/ids";
import type { LiteratureChannel } from "./literatureCodec";

export interface ChannelLease {
  readonly ownerInstanceToken: object;
  readonly channelMountToken: object;
  readonly slotLeaseId: object;
  readonly literatureId: string;
  readonly channel: LiteratureChannel;
}

export type CandidateProducer = "save-as" | "recovery" | "independent-open";

export interface CustodyRequest {
  readonly ownerInstanceToken: object;
  readonly channelMountToken: object;
  readonly slotLeaseId: object;
  readonly custodyRequestToken: string;
  readonly literatureId: string;
  readonly channel: LiteratureChannel;
  readonly producer: CandidateProducer;
  readonly replacementGeneration: number;
}

export interface CustodyReceipt<H> {
  ownerInstanceToken: object;
  custodyRequestToken: string;
  literatureId: string;
  channel: string;
  producer: string;
  handle: H | null | undefined;
  operationId: string;
  consumerId: string;
}

export type CandidateTerminal = "transferred" | "released_as_protected_alias" | "closed" | "already_absent" | "cleanup_blocked" | "protocol_violation";

export type ReplaceAnswer<H> =
  | { status: "rejected_stale_owner_lease" | "rejected_stale_channel_lease" | "rejected_stale_generation" | "protected_alias" | "retained_same_handle" }
  | { status: "installed" | "cleared"; displaced: H | null };

interface Slot<H> {
  lease: ChannelLease;
  generation: number;
  current: H | null;
  independent: H | null;
}

interface Custody<H> {
  request: CustodyRequest;
  receipt?: CustodyReceipt<H>;
  terminal?: CandidateTerminal;
}

export class LiteratureHandleRegistry<H> {
  readonly ownerInstanceToken: object = Object.freeze({});
  readonly consumerScopeId: string = randomUuid() ?? `scope-${Date.now()}-${Math.random()}`;
  private readonly slots = new Map<LiteratureChannel, Slot<H>>();
  private readonly custody = new Map<string, Custody<H>>();
  private readonly residuals = new Set<H>();
  private nextRequest = 0;

  /** A fresh lease for the channel; the slot it replaces, with its handles, is forgotten. */
  mountChannel(literatureId: string, channel: LiteratureChannel): ChannelLease {
    const lease: ChannelLease = Object.freeze({ ownerInstanceToken: this.ownerInstanceToken, channelMountToken: Object.freeze({}), slotLeaseId: Object.freeze({}), literatureId, channel });
    this.slots.set(channel, { lease, generation: 0, current: null, independent: null });
    return lease;
  }

  isCurrentLease(lease: ChannelLease | undefined): boolean {
    return !!lease && lease.ownerInstanceToken === this.ownerInstanceToken && this.slots.get(lease.channel)?.lease === lease;
  }

  unmountChannel(lease: ChannelLease): boolean {
    if (!this.isCurrentLease(lease)) return false;
    this.slots.delete(lease.channel);
    return true;
  }

  protectCurrent(lease: ChannelLease, handle: H): boolean {
    const slot = this.slotOf(lease);
    if (!slot) return false;
    slot.current = handle;
    return true;
  }

  releaseCurrent(lease: ChannelLease, handle: H): boolean {
    const slot = this.slotOf(lease);
    if (!slot || slot.current !== handle) return false;
    slot.current = null;
    return true;
  }

  replaceIndependent(lease: ChannelLease, generation: number, handle: H | null): ReplaceAnswer<H> {
    if (lease.ownerInstanceToken !== this.ownerInstanceToken) return { status: "rejected_stale_owner_lease" };
    const slot = this.slotOf(lease);
    if (!slot) return { status: "rejected_stale_channel_lease" };
    if (generation < slot.generation) return { status: "rejected_stale_generation" };
    slot.generation = generation;
    if (handle !== null && handle === slot.independent) return { status: "retained_same_handle" };
    if (handle !== null && this.isProtected(handle)) return { status: "protected_alias" };
    const displaced = slot.independent;
    slot.independent = handle;
    return { status: handle === null ? "cleared" : "installed", displaced };
  }

  getIndependent(lease: ChannelLease): H | null {
    return this.slotOf(lease)?.independent ?? null;
  }

  /** A handle the registry holds anywhere: a residual, or the current or independent handle of a slot. */
  isProtected(handle: H): boolean {
    if (this.residuals.has(handle)) return true;
    for (const slot of this.slots.values()) if (slot.current === handle || slot.independent === handle) return true;
    return false;
  }

  preserveCleanupBlockedResidual(handle: H): void {
    this.residuals.add(handle);
  }

  clearCleanupBlockedResidual(handle: H): boolean {
    return this.residuals.delete(handle);
  }

  cleanupBlockedResiduals(): H[] {
    return [...this.residuals];
  }

  /** A custody request for a candidate produced under the lease; none when the lease or generation is stale. */
  beginCandidate(lease: ChannelLease, producer: CandidateProducer, generation: number): CustodyRequest | null {
    const slot = this.slotOf(lease);
    if (!slot || generation < slot.generation) return null;
    slot.generation = generation;
    const request: CustodyRequest = Object.freeze({
      ownerInstanceToken: this.ownerInstanceToken, channelMountToken: lease.channelMountToken, slotLeaseId: lease.slotLeaseId,
      custodyRequestToken: `${this.consumerScopeId}:custody:${++this.nextRequest}`, literatureId: lease.literatureId, channel: lease.channel, producer, replacementGeneration: generation,
    });
    this.custody.set(request.custodyRequestToken, { request });
    return request;
  }

  verifyReceipt(request: CustodyRequest, receipt: CustodyReceipt<H> | null | undefined): boolean {
    const entry = this.custody.get(request.custodyRequestToken);
    if (!entry || entry.request !== request || entry.terminal || !receipt) return false;
    const filled = (value: unknown) => typeof value === "string" && value !== "";
    const matches = receipt.ownerInstanceToken === this.ownerInstanceToken && receipt.custodyRequestToken === request.custodyRequestToken
      && receipt.literatureId === request.literatureId && receipt.channel === request.channel && receipt.producer === request.producer
      && receipt.handle !== null && receipt.handle !== undefined && (typeof receipt.handle !== "string" || receipt.handle !== "")
      && filled(receipt.operationId) && filled(receipt.consumerId);
    if (matches) entry.receipt = receipt;
    return matches;
  }

  /** Ends a custody request; only the first terminal counts. */
  completeCandidate(request: CustodyRequest, terminal: CandidateTerminal): boolean {
    const entry = this.custody.get(request.custodyRequestToken);
    if (!entry || entry.request !== request || entry.terminal) return false;
    entry.terminal = terminal;
    return true;
  }

  getCandidateTerminal(request: CustodyRequest): CandidateTerminal | undefined {
    return this.custody.get(request.custodyRequestToken)?.terminal;
  }

  protectedHandles(): H[] {
    const handles = new Set<H>(this.residuals);
    for (const slot of this.slots.values()) {
      if (slot.current !== null) handles.add(slot.current);
      if (slot.independent !== null) handles.add(slot.independent);
    }
    return [...handles];
  }

  private slotOf(lease: ChannelLease): Slot<H> | undefined {
    return this.isCurrentLease(lease) ? this.slots.get(lease.channel) : undefined;
  }
}
