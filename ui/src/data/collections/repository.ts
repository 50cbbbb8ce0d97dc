// One repository per collection; each call goes to the database twin when the effective data
// source is "sqlite" and to the local-storage twin otherwise (read afresh on every call).
import { call } from "../../bridge/bridge";
import { nextUpdatedAt, nowIso } from "../clock";
import { getEffectiveDataSourceMode } from "../dataSourceMode";
import { newId } from "../ids";
import { localStore } from "../storage";
import { columnOf, fromDatabaseRow, toDatabaseRow } from "./columnMap";
import { keptRow, listTable } from "./readCache";
import type { Row } from "../row";
import { COLLECTION_DATASET_VERSION, COLLECTIONS, type CollectionName, type EntityCollectionDescriptor } from "./descriptors";
import {
  checkCreationLocal,
  checkUpdatePatch,
  checkUpdateTokens,
  isExperimentTable,
  LIFECYCLE_SERVICE_REQUIRED,
  type UpdateOptions,
} from "./guards";

export interface EntityRecord extends Row {
  id: string;
  createdAt: string;
  updatedAt: string;
  deletedAt?: string | null;
}

export interface CreateOptions {
  id?: string;
  createdAt?: string;
}

export interface CreateIfAbsentResult<T> {
  created: boolean;
  entity: T;
}

export interface CollectionStore<T extends EntityRecord> {
  list(): Promise<T[]>;
  getById(id: string): Promise<T | undefined>;
  create(record: Row, options?: CreateOptions): Promise<T>;
  createIfAbsent(record: Row, options: CreateOptions & { id: string }): Promise<CreateIfAbsentResult<T>>;
  updateWithExpectedUpdatedAt(id: string, patch: Row, options: UpdateOptions): Promise<T | undefined>;
  softDelete(id: string): Promise<boolean>;
  /** What `list` gives sorted by createdAt, newest first (a stable sort), cut after `limit`. */
  listNewest(limit: number): Promise<T[]>;
  /** What `list` gives, keeping the records whose text field `field` is one of `values`. */
  listMatching(field: string, values: readonly string[]): Promise<T[]>;
  listDeleted(): Promise<T[]>;
  getDeletedById(id: string): Promise<T | undefined>;
  restore(id: string): Promise<T | undefined>;
  hardDelete(id: string): Promise<boolean>;
}

/** Newest createdAt first; the order services sort lists of records by creation in. */
export const byNewestCreated = (a: Row, b: Row): number => String(b.createdAt ?? "").localeCompare(String(a.createdAt ?? ""));

const isLive = (record: Row): boolean => record.deletedAt === null || record.deletedAt === undefined || record.deletedAt === "";

export function buildNewRecord(descriptor: EntityCollectionDescriptor, record: Row, options: CreateOptions = {}): EntityRecord {
  if (isExperimentTable(descriptor.tableName) && options.createdAt === undefined) {
    throw new Error("Experiment creation must provide the service-owned createdAt instant.");
  }
  const createdAt = options.createdAt ?? nowIso();
  const built = { ...record, id: options.id ?? newId(descriptor.idPrefix), createdAt, updatedAt: createdAt, deletedAt: null };
  checkCreationLocal(descriptor.tableName, built);
  return built;
}

/** `stored` with `patch` applied and its next updatedAt; identity and creation stamp kept. */
export function mergeUpdate<T extends EntityRecord>(stored: T, patch: Row, options: UpdateOptions): T {
  const base = options.expectedUpdatedAt ?? stored.updatedAt;
  const updatedAt = options.nextUpdatedAt ?? nextUpdatedAt(base);
  return { ...stored, ...patch, id: stored.id, createdAt: stored.createdAt, updatedAt } as T;
}

function assertLifecycleAllowed(descriptor: EntityCollectionDescriptor): void {
  if (isExperimentTable(descriptor.tableName)) throw new Error(LIFECYCLE_SERVICE_REQUIRED);
}

