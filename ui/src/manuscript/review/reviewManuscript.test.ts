import { describe, expect, it } from "vitest";
import { ManuscriptBlockMarkers } from "../blockCodec";
import { resolveBindingIdentity, type BindingIdentity } from "../../services/manuscriptBindingService";
import { resolveReviewCurrentManuscript, type CurrentManuscriptPorts } from "./reviewCurrentManuscript";
import { getReviewManuscriptPageState, issueKindOf, reviewManuscriptIssue } from "./reviewManuscriptPageState";
import { classifyPickedManuscript, registerPickedManuscript, resolveReviewWorkspace, type RegistrationPorts } from "./reviewWorkspace";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const FOLDER = `${ROOT}/projects/p/reviews/r1`;
const key = { ownerType: "review", ownerId: "r1", manuscriptChannel: "primary" };
const folderRef = { id: "f-folder", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: FOLDER, pathIdentityKey: FOLDER };
const manuscriptRef = (over: Row = {}) => ({
  id: "f-md", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed",
  path: `${FOLDER}/review.md`, pathIdentityKey: `${FOLDER}/review.md`, ...over,
});
const binding = (over: Row = {}) => ({ id: "b1", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", defaultFolderFileRefId: "f-folder", defaultManuscriptFileRefId: "f-md", currentFileRefId: "f-md", ...over });

function world(options: { review?: Row | null; binding?: Row | null; refs?: Row[]; liveRead?: boolean } = {}) {
  const review: Row | undefined = options.review === null ? undefined : { id: "r1", projectId: "p", reviewType: "stage", ...options.review };
  const refs = options.refs ?? [folderRef, manuscriptRef()];
  const ports: CurrentManuscriptPorts & { getReviewById(id: string): Promise<Row | undefined> } = {
    readReviewIdentity: async () => review,
    getReviewById: async () => (review && !review.deletedAt ? review : undefined),
    resolveIdentity: async (): Promise<BindingIdentity> => resolveBindingIdentity(key, { binding: options.binding === null ? null : binding(options.binding ?? {}), fileRefs: refs }),
    getFileRef: async (id) => (options.liveRead === false ? undefined : refs.find((ref) => ref.id === id && !ref.deletedAt)),
  };
  return ports;
}

describe("review current manuscript", () => {
  it.each([
    ["a missing review", world({ review: null }), "REVIEW_MANUSCRIPT_OWNER_MISSING", "Review does not exist."],
    ["a deleted review", world({ review: { deletedAt: "2026-01-01" } }), "REVIEW_MANUSCRIPT_OWNER_DELETED", "Review is deleted."],
    ["no binding", world({ binding: null }), "REVIEW_MANUSCRIPT_BINDING_MISSING", "Review primary manuscript binding does not exist."],
    ["a current file of another owner", world({ refs: [folderRef, manuscriptRef({ ownerId: "r2" })] }), "REVIEW_MANUSCRIPT_OWNER_MISMATCH", "Review manuscript binding owner does not match."],
    ["an empty current slot", world({ binding: { currentFileRefId: null } }), "REVIEW_MANUSCRIPT_CURRENT_MISSING", "Review current manuscript is not set."],
    ["a deleted current file reference", world({ refs: [folderRef, manuscriptRef({ deletedAt: "x" })] }), "REVIEW_MANUSCRIPT_FILE_REF_INACTIVE", "Review current manuscript FileRef is inactive."],
    ["an unknown current file reference", world({ refs: [folderRef] }), "REVIEW_MANUSCRIPT_FILE_REF_MISSING", "Review current manuscript FileRef does not exist."],
    ["an invalid folder slot", world({ refs: [{ ...folderRef, resourceKind: "file" }, manuscriptRef()] }), "REVIEW_MANUSCRIPT_BINDING_MISSING", "Review manuscript identity is invalid: MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH."],
    ["an unreadable live reference", world({ liveRead: false }), "REVIEW_MANUSCRIPT_FILE_REF_MISSING", "Review current manuscript display metadata does not exist."],
    ["a relative path", world({ refs: [folderRef, manuscriptRef({ path: "review.md" })] }), "REVIEW_MANUSCRIPT_PATH_UNSAFE", "Review current manuscript path must be absolute."],
    ["a text file", world({ refs: [folderRef, manuscriptRef({ path: `${FOLDER}/review.txt`, pathIdentityKey: `${FOLDER}/review.txt` })] }), "REVIEW_MANUSCRIPT_EXTENSION_UNSUPPORTED", "Review current manuscript must use a Markdown extension."],
    ["a moved identity", world({ refs: [folderRef, manuscriptRef({ pathIdentityKey: `${FOLDER}/old.md` })] }), "REVIEW_MANUSCRIPT_PATH_UNSAFE", "Review current manuscript path identity is unsafe."],
  ])("%s", async (_name, ports, code, message) => {
    const answer = await resolveReviewCurrentManuscript(ports, "r1");
    expect(answer).toMatchObject({ status: "error", reviewId: "r1", manuscriptChannel: "primary", error: { code, message } });
  });

  it("is ready with the current file's name; the extension check ignores case", async () => {
    const ports = world({ refs: [folderRef, manuscriptRef({ path: `${FOLDER}/Review.MD`, pathIdentityKey: `${FOLDER}/Review.MD` })] });
    expect(await resolveReviewCurrentManuscript(ports, "r1")).toEqual({ status: "ready", reviewId: "r1", manuscriptChannel: "primary", currentFileRefId: "f-md", filename: "Review.MD" });
  });
});

describe("review manuscript page state", () => {
  it("is ready to open with a current manuscript and a workspace folder", async () => {
    expect(await getReviewManuscriptPageState(world(), "r1")).toMatchObject({
      workspaceStatus: "ready", currentStatus: "ready", provisioningStatus: "ready", currentFilename: "review.md", canOpenCurrent: true, canRetryProvisioning: false,
    });
  });

  it("a missing current manuscript with its folder present warns and offers the retry", async () => {
    expect(await getReviewManuscriptPageState(world({ binding: { currentFileRefId: null, defaultManuscriptFileRefId: null } }), "r1")).toMatchObject({
      currentStatus: "partial", canOpenCurrent: false, canRetryProvisioning: true, warning: "Review current manuscript is not set.",
      issue: { kind: "transient", classification: "retryable", nextAction: "retry" },
    });
  });

  it("a deleted review cannot open or retry", async () => {
    expect(await getReviewManuscriptPageState(world({ review: { deletedAt: "x" } }), "r1")).toMatchObject({
      workspaceStatus: "failed", currentStatus: "failed", provisioningStatus: "failed", warning: "复盘不存在或已删除。", canOpenCurrent: false, canRetryProvisioning: false,
    });
  });

  it("a deleted current file needs repair, not a retry", async () => {
    expect(await getReviewManuscriptPageState(world({ refs: [folderRef, manuscriptRef({ deletedAt: "x" })] }), "r1")).toMatchObject({
      currentStatus: "repair-required", provisioningStatus: "repair-required", canRetryProvisioning: false, issue: { kind: "canonical-resource-missing", nextAction: "repair" },
    });
  });

  it.each([
    ["REVIEW_MANUSCRIPT_OWNER_DELETED", "owner-deleted", "lifecycle-decision-required"],
    ["REVIEW_MANUSCRIPT_OWNER_MISSING", "identity-conflict", "lifecycle-decision-required"],
    ["REVIEW_MANUSCRIPT_CHANNEL_MISMATCH", "identity-conflict", "lifecycle-decision-required"],
    ["REVIEW_MANUSCRIPT_PATH_UNSAFE", "identity-conflict", "lifecycle-decision-required"],
    ["REVIEW_MANUSCRIPT_FILE_MISSING", "canonical-resource-missing", "repair-required"],
    ["REVIEW_MANUSCRIPT_BINDING_MISSING", "transient", "retryable"],
    ["REVIEW_PROVISIONING_DEFAULT_FOLDER_MISSING", "transient", "retryable"],
  ])("classifies %s", (code, kind, classification) => {
    expect(issueKindOf(code)).toBe(kind);
    expect(reviewManuscriptIssue("r1", code)).toMatchObject({ classification, code, originalCauseCode: code, ownerType: "review", action: "review.provisioning.retry" });
  });
});

function registration(over: Partial<RegistrationPorts> = {}, folderPath = FOLDER) {
  const registered: Row[] = [];
  const base = world({ refs: [{ ...folderRef, path: folderPath }, manuscriptRef()] });
  const ports: RegistrationPorts = {
    ...base,
    managedRoot: async () => ROOT,
    validateManagedFolder: async ({ folderPath: path }) => ({ path }),
    readMarkdownFile: async () => ({ ok: true, content: "# Notes\n", fileName: "x.md", sizeBytes: 8 }),
    registerFileRef: async (input) => {
      registered.push(input);
      return { fileRef: { id: "new", ...input }, state: "created" };
    },
    ...over,
  };
  return { ports, registered };
}

describe("review workspace and manuscript registration", () => {
  it.each([
    ["no root", { managedRoot: async () => null }, FOLDER, "WORKSPACE_FOLDER_OUTSIDE_ROOT", "Managed root is unavailable."],
    ["a folder outside the root", {}, "/elsewhere/r1", "WORKSPACE_FOLDER_OUTSIDE_ROOT", "Review workspace is outside the managed root."],
    ["a folder that resolves elsewhere", { validateManagedFolder: async () => ({ path: `${ROOT}/other` }) }, FOLDER, "WORKSPACE_FOLDER_OUTSIDE_ROOT", "Workspace canonical path identity changed."],
    ["a rejected folder", { validateManagedFolder: async () => { throw new Error("WORKSPACE_FOLDER_NOT_FOUND"); } }, FOLDER, "WORKSPACE_FOLDER_NOT_FOUND", "WORKSPACE_FOLDER_NOT_FOUND"],
  ] as const)("workspace refuses %s", async (_name, over, folder, code, message) => {
    expect(await resolveReviewWorkspace(registration(over as Partial<RegistrationPorts>, folder).ports, "r1")).toEqual({ status: "error", code, message });
  });

  it.each([
    ["canceled", { ok: false, errorCode: "canceled" }, "MANUSCRIPT_PICKER_CANCELED"],
    ["a wrong extension", { ok: false, errorCode: "invalid_extension" }, "MANUSCRIPT_PICKER_UNSUPPORTED_EXTENSION"],
    ["a directory", { ok: false, errorCode: "not_file" }, "MANUSCRIPT_PICKER_TARGET_IS_DIRECTORY"],
    ["anything else", { ok: false, errorCode: "unknown" }, "MANUSCRIPT_PICKER_INVALID_SELECTION"],
  ] as const)("the picker refuses %s", (_name, result, code) => {
    expect(classifyPickedManuscript(result, FOLDER)).toMatchObject({ status: "error", code });
  });

  it("classifies inside the workspace as managed and elsewhere as external", () => {
    expect(classifyPickedManuscript({ ok: true, path: `${FOLDER}/draft.md`, fileName: "draft.md" }, FOLDER)).toMatchObject({ locationMode: "managed" });
    expect(classifyPickedManuscript({ ok: true, path: "/home/ana/notes.md", fileName: "notes.md" }, FOLDER)).toMatchObject({ locationMode: "external" });
  });

  it("registers an external file as an imported manuscript of the review", async () => {
    const { ports, registered } = registration();
    const answer = await registerPickedManuscript(ports, "r1", { status: "selected", path: "/home/ana/notes.md", fileName: "notes.md", locationMode: "external" });
    expect(answer).toMatchObject({ status: "created", locationMode: "external" });
    expect(registered).toEqual([{ ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "external", fileType: "markdown", path: "/home/ana/notes.md", title: "notes.md", source: "imported" }]);
  });

  it.each([
    ["a nested managed file", { status: "selected", path: `${FOLDER}/sub/deep.md`, fileName: "deep.md", locationMode: "managed" }, {}, "MANUSCRIPT_PICKER_INVALID_SELECTION"],
    ["a location that changed", { status: "selected", path: `${FOLDER}/a.md`, fileName: "a.md", locationMode: "external" }, {}, "MANUSCRIPT_PICKER_STALE"],
    ["text with broken blocks", { status: "selected", path: "/home/ana/x.md", fileName: "x.md", locationMode: "external" },
      { readMarkdownFile: async () => ({ ok: true as const, content: `${ManuscriptBlockMarkers.body.start}\nno end`, fileName: "x.md", sizeBytes: 1 }) }, "REVIEW_MANUSCRIPT_PARSE_INVALID"],
  ] as const)("registration refuses %s and registers nothing", async (_name, picked, over, code) => {
    const { ports, registered } = registration(over as Partial<RegistrationPorts>);
    expect(await registerPickedManuscript(ports, "r1", picked)).toMatchObject({ status: "error", code });
    expect(registered).toEqual([]);
  });
});
