// Reads and saves an owner's current manuscript, or any registered manuscript of it, through the
// backend's Markdown commands. Every refusal is a result with the first matching code; nothing
// throws. Saves here carry no revision: the shared sessions are the path that compares revisions.
import { stripFileUrl } from "../../data/paths/display";
import { isPosixRooted, normalizePathIdentity } from "../../data/paths/pathIdentity";
import { errorText } from "../../data/writeFeedback";
import { type Row, textField } from "../../data/row";

export const MANUSCRIPT_SERVICE_CODES = {
  ownerNotFound: "MANUSCRIPT_OWNER_NOT_FOUND",
  ownerDeleted: "MANUSCRIPT_OWNER_DELETED",
  bindingNotFound: "MANUSCRIPT_BINDING_NOT_FOUND",
  currentNotSet: "MANUSCRIPT_CURRENT_NOT_SET",
  fileRefNotFound: "MANUSCRIPT_FILE_REF_NOT_FOUND",
  fileRefDeleted: "MANUSCRIPT_FILE_REF_DELETED",
  fileRefOwnerMismatch: "MANUSCRIPT_FILE_REF_OWNER_MISMATCH",
  fileRefChannelMismatch: "MANUSCRIPT_FILE_REF_CHANNEL_MISMATCH",
  fileRefInvalidRole: "MANUSCRIPT_FILE_REF_INVALID_ROLE",
  fileRefInvalidKind: "MANUSCRIPT_FILE_REF_INVALID_KIND",
  pathInvalid: "MANUSCRIPT_PATH_INVALID",
  pathOutsideRoot: "MANUSCRIPT_PATH_OUTSIDE_ROOT",
  fileNotFound: "MANUSCRIPT_FILE_NOT_FOUND",
  pathIsDirectory: "MANUSCRIPT_PATH_IS_DIRECTORY",
  symlinkNotAllowed: "MANUSCRIPT_SYMLINK_NOT_ALLOWED",
  extensionUnsupported: "MANUSCRIPT_EXTENSION_UNSUPPORTED",
  fileTooLarge: "MANUSCRIPT_FILE_TOO_LARGE",
  encodingInvalid: "MANUSCRIPT_ENCODING_INVALID",
  readFailed: "MANUSCRIPT_READ_FAILED",
  writeFailed: "MANUSCRIPT_WRITE_FAILED",
  atomicReplaceFailed: "MANUSCRIPT_ATOMIC_REPLACE_FAILED",
  externalWriteNotConfirmed: "EXTERNAL_MANUSCRIPT_WRITE_NOT_CONFIRMED",
  externalSelectionCanceled: "EXTERNAL_MANUSCRIPT_SELECTION_CANCELED",
  externalIdentityConflict: "EXTERNAL_MANUSCRIPT_IDENTITY_CONFLICT",
  externalRegistrationFailed: "EXTERNAL_MANUSCRIPT_REGISTRATION_FAILED",
  staleRequest: "STALE_MANUSCRIPT_REQUEST",
} as const;
const C = MANUSCRIPT_SERVICE_CODES;
const ALL_CODES: readonly string[] = Object.values(C);

/** The first service code a failure text contains, else the operation's fallback. */
export function manuscriptFailureCode(message: string, operation: "read" | "write"): string {
  return ALL_CODES.find((code) => message.includes(code)) ?? (operation === "read" ? C.readFailed : C.writeFailed);
}

export interface GenericManuscriptPorts {
  /** Throws when the owner may not be written; the text names OWNER_DELETED for a deleted owner. */
  assertOwnerWritable(ownerType: string, ownerId: string): Promise<void>;
  readBinding(ownerType: string, ownerId: string, channel: string): Promise<Row | null | undefined>;
  getFileRef(id: string): Promise<Row | undefined>;
  getDeletedFileRef(id: string): Promise<Row | undefined>;
  /** The configured managed root, or null when none is usable. */
  managedRoot(): Promise<string | null>;
  readManuscriptFile(input: { filePath: string; locationMode: string; configuredRoot?: string }): Promise<unknown>;
  writeCurrentManuscriptFileAtomic(input: { filePath: string; content: string; locationMode: string; configuredRoot?: string }): Promise<unknown>;
}

