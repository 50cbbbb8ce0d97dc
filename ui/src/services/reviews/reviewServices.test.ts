import { describe, expect, it, vi } from "vitest";
import type { PlanningOwnerAuthority, Refusal, Validated } from "../../data/authority/planningAuthority";
import type { PlanningSnapshot } from "../../data/planning/envelope";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest } from "../provisioning/mainlineClient";
import { createReviewManagedEntry, managedEntryAnswerOf } from "./reviewManagedEntry";
import { buildReviewFileRefCreateInput, toReviewFileRefPathMaterialSummary } from "./reviewFileRefService";
import { createReviewManuscriptProvisioningService, type ManagedEntryAnswer, type ReviewProvisioningPorts } from "./reviewManuscriptProvisioning";
import { createReviewRestoreQueries } from "./reviewRestore";

const authority = (over: Partial<PlanningOwnerAuthority> = {}): PlanningOwnerAuthority => ({
  authorityDomain: "planning-owner", authorityVersion: 1, projectId: "p1", ownerType: "review", ownerId: "r1", projectLifecycle: "active",
  projectTitle: "Project", ownerTitle: "Review", ownerCreatedAt: "2026-01-02T00:00:00.000Z", derivedEligibility: "eligible", evidenceDigest: "d", validatedAtMonotonic: 0, ...over,
});
const validated = (over: Partial<PlanningOwnerAuthority> = {}): Validated => ({ status: "Validated", handle: { leaseRequests: [] }, authority: authority(over), context: undefined });

function provisioning(granted: Validated | Refusal, answer: ManagedEntryAnswer | Error, reviewType: string | null = "stage") {
  const ports: ReviewProvisioningPorts = {
    acquire: vi.fn(async () => granted),
    release: vi.fn(async () => undefined),
    readReviewType: async () => reviewType ?? undefined,
    provisionManagedEntry: vi.fn(async () => { if (answer instanceof Error) throw answer; return answer; }),
  };
  return { ports, service: createReviewManuscriptProvisioningService(ports) };
}

const ALL_CREATED = { workspace: "created", defaultFile: "created", folderFileRef: "created", manuscriptFileRef: "created", binding: "created", current: "created" } as const;

describe("review manuscript provisioning", () => {
  it("asks the mainline for review.md under the provisioning authority and releases it", async () => {
    const { ports, service } = provisioning(validated(), { status: "success", steps: ALL_CREATED, physicalFilePresent: true });
    const result = await service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "created" });
    expect(ports.acquire).toHaveBeenCalledWith({ intent: "provisioningWrite", requestId: "review-provisioning-r1", ownerType: "review", ownerId: "r1", scope: "primary" });
    expect(ports.provisionManagedEntry).toHaveBeenCalledWith(expect.objectContaining({
      fileName: "review.md", displayName: "复盘文稿", initialContent: "", source: "system",
      projection: { reviewId: "r1", reviewType: "stage", projectId: "p1", projectTitle: "Project", reviewTitle: "Review", reviewCreatedAt: "2026-01-02T00:00:00.000Z" },
    }));
    expect(result).toMatchObject({ completionState: "complete", metadataGap: false, physicalFilePresent: true, steps: { reviewRecord: "created", current: "created" } });
    expect(ports.release).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["skipped counts as complete", { status: "skipped", steps: { ...ALL_CREATED, binding: "reused" } }, "complete", false],
    ["a partial with no binding has a metadata gap", { status: "partial", steps: { workspace: "created", defaultFile: "created", folderFileRef: "created", manuscriptFileRef: "created" } }, "partial", true],
    ["an error fails", { status: "error", errors: [{ code: "PROVISIONING_ROOT_MISSING", message: "no root" }] }, "failed", true],
  ] as const)("%s", async (_name, answer, state, gap) => {
    const { service } = provisioning(validated(), answer as ManagedEntryAnswer);
    const result = await service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "reused" });
    expect(result.completionState).toBe(state);
    expect(result.metadataGap).toBe(gap);
    expect(result.steps.reviewRecord).toBe("reused");
  });

  it.each([
    ["NotFound", "PLANNING_AUTHORITY_OWNER_NOT_FOUND", "PROVISIONING_OWNER_NOT_FOUND", "review-record", "missing"],
    ["Deleted", "PLANNING_AUTHORITY_OWNER_DELETED", "PROVISIONING_OWNER_DELETED", "review-record", "reused"],
    ["ProjectUnavailable", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", "PROVISIONING_PROJECT_NOT_FOUND", "project-validation", "reused"],
    ["OwnerProjectMismatch", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH", "PROVISIONING_PROJECT_NOT_FOUND", "project-validation", "reused"],
    ["LeaseUnavailable", "AUTHORITY_LEASE_CONFLICT", "AUTHORITY_LEASE_CONFLICT", "authority-admission", "reused"],
  ] as const)("maps the authority refusal %s", async (status, code, expected, stage, record) => {
    const { ports, service } = provisioning({ status, code } as Refusal, { status: "success" });
    const result = await service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "reused" });
    expect(result).toMatchObject({ completionState: "failed", stage, errors: [{ code: expected }], steps: { reviewRecord: record } });
    expect(ports.provisionManagedEntry).not.toHaveBeenCalled();
    expect(ports.release).not.toHaveBeenCalled();
  });

  it("refuses an incomplete owner projection and a thrown mainline without losing the lease", async () => {
    const noType = provisioning(validated(), { status: "success" }, null);
    expect((await noType.service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "created" })).errors[0]?.code).toBe("PLANNING_AUTHORITY_REVIEW_PROJECTION_INCOMPLETE");
    expect(noType.ports.release).toHaveBeenCalledTimes(1);
    const noProjectTitle = provisioning(validated({ projectTitle: undefined }), { status: "success" });
    expect((await noProjectTitle.service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "created" })).errors[0]?.code).toBe("PLANNING_AUTHORITY_REVIEW_PROJECTION_INCOMPLETE");
    const thrown = provisioning(validated(), new Error("disk gone"));
    const result = await thrown.service.ensureReviewManuscriptProvisioning("r1", { reviewRecordState: "created" });
    expect(result).toMatchObject({ completionState: "failed", retryable: true, errors: [{ message: "disk gone" }] });
    expect(thrown.ports.release).toHaveBeenCalledTimes(1);
  });
});

