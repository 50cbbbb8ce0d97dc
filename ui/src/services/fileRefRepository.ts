// File references and manuscript bindings: every write runs under the writer guard as a metadata
// write of the reference's owner, and a reference a binding still names is never deleted.
import type { PermitHandle } from "../data/authority/planningAuthority";
import { runGuardedWrite, type GuardedWrite } from "../data/authority/planningAuthority";
import { sharedRead } from "../data/collections/readCache";
import { applyRecordWrites, type RecordWrites } from "../data/collections/recordWrites";
import { collectionRepository, type EntityCollectionRepository, type EntityRecord } from "../data/collections/repository";
import { FileRefContractError } from "../data/paths/fileRefContract";
import { call } from "../bridge/bridge";
import { planningAuthorityPort } from "./authority";
import type { Row } from "../data/row";

export interface MetadataWrite<T> {
  domain: string;
  operation: string;
  ownerType: string;
  ownerId: string;
  scope: string;
  permit?: PermitHandle;
  write: () => Promise<T>;
}

type Guard = <T>(guarded: GuardedWrite<T>) => Promise<T>;
const defaultGuard: Guard = (guarded) => runGuardedWrite(planningAuthorityPort, guarded);

export function guardedMetadataWrite<T>(input: MetadataWrite<T>, guard: Guard = defaultGuard): Promise<T> {
  const { domain, operation, ownerType, ownerId, scope } = input;
  return guard({
    request: { intent: "metadataWrite", requestId: [operation, ownerType, ownerId, scope].join("-"), ownerType, ownerId, scope },
    permit: input.permit,
    invalidation: { domain, ownerType, ownerId, scope },
    write: () => input.write(),
  });
}

export function guardedManagedRootWrite<T>(input: { operation: string; permit?: PermitHandle; write: () => Promise<T> }, guard: Guard = defaultGuard): Promise<T> {
  return guard({ request: { intent: "managedRootWrite", requestId: input.operation }, permit: input.permit, invalidation: { domain: "managedRoot" }, write: () => input.write() });
}

export const manuscriptBindingClient = {
  readIdentityRecords: (ownerType: string, ownerId: string, manuscriptChannel: string) =>
    sharedRead<unknown>("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel }),
  writeBinding: (input: Row & { ownerType: string; ownerId: string; manuscriptChannel?: string }, permit?: PermitHandle) =>
    guardedMetadataWrite({
      domain: "binding", operation: "manuscript-binding-write", ownerType: input.ownerType, ownerId: input.ownerId,
      scope: input.manuscriptChannel || "primary", permit, write: () => call<unknown>("db_write_manuscript_binding", { input }),
    }),
  isFileRefReferencedByBinding: (fileRefId: string) => call<boolean>("db_is_file_ref_referenced_by_binding", { fileRefId }),
};

const IDENTITY_FIELDS = ["ownerType", "ownerId", "manuscriptChannel", "resourceKind", "fileRole", "locationMode", "path", "pathIdentityKey"] as const;

export type FileRefStore = Pick<
  EntityCollectionRepository, "list" | "listMatching" | "getById" | "listDeleted" | "getDeletedById" | "create" | "update" | "softDelete" | "hardDelete"
>;

export interface FileRefPorts {
  store: FileRefStore;
  guard: Guard;
  isReferencedByBinding: (fileRefId: string) => Promise<boolean>;
}

const isLive = (ref: Row | undefined): ref is EntityRecord => !!ref && (ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "");
const scopeOf = (ref: Row): string => (typeof ref.manuscriptChannel === "string" && ref.manuscriptChannel !== "" ? ref.manuscriptChannel : "primary");

export class FileRefRepository {
  constructor(private readonly ports: FileRefPorts) {}

  list = () => this.ports.store.list();
  listMatching = (field: string, values: readonly string[]) => this.ports.store.listMatching(field, values);
  getById = (id: string) => this.ports.store.getById(id);
  listDeleted = () => this.ports.store.listDeleted();
  getDeletedById = (id: string) => this.ports.store.getDeletedById(id);
  isReferencedByBinding = (id: string) => this.ports.isReferencedByBinding(id);

  private write<T>(operation: string, ref: Row, work: () => Promise<T>, permit?: PermitHandle): Promise<T> {
    return guardedMetadataWrite(
      { domain: "fileRef", operation, ownerType: String(ref.ownerType ?? ""), ownerId: String(ref.ownerId ?? ""), scope: scopeOf(ref), permit, write: work },
      this.ports.guard,
    );
  }

  private async refuseWhenBound(id: string): Promise<void> {
    if (await this.ports.isReferencedByBinding(id)) {
      throw new FileRefContractError("FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING", `FileRef ${id} is referenced by a manuscript binding.`);
    }
  }

  create = (record: Row, permit?: PermitHandle): Promise<EntityRecord> => this.write("file-ref-create", record, () => this.ports.store.create(record), permit);

  update = async (id: string, patch: Row, permit?: PermitHandle): Promise<EntityRecord | undefined> => {
    const stored = await this.ports.store.getById(id);
    if (!isLive(stored)) return undefined;
    for (const field of IDENTITY_FIELDS) {
      if (field in patch && patch[field] !== stored[field]) {
        throw new FileRefContractError("FILE_REF_IDENTITY_FIELD_IMMUTABLE", `FileRef identity field cannot be changed by repository update: ${field}.`);
      }
    }
    return this.write("file-ref-update", stored, () => this.ports.store.update(id, patch), permit);
  };

  softDelete = async (id: string, permit?: PermitHandle): Promise<boolean> => {
    const stored = await this.ports.store.getById(id);
    if (!isLive(stored)) return false;
    return this.write("file-ref-soft-delete", stored, async () => {
      await this.refuseWhenBound(id);
      return this.ports.store.softDelete(id);
    }, permit);
  };

  remove = (id: string, permit?: PermitHandle): Promise<boolean> => this.softDelete(id, permit);

  /**
   * The writes of one action on the path records of `ref`'s owner (with their log and bin entry),
   * stored together under one writer admission; a record a binding names is never deleted.
   */
  apply = (ref: Row, writes: RecordWrites, permit?: PermitHandle): Promise<(EntityRecord | null)[]> =>
    this.write("file-ref-writes", ref, async () => {
      for (const write of writes.queued) {
        if (write.name === "fileRefs" && (write.op === "soft_delete" || write.op === "hard_delete")) await this.refuseWhenBound(write.id);
      }
      return applyRecordWrites(writes);
    }, permit);

  hardDelete = async (id: string, permit?: PermitHandle): Promise<boolean> => {
    const stored = (await this.ports.store.getById(id)) ?? (await this.ports.store.getDeletedById(id));
    if (!stored) return false;
    return this.write("file-ref-hard-delete", stored, async () => {
      await this.refuseWhenBound(id);
      return this.ports.store.hardDelete(id);
    }, permit);
  };
}

export const fileRefRepository = new FileRefRepository({
  store: collectionRepository("fileRefs"),
  guard: defaultGuard,
  isReferencedByBinding: manuscriptBindingClient.isFileRefReferencedByBinding,
});
