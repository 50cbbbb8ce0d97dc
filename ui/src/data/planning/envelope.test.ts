import { beforeEach, describe, expect, it } from "vitest";
import { storageJson } from "../storage";
import { initializeEmptyPlanningData, PLANNING_STORAGE_KEY, PlanningEnvelopeStore, readStoredValue } from "./envelope";

const writer = { processGeneration: "g1", producerSessionGeneration: 1, transportGeneration: 1 };
const EPOCH = "0f8fad5b-d9cb-469f-a165-70867728950e";
const store = () => {
  const s = new PlanningEnvelopeStore();
  s.activateWriter(writer);
  return s;
};
const stored = (revision: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ envelopeVersion: 1, repositoryEpoch: EPOCH, revision, snapshot: initializeEmptyPlanningData("2026-01-01T00:00:00.000Z", "change-1"), ...extra });

beforeEach(() => localStorage.clear());

describe("planning envelope", () => {
  it.each([
    ["not JSON", "{"],
    ["not an object", "[]"],
    ["revision with a leading zero", stored("007")],
    ["revision above 2^128-1", stored((1n << 128n).toString())],
    ["epoch not a v4 UUID", stored("1", { repositoryEpoch: "0f8fad5b-d9cb-169f-a165-70867728950e" })],
    ["envelope version 2", stored("1", { envelopeVersion: 2 })],
    ["snapshot list missing", stored("1", { snapshot: { app: "Vorlix", schemaVersion: 1, exportedAt: "x" } })],
  ])("refuses a stored value with %s", (_label, text) => {
    localStorage.setItem(PLANNING_STORAGE_KEY, text);
    expect(() => readStoredValue()).toThrow("PLANNING_REPOSITORY_ENVELOPE_MALFORMED");
  });

  it("shares one frozen value among readers while the stored text is unchanged", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("5"));
    const first = readStoredValue();
    expect(readStoredValue()).toBe(first);
    const envelope = (first as { envelope: { snapshot: { researchDirections: Record<string, unknown>[] } } }).envelope;
    expect(() => (envelope.snapshot.researchDirections[0]!.title = "changed")).toThrow(TypeError);
    expect(() => envelope.snapshot.researchDirections.push({})).toThrow(TypeError);
    const s = store();
    const next = structuredClone((await s.readEnvelope()).snapshot);
    next.projects.push({ id: "p1", title: "P" });
    await s.commitSnapshot(EPOCH, "5", next);
    const after = await s.readEnvelope();
    expect(after).toMatchObject({ revision: "6", snapshot: { projects: [{ id: "p1" }], researchDirections: [{ title: "科研规划" }] } });
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("5"));
    expect(readStoredValue()).toMatchObject({ envelope: { revision: "5", snapshot: { projects: [] } } });
  });

  it("replaces a legacy value with an empty store in the producer window only", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, JSON.stringify({ projects: [{ id: "old" }] }));
    await expect(new PlanningEnvelopeStore().readEnvelope()).rejects.toThrow("PLANNING_REPOSITORY_WRITER_NOT_ACTIVE");
    const envelope = await store().readEnvelope();
    expect(envelope.revision).toBe("0");
    expect(envelope.snapshot.projects).toEqual([]);
    expect(envelope.snapshot.researchDirections.map((d) => d.id)).toEqual(["direction-default-research-planning"]);
    expect(envelope.snapshot.changeLogs).toHaveLength(1);
  });

  it("commits on the current base and refuses a stale one", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("5"));
    const s = store();
    const { snapshot } = await s.readEnvelope();
    const next = { ...snapshot, projects: [{ id: "p1", title: "P" }] };
    expect(await s.commitSnapshot(EPOCH, "5", next)).toMatchObject({ status: "committed", envelope: { revision: "6" } });
    expect(await s.commitSnapshot(EPOCH, "5", next)).toMatchObject({ status: "revision_stale", currentIdentity: { revision: "6" } });
    expect(await s.commitSnapshot("9f8fad5b-d9cb-469f-a165-70867728950e", "6", next)).toMatchObject({ status: "epoch_mismatch" });
    expect(await s.commitSnapshot(EPOCH, "6", next)).toMatchObject({ status: "unchanged", envelope: { revision: "6" } });
  });

  it("cannot raise a revision beyond 2^128-1", async () => {
    const max = ((1n << 128n) - 1n).toString();
    localStorage.setItem(PLANNING_STORAGE_KEY, stored(max));
    const s = store();
    const { snapshot } = await s.readEnvelope();
    await expect(s.commitSnapshot(EPOCH, max, { ...snapshot, tasks: [{ id: "t" }] })).rejects.toThrow("PLANNING_REPOSITORY_REVISION_EXHAUSTED");
  });

  it("needs the active writer, and a named writer must be that one", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("1"));
    const s = store();
    const { snapshot } = await s.readEnvelope();
    await expect(s.commitSnapshot(EPOCH, "1", snapshot, { ...writer, transportGeneration: 2 })).rejects.toThrow("PLANNING_REPOSITORY_WRITER_STALE");
    s.revokeWriter(writer);
    await expect(s.commitSnapshot(EPOCH, "1", snapshot)).rejects.toThrow("PLANNING_REPOSITORY_WRITER_NOT_ACTIVE");
    expect(() => s.activateWriter({ ...writer, producerSessionGeneration: 0 })).toThrow("PLANNING_REPOSITORY_WRITER_STALE");
  });

  it("resets a malformed value only while it is still the text the user kept", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, "{broken");
    const s = store();
    expect(s.readMalformedValue()).toBe("{broken");
    await expect(s.resetMalformedValue("{other")).rejects.toThrow("PLANNING_REPOSITORY_READ_BACK_MISMATCH");
    expect(localStorage.getItem(PLANNING_STORAGE_KEY)).toBe("{broken");
    expect((await s.resetMalformedValue("{broken")).revision).toBe("0");
    expect(s.readMalformedValue()).toBeUndefined();
  });

  it("stores mostly-ASCII data with its other characters escaped, and keeps them as they were", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("1"));
    const s = store();
    const { snapshot } = await s.readEnvelope();
    const title = "科研 Résumé 😀";
    const next = { ...snapshot, projects: [{ id: "p1", title, note: "x".repeat(200) }] };
    await s.commitSnapshot(EPOCH, "1", next);
    const text = localStorage.getItem(PLANNING_STORAGE_KEY) ?? "";
    expect(/[^\x00-\x7f]/.test(text)).toBe(false);
    expect((await s.readEnvelope()).snapshot.projects[0]?.title).toBe(title);
  });

  it("keeps a text made mostly of non-ASCII characters unescaped", () => {
    expect(storageJson({ t: "科研规划" })).toBe('{"t":"科研规划"}');
    expect(storageJson({ t: "科研 plans for this year" })).toBe('{"t":"\\u79d1\\u7814 plans for this year"}');
  });

  it("reports a write the storage quota refuses, leaving the stored envelope as it was", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, stored("1"));
    const before = localStorage.getItem(PLANNING_STORAGE_KEY);
    const full: Storage = Object.create(localStorage, {
      setItem: { value: () => { throw new DOMException("The quota has been exceeded.", "QuotaExceededError"); } },
      getItem: { value: (key: string) => localStorage.getItem(key) },
    });
    const s = new PlanningEnvelopeStore(undefined, () => full);
    s.activateWriter(writer);
    const { snapshot } = await s.readEnvelope();
    await expect(s.commitSnapshot(EPOCH, "1", { ...snapshot, tasks: [{ id: "t" }] })).rejects.toThrow("PLANNING_REPOSITORY_WRITE_FAILED");
    expect(localStorage.getItem(PLANNING_STORAGE_KEY)).toBe(before);
  });

  describe("asks the disk for room before a write", () => {
    const withDisk = (diskHasRoom: (text: string) => Promise<boolean>) => {
      const s = new PlanningEnvelopeStore(undefined, undefined, diskHasRoom);
      s.activateWriter(writer);
      return s;
    };
    const nextOf = async (s: PlanningEnvelopeStore) => ({ ...(await s.readEnvelope()).snapshot, tasks: [{ id: "t" }] });

    it.each([
      ["no room", async () => false, "PLANNING_REPOSITORY_DISK_FULL"],
      ["a room check the backend refuses", async () => { throw new Error("failed to read the free space of /x: Input/output error"); }, "PLANNING_REPOSITORY_WRITE_FAILED"],
    ])("refuses a commit on %s and leaves the stored envelope as it was", async (_label, answer, code) => {
      localStorage.setItem(PLANNING_STORAGE_KEY, stored("1"));
      const before = localStorage.getItem(PLANNING_STORAGE_KEY);
      const s = withDisk(answer);
      await expect(s.commitSnapshot(EPOCH, "1", await nextOf(s))).rejects.toThrow(code);
      expect(localStorage.getItem(PLANNING_STORAGE_KEY)).toBe(before);
    });

    it("asks with the text it writes, not for an unchanged snapshot, and decides again when the store moved on meanwhile", async () => {
      localStorage.setItem(PLANNING_STORAGE_KEY, stored("1"));
      const asked: string[] = [];
      let meanwhile = (): void => {};
      const s = withDisk(async (text) => (asked.push(text), meanwhile(), true));
      expect((await s.commitSnapshot(EPOCH, "1", (await s.readEnvelope()).snapshot)).status).toBe("unchanged");
      expect(asked).toEqual([]);
      await s.commitSnapshot(EPOCH, "1", await nextOf(s));
      expect(asked).toEqual([localStorage.getItem(PLANNING_STORAGE_KEY)]);
      // Another window commits revision 3 while the disk is asked.
      const other = stored("3");
      meanwhile = () => localStorage.setItem(PLANNING_STORAGE_KEY, other);
      expect(await s.commitSnapshot(EPOCH, "2", { ...(await s.readEnvelope()).snapshot, tasks: [] })).toMatchObject({ status: "revision_stale" });
      expect(localStorage.getItem(PLANNING_STORAGE_KEY)).toBe(other);
    });
  });
});
