import { describe, expect, it } from "vitest";
import { LiteratureHandleRegistry, type CustodyReceipt, type CustodyRequest } from "./literatureHandleRegistry";

const receiptOf = (registry: LiteratureHandleRegistry<string>, request: CustodyRequest, patch: Partial<CustodyReceipt<string>> = {}): CustodyReceipt<string> => ({
  ownerInstanceToken: registry.ownerInstanceToken, custodyRequestToken: request.custodyRequestToken, literatureId: request.literatureId, channel: request.channel,
  producer: request.producer, handle: "copy", operationId: "op-1", consumerId: "consumer-1", ...patch,
});

describe("literature handle registry", () => {
  it("answers every kind of independent replacement", () => {
    const registry = new LiteratureHandleRegistry<string>();
    const outline = registry.mountChannel("lit-1", "literature_outline");
    const notes = registry.mountChannel("lit-1", "dedicated_notes");
    registry.protectCurrent(notes, "notes-current");
    const foreign = { ...outline, ownerInstanceToken: {} };
    expect(registry.replaceIndependent(outline, 1, "a")).toEqual({ status: "installed", displaced: null });
    expect(registry.replaceIndependent(outline, 1, "a")).toEqual({ status: "retained_same_handle" });
    expect(registry.replaceIndependent(outline, 0, "b")).toEqual({ status: "rejected_stale_generation" });
    expect(registry.replaceIndependent(outline, 2, "notes-current")).toEqual({ status: "protected_alias" });
    expect(registry.replaceIndependent(foreign, 3, "b")).toEqual({ status: "rejected_stale_owner_lease" });
    expect(registry.replaceIndependent(outline, 2, "b")).toEqual({ status: "installed", displaced: "a" });
    expect(registry.replaceIndependent(outline, 2, null)).toEqual({ status: "cleared", displaced: "b" });
    const remounted = registry.mountChannel("lit-1", "literature_outline");
    expect(registry.isCurrentLease(outline)).toBe(false);
    expect(registry.replaceIndependent(outline, 9, "c")).toEqual({ status: "rejected_stale_channel_lease" });
    expect(registry.replaceIndependent(remounted, 0, "c")).toEqual({ status: "installed", displaced: null });
  });

  it("protects current, independent and residual handles across both channels", () => {
    const registry = new LiteratureHandleRegistry<string>();
    const outline = registry.mountChannel("lit-1", "literature_outline");
    const notes = registry.mountChannel("lit-1", "dedicated_notes");
    registry.protectCurrent(outline, "cur");
    registry.replaceIndependent(notes, 0, "ind");
    registry.preserveCleanupBlockedResidual("stuck");
    expect(["cur", "ind", "stuck", "other"].map((handle) => registry.isProtected(handle))).toEqual([true, true, true, false]);
    expect(registry.protectedHandles().sort()).toEqual(["cur", "ind", "stuck"]);
    expect(registry.releaseCurrent(outline, "not-it")).toBe(false);
    expect(registry.releaseCurrent(outline, "cur")).toBe(true);
    expect(registry.clearCleanupBlockedResidual("stuck")).toBe(true);
    registry.unmountChannel(notes);
    expect(registry.protectedHandles()).toEqual([]);
  });

  it("verifies receipts only for the live request they name and ends each request once", () => {
    const registry = new LiteratureHandleRegistry<string>();
    const lease = registry.mountChannel("lit-1", "dedicated_notes");
    const request = registry.beginCandidate(lease, "save-as", 2)!;
    expect(request).toMatchObject({ literatureId: "lit-1", channel: "dedicated_notes", producer: "save-as", replacementGeneration: 2 });
    expect(registry.beginCandidate(lease, "recovery", 1)).toBeNull();
    for (const patch of [{ producer: "recovery" }, { handle: null }, { operationId: "" }, { consumerId: "" }, { ownerInstanceToken: {} }, { channel: "literature_outline" }]) {
      expect(registry.verifyReceipt(request, receiptOf(registry, request, patch as Partial<CustodyReceipt<string>>))).toBe(false);
    }
    expect(registry.verifyReceipt(request, receiptOf(registry, request))).toBe(true);
    expect(registry.completeCandidate(request, "transferred")).toBe(true);
    expect(registry.completeCandidate(request, "closed")).toBe(false);
    expect(registry.getCandidateTerminal(request)).toBe("transferred");
    expect(registry.verifyReceipt(request, receiptOf(registry, request))).toBe(false);
    registry.unmountChannel(lease);
    expect(registry.beginCandidate(lease, "independent-open", 5)).toBeNull();
  });
});