interface Options { manuscriptChannel?: string; requestToken?: string }

export type ManuscriptServiceError = { status: "error"; requestToken?: string; ownerType: string; ownerId: string; error: { code: string; message: string }; warnings: [] };
interface Resolved { bindingId: string; fileRefId: string; path: string; locationMode: string; source: string; configuredRoot?: string }

class Refusal {
  constructor(readonly code: string, readonly text: string) {}
}
const refuse = (code: string, text: string): never => {
  throw new Refusal(code, text);
};


export function createGenericManuscriptService(ports: GenericManuscriptPorts) {
  const failure = (ownerType: string, ownerId: string, requestToken: string | undefined, code: string, message: string): ManuscriptServiceError => ({
    status: "error", ...(requestToken !== undefined ? { requestToken } : {}), ownerType, ownerId, error: { code, message }, warnings: [],
  });

  async function resolve(ownerType: string, ownerId: string, channel: string, fileRefId: string | undefined): Promise<Resolved> {
    try {
      await ports.assertOwnerWritable(ownerType, ownerId);
    } catch (error) {
      const text = errorText(error);
      if (text.includes("OWNER_DELETED")) refuse(C.ownerDeleted, text);
      refuse(C.ownerNotFound, text);
    }
    const binding = await ports.readBinding(ownerType, ownerId, channel);
    if (!binding) return refuse(C.bindingNotFound, "Manuscript binding was not found.");
    if (binding.ownerType !== ownerType || binding.ownerId !== ownerId) refuse(C.fileRefOwnerMismatch, "Manuscript binding owner does not match.");
    if ((textField(binding.manuscriptChannel) || "primary") !== channel) refuse(C.fileRefChannelMismatch, "Manuscript binding channel does not match.");
    const id = fileRefId ?? textField(binding.currentFileRefId);
    if (!id) refuse(C.currentNotSet, "Current manuscript is not set.");
    const ref = await ports.getFileRef(id);
    if (!ref || textField(ref.deletedAt)) {
      if (ref || (await ports.getDeletedFileRef(id))) refuse(C.fileRefDeleted, fileRefId ? "Manuscript FileRef is deleted." : "Current FileRef is deleted.");
      refuse(C.fileRefNotFound, "Manuscript FileRef was not found.");
    }
    const record = ref!;
    if (record.ownerType !== ownerType || record.ownerId !== ownerId) refuse(C.fileRefOwnerMismatch, "Current FileRef owner does not match.");
    if ((textField(record.manuscriptChannel) || "primary") !== channel) refuse(C.fileRefChannelMismatch, "Manuscript channel does not match.");
    if (record.resourceKind !== "file") refuse(C.fileRefInvalidKind, "Current FileRef is not a file.");
    if (record.fileRole !== "manuscript") refuse(C.fileRefInvalidRole, "Current FileRef is not a manuscript.");
    const path = stripFileUrl(textField(record.path));
    if (!isPosixRooted(path)) refuse(C.pathInvalid, "Manuscript path must be absolute.");
    let sameIdentity = false;
    try {
      sameIdentity = normalizePathIdentity(path) === normalizePathIdentity(textField(record.pathIdentityKey));
    } catch {
      sameIdentity = false;
    }
    if (!sameIdentity) refuse(C.pathInvalid, "Manuscript path identity is invalid.");
    if (!/\.(md|markdown)$/i.test(path)) refuse(C.extensionUnsupported, "Markdown extension is required.");
    const locationMode = textField(record.locationMode) || "external";
    let configuredRoot: string | undefined;
    if (locationMode === "managed") {
      configuredRoot = (await ports.managedRoot()) ?? undefined;
      if (!configuredRoot) refuse(C.pathOutsideRoot, "Managed root is unavailable.");
    }
    return { bindingId: textField(binding.id), fileRefId: id, path, locationMode, source: textField(record.source), ...(configuredRoot ? { configuredRoot } : {}) };
  }

  async function run<T>(ownerType: string, ownerId: string, options: Options, operation: "read" | "write", body: (channel: string) => Promise<T>): Promise<T | ManuscriptServiceError> {
    const channel = options.manuscriptChannel || "primary";
    try {
      return await body(channel);
    } catch (error) {
      if (error instanceof Refusal) return failure(ownerType, ownerId, options.requestToken, error.code, `${error.code}: ${error.text}`);
      const text = errorText(error);
      return failure(ownerType, ownerId, options.requestToken, manuscriptFailureCode(text, operation), text);
    }
  }

  async function read(ownerType: string, ownerId: string, fileRefId: string | undefined, options: Options) {
    return run(ownerType, ownerId, options, "read", async (channel) => {
      const target = await resolve(ownerType, ownerId, channel, fileRefId);
      const reply = (await ports.readManuscriptFile({ filePath: target.path, locationMode: target.locationMode, ...(target.configuredRoot ? { configuredRoot: target.configuredRoot } : {}) })) as Row;
      return {
        status: "success" as const, ...(options.requestToken !== undefined ? { requestToken: options.requestToken } : {}), ownerType, ownerId,
        bindingId: target.bindingId, fileRefId: target.fileRefId, path: textField(reply.path) || target.path, locationMode: target.locationMode, source: target.source,
        content: textField(reply.content), sizeBytes: Number(reply.sizeBytes ?? 0), encoding: textField(reply.encoding) || "utf-8", warnings: [] as [],
      };
    });
  }

  async function save(ownerType: string, ownerId: string, fileRefId: string | undefined, content: string, options: Options & { expectedCurrentFileRefId?: string; confirmedExternalWrite?: boolean }) {
    return run(ownerType, ownerId, options, "write", async (channel) => {
      const target = await resolve(ownerType, ownerId, channel, fileRefId);
      if (!fileRefId && options.expectedCurrentFileRefId !== undefined && options.expectedCurrentFileRefId !== target.fileRefId) {
        refuse(C.staleRequest, "Current manuscript changed after it was loaded.");
      }
      if (fileRefId && target.locationMode === "external" && options.confirmedExternalWrite !== true) {
        refuse(C.externalWriteNotConfirmed, "Writing an external manuscript requires explicit user confirmation.");
      }
      const reply = (await ports.writeCurrentManuscriptFileAtomic({
        filePath: target.path, content, locationMode: target.locationMode, ...(target.configuredRoot ? { configuredRoot: target.configuredRoot } : {}),
      })) as Row;
      return {
        status: "success" as const, ...(options.requestToken !== undefined ? { requestToken: options.requestToken } : {}), ownerType, ownerId,
        bindingId: target.bindingId, fileRefId: target.fileRefId, path: textField(reply.path) || target.path, locationMode: target.locationMode, source: target.source,
        bytesWritten: Number(reply.bytesWritten ?? 0), encoding: textField(reply.encoding) || "utf-8", warnings: [] as [],
      };
    });
  }

  return Object.freeze({
    readCurrentManuscript: (ownerType: string, ownerId: string, options: Options = {}) => read(ownerType, ownerId, undefined, options),
    readManuscriptByFileRef: (ownerType: string, ownerId: string, fileRefId: string, options: Options = {}) => read(ownerType, ownerId, fileRefId, options),
    saveCurrentManuscript: (ownerType: string, ownerId: string, content: string, options: Options & { expectedCurrentFileRefId?: string } = {}) =>
      save(ownerType, ownerId, undefined, content, options),
    saveManuscriptByFileRef: (ownerType: string, ownerId: string, fileRefId: string, content: string, options: Options & { confirmedExternalWrite?: boolean } = {}) =>
      save(ownerType, ownerId, fileRefId, content, options),
  });
}

export type GenericManuscriptService = ReturnType<typeof createGenericManuscriptService>;
