import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fnv1a32Text } from "./hashes";
import { leaseRequestsFor, leasesCover } from "./authority/leaseRequests";
import { validateAuthority } from "./authority/planningAuthority";
import { fromDatabaseRow, toDatabaseRow } from "./collections/columnMap";
import { COLLECTIONS } from "./collections/descriptors";
import { LIFECYCLE_SERVICE_REQUIRED } from "./collections/guards";
import { holdReads, sharedRead } from "./collections/readCache";
import { EntityCollectionRepository } from "./collections/repository";
import { nextUpdatedAt } from "./clock";
import { parseDataSourceMode, resolveDataSource } from "./dataSourceMode";
import { acquireOwnerLock, currentOwnerLock } from "./ownerLocks";
import { publishRefreshEvent, refreshEventFromFeedback, refreshEventMatches } from "./refreshEvents";
import { adaptToWriteFeedback, entityWriteFeedback, normalizeWriteFeedback, successFeedback } from "./writeFeedback";

beforeEach(() => localStorage.clear());

describe("data source mode", () => {
  it.each([
    ["localStorage", false, "localStorage", "MATCHED_EXPLICIT"],
    ["localStorage", true, "localStorage", "MATCHED_EXPLICIT"],
    ["sqlite", true, "sqlite", "MATCHED_EXPLICIT"],
    ["sqlite", false, "localStorage", "NON_DESKTOP_FALLBACK"],
    ["auto", true, "sqlite", "RESOLVED_AUTO"],
    ["auto", false, "localStorage", "RESOLVED_AUTO"],
  ] as const)("%s with desktop=%s resolves to %s", (mode, desktop, effective, state) => {
    expect(resolveDataSource(mode, desktop)).toEqual({ selectedMode: mode, effectiveMode: effective, resolutionState: state });
  });

  it.each([["sqlite", "sqlite"], ["SQLITE", "auto"], [null, "auto"], ["", "auto"]])("stored %s reads as %s", (raw, mode) =>
    expect(parseDataSourceMode(raw)).toBe(mode),
  );
});

describe("record columns", () => {
  it("maps fields, JSON and boolean columns both ways", () => {
    const row = toDatabaseRow("experiments", { projectId: "p1", tags: ["a"], usableForPaper: true, note: undefined });
    expect(row).toEqual({ project_id: "p1", tags: '["a"]', usable_for_paper: 1, note: null });
    expect(fromDatabaseRow("experiments", { project_id: "p1", tags: '["a"]', usable_for_paper: 1, deleted_at: null })).toEqual({
      projectId: "p1", tags: ["a"], usableForPaper: true,
    });
  });

  it("keeps a JSON column that does not parse as its raw text", () => {
    expect(fromDatabaseRow("findings", { tags: "not json" })).toEqual({ tags: "not json" });
  });

  it("reads outputs.usableForPaper back as the stored number", () => {
    expect(fromDatabaseRow("outputs", { usable_for_paper: 1 })).toEqual({ usableForPaper: 1 });
  });
});

