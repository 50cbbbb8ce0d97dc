// Manuscript bindings: each owner channel's three slots (default folder, default manuscript,
// current manuscript) resolved against their file references, and the guarded binding writes.
import type { PermitHandle } from "../data/authority/planningAuthority";
import { newId } from "../data/ids";
import { assertManuscriptChannel } from "../data/lifecycle/mountedManuscript";
import { publishWriteFeedback } from "../data/refreshEvents";
import { errorText, normalizeWriteFeedback, skippedFeedback, type WriteFeedback } from "../data/writeFeedback";
import { nowIso } from "../data/clock";
import type { Row } from "../data/row";

export const BINDING_CODES = {
  bindingNotFound: "MANUSCRIPT_BINDING_NOT_FOUND",
  bindingDeleted: "MANUSCRIPT_BINDING_DELETED",
  requiredSlotMissing: "MANUSCRIPT_BINDING_REQUIRED_SLOT_MISSING",
  fileRefNotFound: "MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND",
  fileRefDeleted: "MANUSCRIPT_BINDING_FILE_REF_DELETED",
  ownerMismatch: "MANUSCRIPT_BINDING_OWNER_MISMATCH",
  channelMismatch: "MANUSCRIPT_BINDING_CHANNEL_MISMATCH",
  resourceKindMismatch: "MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH",
  fileRoleMismatch: "MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH",
  locationModeMismatch: "MANUSCRIPT_BINDING_LOCATION_MODE_MISMATCH",
  ownerScopeUnknown: "MANUSCRIPT_BINDING_OWNER_SCOPE_UNKNOWN",
  persistenceFailure: "MANUSCRIPT_BINDING_READ_FAILED",
  readbackFailure: "MANUSCRIPT_BINDING_READBACK_FAILED",
  staleExpectedState: "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE",
  transactionFailure: "MANUSCRIPT_BINDING_TRANSACTION_FAILED",
} as const;

export type SlotName = "defaultFolderFileRefId" | "defaultManuscriptFileRefId" | "currentFileRefId";
export const SLOT_NAMES: readonly SlotName[] = ["defaultFolderFileRefId", "defaultManuscriptFileRefId", "currentFileRefId"];

export type BindingKey = {
  ownerType: string;
  ownerId: string;
  manuscriptChannel: string;
};

export interface BindingSlot {
  slot: SlotName;
  fileRefId: string | null;
  fileRef?: Row;
  status: "missing" | "metadata-not-found" | "metadata-deleted" | "invalid" | "resolved";
  errors: string[];
}

export interface BindingIdentity {
  status: "resolved" | "invalid" | "not-found" | "error";
  identityResolved: boolean;
  key: BindingKey;
  ownerScope: { status: "unknown"; source: "not-provided" };
  binding?: Row;
  slots: BindingSlot[];
  provenance: Row;
  warnings: string[];
  errors: string[];
}

const PROVENANCE = { binding: "sqlite.manuscript_bindings", fileRefs: "sqlite.file_refs.metadata", readMode: "authoritative-read-only", availability: "not-checked", fallback: "none" };
const isDeleted = (row: Row | undefined): boolean => !!row && row.deletedAt !== undefined && row.deletedAt !== null && row.deletedAt !== "";

// What each slot must name: [resource kind, role, allowed location modes].
const SLOT_SHAPE: Record<SlotName, [string, string, readonly string[]]> = {
  defaultFolderFileRefId: ["folder", "defaultFolder", ["managed"]],
  defaultManuscriptFileRefId: ["file", "manuscript", ["managed"]],
  currentFileRefId: ["file", "manuscript", ["managed", "external"]],
};

function slotOf(slot: SlotName, binding: Row, refs: readonly Row[]): BindingSlot {
  const raw = binding[slot];
  const fileRefId = typeof raw === "string" && raw !== "" ? raw : null;
  if (!fileRefId) return { slot, fileRefId, status: "missing", errors: [BINDING_CODES.requiredSlotMissing] };
  const fileRef = refs.find((ref) => ref.id === fileRefId);
  if (!fileRef) return { slot, fileRefId, status: "metadata-not-found", errors: [BINDING_CODES.fileRefNotFound] };
  if (isDeleted(fileRef)) return { slot, fileRefId, fileRef, status: "metadata-deleted", errors: [BINDING_CODES.fileRefDeleted] };
  const errors: string[] = [];
  if (fileRef.ownerType !== binding.ownerType || fileRef.ownerId !== binding.ownerId) errors.push(BINDING_CODES.ownerMismatch);
  if (slot !== "defaultFolderFileRefId" && (fileRef.manuscriptChannel || "primary") !== binding.manuscriptChannel) errors.push(BINDING_CODES.channelMismatch);
  const [kind, role, modes] = SLOT_SHAPE[slot];
  if (fileRef.resourceKind !== kind) errors.push(BINDING_CODES.resourceKindMismatch);
  if (fileRef.fileRole !== role) errors.push(BINDING_CODES.fileRoleMismatch);
  if (!modes.includes(String(fileRef.locationMode))) errors.push(BINDING_CODES.locationModeMismatch);
  return { slot, fileRefId, fileRef, status: errors.length > 0 ? "invalid" : "resolved", errors };
}

