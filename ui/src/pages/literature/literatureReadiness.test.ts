// The Literature detail follows the window's readiness inspector: what it answers for an entry's
// two manuscripts decides "打开编辑器" and the retry offer. An inspection that cannot run answers
// "not verified", and so does one whose owner authority refuses the entry or its project as not
// writable; one that cannot acquire its owner authority otherwise fails the detail load.
import { describe, expect, it } from "vitest";
import { createManuscriptReadinessInspector, type PathAvailability, type ReadinessKey } from "../../manuscript/readiness/readiness";
import { resolveBindingIdentity } from "../../services/manuscriptBindingService";
import { connectLiteratureReadiness, readLiteratureReadiness } from "../../services/windowLiteratureContext";
import { ownerAuthorityRunner } from "../../manuscriptWindows/readiness/windowReadiness";
import { ownerAuthorityUnavailable } from "../../data/authority/planningAuthority";
import { aggregateDetail, degradationNoticeKey, type Catalog } from "./literatureModel";
import { closesGeneration, readOnlyNoticeKey, readOnlyReasonOf } from "./literatureReadOnly";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const FILE = { literature_outline: "literature-outline.md", dedicated_notes: "dedicated-notes.md" } as const;
const ref = (id: string, kind: "file" | "folder", path: string, channel: string): Row => ({
  id, ownerType: "literature", ownerId: "l1", resourceKind: kind, fileRole: kind === "folder" ? "defaultFolder" : "manuscript", locationMode: "managed",
  manuscriptChannel: channel, path, pathIdentityKey: path, deletedAt: null,
});

type OwnerAuthority = Parameters<typeof createManuscriptReadinessInspector>[0]["withOwnerAuthority"];
const grantedAuthority: OwnerAuthority = async (_key, body) => body({
  ownerScope: { status: "active", source: "planning-owner-authority-port", verifiedAt: "t" },
  eligibility: { authority: "owner-lifecycle-eligibility", status: "eligible", allowedIntents: [], checkedAt: "t", provenance: [] },
});

/** Entry l1 with its two channels; the notes may sit in another folder, and paths may answer otherwise. */
function inspector(notesFolder = `${ROOT}/l1`, paths: Record<string, PathAvailability> = {}, withOwnerAuthority: OwnerAuthority = grantedAuthority) {
  const refs: Row[] = [ref("folder-1", "folder", `${ROOT}/l1`, "literature_outline")];
  if (notesFolder !== `${ROOT}/l1`) refs.push(ref("folder-2", "folder", notesFolder, "dedicated_notes"));
  const bindings = (["literature_outline", "dedicated_notes"] as const).map((channel) => {
    const folder = channel === "dedicated_notes" ? notesFolder : `${ROOT}/l1`;
    refs.push(ref(`m-${channel}`, "file", `${folder}/${FILE[channel]}`, channel));
    return { ownerType: "literature", ownerId: "l1", manuscriptChannel: channel, defaultFolderFileRefId: folder === `${ROOT}/l1` ? "folder-1" : "folder-2", defaultManuscriptFileRefId: `m-${channel}`, currentFileRefId: `m-${channel}`, deletedAt: null };
  });
  return createManuscriptReadinessInspector({
    resolveBindingIdentity: async (key: ReadinessKey) => resolveBindingIdentity(key, { binding: bindings.find((b) => b.manuscriptChannel === key.manuscriptChannel) ?? null, fileRefs: refs }),
    readActiveFileRef: async (id) => refs.find((r) => r.id === id),
    getManagedRootStatus: async () => ({ status: "configured", configuredRoot: ROOT, managedRoot: ROOT, access: "ready", durableState: "CONFIGURED", readinessState: "READY" }),
    inspectPathMetadata: async ({ path, resourceKind }) => paths[path] ?? { status: "available", actualKind: resourceKind, canonicalPath: path, isSymlink: false },
    withOwnerAuthority,
    now: () => "2026-05-01T00:00:00.000Z",
  });
}

const catalog: Catalog = { status: "ready", projects: [] };
// The detail load reads the inspection as the literature context does: a thrown inspection fails it.
async function detailWith(inspect: (id: string) => Promise<Row>) {
  connectLiteratureReadiness(inspect);
  return aggregateDetail({ id: "l1" }, catalog, async () => ({ literature: { id: "l1" }, provisioningReadiness: await readLiteratureReadiness("l1") }));
}