describe("local collections", () => {
  const findings = new EntityCollectionRepository(COLLECTIONS.findings);

  it("discard a collection stored without the dataset version", async () => {
    localStorage.setItem("tessary.findings", JSON.stringify([{ id: "old", createdAt: "x", updatedAt: "x", deletedAt: null }]));
    expect(await findings.list()).toEqual([]);
    expect(localStorage.getItem("tessary.findings.datasetVersion")).toBe("empty-initial-dataset-v4");
  });

  it("create, soft delete, restore and hard delete", async () => {
    const created = await findings.create({ title: "F" }, { id: "finding-1" });
    expect(await findings.getById("finding-1")).toEqual(created);
    expect(await findings.softDelete("finding-1")).toBe(true);
    expect(await findings.list()).toEqual([]);
    expect((await findings.restore("finding-1"))?.deletedAt).toBeNull();
    expect(await findings.hardDelete("finding-1")).toBe(true);
    expect(await findings.hardDelete("finding-1")).toBe(false);
  });

  it("list the live records whose field is one of some texts, in list order", async () => {
    for (const [id, projectId] of [["f1", "p1"], ["f2", "p2"], ["f3", "p1"], ["f4", "p3"]]) await findings.create({ projectId }, { id });
    await findings.softDelete("f3");
    const ids = async (values: string[]) => (await findings.listMatching("projectId", values)).map((record) => record.id);
    expect(await ids(["p3", "p1"])).toEqual(["f1", "f4"]);
    expect(await ids([])).toEqual([]);
  });

  it("refuse the lifecycle of experiments and guard updatedAt tokens", async () => {
    const experiments = new EntityCollectionRepository(COLLECTIONS.experiments);
    await expect(experiments.softDelete("e")).rejects.toThrow(LIFECYCLE_SERVICE_REQUIRED);
    await expect(experiments.create({ title: "x" })).rejects.toThrow("Experiment creation must provide the service-owned createdAt instant.");
    await expect(findings.updateWithExpectedUpdatedAt("f", {}, { expectedUpdatedAt: "t" })).rejects.toThrow("Atomic updatedAt guards are bounded to ExperimentRun and Literature updates.");
  });

  it("fail a read when a stored experiment breaks the creation-local rules", async () => {
    localStorage.setItem("tessary.experiments.datasetVersion", "empty-initial-dataset-v4");
    localStorage.setItem("tessary.experiments", JSON.stringify([{ id: "e", createdLocalDate: "2024-01-01", createdLocalTime: "2460", workspaceTitleIdentity: "x" }]));
    await expect(new EntityCollectionRepository(COLLECTIONS.experiments).list()).rejects.toThrow("Experiment created local time must use a valid HHmm value.");
  });

  it("never lets updatedAt go backwards", () => {
    expect(nextUpdatedAt("2026-01-01T10:00:00.000Z", "2026-01-01T10:00:00.000Z")).toBe("2026-01-01T10:00:00.001Z");
    expect(nextUpdatedAt("2026-01-01T10:00:00.000Z", "2026-01-01T09:00:00.000Z")).toBe("2026-01-01T10:00:00.001Z");
    expect(nextUpdatedAt("2026-01-01T10:00:00.000Z", "2026-01-02T00:00:00.000Z")).toBe("2026-01-02T00:00:00.000Z");
  });
});