const base = (key: BindingKey): Omit<BindingIdentity, "status" | "identityResolved" | "slots" | "errors"> => ({
  key, ownerScope: { status: "unknown", source: "not-provided" }, provenance: PROVENANCE, warnings: [BINDING_CODES.ownerScopeUnknown],
});

/** The identity of a binding read ({binding, fileRefs}); pure. */
export function resolveBindingIdentity(key: BindingKey, reply: { binding?: Row | null; fileRefs?: readonly Row[] } | null | undefined): BindingIdentity {
  const binding = reply?.binding ?? undefined;
  if (!binding) {
    return {
      ...base(key), status: "not-found", identityResolved: false, errors: [BINDING_CODES.bindingNotFound],
      slots: SLOT_NAMES.map((slot) => ({ slot, fileRefId: null, status: "missing", errors: [BINDING_CODES.requiredSlotMissing] })),
    };
  }
  const slots = SLOT_NAMES.map((slot) => slotOf(slot, binding, reply?.fileRefs ?? []));
  if (isDeleted(binding)) return { ...base(key), binding, status: "invalid", identityResolved: false, slots, errors: [BINDING_CODES.bindingDeleted] };
  const errors = [...new Set(slots.flatMap((slot) => slot.errors))];
  return { ...base(key), binding, status: errors.length > 0 ? "invalid" : "resolved", identityResolved: errors.length === 0, slots, errors };
}

/** The identity of a failed read. */
export function bindingReadFailure(key: BindingKey, error: unknown): BindingIdentity {
  const message = errorText(error);
  const code = message.includes(BINDING_CODES.staleExpectedState) ? BINDING_CODES.staleExpectedState
    : message.includes("READBACK") ? BINDING_CODES.readbackFailure : BINDING_CODES.persistenceFailure;
  return { ...base(key), status: "error", identityResolved: false, slots: [], errors: [code] };
}

/** The first upper-case code of five or more characters in a failure text. */
export const bindingErrorCode = (message: string): string => /\b[A-Z][A-Z0-9_]{4,}\b/.exec(message)?.[0] ?? "MANUSCRIPT_BINDING_WRITE_FAILED";

export interface ManuscriptBindingPorts {
  read(ownerType: string, ownerId: string, manuscriptChannel: string): Promise<unknown>;
  write(input: Row & { ownerType: string; ownerId: string; manuscriptChannel: string }, permit?: PermitHandle): Promise<unknown>;
  isFileRefReferencedByBinding(fileRefId: string): Promise<boolean>;
  assertOwnerWritable(ownerType: string, ownerId: string): Promise<void>;
  publish?(feedback: WriteFeedback): WriteFeedback;
}

type Operation = "setCurrent" | "upsertDefaults" | "remove";

