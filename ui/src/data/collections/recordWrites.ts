// The writes of one person's action, applied together: every record they create, change, delete or
// restore is stored, or none is. The database applies the list in one transaction
// (db_apply_record_writes); the local-storage twin applies it to copies of the collections and
// writes them once.
import { call, CommandRejection } from "../../bridge/bridge";
import { nowIso } from "../clock";
import { getEffectiveDataSourceMode } from "../dataSourceMode";
import type { Row } from "../row";
import { toDatabaseRow, fromDatabaseRow } from "./columnMap";
import { COLLECTIONS, type CollectionName } from "./descriptors";
import { checkCreationLocal, checkUpdatePatch, checkUpdateTokens, isExperimentTable, LIFECYCLE_SERVICE_REQUIRED, type UpdateOptions } from "./guards";
import { buildNewRecord, localCollection, mergeUpdate, type CreateOptions, type EntityRecord } from "./repository";

/** The store's code for a write whose record is missing, already deleted or not deleted, as the write needs. */
export const RECORD_WRITE_TARGET_GONE = "RECORD_WRITE_TARGET_GONE";

type QueuedWrite =
  | { op: "save"; name: CollectionName; record: EntityRecord }
  | { op: "update"; name: CollectionName; id: string; patch: Row; merged: EntityRecord; expectedUpdatedAt?: string }
  | { op: "soft_delete"; name: CollectionName; id: string; at: string }
  | { op: "restore"; name: CollectionName; id: string; at: string }
  | { op: "hard_delete"; name: CollectionName; id: string };

/**
 * The refusal of a whole list: nothing of it was stored. `index` is the write the store stopped at
 * (the list's length when it refused the commit); the message is the store's own words for it.
 */
export class RecordWritesRefused extends Error {
  constructor(readonly index: number, message: string) {
    super(message);
    this.name = "RecordWritesRefused";
  }
}

/** Whether a failure is a list refused because one of its records is gone. */
export const isRecordWriteTargetGone = (failure: unknown): boolean =>
  failure instanceof Error && failure.message.startsWith(`${RECORD_WRITE_TARGET_GONE}:`);

const gone = (index: number, name: CollectionName, id: string) =>
  new RecordWritesRefused(index, `${RECORD_WRITE_TARGET_GONE}: ${COLLECTIONS[name].tableName} ${id}`);

const isLive = (record: Row): boolean => record.deletedAt === null || record.deletedAt === undefined || record.deletedAt === "";

function assertLifecycleAllowed(name: CollectionName): void {
  if (isExperimentTable(COLLECTIONS[name].tableName)) throw new Error(LIFECYCLE_SERVICE_REQUIRED);
}

/**
 * The list one action writes, built in order. Each method checks what the single write would check
 * and answers the record as it will be stored; nothing is written until `applyRecordWrites`.
 */
export class RecordWrites {
  readonly queued: QueuedWrite[] = [];

  get size(): number {
    return this.queued.length;
  }

  /** A new record (id, stamps and checks as the collection's create gives them). */
  create<T extends EntityRecord>(name: CollectionName, record: Row, options?: CreateOptions): T {
    const built = buildNewRecord(COLLECTIONS[name], record, options) as T;
    this.queued.push({ op: "save", name, record: built });
    return built;
  }

  /** `stored` with `patch` applied, written only while the row is live (and still at `expectedUpdatedAt` when given). */
  update<T extends EntityRecord>(name: CollectionName, stored: T, patch: Row, options: UpdateOptions = {}): T {
    const { tableName } = COLLECTIONS[name];
    checkUpdateTokens(tableName, options);
    checkUpdatePatch(tableName, patch);
    const merged = mergeUpdate(stored, patch, options);
    this.queued.push({ op: "update", name, id: stored.id, patch, merged, ...(options.expectedUpdatedAt !== undefined ? { expectedUpdatedAt: options.expectedUpdatedAt } : {}) });
    return merged;
  }

  softDelete(name: CollectionName, id: string): void {
    assertLifecycleAllowed(name);
    this.queued.push({ op: "soft_delete", name, id, at: nowIso() });
  }

  restore(name: CollectionName, id: string): void {
    assertLifecycleAllowed(name);
    this.queued.push({ op: "restore", name, id, at: nowIso() });
  }

  /** Removes a soft-deleted record for good. */
  hardDelete(name: CollectionName, id: string): void {
    assertLifecycleAllowed(name);
    this.queued.push({ op: "hard_delete", name, id });
  }
}

/**
 * Stores every write of the list or none. Answers each write's record as stored (null for a hard
 * delete), in order. Throws RecordWritesRefused when anything refuses: nothing of the list is stored.
 */