describe("database collections", () => {
  const sent: [string, Record<string, unknown>][] = [];
  const rows: Record<string, Record<string, unknown> | null> = {};
  beforeEach(() => {
    sent.length = 0;
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
      invoke: async (cmd: string, payload: Record<string, unknown>) => {
        sent.push([cmd, payload]);
        if (cmd === "db_get_record") return rows[String(payload.id)] ?? null;
        if (cmd === "db_insert_record_if_absent") return false;
        if (cmd === "db_list_newest_records" || cmd === "db_list_matching_records") return [];
        if (cmd === "db_list_records") return [{ id: `f${sent.length}`, title: "F", tags: "[\"t\"]", ...stored }];
        return cmd === "db_update_record" ? true : null;
      },
    };
  });
  afterEach(() => delete (window as { __MARLUNE__?: unknown }).__MARLUNE__);
  const stored = { created_at: "2026-01-01T10:00:00.000Z", updated_at: "2026-01-01T10:00:00.000Z", deleted_at: null };

  it("send a run's patch with its next token, and only the patch of the live row for the others", async () => {
    rows.r = { id: "r", experiment_id: "e", title: "R", created_local_date: "2026-01-01", created_local_time: "1000", workspace_title_identity: "r", ...stored };
    rows.f = { id: "f", title: "F", tags: "[]", ...stored };
    const next = "2026-01-01T10:00:05.000Z";
    const run = await new EntityCollectionRepository(COLLECTIONS.experimentRuns).updateWithExpectedUpdatedAt("r", { runLabel: "A" }, { expectedUpdatedAt: stored.updated_at, nextUpdatedAt: next });
    expect(run).toMatchObject({ runLabel: "A", title: "R", updatedAt: next });
    expect(sent[1]).toEqual(["db_update_record", { tableName: "experiment_runs", id: "r", record: { run_label: "A", updated_at: next }, expectedUpdatedAt: stored.updated_at }]);
    // A patch carrying an identity or a creation stamp leaves both as stored.
    const finding = await new EntityCollectionRepository(COLLECTIONS.findings).update("f", { title: "G", id: "other", createdAt: "2020-01-01T00:00:00.000Z" });
    expect(finding).toMatchObject({ id: "f", title: "G", tags: [], createdAt: stored.created_at });
    expect(sent[3]).toEqual(["db_update_record", { tableName: "findings", id: "f", record: { title: "G", updated_at: finding?.updatedAt } }]);
  });

  it("share overlapping reads of a table; keep them while a load holds them, until a write, a refresh event or a release", async () => {
    const findings = new EntityCollectionRepository(COLLECTIONS.findings);
    const lists = () => sent.filter(([cmd]) => cmd === "db_list_records").length;
    const [a, b] = await Promise.all([findings.list(), new EntityCollectionRepository(COLLECTIONS.findings).list()]);
    expect(lists()).toBe(1);
    expect(a).toEqual(b);
    expect(a[0]).not.toBe(b[0]);
    expect(a[0]?.tags).not.toBe(b[0]?.tags);
    // Not kept once answered while no load holds the reads.
    await findings.list();
    expect(lists()).toBe(2);
    const unhold = holdReads();
    await findings.list();
    expect(lists()).toBe(3);
    // Kept across reads of any kind, a save-as scan's read-backs among them.
    const { call } = await import("../bridge/bridge");
    await findings.getById("f1");
    await call("readback_save_as_operation", { operationId: "op-1" });
    await findings.list();
    expect(lists()).toBe(3);
    const before = findings.list();
    await findings.softDelete("f1");
    await Promise.all([before, findings.list()]);
    expect(lists()).toBe(4);
    publishRefreshEvent(refreshEventFromFeedback(successFeedback({ operation: "x", refreshKeys: ["finding.changed"] })));
    await findings.list();
    expect(lists()).toBe(5);
    // Any command not known as a read may have written.
    const shell = (window as unknown as { __MARLUNE__: { invoke: (cmd: string, payload: Record<string, unknown>) => Promise<unknown> } }).__MARLUNE__;
    await shell.invoke("db_list_records", { tableName: "findings" }).then(() => findings.list());
    expect(lists()).toBe(6);
    await call("stream_ai_text", {});
    await findings.list();
    expect(lists()).toBe(7);
    // A read sent while a write is on its way is neither joined nor kept once the write has settled.
    const invoke = shell.invoke;
    const held: [string, () => void][] = [];
    shell.invoke = (cmd, payload) => new Promise((done) => held.push([cmd, () => done(invoke(cmd, payload))]));
    const release = (wanted: string) => held.filter(([cmd]) => cmd === wanted).forEach(([, go]) => go());
    const writing = findings.softDelete("f2");
    const during = findings.list();
    release("db_soft_delete_record");
    await writing;
    const after = findings.list();
    shell.invoke = invoke;
    release("db_list_records");
    await Promise.all([during, after]);
    expect(lists()).toBe(9);
    await findings.list();
    expect(lists()).toBe(9);
    unhold();
    await findings.list();
    expect(lists()).toBe(10);
  });

  it("keep no failed read, and start afresh on another bridge", async () => {
    const shell = (window as unknown as { __MARLUNE__: { invoke: (cmd: string, payload: Record<string, unknown>) => Promise<unknown> } }).__MARLUNE__;
    const invoke = shell.invoke;
    shell.invoke = async () => Promise.reject("SQLITE_BUSY");
    const outputs = new EntityCollectionRepository(COLLECTIONS.outputs);
    await expect(outputs.list()).rejects.toThrow("SQLITE_BUSY");
    shell.invoke = invoke;
    const release = holdReads();
    await outputs.list();
    await outputs.list();
    release();
    expect(sent.filter(([cmd]) => cmd === "db_list_records")).toHaveLength(1);
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = { invoke: async (cmd: string, payload: Record<string, unknown>) => (sent.push([cmd, payload]), []) };
    expect(await outputs.list()).toEqual([]);
    expect(sent.filter(([cmd]) => cmd === "db_list_records")).toHaveLength(2);
  });

  it("answer one record from a kept read of its table, and from the backend once anything may have changed", async () => {
    const findings = new EntityCollectionRepository(COLLECTIONS.findings);
    const gets = () => sent.filter(([cmd]) => cmd === "db_get_record").length;
    rows.f1 = { id: "f1", title: "Stored", ...stored };
    const release = holdReads();
    const [listed] = await findings.list();
    expect(await findings.getById("f1")).toEqual(listed);
    expect(await findings.getById("missing")).toBeUndefined();
    expect(gets()).toBe(0);
    await findings.softDelete("f9");
    expect(await findings.getById("f1")).toMatchObject({ title: "Stored" });
    expect(gets()).toBe(1);
    release();
  });

  it("join a page's read-ahead, and read ahead nothing when the store is local storage", async () => {
    localStorage.setItem("tessary.dataSourceMode", "localStorage");
    holdReads(["result_items"])();
    expect(sent).toEqual([]);
    localStorage.removeItem("tessary.dataSourceMode");
    const release = holdReads(["result_items"]);
    await new EntityCollectionRepository(COLLECTIONS.resultItems).list();
    release();
    expect(sent).toEqual([["db_list_records", { tableName: "result_items" }]]);
  });

  it("read the newest few records of a table alone, or those of some owners, as reads that keep what a load read", async () => {
    const release = holdReads(["findings"]);
    await new EntityCollectionRepository(COLLECTIONS.operationLogs).listNewest(12);
    await new EntityCollectionRepository(COLLECTIONS.resultMetrics).listMatching("runId", ["r1", "r2"]);
    await new EntityCollectionRepository(COLLECTIONS.findings).list();
    release();
    expect(sent).toEqual([
      ["db_list_records", { tableName: "findings" }],
      ["db_list_newest_records", { tableName: "operation_logs", limit: 12 }],
      ["db_list_matching_records", { tableName: "result_metrics", column: "run_id", values: ["r1", "r2"] }],
    ]);
  });

  it("share a read with the same arguments while it is on its way, never across a write or once answered", async () => {
    const identity = (ownerId: string) => sharedRead("db_read_manuscript_binding_identity", { ownerType: "review", ownerId, manuscriptChannel: "primary" });
    const reads = () => sent.filter(([cmd]) => cmd === "db_read_manuscript_binding_identity").length;
    await Promise.all([identity("v1"), identity("v1"), identity("v2")]);
    expect(reads()).toBe(2);
    await identity("v1");
    expect(reads()).toBe(3);
    const { call } = await import("../bridge/bridge");
    const before = identity("v1");
    const writing = call("db_write_manuscript_binding", {});
    await Promise.all([before, identity("v1"), writing]);
    expect(reads()).toBe(5);
  });

  it("refuse an existing literature identity that is not live", async () => {
    const literature = new EntityCollectionRepository(COLLECTIONS.literatures);
    await expect(literature.createIfAbsent({ title: "L" }, { id: "lit-gone" })).rejects.toThrow("The operation-bound Literature identity exists but is not active/readable.");
  });
});

