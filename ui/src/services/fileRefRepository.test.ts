import { describe, expect, it } from "vitest";
import type { GuardedWrite } from "../data/authority/planningAuthority";
import { RecordWrites } from "../data/collections/recordWrites";
import { checkFileRefOwner, validateBindingDefaultFolder } from "../data/paths/fileRefContract";
import { FileRefRepository, type FileRefStore } from "./fileRefRepository";

type Row = Record<string, unknown>;

function setup(bound: string[] = []) {
  const live = new Map<string, Row>([["f1", { id: "f1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: "/r/a.md" }]]);
  const deleted = new Map<string, Row>([["f2", { id: "f2", ownerType: "review", ownerId: "v1", manuscriptChannel: "primary", deletedAt: "t" }]]);
  const calls: string[] = [];
  const store = {
    list: async () => [...live.values()],
    getById: async (id: string) => live.get(id),
    listDeleted: async () => [...deleted.values()],
    getDeletedById: async (id: string) => deleted.get(id),
    create: async (record: Row) => (calls.push("create"), record),
    update: async (id: string, patch: Row) => (calls.push("update"), { ...live.get(id), ...patch }),
    softDelete: async () => (calls.push("softDelete"), true),
    hardDelete: async () => (calls.push("hardDelete"), true),
  } as unknown as FileRefStore;
  const requests: GuardedWrite<unknown>["request"][] = [];
  const repository = new FileRefRepository({
    store,
    guard: async <T,>(write: GuardedWrite<T>) => (requests.push(write.request), write.write(undefined, undefined)),
    isReferencedByBinding: async (id) => bound.includes(id),
  });
  return { repository, calls, requests };
}

describe("file reference repository", () => {
  it("writes as a metadata write of the reference's owner and channel", async () => {
    const { repository, requests } = setup();
    await repository.update("f1", { title: "A" });
    await repository.apply({ ownerType: "review", ownerId: "v1", manuscriptChannel: "primary" }, new RecordWrites());
    expect(requests).toEqual([
      { intent: "metadataWrite", requestId: "file-ref-update-experiment-e1-primary", ownerType: "experiment", ownerId: "e1", scope: "primary" },
      { intent: "metadataWrite", requestId: "file-ref-writes-review-v1-primary", ownerType: "review", ownerId: "v1", scope: "primary" },
    ]);
  });

  it.each(["ownerId", "path", "locationMode"])("refuses a patch that changes %s", async (field) => {
    const { repository, calls } = setup();
    await expect(repository.update("f1", { [field]: "other" })).rejects.toMatchObject({ code: "FILE_REF_IDENTITY_FIELD_IMMUTABLE" });
    expect(calls).toEqual([]);
  });

  it("never deletes a reference a binding names, and skips one that is not live", async () => {
    const { repository, calls, requests } = setup(["f1", "f2"]);
    const live = (await repository.getById("f1"))!;
    await expect(repository.softDelete("f1")).rejects.toThrow("FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING: FileRef f1 is referenced by a manuscript binding.");
    await expect(repository.hardDelete("f2")).rejects.toMatchObject({ code: "FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING" });
    const writes = new RecordWrites();
    writes.softDelete("fileRefs", "f1");
    await expect(repository.apply(live, writes)).rejects.toMatchObject({ code: "FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING" });
    expect(await repository.softDelete("f2")).toBe(false);
    expect(calls).toEqual([]);
    expect(requests).toHaveLength(3);
  });
});

describe("file reference checks", () => {
  it.each<[string, Row | undefined, string[]]>([
    ["a missing ref", undefined, ["MANUSCRIPT_BINDING_REF_NOT_FOUND"]],
    ["a deleted ref", { ownerType: "review", ownerId: "v", deletedAt: "t" }, ["MANUSCRIPT_BINDING_REF_NOT_FOUND"]],
    ["another owner's external file", { ownerType: "review", ownerId: "x", resourceKind: "file", fileRole: "defaultFolder", locationMode: "managed" }, ["MANUSCRIPT_BINDING_OWNER_MISMATCH", "MANUSCRIPT_BINDING_INVALID_DEFAULT_FOLDER"]],
    ["a proper default folder", { ownerType: "review", ownerId: "v", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed" }, []],
  ])("a binding default folder with %s gives %j", (_label, ref, codes) => {
    expect(validateBindingDefaultFolder({ ownerType: "review", ownerId: "v" }, ref)).toEqual(codes);
  });

  it.each<[string, string, Row | undefined, object, string | undefined]>([
    ["an unknown owner type", "project", { id: "p" }, {}, "FILE_REF_OWNER_NOT_FOUND: FileRef owner not found: project/x."],
    ["a deleted owner", "experiment", { deletedAt: "t" }, {}, "FILE_REF_OWNER_DELETED: FileRef owner is deleted: experiment/x."],
    ["a deleted owner when asked for", "experiment", { deletedAt: "t" }, { includeDeleted: true }, undefined],
  ])("checks the owner: %s", async (_label, ownerType, entity, options, message) => {
    const check = checkFileRefOwner(async () => entity, ownerType, "x", options);
    if (message) await expect(check).rejects.toThrow(message);
    else await expect(check).resolves.toMatchObject({ ownerType, ownerId: "x" });
  });
});
