import { describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../data/writeFeedback";
import { createLiteratureLinkService } from "./literatureLinkService";
import type { RecordWrites } from "../data/collections/recordWrites";
import { createLiteratureService, filterLiteratures, type LiteratureRecord, type LiteratureServicePorts } from "./literatureService";

type Row = Record<string, unknown>;

// An in-memory collection with the database twin's compare-and-set and create-if-absent.
function memoryStore<T extends Row & { id: string; createdAt: string; updatedAt: string }>() {
  const rows = new Map<string, T>();
  let tick = 0;
  const stamp = () => new Date(Date.UTC(2026, 0, 1, 0, 0, 0, ++tick)).toISOString();
  const live = (row: T | undefined) => (row && !row.deletedAt ? row : undefined);
  return {
    rows,
    list: async () => [...rows.values()].filter((row) => !row.deletedAt),
    listMatching: async (field: string, values: readonly string[]) => [...rows.values()].filter((row) => !row.deletedAt && values.includes(row[field] as string)),
    getById: async (id: string) => live(rows.get(id)),
    getDeletedById: async (id: string) => (rows.get(id)?.deletedAt ? rows.get(id) : undefined),
    create: async (record: Row) => {
      const at = stamp();
      const row = { id: `id-${rows.size + 1}`, ...record, createdAt: at, updatedAt: at, deletedAt: null } as unknown as T;
      rows.set(row.id, row);
      return row;
    },
    createIfAbsent: async (record: Row, options: { id: string }) => {
      const existing = rows.get(options.id);
      if (existing) return { created: false, entity: existing };
      const at = stamp();
      const row = { ...record, id: options.id, createdAt: at, updatedAt: at, deletedAt: null } as unknown as T;
      rows.set(row.id, row);
      return { created: true, entity: row };
    },
    updateWithExpectedUpdatedAt: async (id: string, patch: Row, options: { expectedUpdatedAt?: string; nextUpdatedAt?: string }) => {
      const row = live(rows.get(id));
      if (!row || (options.expectedUpdatedAt !== undefined && row.updatedAt !== options.expectedUpdatedAt)) return undefined;
      const next = { ...row, ...patch, updatedAt: options.nextUpdatedAt ?? stamp() } as T;
      rows.set(id, next);
      return next;
    },
    update: async (id: string, patch: Row) => {
      const row = live(rows.get(id));
      if (!row) return undefined;
      const next = { ...row, ...patch, updatedAt: stamp() } as T;
      rows.set(id, next);
      return next;
    },
    softDelete: async (id: string) => {
      const row = live(rows.get(id));
      if (!row) return false;
      rows.set(id, { ...row, deletedAt: stamp() });
      return true;
    },
  };
}

/** One list of writes applied to the memory store, its logs and entries kept apart; refused whole by `refusal`. */
function listApplier(store: { softDelete(id: string): Promise<boolean> }, logs: Row[], recycle: Row[], refusal?: string) {
  return async (writes: RecordWrites) => {
    if (refusal) throw new Error(refusal);
    for (const write of writes.queued) {
      if (write.op === "soft_delete") await store.softDelete(write.id);
      else if (write.op === "save") (write.name === "operationLogs" ? logs : recycle).push(write.record);
      else throw new Error(`not in this fake: ${write.op}`);
    }
    return [];
  };
}

function setup(overrides: Partial<LiteratureServicePorts> = {}, refusal?: string) {
  const literatures = memoryStore<LiteratureRecord>();
  const logs: Row[] = [];
  const recycle: Row[] = [];
  const ports: LiteratureServicePorts = {
    literatures,
    projects: async () => [{ id: "p1", deletedAt: null }, { id: "gone", deletedAt: "2026-01-01T00:00:00.000Z" }],
    provision: async () => ({ status: "success", completedSteps: ["workspace", "literature_outline", "dedicated_notes"] }),
    lifecycleDecision: async () => ({ canWrite: true }),
    closeCleanSessions: async () => true,
    applyWrites: listApplier(literatures, logs, recycle, refusal),
    publish: vi.fn((feedback) => feedback),
    now: () => "2026-02-02T00:00:00.000Z",
    ...overrides,
  };
  return { service: createLiteratureService(ports), literatures, logs, recycle, ports };
}

const binding = (overrides: Row = {}): Row => ({
  version: 1, action: "CREATE", operationKey: "a16-lit-create:r1", resultId: "r1", authorizationId: "auth-1", confirmedPayloadFingerprint: "fp-1",
  occurredAt: "2026-03-01T10:00:00.000Z", ...overrides,
});

describe("literature queries", () => {
  const rows = [
    { id: "a", title: "C++ (templates) in [depth]", year: 2020, isArchived: false, tags: ["x"], updatedAt: "2026-01-03T00:00:00.000Z", createdAt: "1" },
    { id: "b", title: "Noodles", authors: [{ name: "Zhang San" }], isArchived: true, keywords: ["steam"], updatedAt: "2026-01-02T00:00:00.000Z", createdAt: "1", source: "user", externalIds: [{ source: "zotero", id: "z" }] },
    { id: "c", title: "Fish", abstract: "a.b*c", year: 1999, isArchived: false, tags: ["y"], updatedAt: "2026-01-02T00:00:00.000Z", createdAt: "2" },
  ];
  it.each([
    [{}, ["a", "c"]],
    [{ archiveStatus: "all" }, ["a", "c", "b"]],
    [{ archiveStatus: "archived" }, ["b"]],
    [{ includeArchived: true }, ["a", "c", "b"]],
    [{ archiveStatus: "all", keyword: "(TEMPLATES) in [" }, ["a"]],
    [{ archiveStatus: "all", keyword: "a.b*" }, ["c"]],
    [{ archiveStatus: "all", keyword: "zhang" }, ["b"]],
    [{ archiveStatus: "all", keyword: "STEAM" }, ["b"]],
    [{ archiveStatus: "all", yearFrom: 2000 }, ["a"]],
    [{ archiveStatus: "all", yearTo: 2000 }, ["c", "b"]],
    [{ archiveStatus: "all", tag: "y" }, ["c"]],
    [{ archiveStatus: "all", source: "zotero" }, ["b"]],
  ])("%j lists %j", (filter, ids) => {
    expect(filterLiteratures(rows, filter).map((row) => row.id)).toEqual(ids);
  });
});

describe("creating literature", () => {
  it("creates the record with defaults and provisions both manuscripts", async () => {
    const { service } = setup();
    const answer = await service.createLiterature({ title: "Fish", primaryProjectId: "p1" });
    expect(answer).toMatchObject({ status: "success", failedStep: null, completedSteps: ["literature", "workspace", "literature_outline", "dedicated_notes"] });
    expect(answer.literature).toMatchObject({ title: "Fish", readingStatus: "unread", isArchived: false, archivedAt: null, schemaVersion: 2, source: "user", authors: [] });
  });

  it.each([
    ["   ", "Literature Project assignment cannot be empty."],
    ["gone", "Project not found: gone."],
  ])("refuses the project %j and stores nothing", async (projectId, message) => {
    const { service, literatures } = setup();
    expect(await service.createLiterature({ title: "x", primaryProjectId: projectId })).toMatchObject({ status: "error", failedStep: "project-validation", errors: [{ message }] });
    expect(literatures.rows.size).toBe(0);
  });

  it("answers partial and retryable when provisioning throws after the record is stored", async () => {
    const { service, literatures } = setup({ provision: async () => { throw new Error("disk gone"); } });
    expect(await service.createLiterature({ title: "x" })).toMatchObject({ status: "partial", retryable: true, errors: [{ code: "PROVISIONING_UNEXPECTED", message: "disk gone" }] });
    expect(literatures.rows.size).toBe(1);
  });

  it("creates an AI-bound entry once under its result id, replays, and refuses another binding", async () => {
    const { service, literatures } = setup();
    const first = await service.createLiteratureWithOperation({ title: "AI", primaryProjectId: "p1", source: "user" }, binding());
    expect(first.literature).toMatchObject({ id: "literature-r1", primaryProjectId: null, source: "ai", aiMetadata: { generatedByAi: true, userConfirmed: true, confirmedAt: "2026-03-01T10:00:00.000Z" } });
    expect((await service.createLiterature({ title: "AI" }, binding())).status).toBe("skipped");
    expect(literatures.rows.size).toBe(1);
    await expect(service.createLiteratureWithOperation({ title: "AI" }, binding({ authorizationId: "auth-2" }))).rejects.toThrow("LITERATURE_CREATE_OPERATION_CONFLICT");
    await expect(service.createLiteratureWithOperation({}, binding({ operationKey: "a16-lit-create:bad key" }))).rejects.toThrow("LITERATURE_OPERATION_BINDING_INVALID");
    await expect(service.createLiteratureWithOperation({}, binding({ resultId: "r/1" }))).rejects.toThrow("LITERATURE_OPERATION_IDENTITY_INVALID");
  });
});

describe("updating literature", () => {
  const update = (overrides: Row = {}) => binding({ action: "UPDATE", operationKey: "a16-lit-update:r2", resultId: "r2", ...overrides });

  it("applies a bound update at the later timestamp, replays it unchanged, and detects a stale record", async () => {
    const { service } = setup();
    const { literature } = await service.createLiterature({ title: "Old", tags: ["k"] });
    const stored = literature!;
    const late = update({ occurredAt: "2020-01-01T00:00:00.000Z" });
    const updated = await service.updateLiteratureWithExpectedUpdatedAtAndOperation(stored.id, { title: "New" }, stored.updatedAt, late);
    expect(updated).toMatchObject({ title: "New", tags: ["k"], updatedAt: new Date(Date.parse(stored.updatedAt) + 1).toISOString() });
    expect(await service.updateLiterature(stored.id, { title: "Again" }, { expectedUpdatedAt: stored.updatedAt, operation: late })).toEqual(updated);
    await expect(service.updateLiterature(stored.id, { title: "X" }, { expectedUpdatedAt: stored.updatedAt, operation: update({ resultId: "r3" }) })).rejects.toThrow(
      "LITERATURE_UPDATE_STALE_CONFLICT: The canonical Literature changed after review; re-review is required.",
    );
  });

  it.each([
    [{ primaryProjectId: "p1" }, "LITERATURE_UPDATE_DOMAIN_AUTHORITY_FORGED"],
    [{ aiMetadata: {} }, "LITERATURE_UPDATE_DOMAIN_AUTHORITY_FORGED"],
    [{ source: "user" }, "LITERATURE_UPDATE_DOMAIN_AUTHORITY_FORGED"],
  ])("refuses a bound patch touching %j", async (patch, code) => {
    const { service } = setup();
    const { literature } = await service.createLiterature({ title: "Old" });
    await expect(service.updateLiterature(literature!.id, patch, { expectedUpdatedAt: literature!.updatedAt, operation: update() })).rejects.toThrow(code);
  });

  it("archives, restores and clears the project; an unknown id is skipped", async () => {
    const { service } = setup();
    const { literature } = await service.createLiterature({ title: "Old", primaryProjectId: "p1" });
    expect(await service.archiveLiterature(literature!.id)).toMatchObject({ isArchived: true, archivedAt: "2026-02-02T00:00:00.000Z" });
    expect(await service.restoreLiterature(literature!.id)).toMatchObject({ isArchived: false, archivedAt: null });
    expect(await service.updateLiterature(literature!.id, { primaryProjectId: null })).toMatchObject({ primaryProjectId: null });
    await expect(service.updateLiterature(literature!.id, { primaryProjectId: "gone" })).rejects.toThrow("Project not found: gone.");
    expect(await service.updateLiterature("nope", { title: "x" })).toBeUndefined();
  });
});

describe("deleting literature", () => {
  it("refuses while a manuscript is dirty or not writable, leaving the entry active", async () => {
    for (const overrides of [{ closeCleanSessions: async () => false }, { lifecycleDecision: async () => ({ canWrite: false, reasonCode: "OWNER_DELETED" }) }]) {
      const { service, literatures } = setup(overrides);
      const { literature } = await service.createLiterature({ title: "Keep" });
      await expect(service.deleteLiterature(literature!.id)).rejects.toThrow(/LITERATURE_MANUSCRIPT_(SESSION_DIRTY|LIFECYCLE_DELETE_DENIED)/);
      expect(await literatures.getById(literature!.id)).toBeDefined();
    }
  });

  it("soft-deletes with a log and a recycle entry naming it", async () => {
    const { service, logs, recycle } = setup();
    const { literature } = await service.createLiterature({ title: "Gone soon" });
    const feedback = await service.deleteLiterature(literature!.id);
    expect([feedback.status, feedback.warnings]).toEqual(["success", []]);
    const warnings = ["The literature record is moved to the recycle area.", "Literature links are not cascade-deleted.", "Local PDF or file paths are not read, uploaded, moved, or deleted."];
    expect(logs[0]).toMatchObject({ operationType: "delete", module: "literature", riskLevel: "high", summary: "Gone soon moved to the literature recycle area.", isRecoverable: true, warnings });
    expect(recycle[0]).toMatchObject({ entityType: "literature", entityId: literature!.id, operationLogId: logs[0]!.id, canRestore: true, knownImpactSummary: warnings });
  });

  it("deletes nothing when the store refuses the list", async () => {
    const refusal = "failed to save SQLite record: database is locked";
    const { service, literatures, logs, recycle } = setup({}, refusal);
    const { literature } = await service.createLiterature({ title: "Kept" });
    await expect(service.deleteLiterature(literature!.id)).rejects.toThrow(refusal);
    expect([await literatures.getById(literature!.id), logs, recycle]).toEqual([expect.objectContaining({ title: "Kept" }), [], []]);
  });
});

describe("literature links", () => {
  function linkSetup() {
    const links = memoryStore<Row & { id: string; createdAt: string; updatedAt: string }>();
    const service = createLiteratureLinkService({
      links,
      getLiterature: async (id) => (id === "lit-1" ? { id } : undefined),
      resolveTarget: async (targetType, targetId) =>
        targetId === "exp-deleted"
          ? { valid: false, status: "missing", warnings: [], missingReference: { reason: "target_not_found", message: `Entity reference target not found: ${targetType}/${targetId}`, targetType, targetId } }
          : { valid: true, status: "valid", warnings: [] },
      applyWrites: listApplier(links, [], []),
      publish: (feedback) => normalizeWriteFeedback(feedback),
    });
    return { service, links };
  }

  it("throws every issue together", async () => {
    const { service } = linkSetup();
    await expect(service.createLiteratureLink({ literatureId: " ", targetType: "planet", targetId: "", relationType: "likes" })).rejects.toThrow(
      "LiteratureLink validation failed: invalid_source: LiteratureLink literatureId is required.; unsupported_target_type: LiteratureLink targetType is not supported: planet; invalid_target: LiteratureLink targetId is required.; invalid_relation_type: LiteratureLink relationType is not supported: likes",
    );
    await expect(service.createLiteratureLink({ literatureId: "lit-1", targetType: "experiment", targetId: "exp-deleted", relationType: "baseline" })).rejects.toThrow(
      "invalid_target: Entity reference target not found: experiment/exp-deleted",
    );
  });

  it("reuses an identical link and refuses an update into a duplicate", async () => {
    const { service, links } = linkSetup();
    const first = await service.createLiteratureLink({ literatureId: "lit-1", targetType: "experiment", targetId: " e1 ", relationType: "baseline" });
    const again = await service.createLiteratureLink({ literatureId: "lit-1", targetType: "experiment", targetId: "e1", relationType: "baseline" });
    expect(again.link.id).toBe(first.link.id);
    expect(again.feedback.skipped).toEqual(["literature_link_already_exists"]);
    const second = await service.createLiteratureLink({ literatureId: "lit-1", targetType: "experiment", targetId: "e1", relationType: "extends" });
    await expect(service.updateLiteratureLink(second.link.id, { relationType: "baseline" })).rejects.toThrow("LiteratureLink already exists for lit-1 -> experiment:e1 (baseline).");
    expect((await service.deleteLiteratureLink(first.link.id)).status).toBe("success");
    expect(links.rows.get(first.link.id)?.deletedAt).toBeTruthy();
    expect((await service.getLinksByLiterature("lit-1")).map((link) => link.id)).toEqual([second.link.id]);
  });
});