describe("local literature create-if-absent", () => {
  it("answers a soft-deleted record with that id instead of creating", async () => {
    const literature = new EntityCollectionRepository(COLLECTIONS.literatures);
    await literature.create({ title: "L" }, { id: "lit-1" });
    await literature.softDelete("lit-1");
    const result = await literature.createIfAbsent({ title: "New" }, { id: "lit-1" });
    expect(result).toMatchObject({ created: false, entity: { id: "lit-1", title: "L" } });
    expect(result.entity.deletedAt).toBeTruthy();
  });
});

describe("write feedback", () => {
  it("turns success with warnings into partial", () => {
    const feedback = normalizeWriteFeedback({ status: "success", warnings: ["w"] });
    expect([feedback.status, feedback.partial]).toEqual(["partial", true]);
  });

  it.each([
    [false, "skipped", ["op did not write data."]],
    [{ createdTask: { id: "t" } }, "success", []],
    [{ ok: false }, "skipped", ["op did not write data."]],
  ])("adapts %j to %s", (value, status, skipped) => {
    const feedback = adaptToWriteFeedback(value, { operation: "op" });
    expect(feedback.status).toBe(status);
    expect(feedback.skipped).toEqual(skipped);
  });

  it("gives a task write its refresh keys once each", () => {
    const feedback = entityWriteFeedback({ operation: "planning.updateTask", primaryEntity: { type: "task", id: "t1", relation: "updated" } });
    expect(feedback.refreshKeys).toEqual(["task.changed", "reviewContext.changed", "aiContext.changed"]);
  });
});

