import { beforeEach, describe, expect, it, vi } from "vitest";
import { applyRecordWrites, isRecordWriteTargetGone, RecordWrites, RecordWritesRefused } from "./recordWrites";
import { collectionRepository } from "./repository";

beforeEach(() => localStorage.clear());

const findings = () => collectionRepository("findings");
const links = () => collectionRepository("outputSourceLinks");

describe("record writes in local storage", () => {
  it("stores every write of the list and answers each record as stored", async () => {
    const kept = await findings().create({ projectId: "p1", title: "old" });
    const gone = await links().create({ projectId: "p1", ownerId: "x" });
    const writes = new RecordWrites();
    const made = writes.create("findings", { projectId: "p1", title: "new" });
    writes.update("findings", kept, { title: "renamed" });
    writes.softDelete("outputSourceLinks", gone.id);
    const [created, updated, deleted] = await applyRecordWrites(writes);
    expect(created).toEqual(made);
    expect(updated).toMatchObject({ id: kept.id, title: "renamed" });
    expect(deleted).toMatchObject({ id: gone.id, deletedAt: expect.any(String) });
    expect((await findings().list()).map((f) => f.title).sort()).toEqual(["new", "renamed"]);
    expect(await links().list()).toEqual([]);
  });

  it("stores nothing when a later write finds its record gone", async () => {
    const kept = await findings().create({ projectId: "p1", title: "old" });
    const writes = new RecordWrites();
    writes.create("findings", { projectId: "p1", title: "new" });
    writes.update("findings", kept, { title: "renamed" });
    writes.restore("outputSourceLinks", "missing");
    const refusal = await applyRecordWrites(writes).catch((failure: unknown) => failure);
    expect(refusal).toBeInstanceOf(RecordWritesRefused);
    expect(refusal).toMatchObject({ index: 2, message: "RECORD_WRITE_TARGET_GONE: output_source_links missing" });
    expect(isRecordWriteTargetGone(refusal)).toBe(true);
    expect((await findings().list()).map((f) => f.title)).toEqual(["old"]);
  });

  it("puts back every collection when the storage refuses part way", async () => {
    const kept = await findings().create({ projectId: "p1", title: "old" });
    expect(await links().list()).toEqual([]);
    const writes = new RecordWrites();
    writes.update("findings", kept, { title: "renamed" });
    writes.create("outputSourceLinks", { projectId: "p1", ownerId: kept.id });
    const setItem = Storage.prototype.setItem;
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === "tessary.outputSourceLinks") throw new DOMException("quota", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    const refusal = await applyRecordWrites(writes).catch((failure: unknown) => failure);
    spy.mockRestore();
    expect(refusal).toMatchObject({ index: 2, message: "quota" });
    expect((await findings().list()).map((f) => f.title)).toEqual(["old"]);
    expect(await links().list()).toEqual([]);
  });
});