export function createManuscriptBindingService(ports: ManuscriptBindingPorts) {
  const publish = ports.publish ?? ((feedback: WriteFeedback) => publishWriteFeedback(feedback));

  async function resolveIdentity(request: { ownerType: string; ownerId: string; manuscriptChannel?: string }): Promise<BindingIdentity> {
    const manuscriptChannel = assertManuscriptChannel(request.ownerType, request.manuscriptChannel);
    const key = { ownerType: request.ownerType, ownerId: request.ownerId, manuscriptChannel };
    try {
      return resolveBindingIdentity(key, (await ports.read(key.ownerType, key.ownerId, manuscriptChannel)) as { binding?: Row | null; fileRefs?: Row[] });
    } catch (error) {
      return bindingReadFailure(key, error);
    }
  }

  async function writeBinding(operation: Operation, request: BindingKey & Row, expected: Row | undefined, permit?: PermitHandle): Promise<WriteFeedback> {
    const name = `manuscriptBinding.${operation}`;
    try {
      await ports.assertOwnerWritable(request.ownerType, request.ownerId);
      const current = await resolveIdentity(request);
      if (current.status === "error") throw new Error(current.errors[0] ?? BINDING_CODES.persistenceFailure);
      if (operation === "remove" && !current.binding) return skippedFeedback({ operation: name, skipped: ["manuscript_binding_not_found"] });
      const binding = current.binding;
      const expectedState = expected ?? {
        exists: !!binding, updatedAt: binding?.updatedAt ?? null, defaultFolderFileRefId: binding?.defaultFolderFileRefId ?? null,
        defaultManuscriptFileRefId: binding?.defaultManuscriptFileRefId ?? null, currentFileRefId: binding?.currentFileRefId ?? null,
      };
      const reply = (await ports.write({
        ...request, operation, bindingId: typeof binding?.id === "string" ? binding.id : newId("manuscript-binding"), expected: expectedState, occurredAt: nowIso(),
      }, permit)) as { changed?: boolean; binding?: Row | null } | undefined;
      const after = await resolveIdentity(request);
      const consistent = operation === "remove"
        ? after.status === "not-found"
        : !!after.binding && !!reply?.binding && after.binding.id === reply.binding.id && after.binding.updatedAt === reply.binding.updatedAt;
      if (!consistent) throw new Error(BINDING_CODES.readbackFailure);
      if (reply?.changed === false) return skippedFeedback({ operation: name, data: { identity: after, changed: false }, skipped: ["manuscript_binding_unchanged"] });
      return publish(normalizeWriteFeedback({
        status: "success", operation: name, data: { identity: after, changed: true },
        affectedEntities: [{ type: request.ownerType, id: request.ownerId, relation: "manuscriptBinding" }], refreshKeys: ["fileRef.changed"],
      }));
    } catch (error) {
      const message = errorText(error);
      const code = bindingErrorCode(message);
      return normalizeWriteFeedback({ status: "error", operation: name, errors: [message], messages: [{ severity: "error", message, code }] });
    }
  }

  const keyOf = (ownerType: string, ownerId: string, channel?: string): BindingKey => ({ ownerType, ownerId, manuscriptChannel: assertManuscriptChannel(ownerType, channel) });

  return {
    resolveIdentity,
    getBindingByOwner: async (ownerType: string, ownerId: string, channel?: string) => (await resolveIdentity(keyOf(ownerType, ownerId, channel))).binding,
    setCurrentManuscript: async (ownerType: string, ownerId: string, fileRefId: string, channel?: string, expectedCurrentFileRefId?: string, permit?: PermitHandle) => {
      const key = keyOf(ownerType, ownerId, channel);
      if (expectedCurrentFileRefId !== undefined) {
        const current = await resolveIdentity(key);
        if ((current.binding?.currentFileRefId ?? null) !== expectedCurrentFileRefId) {
          return normalizeWriteFeedback({ status: "error", operation: "manuscriptBinding.setCurrent", errors: [BINDING_CODES.staleExpectedState], messages: [{ severity: "error", message: BINDING_CODES.staleExpectedState, code: BINDING_CODES.staleExpectedState }] });
        }
      }
      return writeBinding("setCurrent", { ...key, fileRefId }, undefined, permit);
    },
    upsertProvisionedDefaults: (ownerType: string, ownerId: string, defaultFolderFileRefId: string, defaultManuscriptFileRefId: string, channel?: string, permit?: PermitHandle) =>
      writeBinding("upsertDefaults", { ...keyOf(ownerType, ownerId, channel), defaultFolderFileRefId, defaultManuscriptFileRefId }, undefined, permit),
    removeBindingByOwner: (ownerType: string, ownerId: string, channel?: string, permit?: PermitHandle) => writeBinding("remove", keyOf(ownerType, ownerId, channel), undefined, permit),
    validateBinding: async (binding: Row): Promise<{ valid: true; identity: BindingIdentity } | { valid: false; message: string }> => {
      const identity = await resolveIdentity({ ownerType: String(binding.ownerType), ownerId: String(binding.ownerId), manuscriptChannel: String(binding.manuscriptChannel ?? "") || undefined });
      if (identity.status === "resolved" && identity.binding?.id === binding.id) return { valid: true, identity };
      return { valid: false, message: identity.errors.length > 0 ? identity.errors.join(",") : "MANUSCRIPT_BINDING_VALIDATION_FAILED" };
    },
    isFileRefReferencedByBinding: (fileRefId: string) => ports.isFileRefReferencedByBinding(fileRefId),
  };
}

export type ManuscriptBindingService = ReturnType<typeof createManuscriptBindingService>;
