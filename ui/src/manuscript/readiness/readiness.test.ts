import { describe, expect, it } from "vitest";
import { resolveBindingIdentity } from "../../services/manuscriptBindingService";
import type { ManagedRootStatus } from "../../services/managedRoot";
import {
  aggregateReadiness, classifyProvisioningRecovery, createManuscriptReadinessInspector, MANUSCRIPT_OWNER_CHANNELS, type PathAvailability, type ReadinessKey, type ReadinessPorts, type ReadinessVerdicts,
} from "./readiness";
import { ownerAuthorityRunner } from "../../manuscriptWindows/readiness/windowReadiness";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const CONFIGURED: ManagedRootStatus = { status: "configured", configuredRoot: ROOT, managedRoot: ROOT, access: "ready", durableState: "CONFIGURED", readinessState: "READY" };

const ref = (id: string, ownerType: string, ownerId: string, kind: "file" | "folder", path: string, extra: Row = {}): Row => ({
  id, ownerType, ownerId, resourceKind: kind, fileRole: kind === "folder" ? "defaultFolder" : "manuscript", locationMode: "managed", manuscriptChannel: "primary",
  path, pathIdentityKey: path, deletedAt: null, ...extra,
});

/** An owner's binding with its three slots and the file references they name. */
function workspace(ownerType: string, ownerId: string, folder: string, fileName: string, overrides: { manuscript?: Row; current?: Row } = {}) {
  const refs = [
    ref(`${ownerId}-folder`, ownerType, ownerId, "folder", folder),
    ref(`${ownerId}-default`, ownerType, ownerId, "file", `${folder}/${fileName}`, overrides.manuscript),
    ref(`${ownerId}-current`, ownerType, ownerId, "file", `${folder}/${fileName}`, overrides.current),
  ];
  const binding = {
    id: `${ownerId}-binding`, ownerType, ownerId, manuscriptChannel: "primary", defaultFolderFileRefId: refs[0]!.id, defaultManuscriptFileRefId: refs[1]!.id, currentFileRefId: refs[2]!.id, deletedAt: null,
  };
  return { binding, refs };
}

function fakePorts(data: { bindings: Row[]; refs: Row[]; root?: ManagedRootStatus; paths?: Record<string, PathAvailability>; deletedOwners?: string[]; throwing?: Set<string> }) {
  const calls: string[] = [];
  // Like the backend: every inspection permit leases the managed root, and a window that already
  // holds a lease on a key is refused a second one.
  let held = 0;
  const ports: ReadinessPorts = {
    resolveBindingIdentity: async (key: ReadinessKey) => {
      if (data.throwing?.has("binding")) throw new Error("db down");
      const binding = data.bindings.find((b) => b.ownerType === key.ownerType && b.ownerId === key.ownerId && b.manuscriptChannel === key.manuscriptChannel);
      return resolveBindingIdentity(key, { binding: binding ?? null, fileRefs: data.refs });
    },
    readActiveFileRef: async (id) => {
      if (data.throwing?.has("fileRef")) throw new Error("read failed");
      return data.refs.find((r) => r.id === id && !r.deletedAt);
    },
    getManagedRootStatus: async () => {
      if (data.throwing?.has("root")) throw new Error("no root");
      return data.root ?? CONFIGURED;
    },
    inspectPathMetadata: async ({ path, resourceKind }) => {
      calls.push(`inspect:${path}`);
      if (data.throwing?.has("path")) throw new Error("stat failed");
      return data.paths?.[path] ?? { status: "available", actualKind: resourceKind, canonicalPath: path, isSymlink: false };
    },
    withOwnerAuthority: async (key, body) => {
      if (held > 0) throw new Error("AUTHORITY_LEASE_CONFLICT");
      held += 1;
      calls.push(`acquire:${key.ownerType}:${key.ownerId}`);
      try {
        const status = data.deletedOwners?.includes(key.ownerId) ? "deleted" as const : "active" as const;
        return await body({
          ownerScope: { status, source: "planning-owner-authority-port", verifiedAt: "t" },
          eligibility: { authority: "owner-lifecycle-eligibility", status: "eligible", allowedIntents: [], checkedAt: "t", provenance: [] },
        });
      } finally {
        held -= 1;
        calls.push(`release:${key.ownerType}:${key.ownerId}`);
      }
    },
    now: () => "2026-05-01T00:00:00.000Z",
  };
  return { inspector: createManuscriptReadinessInspector(ports), calls };
}

