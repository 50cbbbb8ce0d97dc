import { describe, expect, it } from "vitest";
import { pathRecordFromForm } from "../pages/experiments/experimentsModel";
import { pathRecordOf } from "../pages/literature/literatureModel";
import { buildFileRefPathSummary, createFileRefService, fileRefFileFacts, type FileRefServicePorts } from "./fileRefService";

type Row = Record<string, unknown>;

function setup(options: { bound?: string[]; seed?: Row[]; paths?: Record<string, Row>; refuse?: string[] } = {}) {
  const rows = new Map<string, Row>((options.seed ?? []).map((row) => [String(row.id), row]));
  const writes: string[] = [];
  let next = 0;
  const live = () => [...rows.values()].filter((row) => !row.deletedAt) as never[];
  const repository: FileRefServicePorts["repository"] = {
    list: async () => live(),
    listMatching: async (field, values) => live().filter((row: Row) => values.includes(row[field] as string)),
    listDeleted: async () => [...rows.values()].filter((row) => row.deletedAt) as never[],
    getById: async (id) => (rows.get(id) && !rows.get(id)!.deletedAt ? rows.get(id) : undefined) as never,
    getDeletedById: async (id) => (rows.get(id)?.deletedAt ? rows.get(id) : undefined) as never,
    create: async (record) => {
      const row = { ...record, id: `f${++next}`, createdAt: "c", updatedAt: "c", deletedAt: null };
      rows.set(row.id, row);
      writes.push(`create:${row.id}`);
      return row as never;
    },
    update: async (id, patch) => (rows.set(id, { ...rows.get(id), ...patch }), rows.get(id) as never),
    softDelete: async () => {
      throw new Error("a path record is deleted only with its log and bin entry");
    },
    hardDelete: async (id) => rows.delete(id),
    isReferencedByBinding: async (id) => !!options.bound?.includes(id),
    // One list: refused whole (the store's words), or every write applied.
    apply: async (_ref, list) => {
      const refusal = options.refuse?.shift();
      if (refusal) throw new Error(refusal);
      for (const write of list.queued) if (write.op === "soft_delete" && options.bound?.includes(write.id)) throw new Error("FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING: bound");
      return list.queued.map((write) => {
        if (write.op === "save") {
          if (write.name === "fileRefs") rows.set(write.record.id, write.record);
          writes.push(write.name === "fileRefs" ? `create:${write.record.path}` : write.name === "operationLogs" ? `log:${String(write.record.summary)}` : `recycle:${String(write.record.entityId)}`);
          return write.record;
        }
        if (write.op === "update") return (rows.set(write.id, write.merged), writes.push(`update:${write.id}`), write.merged);
        if (write.op === "soft_delete") return (rows.set(write.id, { ...rows.get(write.id), deletedAt: write.at }), writes.push(`softDelete:${write.id}`), rows.get(write.id) as never);
        throw new Error(`not in this fake: ${write.op}`);
      });
    },
  };
  const service = createFileRefService({
    repository,
    assertOwnerWritable: async (ownerType, ownerId) => {
      if (ownerId === "deleted") throw new Error(`FILE_REF_OWNER_DELETED: FileRef owner is deleted: ${ownerType}/${ownerId}.`);
    },
    inspectLocalPath: async ({ path }) => options.paths?.[path] ?? { status: "available" },
    readManagedRoot: async () => ({ root: "/root" }),
    publish: (feedback) => feedback,
  });
  return { service, rows, writes };
}

const managed = (ownerId: string) => ({ ownerType: "experiment", ownerId, fileRole: "manuscript", locationMode: "managed", resourceKind: "file", path: "/m/p/a.md" });