describe("review path records", () => {
  it("summarises a reference by its last two components, never the full path", () => {
    const summary = toReviewFileRefPathMaterialSummary({ id: "f1", path: "/home/ana/data/run-3/table.csv", title: "", fileType: "review_material", description: "raw" });
    expect(summary).toEqual({
      fileRefId: "f1", title: "table.csv", fileType: "review_material", notes: "raw", displayName: "table.csv", pathSummary: "…/run-3/table.csv",
      isExternalPath: true, hasFullPath: true, safetyBoundary: "path_metadata_only",
    });
  });

  it("creates attachments with the review material type by default and folders as folders", () => {
    expect(buildReviewFileRefCreateInput("r1", { path: " /data/x.pdf " })).toMatchObject({ ownerType: "review", ownerId: "r1", fileType: "review_material", resourceKind: "file", fileRole: "attachment", path: "/data/x.pdf" });
    expect(buildReviewFileRefCreateInput("r1", { path: "/data/set", fileType: "data_folder" })).toMatchObject({ resourceKind: "folder" });
  });
});

describe("review restore capability", () => {
  const snapshot = (review: Record<string, unknown> | undefined, project: Record<string, unknown> | null = { id: "p1" }) =>
    ({ reviews: review ? [{ id: "r1", projectId: "p1", ...review }] : [], projects: project ? [project] : [] }) as unknown as PlanningSnapshot;
  const entry = (over: Record<string, unknown> = {}) => ({ id: "e1", entityType: "review", entityId: "r1", restoreStatus: "not_started", canRestore: true, createdByLifecycleActionId: "a1", ...over });
  const deleted = { deletedAt: "2026-02-01T00:00:00.000Z" };

  it.each([
    ["review gone", snapshot(undefined), [entry()], "review_not_found"],
    ["review live", snapshot({}), [entry()], "already_restored"],
    ["no entry", snapshot(deleted), [], "recycle_entry_unavailable"],
    ["legacy entry without its delete action", snapshot(deleted), [entry({ createdByLifecycleActionId: undefined })], "recycle_entry_unavailable"],
    ["entry already restored", snapshot(deleted), [entry({ restoreStatus: "restored", canRestore: false })], "recycle_entry_terminal"],
    ["project archived", snapshot(deleted, { id: "p1", archivedAt: "2026-02-02" }), [entry()], "parent_project_unavailable"],
    ["project gone", snapshot(deleted, null), [entry()], "parent_project_unavailable"],
    ["ready", snapshot(deleted), [entry()], "ready"],
  ] as const)("%s", async (_name, planning, entries, reason) => {
    const queries = createReviewRestoreQueries({ readPlanning: async () => planning, listRecycleEntries: async () => [...entries] });
    const answer = await queries.resolveReviewRestoreCapability("r1");
    expect(answer.reasonCode).toBe(reason);
    expect(answer.canRestore).toBe(reason === "ready");
  });

  it("answers planning_unavailable when planning cannot be read", async () => {
    const queries = createReviewRestoreQueries({ readPlanning: async () => { throw new Error("x"); }, listRecycleEntries: async () => [] });
    expect(await queries.resolveReviewRestoreCapability("r1")).toEqual({ canRestore: false, reasonCode: "planning_unavailable", userMessage: "Planning data is temporarily unavailable. Try again later." });
  });

  it("lists deleted reviews and open entries newest first, without permanently deleted ones", async () => {
    const planning = { reviews: [{ id: "a", deletedAt: "2026-01-01" }, { id: "b" }, { id: "c", deletedAt: "2026-03-01" }], projects: [] } as unknown as PlanningSnapshot;
    const entries = [entry({ id: "old", entityDeletedAt: "2026-01-01" }), entry({ id: "gone", restoreStatus: "permanently_deleted" }), entry({ id: "new", entityDeletedAt: "2026-03-01" }), { id: "x", entityType: "fileRef" }];
    const queries = createReviewRestoreQueries({ readPlanning: async () => planning, listRecycleEntries: async () => entries });
    expect((await queries.queryDeletedReviews()).map((r) => r.id)).toEqual(["c", "a"]);
    expect((await queries.queryReviewRecycleEntries()).map((e) => e.id)).toEqual(["new", "old"]);
  });
});