const request = (ownerType: string, ownerId: string, manuscriptChannel = "primary") => ({ request: { intent: "inspect-readiness", requestedAt: "t", key: { ownerType, ownerId, manuscriptChannel } } });
const verdicts = (r: { readiness: ReadinessVerdicts }) => [r.readiness.readReady, r.readiness.writeReady, r.readiness.defaultResourceReady, r.readiness.currentResourceReady];

describe("readiness inspection of one owner channel", () => {
  it("a whole workspace is resource-ready, yet never read- or write-ready from metadata alone", async () => {
    const ws = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md");
    const { inspector, calls } = fakePorts({ bindings: [ws.binding], refs: ws.refs });
    const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
    expect(verdicts(report)).toEqual(["not-verified", "not-verified", "ready", "ready"]);
    expect(report.blockers.map((b) => b.code)).toEqual(["MANUSCRIPT_READ_PERMISSION_NOT_VERIFIED", "MANUSCRIPT_WRITE_PERMISSION_NOT_VERIFIED"]);
    expect(Object.values(report.facts).every((f) => f.checkedAt === "2026-05-01T00:00:00.000Z" && f.provenance.markdownBytesRead === 0)).toBe(true);
    expect(calls[0]).toBe("acquire:experiment:e1");
    expect(calls.at(-1)).toBe("release:experiment:e1");
  });

  it("an owner without a binding: identities not ready, paths not verified, no verdict ready", async () => {
    const { inspector, calls } = fakePorts({ bindings: [], refs: [] });
    const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
    expect(report.identity.status).toBe("not-found");
    for (const prefix of ["default-folder", "default-manuscript", "current-manuscript"]) {
      expect(report.facts[`${prefix}-identity`]).toMatchObject({ state: "not-ready" });
      expect(report.facts[`${prefix}-exists`]).toMatchObject({ state: "not-verified" });
    }
    expect([report.facts["default-binding"]?.state, report.facts["current-binding"]?.state]).toEqual(["not-ready", "not-ready"]);
    expect(report.facts["default-binding"]?.blockerCode).toBe("MANUSCRIPT_BINDING_NOT_FOUND");
    expect(verdicts(report)).not.toContain("ready");
    expect(calls.filter((c) => c.startsWith("inspect:"))).toEqual([]);
  });

  it("a default manuscript off its canonical place blocks the default resources", async () => {
    const ws = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md", { manuscript: { path: `${ROOT}/p/e1/other.md`, pathIdentityKey: `${ROOT}/p/e1/other.md` } });
    const { inspector } = fakePorts({ bindings: [ws.binding], refs: ws.refs });
    const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
    expect(report.readiness.defaultResourceReady).toBe("not-ready");
    expect(report.facts["default-manuscript-contained"]).toMatchObject({ state: "not-ready", blockerCode: "MANUSCRIPT_PROVISIONING_CANONICAL_PLACEMENT_MISMATCH" });
    // The rewritten fact keeps its first place in the order.
    expect(Object.keys(report.facts).indexOf("default-manuscript-contained")).toBeLessThan(Object.keys(report.facts).indexOf("current-manuscript-identity"));
  });

  it("an external current manuscript needs no root; a managed one without root is not contained", async () => {
    const ws = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md", { current: { locationMode: "external", path: "/home/u/notes.md", pathIdentityKey: "/home/u/notes.md" } });
    const unconfigured: ManagedRootStatus = { status: "unconfigured", configuredRoot: null, managedRoot: null, access: "unavailable", durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", errorCode: "MANAGED_ROOT_UNCONFIGURED" };
    const { inspector } = fakePorts({ bindings: [ws.binding], refs: ws.refs, root: unconfigured });
    const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
    expect(report.readiness.currentResourceReady).toBe("ready");
    expect(report.facts["default-folder-contained"]).toMatchObject({ state: "not-ready", blockerCode: "MANUSCRIPT_MANAGED_ROOT_NOT_VERIFIED" });
    expect(["exists", "actual-type", "no-escape"].map((s) => report.facts[`default-folder-${s}`]?.state)).toEqual(["not-verified", "not-verified", "not-verified"]);
  });

  it.each([
    ["missing", { status: "missing" }, ["not-ready", "not-verified", "not-verified", "not-verified"], "MANUSCRIPT_RESOURCE_MISSING"],
    ["wrong type", { status: "wrong_type", actualKind: "folder" }, ["ready", "not-ready", "not-verified", "not-verified"], "MANUSCRIPT_RESOURCE_WRONG_TYPE"],
    ["outside the root", { status: "available", actualKind: "file", canonicalPath: "/elsewhere/e.md" }, ["ready", "ready", "not-ready", "not-ready"], "MANUSCRIPT_RESOURCE_OUTSIDE_MANAGED_ROOT"],
    ["a link inside", { status: "available", actualKind: "file", canonicalPath: `${ROOT}/p/e1/experiment.md`, isSymlink: true }, ["ready", "ready", "ready", "not-ready"], "MANUSCRIPT_RESOURCE_SYMLINK_JUNCTION_REPARSE_ESCAPE"],
    ["placement invalid by link", { status: "managed_placement_invalid", actualKind: "file", isSymlink: true, errorCode: "X" }, ["ready", "ready", "not-ready", "not-ready"], "X"],
    ["not verified", { status: "unavailable", errorCode: "busy" }, ["not-verified", "not-verified", "not-verified", "not-verified"], "busy"],
  ])("current manuscript %s", async (_name, availability, states, code) => {
    const ws = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md");
    const { inspector } = fakePorts({ bindings: [ws.binding], refs: ws.refs, paths: { [`${ROOT}/p/e1/experiment.md`]: availability as PathAvailability } });
    const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
    const facts = ["exists", "actual-type", "contained", "no-escape"].map((s) => report.facts[`current-manuscript-${s}`]!);
    expect(facts.map((f) => f.state)).toEqual(states);
    expect(facts.map((f) => f.blockerCode)).toContain(code);
  });

  it("failed reads become not-verified facts, never a failed inspection", async () => {
    const ws = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md");
    for (const failing of ["binding", "fileRef", "path", "root"]) {
      const { inspector } = fakePorts({ bindings: [ws.binding], refs: ws.refs, throwing: new Set([failing]) });
      const report = await inspector.inspectOwnerChannel(request("experiment", "e1"));
      expect(report.facts["current-manuscript-exists"]?.state, failing).not.toBe("ready");
      expect(report.facts["current-manuscript-exists"]?.state, failing).not.toBe("not-ready");
    }
  });

  it("refuses another intent and an unknown owner channel", async () => {
    const { inspector } = fakePorts({ bindings: [], refs: [] });
    await expect(inspector.inspectOwnerChannel({ request: { intent: "write", requestedAt: "t", key: { ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary" } } }))
      .rejects.toThrow("MANUSCRIPT_READINESS_INSPECTION_INTENT_REQUIRED");
    await expect(inspector.inspectOwnerChannel(request("experiment", "e1", "notes"))).rejects.toThrow("MANUSCRIPT_PROVISIONING_OWNER_CHANNEL_NOT_SUPPORTED");
  });
});

describe("readiness of a run under its experiment", () => {
  const parent = workspace("experiment", "e1", `${ROOT}/p/e1`, "experiment.md");
  it("without the parent the default resources stay unverified", async () => {
    const run = workspace("experimentRun", "r1", `${ROOT}/p/e1/runs/r1`, "experiment-run.md");
    const { inspector } = fakePorts({ bindings: [parent.binding, run.binding], refs: [...parent.refs, ...run.refs] });
    const report = await inspector.inspectOwnerChannel(request("experimentRun", "r1"));
    expect(report.readiness.defaultResourceReady).toBe("not-verified");
    expect(report.parentPlacementReadiness).toBe("not-verified");
    expect(report.facts["parent-experiment-active"]?.blockerCode).toBe("MANUSCRIPT_RUN_PARENT_INPUT_MISSING");
  });

  it.each([
    ["inside the parent folder", `${ROOT}/p/e1/runs/r1`, [], "ready", "ready"],
    ["beside the parent folder", `${ROOT}/p/r1`, [], "not-ready", "not-ready"],
    ["under a deleted parent", `${ROOT}/p/e1/runs/r1`, ["e1"], "not-ready", "not-ready"],
  ])("a run folder %s", async (_name, folder, deletedOwners, placement, defaults) => {
    const run = workspace("experimentRun", "r1", folder, "experiment-run.md");
    const { inspector, calls } = fakePorts({ bindings: [parent.binding, run.binding], refs: [...parent.refs, ...run.refs], deletedOwners });
    const report = await inspector.inspectOwnerChannel({ ...request("experimentRun", "r1"), parentExperiment: { ownerId: "e1" } });
    expect(report.parentPlacementReadiness).toBe(placement);
    expect(report.readiness.defaultResourceReady).toBe(defaults);
    // The parent's permit is taken only once the run's is given back.
    expect(calls.filter((c) => !c.startsWith("inspect:"))).toEqual(["acquire:experimentRun:r1", "release:experimentRun:r1", "acquire:experiment:e1", "release:experiment:e1"]);
  });
});

describe("literature readiness", () => {
  const channels = (notesFolder: string) => {
    const refs: Row[] = [];
    const bindings: Row[] = [];
    for (const [channel, file, folder] of [["literature_outline", "literature-outline.md", "/data/root/l1"], ["dedicated_notes", "dedicated-notes.md", notesFolder]] as const) {
      const folderId = folder === "/data/root/l1" ? "l1-folder" : "l1-folder-2";
      if (!refs.some((r) => r.id === folderId)) refs.push(ref(folderId, "literature", "l1", "folder", folder));
      refs.push(ref(`l1-${channel}`, "literature", "l1", "file", `${folder}/${file}`, { manuscriptChannel: channel }));
      bindings.push({ id: `b-${channel}`, ownerType: "literature", ownerId: "l1", manuscriptChannel: channel, defaultFolderFileRefId: folderId, defaultManuscriptFileRefId: `l1-${channel}`, currentFileRefId: `l1-${channel}`, deletedAt: null });
    }
    return { refs, bindings };
  };

  it("one shared folder is whole; two folders break the shared identity", async () => {
    const shared = await fakePorts(channels("/data/root/l1")).inspector.inspectLiterature({ ownerId: "l1", requestedAt: "t" });
    expect(shared.sharedFolderIdentity.state).toBe("ready");
    expect(shared.readiness.defaultResourceReady).toBe("ready");
    const split = await fakePorts(channels("/data/root/l1-notes")).inspector.inspectLiterature({ ownerId: "l1", requestedAt: "t" });
    expect(split.sharedFolderIdentity).toMatchObject({ state: "not-ready", blockerCode: "LITERATURE_SHARED_FOLDER_IDENTITY_MISMATCH" });
    expect([split.readiness.writeReady, split.readiness.defaultResourceReady]).toEqual(["not-ready", "not-ready"]);
    expect(split.blockers.at(-1)?.factKind).toBe("shared-folder-identity-match");
  });
});

describe("aggregation, the channel table and recovery kinds", () => {
  it.each([
    [[], "not-verified"],
    [["ready", "ready"], "ready"],
    [["ready", undefined], "not-verified"],
    [["not-verified", "not-ready"], "not-ready"],
    [["ready", "not-verified"], "not-verified"],
  ] as const)("aggregate %j is %s", (items, expected) => {
    expect(aggregateReadiness([...items])).toBe(expected);
  });

  it("holds one row per owner channel, the run's with its parent facts", () => {
    expect(MANUSCRIPT_OWNER_CHANNELS.map((d) => `${d.ownerType}/${d.manuscriptChannel}/${d.defaultFilename}/${d.migrationOrder}`)).toEqual([
      "experiment/primary/experiment.md/1", "experimentRun/primary/experiment-run.md/2", "review/primary/review.md/3", "resultItem/primary/result-item.md/4",
      "finding/primary/finding.md/4", "outputCandidate/primary/output-candidate.md/4", "outputGap/primary/output-gap.md/4", "researchOutput/primary/research-output.md/4",
      "literature/literature_outline/literature-outline.md/5", "literature/dedicated_notes/dedicated-notes.md/5",
    ]);
    expect(MANUSCRIPT_OWNER_CHANNELS[1]!.mandatoryFacts.defaultResourceReady.slice(0, 7)).toEqual([
      "parent-experiment-active", "parent-default-folder-identity", "parent-default-folder-exists", "parent-default-folder-actual-type",
      "parent-default-folder-contained", "parent-default-folder-no-escape", "child-placement-unique",
    ]);
    expect(Object.isFrozen(MANUSCRIPT_OWNER_CHANNELS[0])).toBe(true);
  });

  it.each([
    ["transient", "retryable", true, "retry"],
    ["canonical-resource-missing", "repair-required", false, "repair"],
    ["multi-channel-partial", "provisioning-recovery-required", false, "recover"],
    ["owner-deleted", "lifecycle-decision-required", false, "lifecycle-decision"],
    ["symlink-escape", "blocked", false, "stop"],
  ])("classifies %s", (kind, classification, retryable, nextAction) => {
    expect(classifyProvisioningRecovery({ kind, causeCode: "C" })).toEqual({ classification, code: "C", originalCauseCode: "C", retryable, nextAction });
  });
});

describe("the shared inspector's owner authority", () => {
  it("acquires a provisioning-read permit, builds the context and always releases it", async () => {
    const released: unknown[] = [];
    const handle = { leaseRequests: [] };
    const port = {
      acquireWhenFree: async (req: Row) => {
        expect(req).toMatchObject({ intent: "provisioningRead", requestId: "readiness-experiment-e1-primary", scope: "primary" });
        return { status: "Validated", handle, authority: { ownerLifecycle: "deleted", derivedEligibility: "eligible", evidenceDigest: "abc" }, context: undefined };
      },
      release: async (h: unknown) => { released.push(h); return { status: "Released" }; },
    };
    const run = ownerAuthorityRunner(port as never, () => "now");
    const context = await run({ ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary" }, async (c) => c);
    expect(context.ownerScope.status).toBe("deleted");
    expect(context.eligibility.provenance).toEqual(["planning-owner-authority-port", "evidence:abc"]);
    await expect(run({ ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary" }, async () => { throw new Error("boom"); })).rejects.toThrow("boom");
    expect(released).toEqual([handle, handle]);
    const refused = ownerAuthorityRunner({ acquireWhenFree: async () => ({ status: "Refused", code: "PLANNING_OWNER_DELETED" }), release: async () => ({}) } as never);
    await expect(refused({ ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary" }, async () => 1)).rejects.toThrow("PLANNING_OWNER_DELETED");
  });
});