describe("file reference registration", () => {
  it("reuses the live reference of the same identity and refuses the managed manuscript for another owner", async () => {
    const { service, writes } = setup();
    const first = await service.registerFileRef(managed("e1"));
    const again = await service.registerFileRef({ ...managed("e1"), path: "/m//p/./a.md " });
    expect([first.state, again.state, again.fileRef.id]).toEqual(["created", "reused", first.fileRef.id]);
    await expect(service.registerFileRef(managed("e2"))).rejects.toMatchObject({ code: "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT" });
    expect(writes).toEqual(["create:f1"]);
  });

  it("keeps one live manuscript per path of an owner's channel, whatever location it was registered with", async () => {
    // A save-as copy inside the owner's folder stored as external by an older version.
    const copy = { id: "copy", ...managed("e1"), manuscriptChannel: "primary", locationMode: "external", pathIdentityKey: "/m/p/a.md", title: "a.md", deletedAt: null };
    const { service, writes } = setup({ seed: [copy] });
    expect(await service.registerAndReadbackFileRef(managed("e1"))).toMatchObject({ state: "reused", fileRef: { id: "copy", locationMode: "external" } });
    expect((await service.registerFileRef({ ...managed("e1"), manuscriptChannel: "primary" })).fileRef.id).toBe("copy");
    // An attachment at the same path is another record.
    expect((await service.registerFileRef({ ...managed("e1"), fileRole: "attachment", locationMode: "external" })).state).toBe("created");
    expect(writes).toEqual(["create:f1"]);
  });

  it("is blocked by a soft-deleted twin until it is restored or removed", async () => {
    const { service } = setup({ seed: [{ id: "old", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "attachment", locationMode: "external", pathIdentityKey: "/data/x.csv", deletedAt: "t" }] });
    await expect(service.registerFileRef({ ownerType: "experiment", ownerId: "e1", path: "/data/x.csv" })).rejects.toThrow(
      "FILE_REF_DELETED_IDENTITY: Deleted FileRef identity blocks registration until an explicit Lifecycle decision: old.",
    );
  });

  it.each([
    ["a blank path", { ownerType: "experiment", ownerId: "e1", path: "  " }, "FILE_REF_PATH_REQUIRED"],
    ["a deleted owner", { ownerType: "experiment", ownerId: "deleted", path: "/a" }, "FILE_REF_OWNER_DELETED"],
    ["a managed attachment folder in the wrong role", { ownerType: "experiment", ownerId: "e1", path: "/a", resourceKind: "file", fileRole: "defaultFolder", locationMode: "managed" }, "INVALID_FILE_REF_ROLE"],
    ["a literature manuscript on primary", { ownerType: "literature", ownerId: "l1", manuscriptChannel: "primary", path: "/m/l1/a.md", resourceKind: "file", fileRole: "manuscript", locationMode: "managed" }, "LITERATURE_MANUSCRIPT_CHANNEL_REQUIRED"],
    ["a literature attachment without a channel", { ownerType: "literature", ownerId: "l1", path: "/data/x.pdf" }, "LITERATURE_MANUSCRIPT_CHANNEL_REQUIRED"],
  ])("refuses %s", async (_label, input, code) => {
    const { service, writes } = setup();
    await expect(service.registerFileRef(input)).rejects.toThrow(code);
    expect(writes).toEqual([]);
  });

  it("files a literature entry's shared managed folder under primary", async () => {
    const { service } = setup();
    const folder = { ownerType: "literature", ownerId: "l1", manuscriptChannel: "primary", path: "/m/l1", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", fileType: "folder" } as const;
    expect((await service.registerFileRef(folder)).fileRef).toMatchObject({ manuscriptChannel: "primary", fileRole: "defaultFolder" });
  });

  it("takes the path's last name as title and a data folder as a folder", async () => {
    const { service } = setup();
    const { fileRef } = await service.registerFileRef({ ownerType: "experimentRun", ownerId: "r1", path: " /lab/runs/set-3/ ", fileType: "data_folder", title: " " });
    expect(fileRef).toMatchObject({ title: "set-3", resourceKind: "folder", fileRole: "attachment", locationMode: "external", path: "/lab/runs/set-3/", pathIdentityKey: "/lab/runs/set-3", manuscriptChannel: "primary" });
  });
});

describe("file reference path replacement", () => {
  const attachment = { ownerType: "literature", ownerId: "l1", manuscriptChannel: "literature_outline", fileRole: "attachment", locationMode: "external", resourceKind: "file", path: "/d/set", fileType: "other" };

  it("keeps the reference when only its fields change, and stores a changed resource kind as a new reference", async () => {
    const { service, rows } = setup();
    const { fileRef } = await service.registerFileRef(attachment);
    const same = await service.replaceFileRefPath(fileRef.id, { path: "/d/set", title: "Set" });
    expect([same.fileRef.id, same.replacedId]).toEqual([fileRef.id, undefined]);
    const folder = await service.replaceFileRefPath(fileRef.id, { path: "/d/set", resourceKind: "folder", fileType: "data_folder" });
    expect(folder.replacedId).toBe(fileRef.id);
    expect(rows.get(folder.fileRef.id)).toMatchObject({ resourceKind: "folder", fileType: "data_folder", title: "Set" });
    expect(rows.get(fileRef.id)?.deletedAt).toBeTruthy();
  });

  // The new path's record and the old one's retirement are one list, refused whole by the store; the
  // person corrects the text and saves again, once or twice more.
  it.each([
    ["a new path", "/d/set-2", 1],
    ["a new path, refused twice", "/d/set-2", 2],
    ["a path recorded before", "/d/other", 1],
  ])("refused at %s: nothing changes, and the save once the store takes it stores what is typed then, in one record", async (_label, path, refusals) => {
    const refusal = "failed to save SQLite record: database is locked";
    const { service, rows, writes } = setup({ refuse: Array.from({ length: refusals }, () => refusal) });
    const { fileRef } = await service.registerFileRef({ ...attachment, title: "Set" });
    await service.registerFileRef({ ...attachment, path: "/d/other", title: "Other" });
    const live = () => [...rows.values()].filter((row) => !row.deletedAt).map((row) => [row.path, row.title, row.description]).sort();
    const before = live();
    for (let tries = 0; tries < refusals; tries += 1) {
      await expect(service.replaceFileRefPath(fileRef.id, { path, title: `Moved set ${tries}` })).rejects.toThrow(refusal);
      expect(live()).toEqual(before);
    }
    const saved = await service.replaceFileRefPath(fileRef.id, { path, title: "Moved set, corrected", description: "typed before the retry" });
    expect([saved.replacedId, saved.fileRef.title, saved.fileRef.description]).toEqual([fileRef.id, "Moved set, corrected", "typed before the retry"]);
    expect(live()).toEqual([...new Set(["/d/other", path])].map((at) => (at === path ? [path, "Moved set, corrected", "typed before the retry"] : [at, "Other", ""])).sort());
    expect(writes.slice(2)).toEqual(path === "/d/other" ? [`update:${saved.fileRef.id}`, `softDelete:${fileRef.id}`] : [`create:${path}`, `softDelete:${fileRef.id}`]);
  });

  // The two pages' own record builders, so the form and the service are checked together.
  const experimentRecord = (form: { path: string; description: string }) =>
    pathRecordFromForm({ fileType: "other", title: "Set", ...form }, "edit") as Row & { path: string };
  const literatureRecord = (form: { path: string; description: string }) =>
    pathRecordOf("l1", { resourceKind: "file", fileType: "other", title: "Set", ...form }, "edit") as Row & { path: string };
  it.each([
    ["Experiments", "the same path", experimentRecord, "/d/set"],
    ["Experiments", "a new path", experimentRecord, "/d/set-2"],
    ["Literature", "the same path", literatureRecord, "/d/set"],
    ["Literature", "a new path", literatureRecord, "/d/set-2"],
  ])("stores an emptied description on %s as empty, at %s", async (_page, _case, record, path) => {
    const { service, rows } = setup();
    const { fileRef } = await service.registerFileRef({ ...attachment, description: "Rig B2 run" });
    const saved = await service.replaceFileRefPath(fileRef.id, record({ path, description: "  " }));
    expect(rows.get(saved.fileRef.id)).toMatchObject({ path, title: "Set", description: "" });
    const kept = await service.replaceFileRefPath(saved.fileRef.id, record({ path, description: " New note " }));
    expect(rows.get(kept.fileRef.id)?.description).toBe("New note");
  });
});

describe("file reference delete with audit", () => {
  const seed = [{ id: "a", ownerType: "experiment", ownerId: "e1", title: "Raw", path: "/d/raw.csv", deletedAt: null }];

  it("soft-deletes, logs and records a restorable entry naming the log, in one list", async () => {
    const { service, writes } = setup({ seed });
    const result = await service.deleteFileRefWithAudit({ id: "a" });
    expect(result.status).toBe("success");
    expect(writes).toEqual(["softDelete:a", "log:FileRef metadata for experiment/e1 moved to recycle area.", "recycle:a"]);
  });

  it("notes that the local file was left alone without a warning", async () => {
    const { service } = setup({ seed });
    const result = await service.deleteFileRefWithAudit({ id: "a" });
    const notTouched = "Only Marlune metadata was deleted. Local files referenced by paths were not touched.";
    expect([result.status, result.partial, result.warnings]).toEqual(["success", false, []]);
    expect(result.messages).toEqual([
      { severity: "success", message: "FileRef metadata moved to recycle area. The local file was not read or deleted." },
      { severity: "info", message: notTouched },
    ]);
  });

  it("deletes nothing, logs nothing and records no entry when the store refuses the list; the same delete then does all three", async () => {
    const refusal = "failed to save SQLite record: database or disk is full";
    const { service, rows, writes } = setup({ seed, refuse: [refusal] });
    await expect(service.deleteFileRefWithAudit({ id: "a" })).rejects.toThrow(refusal);
    expect([rows.get("a")?.deletedAt, writes]).toEqual([null, []]);
    expect((await service.deleteFileRefWithAudit({ id: "a" })).status).toBe("success");
    expect(writes).toHaveLength(3);
  });

  it("says a reference deleted meanwhile is not found", async () => {
    const { service, writes } = setup({ seed, refuse: ["RECORD_WRITE_TARGET_GONE: file_refs a"] });
    const result = await service.deleteFileRefWithAudit({ id: "a" });
    expect([result.status, result.skipped, writes]).toEqual(["skipped", ["file_ref_not_found"], []]);
  });

  it("never deletes a reference a binding names", async () => {
    const { service, writes } = setup({ seed, bound: ["a"] });
    await expect(service.deleteFileRefWithAudit({ id: "a" })).rejects.toThrow("FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING");
    expect(await service.inspectFileRefDeleteBoundary("a")).toEqual({ status: "reference_blocked", code: "FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING" });
    expect(writes).toEqual([]);
  });
});

describe("path summary", () => {
  it.each([
    ["/home/ana/lab/run1/data.CSV", "data.CSV", "csv", "…/run1/data.CSV"],
    ["/data", "data", undefined, "data"],
    ["/home/ana/.bashrc", ".bashrc", undefined, "…/ana/.bashrc"],
  ])("%s", (path, fileName, extension, pathSummary) => {
    expect(buildFileRefPathSummary({ id: "x", path, customFields: [{ name: "sizeBytes", value: 12 }, { name: "mimeType", value: 3 }] })).toMatchObject({
      fileName, extension, pathSummary, sizeBytes: 12, mimeType: undefined, availabilityStatus: "not_verified",
    });
  });

  it("reads the output path records' metadata fields (by id, size as digits) alike, and ignores a size that is no count", () => {
    const fields = (size: unknown) => [{ id: "mimeType", name: "mime", value: "text/csv" }, { id: "sizeBytes", value: size }];
    expect(fileRefFileFacts({ path: "/d/a.CSV", customFields: fields("2048") })).toEqual({ path: "/d/a.CSV", fileName: "a.CSV", extension: "csv", mimeType: "text/csv", sizeBytes: 2048 });
    expect(fileRefFileFacts({ path: "/d/a.", customFields: fields("") })).toEqual({ path: "/d/a.", fileName: "a.", extension: "", mimeType: "text/csv" });
  });
});

describe("path availability", () => {
  it("reads the kind found and the link flag from the inspection command's reply", async () => {
    const reply = (actualResourceKind: string, symlinkDetected: boolean) =>
      ({ status: "available", canonicalPath: "/root/p/e", actualResourceKind, symlinkDetected, errorCode: null, expectedResourceKind: "folder" });
    const { service } = setup({ paths: { "/root/p/e": reply("folder", false), "/root/p/l": reply("folder", true) } });
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = { invoke: async () => null };
    try {
      expect(await service.inspectFileRefAvailability({ path: "/root/p/e", resourceKind: "folder", locationMode: "managed", configuredRoot: "/root" }))
        .toMatchObject({ status: "available", actualKind: "folder", isSymlink: false, canonicalPath: "/root/p/e" });
      expect(await service.inspectFileRefAvailability({ path: "/root/p/l", resourceKind: "folder", locationMode: "managed", configuredRoot: "/root" }))
        .toMatchObject({ actualKind: "folder", isSymlink: true });
    } finally {
      delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
    }
  });
});
