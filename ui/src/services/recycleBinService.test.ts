import { describe, expect, it } from "vitest";
import { createRecycleBinService, mergeRecentlyDeleted, type RecycleBinPorts } from "./recycleBinService";

type Row = Record<string, unknown>;

describe("recently deleted", () => {
  const entries: Row[] = [
    { id: "r1", entityType: "experiment", entityId: "e1", title: "Old", entityDeletedAt: "2026-01-01T00:00:00.000Z", canRestore: true },
    { id: "r2", entityType: "experiment", entityId: "e1", title: "Newer", entityDeletedAt: "2026-01-03T00:00:00.000Z", canRestore: true },
    { id: "r3", entityType: "fileRef", entityId: "f1", title: "Path", entityDeletedAt: "2026-01-02T00:00:00.000Z", canRestore: false },
  ];
  const deleted = {
    experiment: [{ id: "e1", title: "E1", deletedAt: "2026-01-03T00:00:00.000Z" }],
    resultMetric: [{ id: "m1", name: "", title: "Loss", deletedAt: "2026-01-04T00:00:00.000Z" }, { id: "m2", deletedAt: "2025-12-01T00:00:00.000Z" }],
  };

  it.each([
    ["one entry per entity, orphans added, newest first", {}, ["resultMetric:m1:Loss", "experiment:e1:Newer", "fileRef:f1:Path", "resultMetric:m2:m2"]],
    ["restorable only", { canRestore: true }, ["resultMetric:m1:Loss", "experiment:e1:Newer", "resultMetric:m2:m2"]],
    ["one type, cut to the limit", { entityType: "resultMetric", limit: 1 }, ["resultMetric:m1:Loss"]],
    ["a deletion window", { from: "2026-01-02T00:00:00.000Z", to: "2026-01-03T12:00:00.000Z" }, ["experiment:e1:Newer", "fileRef:f1:Path"]],
  ])("%s", (_label, filter, expected) => {
    expect(mergeRecentlyDeleted(entries, deleted, filter).map((s) => `${s.entityType}:${s.entityId}:${s.title}`)).toEqual(expected);
  });
});

function setup(options: { entry?: Row; deleted?: Row; writable?: boolean; lifecycleLog?: string; refuse?: string } = {}) {
  const writes: string[] = [];
  const live = new Map<string, Row>();
  const deleted = new Map<string, Row>(options.deleted ? [[String(options.deleted.id), options.deleted]] : []);
  const entries = new Map<string, Row>(options.entry ? [[String(options.entry.id), options.entry]] : []);
  const ports: RecycleBinPorts = {
    entries: {
      list: async () => [...entries.values()] as never,
      getById: async (id: string) => entries.get(id) as never,
      create: async (record: Row) => (writes.push("entry.create"), record) as never,
      update: async () => {
        throw new Error("an entry is marked only in its action's list");
      },
    },
    collection: () => ({
      getById: async (id: string) => live.get(id) as never,
      getDeletedById: async (id: string) => deleted.get(id) as never,
      listDeleted: async () => [...deleted.values()] as never,
    }),
    assertWritable: async () => {
      if (options.writable === false) throw new Error("EXPERIMENT_RUN_DELETED: ExperimentRun metadata is deleted.");
    },
    lifecycleRestore: async (_type, id) => {
      writes.push("lifecycle.restore");
      live.set(id, { ...deleted.get(id), deletedAt: null });
      return { restored: true, ...(options.lifecycleLog ? { operationLogId: options.lifecycleLog } : {}), warnings: [] };
    },
    lifecycleHardDelete: async () => (writes.push("lifecycle.hardDelete"), true),
    // One list: refused whole, or each write applied; its writes are listed together.
    applyWrites: async (_type, _record, list) => {
      if (options.refuse) throw new Error(options.refuse);
      writes.push(list.queued.map((write) => {
        if (write.op === "restore") return "restore";
        if (write.op === "hard_delete") return "hardDelete";
        if (write.op === "update") return `entry.update:${String(write.patch.restoreStatus)}`;
        return write.op === "save" && write.name === "operationLogs" ? `log:${String(write.record.summary)}` : write.op;
      }).join(" + "));
      return list.queued.map((write) => (write.op === "restore" ? { ...deleted.get(write.id), deletedAt: null } : null)) as never;
    },
    publish: (feedback) => feedback,
  };
  return { service: createRecycleBinService(ports), writes };
}