describe("literature detail from the readiness inspector", () => {
  it.each<[string, (id: string) => Promise<Row>, object, string[]]>([
    ["a whole workspace", (id) => inspector().inspectLiterature({ ownerId: id, requestedAt: "t" }) as never, { canOpenOutline: true, canOpenNotes: true }, []],
    ["notes in a second folder", (id) => inspector(`${ROOT}/l1-notes`).inspectLiterature({ ownerId: id, requestedAt: "t" }) as never, { canOpenOutline: true, canOpenNotes: true }, ["manuscript-readiness-degraded"]],
    ["a current file whose path cannot be verified", (id) => inspector(undefined, { [`${ROOT}/l1/dedicated-notes.md`]: { status: "not_verified" } }).inspectLiterature({ ownerId: id, requestedAt: "t" }) as never, { canOpenOutline: true, canOpenNotes: false }, ["manuscript-readiness-degraded"]],
    ["a missing outline", (id) => inspector(undefined, { [`${ROOT}/l1/literature-outline.md`]: { status: "missing" } }).inspectLiterature({ ownerId: id, requestedAt: "t" }) as never, { canOpenOutline: false, canOpenNotes: true }, ["physical-file-missing"]],
    ["an inspection that cannot run", async () => { throw new Error("MANUSCRIPT_READINESS_INSPECTOR_UNAVAILABLE"); }, { canOpenOutline: false, canOpenNotes: false }, ["manuscript-readiness-degraded"]],
  ])("%s", async (_label, inspect, capabilities, kinds) => {
    const result = await detailWith(inspect);
    expect(result).toMatchObject({ managementDetail: { capabilities, degradationKinds: kinds } });
  });

  it("keeps the code of an inspection that cannot run as its blocker, so the retry is offered", async () => {
    connectLiteratureReadiness(async () => { throw new Error("MANUSCRIPT_READINESS_INSPECTOR_UNAVAILABLE"); });
    expect(await readLiteratureReadiness("l1")).toMatchObject({
      readiness: { defaultResourceReady: "not-verified", currentResourceReady: "not-verified" }, blockers: [{ code: "MANUSCRIPT_READINESS_INSPECTOR_UNAVAILABLE" }],
    });
  });

  // The authority checks the project before the entry: an archived entry of an archived project gets the project's code.
  it.each<[string, string, Catalog, string, string | undefined, boolean?]>([
    ["an archived entry", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE", { status: "ready", projects: [{ id: "p1", status: "active" }] }, "entryArchived", "literatureArchivedNotice", true],
    ["an entry of an archived project", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { status: "ready", projects: [{ id: "p1", status: "archived" }] }, "projectArchived", "literatureProjectArchivedNotice"],
    ["an archived entry of an archived project", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { status: "ready", projects: [{ id: "p1", status: "archived" }] }, "entryAndProjectArchived", "literatureEntryAndProjectArchivedNotice", true],
    ["an entry of a soft-deleted project", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { status: "ready", projects: [] }, "projectGone", undefined],
    ["an entry of a missing project", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND", { status: "ready", projects: [] }, "projectGone", undefined],
  ])("loads %s, which the authority refuses as not writable, with its stored texts and nothing ready", async (_label, code, projects, reason, notice, isArchived = false) => {
    const acquireWhenFree = async () => ({ status: "NotWritable", code });
    const authority = ownerAuthorityRunner({ acquireWhenFree, release: async () => ({}) } as never);
    connectLiteratureReadiness((id) => inspector(undefined, {}, authority).inspectLiterature({ ownerId: id, requestedAt: "t" }) as never);
    const row = { id: "l1", primaryProjectId: "p1", isArchived };
    const readContext = { structuredOutline: { mainConclusion: "Roots grow deeper" } };
    const result = await aggregateDetail(row, projects, async () => ({ literature: row, readContext, provisioningReadiness: await readLiteratureReadiness("l1") }));
    expect(result).toMatchObject({
      status: "degraded", detailContext: { readContext, provisioningReadiness: { blockers: [{ code }] } },
      managementDetail: { capabilities: { canOpenOutline: false, canOpenNotes: false } },
    });
    const management = result.status === "degraded" ? result.managementDetail : undefined;
    const why = readOnlyReasonOf(management, projects);
    expect(why).toBe(reason);
    // A gone project keeps the relation's own notice ("关联课题不存在或已删除。…").
    expect(readOnlyNoticeKey(management, why)).toBe(notice);
    expect(degradationNoticeKey(management)).toBe(notice ? "noticeDegraded" : "noticeOrphaned");
  });

  it.each([
    ["the catalog could not read", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { status: "unavailable" }],
    ["the catalog could not read", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND", { status: "unavailable" }],
    ["the catalog lists as active", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { status: "ready", projects: [{ id: "p1", status: "active" }] }],
  ] as [string, string, Catalog][])("closes writes for a project refusal whose project %s (%s), keeping the relation's notice", async (_label, code, catalog) => {
    connectLiteratureReadiness(async () => { throw ownerAuthorityUnavailable(code); });
    const row = { id: "l1", primaryProjectId: "p1" };
    const result = await aggregateDetail(row, catalog, async () => ({ literature: row, provisioningReadiness: await readLiteratureReadiness("l1") }));
    const management = result.status === "degraded" ? result.managementDetail : undefined;
    expect(management?.detailContext).not.toBeNull();
    const why = readOnlyReasonOf(management, catalog);
    expect([why, closesGeneration(why), readOnlyNoticeKey(management, why)]).toEqual(["projectUnwritable", true, undefined]);
  });

  it.each([
    ["refused", async () => ({ status: "LeaseUnavailable", code: "AUTHORITY_LEASE_CONFLICT" })],
    ["unreachable", async () => { throw new Error("AUTHORITY_TRANSPORT_FAILED"); }],
  ])("fails the detail load when the owner authority is %s, without a detail context", async (_label, acquireWhenFree) => {
    const authority = ownerAuthorityRunner({ acquireWhenFree, release: async () => ({}) } as never);
    const result = await detailWith((id) => inspector(undefined, {}, authority).inspectLiterature({ ownerId: id, requestedAt: "t" }) as never);
    expect(result).toMatchObject({
      status: "degraded", detailContext: null,
      managementDetail: { detailContext: null, manuscriptReadiness: "blocked", degradationKinds: ["detail-aggregation-failed"], capabilities: { canOpenOutline: false, canOpenNotes: false } },
    });
  });
});