describe("refresh key matching", () => {
  it.each([
    [["output.gap.changed"], ["output.*"], true],
    [["output"], ["output.*"], true],
    [["outputs.changed"], ["output.*"], false],
    [["task.changed"], ["global.changed"], true],
    [["global.changed"], ["task.changed"], true],
    [["task.changed"], ["route.changed"], false],
  ])("event %j against %j: %s", (keys, watched, matches) => expect(refreshEventMatches({ keys }, watched)).toBe(matches));
});

describe("owner locks", () => {
  it("exclude each other as the rules say", () => {
    const link = acquireOwnerLock("experiment", "e1", "businessDependencyWrite");
    expect(link).toBeDefined();
    expect(acquireOwnerLock("experiment", "e1", "formalSwitch")).toBeUndefined();
    link?.();
    link?.();
    expect(currentOwnerLock("experiment", "e1")).toBeUndefined();
    const remove = acquireOwnerLock("experiment", "e1", "hardMetadataDelete");
    expect(acquireOwnerLock("experiment", "e1", "businessDependencyWrite")).toBeUndefined();
    remove?.();
    const sw = acquireOwnerLock("experiment", "e1", "formalSwitch");
    const shared = acquireOwnerLock("experiment", "e1", "businessDependencyWrite");
    expect(shared).toBeDefined();
    expect(currentOwnerLock("experiment", "e1")).toBe("formalSwitch");
    shared?.();
    sw?.();
  });
});

describe("authority permits", () => {
  it("digests the text abc as 89af2a6c", () => expect(fnv1a32Text("abc")).toBe("89af2a6c"));

  it("leases a literature aggregate provisioning write", () => {
    const requests = leaseRequestsFor({ intent: "provisioningWrite", requestId: "r", projectId: "p", ownerType: "literature", ownerId: "l", scope: "literature-aggregate" });
    expect(requests.map((r) => [r.key.kind, "scope" in r.key ? r.key.scope : "", r.mode])).toEqual([
      ["managedRoot", "", "read"], ["project", "", "read"], ["owner", "", "read"],
      ["channelScope", "primary", "write"], ["channelScope", "literature_outline", "write"], ["channelScope", "dedicated_notes", "write"], ["channelScope", "literature-aggregate", "write"],
    ]);
  });

  it("refuses a permit that does not cover a requested write", () => {
    const held = leaseRequestsFor({ intent: "metadataWrite", requestId: "r", ownerType: "experiment", ownerId: "e", scope: "primary" });
    expect(leasesCover(held, leaseRequestsFor({ intent: "ownerWrite", requestId: "r", ownerType: "experiment", ownerId: "e" }))).toBe(false);
    expect(leasesCover(held, held)).toBe(true);
  });

  it.each([
    ["ownerCreate", "routeNode", "r1", "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS"],
    ["ownerWrite", "routeNode", "missing", "PLANNING_AUTHORITY_OWNER_NOT_FOUND"],
    ["ownerWrite", "task", "t-deleted", "PLANNING_AUTHORITY_OWNER_DELETED"],
    ["projectCreate", undefined, undefined, "PLANNING_AUTHORITY_PROJECT_ALREADY_EXISTS"],
  ] as const)("%s of %s %s is refused with %s", (intent, ownerType, ownerId, code) => {
    const context = {
      envelopeVersion: 1, repositoryEpoch: "e", revision: "1",
      snapshot: { projects: [{ id: "p" }], routeNodes: [{ id: "r1", projectId: "p" }], tasks: [{ id: "t-deleted", projectId: "p", deletedAt: "2026-01-01T00:00:00.000Z" }] },
    } as never;
    const request = { intent, requestId: "x", projectId: "p", ...(ownerType ? { ownerType, ownerId } : {}) };
    expect(validateAuthority(request as never, context, 0)).toMatchObject({ code });
  });
});