describe("the review's managed entry through the mainline", () => {
  const answer = (over: Partial<MainlineProvisioningAnswer>): MainlineProvisioningAnswer => ({
    status: "success", completionState: "complete", retryable: false, automaticRetry: false, errors: [], warnings: [], completedSteps: [],
    workspace: { manuscriptPaths: {}, manuscriptFileRefIds: {}, bindingIds: {} }, ...over,
  });

  it("reads the mainline steps as the review steps, the failing one failed and the rest missing", () => {
    const read = managedEntryAnswerOf(answer({
      status: "partial", stage: "establish-binding", retryable: true, errors: [{ code: "MANUSCRIPT_BINDING_WRITE_FAILED", message: "x", step: "establish-binding" }],
      completedSteps: ["ensure-directory:primary", "ensure-manuscript:primary", "register-folder-fileref:primary", "register-manuscript-fileref:primary"],
      workspace: { manuscriptPaths: { primary: "/r/review.md" }, manuscriptFileRefIds: {}, bindingIds: {} },
    }));
    expect(read).toMatchObject({ status: "partial", physicalFilePresent: true, steps: { workspace: "created", manuscriptFileRef: "created", binding: "failed" } });
    expect(read.steps?.current).toBeUndefined();
  });

  it("places review.md, named 复盘文稿, in the review's folder under the root and never provisions without a root", async () => {
    const provision = vi.fn(async (_request: MainlineProvisioningRequest) => answer({}));
    const request = {
      ownerType: "review" as const, ownerId: "r1", manuscriptChannel: "primary" as const, fileName: "review.md", displayName: "复盘文稿", initialContent: "", source: "system" as const,
      authorityRequest: { intent: "provisioningWrite" as const, requestId: "review-provisioning-r1", ownerType: "review", ownerId: "r1", scope: "primary" },
      projection: { reviewId: "r1", reviewType: "stage", projectId: "p1", projectTitle: "Soil", reviewTitle: "Spring", reviewCreatedAt: "2026-03-02T10:00:00" },
    };
    const none = createReviewManagedEntry({ provision, readManagedRoot: async () => ({ problem: "managed_root_unconfigured" }), hasDefaultManuscript: async () => false });
    expect(await none(request)).toMatchObject({ status: "failed", errors: [{ code: "PROVISIONING_ROOT_MISSING" }] });
    expect(provision).not.toHaveBeenCalled();
    const placed = createReviewManagedEntry({ provision, readManagedRoot: async () => ({ root: "/data/root" }), hasDefaultManuscript: async () => true });
    await placed(request);
    const sent = provision.mock.calls[0]![0];
    expect(sent.expectedManuscriptPaths[0]!.path.startsWith(`${sent.expectedDirectoryPath}/`)).toBe(true);
    expect(sent.expectedManuscriptPaths[0]!.path.endsWith("/review.md")).toBe(true);
    expect(sent.expectedDirectoryPath.startsWith("/data/root/projects/")).toBe(true);
    expect(sent.physical[0]).toMatchObject({ command: "provision_managed_entry", args: { ownerType: "review", allowCreateBody: false, initialContent: "" } });
    expect(sent.authorityRequest.requestId).toBe("review-provisioning-r1");
    expect(sent.manuscriptTitles).toEqual({ primary: "复盘文稿" });
  });
});
