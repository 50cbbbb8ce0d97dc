import { describe, expect, it } from "vitest";
import { resolveBindingIdentity } from "../../services/manuscriptBindingService";
import { fakeSessions } from "../fakeBackend";
import { ReviewManuscriptSessions, resolveReviewSessionTarget, type SessionPorts } from "./reviewManuscriptSessions";

type Row = Record<string, unknown>;
const FOLDER = "/data/root/projects/p/reviews/r1";
const CURRENT = `${FOLDER}/review.md`;
const OUTSIDE = "/home/ana/notes.md";
const ref = (id: string, path: string, locationMode: string, over: Row = {}) => ({
  id, ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode, path, pathIdentityKey: path, ...over,
});
const folder = { id: "f-folder", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: FOLDER, pathIdentityKey: FOLDER };

function world() {
  const state = { review: { id: "r1", updatedAt: "u1" } as Row, refs: [folder, ref("f-md", CURRENT, "managed"), ref("f-ext", OUTSIDE, "external")] as Row[], root: "/data/root" as string | null, currentId: "f-md" };
  const ports: SessionPorts = {
    readReviewIdentity: async () => state.review,
    resolveIdentity: async (key) => resolveBindingIdentity(key, {
      binding: { id: "b", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", defaultFolderFileRefId: "f-folder", defaultManuscriptFileRefId: "f-md", currentFileRefId: state.currentId, updatedAt: "b1" },
      fileRefs: state.refs,
    }),
    getFileRef: async (id) => state.refs.find((r) => r.id === id && !r.deletedAt),
    getDeletedFileRef: async (id) => state.refs.find((r) => r.id === id && r.deletedAt),
    configuredRoot: async () => state.root,
  };
  const fake = fakeSessions("# current\n", CURRENT);
  fake.backend.put(OUTSIDE, "# outside\n");
  return { state, ports, fake, service: new ReviewManuscriptSessions(fake.sessions, ports) };
}

describe("review manuscript sessions", () => {
  it.each([
    ["a deleted review", (s: ReturnType<typeof world>["state"]) => { s.review.deletedAt = "x"; }, "REVIEW_MANUSCRIPT_OWNER_DELETED", "Review is deleted."],
    ["a deleted current file reference", (s: ReturnType<typeof world>["state"]) => { s.refs[1]!.deletedAt = "x"; }, "REVIEW_MANUSCRIPT_FILE_REF_INACTIVE", "Review manuscript FileRef is unavailable."],
    ["a reference of another role", (s: ReturnType<typeof world>["state"]) => { s.refs[1]!.fileRole = "attachment"; }, "REVIEW_MANUSCRIPT_FILE_REF_INVALID", "Review manuscript FileRef is invalid."],
    ["a managed file without a root", (s: ReturnType<typeof world>["state"]) => { s.root = null; }, "REVIEW_MANUSCRIPT_MANAGED_ROOT_UNAVAILABLE", "Managed root is unavailable."],
  ])("refuses the current target for %s", async (_name, change, code, message) => {
    const { state, ports } = world();
    change(state);
    expect(await resolveReviewSessionTarget(ports, "r1", "current")).toEqual({ status: "error", error: { code, message, retryable: false, recoveryRequired: false } });
  });

  it("saves an external file opened independently only after the confirmation", async () => {
    const { service, fake } = world();
    const opened = await service.openIndependent("r1", "f-ext", "review:r1:independent-editor");
    expect(opened).toMatchObject({ status: "success", locationMode: "external" });
    if (opened.status !== "success") return;
    service.updateDraft(opened.handle, "# outside edited\n");
    expect(await service.save("r1", opened.handle)).toMatchObject({ status: "error", error: { code: "REVIEW_MANUSCRIPT_EXTERNAL_WRITE_CONFIRMATION_REQUIRED" } });
    expect(fake.backend.files.get(OUTSIDE)?.content).toBe("# outside\n");
    expect((await service.save("r1", opened.handle, { confirmedExternalWrite: true })).status).toBe("success");
    expect(fake.backend.files.get(OUTSIDE)?.content).toBe("# outside edited\n");
  });

  it("turns the current session read-only when the review is deleted before a save", async () => {
    const { service, state, fake } = world();
    const opened = await service.openCurrent("r1", "review:r1:current-editor");
    if (opened.status !== "success") throw new Error("not opened");
    service.updateDraft(opened.handle, "# changed\n");
    state.review.deletedAt = "now";
    const saved = await service.save("r1", opened.handle);
    expect(saved.status).not.toBe("success");
    expect(fake.backend.files.get(CURRENT)?.content).toBe("# current\n");
    expect(service.getSession(opened.handle)?.accessMode).toBe("read-only");
  });

  it("refuses a save when the binding names another current manuscript", async () => {
    const { service, state, fake } = world();
    const opened = await service.openCurrent("r1", "editor");
    if (opened.status !== "success") throw new Error("not opened");
    service.updateDraft(opened.handle, "# changed\n");
    state.currentId = "f-ext";
    expect((await service.save("r1", opened.handle)).status).not.toBe("success");
    expect(fake.backend.files.get(CURRENT)?.content).toBe("# current\n");
  });
});