// Without local storage each collection lives in memory for the life of the page.
const memoryCollections = new Map<string, Row[]>();

export class LocalCollectionStore<T extends EntityRecord> implements CollectionStore<T> {
  constructor(private readonly descriptor: EntityCollectionDescriptor) {}

  /** Every record of the collection, deleted ones included, as stored. */
  read(): T[] {
    const { storageKey, seedData, tableName } = this.descriptor;
    const storage = localStore();
    let records: Row[];
    if (!storage) {
      if (!memoryCollections.has(storageKey)) memoryCollections.set(storageKey, structuredClone([...seedData]));
      records = memoryCollections.get(storageKey) as Row[];
    } else if (storage.getItem(`${storageKey}.datasetVersion`) !== COLLECTION_DATASET_VERSION) {
      storage.setItem(storageKey, JSON.stringify(seedData));
      storage.setItem(`${storageKey}.datasetVersion`, COLLECTION_DATASET_VERSION);
      records = structuredClone([...seedData]);
    } else {
      const text = storage.getItem(storageKey);
      if (text === null || text === "") {
        storage.setItem(storageKey, JSON.stringify(seedData));
        records = structuredClone([...seedData]);
      } else {
        records = JSON.parse(text) as Row[];
      }
    }
    for (const record of records) checkCreationLocal(tableName, record);
    return records as T[];
  }

  /** Replaces the collection's records. */
  write(records: T[]): void {
    const storage = localStore();
    if (!storage) memoryCollections.set(this.descriptor.storageKey, records);
    else storage.setItem(this.descriptor.storageKey, JSON.stringify(records));
  }

  async list(): Promise<T[]> {
    return this.read().filter(isLive);
  }

  async getById(id: string): Promise<T | undefined> {
    return this.read().find((record) => record.id === id && isLive(record));
  }

  async listNewest(limit: number): Promise<T[]> {
    return (await this.list()).sort(byNewestCreated).slice(0, limit);
  }

  async listMatching(field: string, values: readonly string[]): Promise<T[]> {
    return (await this.list()).filter((record) => values.includes(record[field] as string));
  }

  async create(record: Row, options?: CreateOptions): Promise<T> {
    const records = this.read();
    const built = buildNewRecord(this.descriptor, record, options) as T;
    this.write([...records, built]);
    return built;
  }

  async createIfAbsent(record: Row, options: CreateOptions & { id: string }): Promise<CreateIfAbsentResult<T>> {
    if (this.descriptor.tableName !== "literatures") throw new Error("Atomic create-if-absent is bounded to Literature creation.");
    const records = this.read();
    const existing = records.find((candidate) => candidate.id === options.id);
    if (existing) return { created: false, entity: existing };
    const built = buildNewRecord(this.descriptor, record, options) as T;
    this.write([...records, built]);
    return { created: true, entity: built };
  }

  async updateWithExpectedUpdatedAt(id: string, patch: Row, options: UpdateOptions): Promise<T | undefined> {
    checkUpdateTokens(this.descriptor.tableName, options);
    checkUpdatePatch(this.descriptor.tableName, patch);
    let result: T | undefined;
    const records = this.read().map((record) => {
      if (record.id !== id || !isLive(record)) return record;
      if (options.expectedUpdatedAt !== undefined && record.updatedAt !== options.expectedUpdatedAt) return record;
      result = mergeUpdate(record, patch, options);
      return result;
    });
    this.write(records);
    return result;
  }

  async softDelete(id: string): Promise<boolean> {
    assertLifecycleAllowed(this.descriptor);
    const now = nowIso();
    let changed = false;
    const records = this.read().map((record) => {
      if (record.id !== id || !isLive(record)) return record;
      changed = true;
      return { ...record, deletedAt: now, updatedAt: now };
    });
    if (changed) this.write(records);
    return changed;
  }

  async listDeleted(): Promise<T[]> {
    return this.read().filter((record) => !isLive(record));
  }

  async getDeletedById(id: string): Promise<T | undefined> {
    return this.read().find((record) => record.id === id && !isLive(record));
  }

