import { describe, expect, it } from "vitest";
import { createGenericManuscriptService, type GenericManuscriptPorts } from "./genericManuscriptService";

type Row = Record<string, unknown>;
const PATH = "/root/p/e1/experiment.md";
const REF: Row = { id: "f1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: PATH, pathIdentityKey: PATH, source: "system", deletedAt: null };
const BINDING: Row = { id: "b1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", currentFileRefId: "f1" };

function setup(overrides: { owner?: string; binding?: Row | null; ref?: Row; deleted?: Row; root?: string | null; reject?: string } = {}) {
  const calls: Row[] = [];
  const ports: GenericManuscriptPorts = {
    assertOwnerWritable: async () => {
      if (overrides.owner) throw new Error(overrides.owner);
    },
    readBinding: async () => (overrides.binding === undefined ? BINDING : overrides.binding),
    getFileRef: async (id) => (id === "f1" ? overrides.ref ?? REF : id === "x1" ? { ...REF, id: "x1", locationMode: "external", path: "/home/u/x.md", pathIdentityKey: "/home/u/x.md" } : undefined),
    getDeletedFileRef: async (id) => (id === "gone" ? overrides.deleted ?? { id } : undefined),
    managedRoot: async () => (overrides.root === undefined ? "/root" : overrides.root),
    readManuscriptFile: async (input) => {
      calls.push({ read: input });
      if (overrides.reject) throw overrides.reject;
      return { content: "# 记录", path: input.filePath, sizeBytes: 9, encoding: "utf-8" };
    },
    writeCurrentManuscriptFileAtomic: async (input) => {
      calls.push({ write: input });
      if (overrides.reject) throw overrides.reject;
      return { path: input.filePath, bytesWritten: input.content.length, encoding: "utf-8" };
    },
  };
  return { service: createGenericManuscriptService(ports), calls };
}

const codeOf = (result: { status: string; error?: { code: string } }) => (result.status === "success" ? "success" : result.error!.code);

describe("generic manuscript service", () => {
  it("reads the current manuscript through the managed root", async () => {
    const { service, calls } = setup();
    const read = await service.readCurrentManuscript("experiment", "e1", { requestToken: "t1" });
    expect(read).toMatchObject({ status: "success", requestToken: "t1", bindingId: "b1", fileRefId: "f1", path: PATH, locationMode: "managed", source: "system", content: "# 记录", sizeBytes: 9, warnings: [] });
    expect(calls).toEqual([{ read: { filePath: PATH, locationMode: "managed", configuredRoot: "/root" } }]);
  });

  it.each([
    ["a deleted owner", { owner: "PLANNING_OWNER_DELETED: gone" }, "MANUSCRIPT_OWNER_DELETED"],
    ["an unknown owner", { owner: "no such owner" }, "MANUSCRIPT_OWNER_NOT_FOUND"],
    ["no binding", { binding: null }, "MANUSCRIPT_BINDING_NOT_FOUND"],
    ["a binding of another owner", { binding: { ...BINDING, ownerId: "e2" } }, "MANUSCRIPT_FILE_REF_OWNER_MISMATCH"],
    ["no current", { binding: { ...BINDING, currentFileRefId: null } }, "MANUSCRIPT_CURRENT_NOT_SET"],
    ["a deleted current", { binding: { ...BINDING, currentFileRefId: "gone" } }, "MANUSCRIPT_FILE_REF_DELETED"],
    ["a missing current", { binding: { ...BINDING, currentFileRefId: "nothing" } }, "MANUSCRIPT_FILE_REF_NOT_FOUND"],
    ["a reference of another channel", { ref: { ...REF, manuscriptChannel: "notes" } }, "MANUSCRIPT_FILE_REF_CHANNEL_MISMATCH"],
    ["a folder", { ref: { ...REF, resourceKind: "folder" } }, "MANUSCRIPT_FILE_REF_INVALID_KIND"],
    ["an attachment", { ref: { ...REF, fileRole: "attachment" } }, "MANUSCRIPT_FILE_REF_INVALID_ROLE"],
    ["a relative path", { ref: { ...REF, path: "p/e.md", pathIdentityKey: "p/e.md" } }, "MANUSCRIPT_PATH_INVALID"],
    ["a drive-letter path", { ref: { ...REF, path: "C:\\p\\e.md", pathIdentityKey: "C:\\p\\e.md" } }, "MANUSCRIPT_PATH_INVALID"],
    ["a network path", { ref: { ...REF, path: "//server/p/e.md", pathIdentityKey: "//server/p/e.md" } }, "MANUSCRIPT_PATH_INVALID"],
    ["a drifted identity", { ref: { ...REF, pathIdentityKey: "/root/other.md" } }, "MANUSCRIPT_PATH_INVALID"],
    ["a text file", { ref: { ...REF, path: "/root/a.txt", pathIdentityKey: "/root/a.txt" } }, "MANUSCRIPT_EXTENSION_UNSUPPORTED"],
    ["no managed root", { root: null }, "MANUSCRIPT_PATH_OUTSIDE_ROOT"],
    ["a backend refusal", { reject: "MANUSCRIPT_FILE_TOO_LARGE" }, "MANUSCRIPT_FILE_TOO_LARGE"],
    ["an unknown backend failure", { reject: "disk on fire" }, "MANUSCRIPT_READ_FAILED"],
  ])("refuses %s", async (_name, overrides, code) => {
    const { service } = setup(overrides as never);
    const read = await service.readCurrentManuscript("experiment", "e1");
    expect(codeOf(read)).toBe(code);
  });

  it("saves the current only while it is the expected one", async () => {
    const { service, calls } = setup();
    expect(codeOf(await service.saveCurrentManuscript("experiment", "e1", "new", { expectedCurrentFileRefId: "other" }))).toBe("STALE_MANUSCRIPT_REQUEST");
    expect(calls).toEqual([]);
    const saved = await service.saveCurrentManuscript("experiment", "e1", "new", { expectedCurrentFileRefId: "f1" });
    expect(saved).toMatchObject({ status: "success", bytesWritten: 3, encoding: "utf-8" });
    expect(calls).toEqual([{ write: { filePath: PATH, content: "new", locationMode: "managed", configuredRoot: "/root" } }]);
  });

  it("writes an external registered manuscript only when confirmed", async () => {
    const { service, calls } = setup();
    expect(codeOf(await service.saveManuscriptByFileRef("experiment", "e1", "x1", "t"))).toBe("EXTERNAL_MANUSCRIPT_WRITE_NOT_CONFIRMED");
    expect(calls).toEqual([]);
    expect(codeOf(await service.saveManuscriptByFileRef("experiment", "e1", "x1", "t", { confirmedExternalWrite: true }))).toBe("success");
    expect(calls).toEqual([{ write: { filePath: "/home/u/x.md", content: "t", locationMode: "external" } }]);
  });

  it("maps a failed write to the backend's code or the write fallback", async () => {
    expect(codeOf(await setup({ reject: "MANUSCRIPT_ATOMIC_REPLACE_FAILED" }).service.saveCurrentManuscript("experiment", "e1", "x"))).toBe("MANUSCRIPT_ATOMIC_REPLACE_FAILED");
    expect(codeOf(await setup({ reject: "boom" }).service.saveCurrentManuscript("experiment", "e1", "x"))).toBe("MANUSCRIPT_WRITE_FAILED");
  });
});