export async function applyRecordWrites(writes: RecordWrites): Promise<(EntityRecord | null)[]> {
  if (writes.size === 0) return [];
  return getEffectiveDataSourceMode() === "sqlite" ? applyToDatabase(writes.queued) : applyToLocalStorage(writes.queued);
}

function wireWrite(write: QueuedWrite): Row {
  const tableName = COLLECTIONS[write.name].tableName;
  switch (write.op) {
    case "save":
      return { op: "save", tableName, record: toDatabaseRow(tableName, write.record) };
    case "update": {
      // The identity and creation stamp stay as stored.
      const { id: _id, createdAt: _createdAt, ...fields } = write.patch;
      const record = toDatabaseRow(tableName, { ...fields, updatedAt: write.merged.updatedAt });
      return { op: "update", tableName, id: write.id, record, ...(write.expectedUpdatedAt !== undefined ? { expectedUpdatedAt: write.expectedUpdatedAt } : {}) };
    }
    case "soft_delete":
      return { op: "soft_delete", tableName, id: write.id, updatedAt: write.at, deletedAt: write.at };
    case "restore":
      return { op: "restore", tableName, id: write.id, updatedAt: write.at };
    case "hard_delete":
      return { op: "hard_delete", tableName, id: write.id };
  }
}

async function applyToDatabase(queued: readonly QueuedWrite[]): Promise<(EntityRecord | null)[]> {
  let rows: (Row | null)[];
  try {
    rows = await call<(Row | null)[]>("db_apply_record_writes", { writes: queued.map(wireWrite) });
  } catch (failure) {
    const refusal = failure instanceof CommandRejection ? (failure.rejection as { index?: unknown; error?: unknown } | null) : null;
    if (refusal && typeof refusal === "object" && typeof refusal.error === "string") {
      throw new RecordWritesRefused(typeof refusal.index === "number" ? refusal.index : 0, refusal.error);
    }
    throw failure;
  }
  return queued.map((write, index) => {
    const row = rows[index];
    if (!row) return null;
    const record = fromDatabaseRow(COLLECTIONS[write.name].tableName, row);
    checkCreationLocal(COLLECTIONS[write.name].tableName, record);
    return record as EntityRecord;
  });
}

function applyToLocalStorage(queued: readonly QueuedWrite[]): (EntityRecord | null)[] {
  // Copies of every collection the list touches; stored only once every write applied.
  const copies = new Map<CollectionName, EntityRecord[]>();
  const copyOf = (name: CollectionName): EntityRecord[] => {
    let records = copies.get(name);
    if (!records) copies.set(name, (records = [...localCollection(name).read()]));
    return records;
  };
  const results = queued.map((write, index): EntityRecord | null => {
    const records = copyOf(write.name);
    const at = records.findIndex((record) => record.id === (write.op === "save" ? write.record.id : write.id));
    const found = at >= 0 ? records[at] : undefined;
    switch (write.op) {
      case "save":
        if (found) records[at] = write.record;
        else records.push(write.record);
        return write.record;
      case "update": {
        if (!found || !isLive(found) || (write.expectedUpdatedAt !== undefined && found.updatedAt !== write.expectedUpdatedAt)) throw gone(index, write.name, write.id);
        const merged = mergeUpdate(found, write.patch, write.expectedUpdatedAt !== undefined ? { expectedUpdatedAt: write.expectedUpdatedAt, nextUpdatedAt: write.merged.updatedAt } : { nextUpdatedAt: write.merged.updatedAt });
        records[at] = merged;
        return merged;
      }
      case "soft_delete":
        if (!found || !isLive(found)) throw gone(index, write.name, write.id);
        return (records[at] = { ...found, deletedAt: write.at, updatedAt: write.at });
      case "restore":
        if (!found || isLive(found)) throw gone(index, write.name, write.id);
        return (records[at] = { ...found, deletedAt: null, updatedAt: write.at });
      case "hard_delete":
        if (!found || isLive(found)) throw gone(index, write.name, write.id);
        records.splice(at, 1);
        return null;
    }
  });
  const written: [CollectionName, EntityRecord[]][] = [];
  try {
    for (const [name, records] of copies) {
      const store = localCollection(name);
      const before = store.read();
      store.write(records);
      written.push([name, before]);
    }
  } catch (failure) {
    // A full storage refuses part way: put back what was already written.
    for (const [name, before] of written) localCollection(name).write(before);
    const words = (failure as { message?: unknown } | null)?.message;
    throw new RecordWritesRefused(queued.length, typeof words === "string" ? words : String(failure));
  }
  return results;
}