  async restore(id: string): Promise<T | undefined> {
    assertLifecycleAllowed(this.descriptor);
    const now = nowIso();
    let restored: T | undefined;
    const records = this.read().map((record) => {
      if (restored || record.id !== id || isLive(record)) return record;
      restored = { ...record, deletedAt: null, updatedAt: now };
      return restored;
    });
    if (restored) this.write(records);
    return restored;
  }

  async hardDelete(id: string): Promise<boolean> {
    assertLifecycleAllowed(this.descriptor);
    const records = this.read();
    const kept = records.filter((record) => record.id !== id);
    if (kept.length === records.length) return false;
    this.write(kept);
    return true;
  }
}

export class DatabaseCollectionStore<T extends EntityRecord> implements CollectionStore<T> {
  constructor(private readonly descriptor: EntityCollectionDescriptor) {}

  private get tableName(): string {
    return this.descriptor.tableName;
  }

  private fromRow(row: Row): T {
    const record = fromDatabaseRow(this.tableName, row);
    checkCreationLocal(this.tableName, record);
    return record as T;
  }

  async list(): Promise<T[]> {
    const rows = await listTable(this.tableName);
    return rows.map((row) => this.fromRow(row));
  }

  async listNewest(limit: number): Promise<T[]> {
    const rows = await call<Row[]>("db_list_newest_records", { tableName: this.tableName, limit });
    return rows.map((row) => this.fromRow(row));
  }

  async listMatching(field: string, values: readonly string[]): Promise<T[]> {
    const rows = await call<Row[]>("db_list_matching_records", { tableName: this.tableName, column: columnOf(this.tableName, field), values });
    return rows.map((row) => this.fromRow(row));
  }

  async getById(id: string): Promise<T | undefined> {
    const held = keptRow(this.tableName, id);
    const row = held !== undefined ? held : await call<Row | null>("db_get_record", { tableName: this.tableName, id });
    return row ? this.fromRow(row) : undefined;
  }

  async create(record: Row, options?: CreateOptions): Promise<T> {
    const built = buildNewRecord(this.descriptor, record, options) as T;
    await call("db_save_record", { tableName: this.tableName, record: toDatabaseRow(this.tableName, built) });
    return built;
  }

  async createIfAbsent(record: Row, options: CreateOptions & { id: string }): Promise<CreateIfAbsentResult<T>> {
    if (this.tableName !== "literatures") throw new Error("Atomic create-if-absent is bounded to Literature creation.");
    const built = buildNewRecord(this.descriptor, record, options) as T;
    const inserted = await call<boolean>("db_insert_record_if_absent", { tableName: this.tableName, record: toDatabaseRow(this.tableName, built) });
    if (inserted) return { created: true, entity: built };
    const live = await this.getById(options.id);
    if (!live) throw new Error("The operation-bound Literature identity exists but is not active/readable.");
    return { created: false, entity: live };
  }

  async updateWithExpectedUpdatedAt(id: string, patch: Row, options: UpdateOptions): Promise<T | undefined> {
    checkUpdateTokens(this.tableName, options);
    const stored = await this.getById(id);
    if (!stored) return undefined;
    if (options.expectedUpdatedAt !== undefined && stored.updatedAt !== options.expectedUpdatedAt) return undefined;
    checkUpdatePatch(this.tableName, patch);
    const merged = mergeUpdate(stored, patch, options);
    // Only the live row is written: a delete that lands after the read above is kept, and the
    // record reads as gone (no row changed), never written back or re-created.
    // The identity and creation stamp stay as stored, as in the merged record answered.
    const { id: _id, createdAt: _createdAt, ...fields } = patch;
    const args: Record<string, unknown> = {
      tableName: this.tableName,
      id,
      record: toDatabaseRow(this.tableName, { ...fields, updatedAt: merged.updatedAt }),
    };
    if (options.expectedUpdatedAt !== undefined) args.expectedUpdatedAt = options.expectedUpdatedAt;
    const applied = await call<boolean>("db_update_record", args);
    return applied ? merged : undefined;
  }