describe("restore", () => {
  const metric = { id: "m1", name: "Loss", runId: "r1", deletedAt: "2026-01-01T00:00:00.000Z" };
  it.each([
    ["without confirmation", { deleted: metric }, { entityType: "resultMetric", entityId: "m1" }, "restore_requires_user_confirmation"],
    ["of a type outside the table", { deleted: metric }, { entityType: "route", entityId: "m1", confirmedByUser: true }, "restore_entity_type_unsupported"],
    ["of an entity no longer deleted", {}, { entityType: "resultMetric", entityId: "m1", confirmedByUser: true }, "deleted_entity_not_found"],
    ["through an entry naming another entity", { deleted: metric, entry: { id: "x", entityType: "resultMetric", entityId: "m9", canRestore: true } }, { entityType: "resultMetric", entityId: "m1", recycleEntryId: "x", confirmedByUser: true }, "recycle_entry_identity_or_state_mismatch"],
    ["through an entry already used", { deleted: metric, entry: { id: "x", entityType: "resultMetric", entityId: "m1", canRestore: false } }, { entityType: "resultMetric", entityId: "m1", recycleEntryId: "x", confirmedByUser: true }, "recycle_entry_identity_or_state_mismatch"],
  ])("is skipped and writes nothing %s", async (_label, options, request, code) => {
    const { service, writes } = setup(options);
    const result = await service.restoreDeletedEntity(request);
    expect(result.status).toBe("skipped");
    expect(result.skipped).toEqual([code]);
    expect(writes).toEqual([]);
  });

  it.each([
    ["restoreDeletedEntity", { entityType: "resultMetric", entityId: "m1" }, "restore_requires_user_confirmation", "Restore requires explicit user confirmation."],
    ["restoreDeletedEntity", { entityType: "output", entityId: "m1", confirmedByUser: true }, "output_delete_safety_confirmation_required", "Output five-layer restore requires the VX8-6-C preview-hash confirmation contract."],
    ["restoreDeletedEntity", { entityType: "route", entityId: "m1", confirmedByUser: true }, "restore_entity_type_unsupported", "This entity type is not supported by VX1-4 restore."],
    ["permanentlyDeleteEntity", { entityType: "resultMetric", entityId: "m1" }, "restore_requires_user_confirmation", "Permanent delete requires explicit user confirmation."],
    ["permanentlyDeleteEntity", { entityType: "output", entityId: "m1", confirmedByUser: true }, "output_delete_safety_confirmation_required", "Output five-layer permanent delete requires the VX8-6-C preview-hash confirmation contract."],
    ["permanentlyDeleteEntity", { entityType: "route", entityId: "m1", confirmedByUser: true }, "restore_entity_type_unsupported", "This entity type is not supported by VX1-4 permanent delete."],
  ] as const)("%s refuses %j with its code and text", async (action, request, code, text) => {
    const { service, writes } = setup({ deleted: metric });
    const result = await service[action](request);
    expect([result.status, result.skipped, result.messages]).toEqual(["skipped", [code], [{ severity: "warning", message: text, code }]]);
    expect(writes).toEqual([]);
  });

  it.each(["resultItem", "finding", "outputCandidate", "outputGap", "output"])("refuses to restore the output layer %s even through a usable entry", async (entityType) => {
    const { service, writes } = setup({ deleted: { id: "o1", title: "Paper", deletedAt: "t" }, entry: { id: "x", entityType, entityId: "o1", canRestore: true, restoreStatus: "not_started" } });
    const result = await service.restoreDeletedEntity({ entityType, entityId: "o1", recycleEntryId: "x", confirmedByUser: true });
    expect([result.status, result.skipped, writes]).toEqual(["skipped", ["output_delete_safety_confirmation_required"], []]);
  });

  it("refuses a metric whose run is read-only and writes nothing", async () => {
    const { service, writes } = setup({ deleted: metric, writable: false });
    const result = await service.restoreDeletedEntity({ entityType: "resultMetric", entityId: "m1", confirmedByUser: true });
    expect(result.status).toBe("error");
    expect(result.errors[0]).toMatch(/^EXPERIMENT_RUN_DELETED/);
    expect(writes).toEqual([]);
  });

  it("restores, closes the entity's latest entry and logs once, in one list", async () => {
    const { service, writes } = setup({ deleted: metric, entry: { id: "x", entityType: "resultMetric", entityId: "m1", canRestore: true, restoreStatus: "not_started" } });
    const result = await service.restoreDeletedEntity({ entityType: "resultMetric", entityId: "m1", confirmedByUser: true });
    expect(result.status).toBe("success");
    expect(result.messages[0]?.message).toBe("Loss restored.");
    expect(writes).toEqual(["restore + entry.update:restored + log:Loss restored from recycle bin."]);
  });

  it.each(["restoreDeletedEntity", "permanentlyDeleteEntity"] as const)("%s refused by the store is an error with its words: nothing restored or deleted, the entry as it was", async (action) => {
    const refusal = "failed to save SQLite record: database is locked";
    const { service, writes } = setup({ deleted: metric, entry: { id: "x", entityType: "resultMetric", entityId: "m1", canRestore: true, restoreStatus: "not_started" }, refuse: refusal });
    const result = await service[action]({ entityType: "resultMetric", entityId: "m1", recycleEntryId: "x", confirmedByUser: true });
    expect([result.status, result.errors, result.warnings, writes]).toEqual(["error", [refusal], [], []]);
  });

  it("writes no second log when the lifecycle restore logged", async () => {
    const experiment = setup({ deleted: { id: "e1", title: "E", deletedAt: "t" }, lifecycleLog: "log-1" });
    await experiment.service.restoreDeletedEntity({ entityType: "experiment", entityId: "e1", confirmedByUser: true });
    expect(experiment.writes).toEqual(["lifecycle.restore"]);
  });

  it("marks an experiment's entry after its lifecycle restore; refused, the restore stands and the unmarked entry is named by its code", async () => {
    const entry = { id: "x", entityType: "experiment", entityId: "e1", canRestore: true, restoreStatus: "not_started" };
    const done = setup({ deleted: { id: "e1", title: "E", deletedAt: "t" }, entry });
    expect((await done.service.restoreDeletedEntity({ entityType: "experiment", entityId: "e1", confirmedByUser: true })).status).toBe("success");
    expect(done.writes).toEqual(["lifecycle.restore", "entry.update:restored + log:E restored from recycle bin."]);
    const refused = setup({ deleted: { id: "e1", title: "E", deletedAt: "t" }, entry, refuse: "failed to save SQLite record: database is locked" });
    const result = await refused.service.restoreDeletedEntity({ entityType: "experiment", entityId: "e1", confirmedByUser: true });
    expect([result.status, result.messages.at(-1)]).toEqual(["partial", { severity: "warning", message: "failed to save SQLite record: database is locked", code: "RECYCLE_ENTRY_UPDATE_FAILED_AFTER_RESTORE" }]);
  });
});

describe("permanent delete", () => {
  it("refuses output layers and goes through the lifecycle for experiments", async () => {
    const output = setup({ deleted: { id: "o1", deletedAt: "t" } });
    expect((await output.service.permanentlyDeleteEntity({ entityType: "output", entityId: "o1", confirmedByUser: true })).skipped).toEqual(["output_delete_safety_confirmation_required"]);
    const run = setup({ deleted: { id: "r1", runLabel: "R1", deletedAt: "t" } });
    const result = await run.service.permanentlyDeleteEntity({ entityType: "experimentRun", entityId: "r1", confirmedByUser: true });
    expect(result.status).toBe("success");
    expect(result.messages.map((m) => m.message)).toContain("R1 permanently deleted from Marlune metadata.");
    expect(result.messages).toContainEqual({ severity: "info", message: "Only Marlune structured metadata was deleted. Local files referenced by paths were not touched." });
    expect(result.partial).toBe(false);
    expect(run.writes).toEqual(["lifecycle.hardDelete"]);
  });
});