  async softDelete(id: string): Promise<boolean> {
    assertLifecycleAllowed(this.descriptor);
    const now = nowIso();
    return call<boolean>("db_soft_delete_record", { tableName: this.tableName, id, updatedAt: now, deletedAt: now });
  }

  async listDeleted(): Promise<T[]> {
    const rows = await call<Row[]>("db_list_deleted_records", { tableName: this.tableName });
    return rows.map((row) => this.fromRow(row));
  }

  async getDeletedById(id: string): Promise<T | undefined> {
    const row = await call<Row | null>("db_get_deleted_record", { tableName: this.tableName, id });
    return row ? this.fromRow(row) : undefined;
  }

  async restore(id: string): Promise<T | undefined> {
    assertLifecycleAllowed(this.descriptor);
    const row = await call<Row | null>("db_restore_record", { tableName: this.tableName, id, updatedAt: nowIso() });
    return row ? this.fromRow(row) : undefined;
  }

  async hardDelete(id: string): Promise<boolean> {
    assertLifecycleAllowed(this.descriptor);
    return call<boolean>("db_hard_delete_record", { tableName: this.tableName, id });
  }
}

/** The pages' one door to a collection. */
export class EntityCollectionRepository<T extends EntityRecord = EntityRecord> {
  private readonly local: LocalCollectionStore<T>;
  private readonly database: DatabaseCollectionStore<T>;

  constructor(readonly descriptor: EntityCollectionDescriptor) {
    this.local = new LocalCollectionStore<T>(descriptor);
    this.database = new DatabaseCollectionStore<T>(descriptor);
  }

  private get store(): CollectionStore<T> {
    return getEffectiveDataSourceMode() === "sqlite" ? this.database : this.local;
  }

  list = (): Promise<T[]> => this.store.list();
  getById = (id: string): Promise<T | undefined> => this.store.getById(id);
  create = (record: Row, options?: CreateOptions): Promise<T> => this.store.create(record, options);
  createIfAbsent = (record: Row, options: CreateOptions & { id: string }): Promise<CreateIfAbsentResult<T>> =>
    this.store.createIfAbsent(record, options);
  update = (id: string, patch: Row): Promise<T | undefined> => this.store.updateWithExpectedUpdatedAt(id, patch, {});
  updateWithExpectedUpdatedAt = (id: string, patch: Row, options: UpdateOptions): Promise<T | undefined> =>
    this.store.updateWithExpectedUpdatedAt(id, patch, options);
  softDelete = (id: string): Promise<boolean> => this.store.softDelete(id);
  remove = (id: string): Promise<boolean> => this.store.softDelete(id);
  listNewest = (limit: number): Promise<T[]> => this.store.listNewest(limit);
  listMatching = (field: string, values: readonly string[]): Promise<T[]> => this.store.listMatching(field, values);
  listDeleted = (): Promise<T[]> => this.store.listDeleted();
  getDeletedById = (id: string): Promise<T | undefined> => this.store.getDeletedById(id);
  restore = (id: string): Promise<T | undefined> => this.store.restore(id);
  hardDelete = (id: string): Promise<boolean> => this.store.hardDelete(id);
}

const repositories = new Map<CollectionName, EntityCollectionRepository>();

/** The one repository of a collection. */
export function collectionRepository<T extends EntityRecord = EntityRecord>(name: CollectionName): EntityCollectionRepository<T> {
  let repository = repositories.get(name);
  if (!repository) repositories.set(name, (repository = new EntityCollectionRepository(COLLECTIONS[name])));
  return repository as unknown as EntityCollectionRepository<T>;
}

/** The local-storage twin of a collection, whatever the effective data source. */
export const localCollection = <T extends EntityRecord = EntityRecord>(name: CollectionName): LocalCollectionStore<T> =>
  new LocalCollectionStore<T>(COLLECTIONS[name]);
