// Who owns a manuscript and which file it is: owners and files are checked and frozen before any
// session or disk access uses them.
import { stripFileUrl } from "../data/paths/display";
import { isPosixRooted, normalizePathIdentity } from "../data/paths/pathIdentity";
import { trimWhiteSpace } from "../data/paths/text";
import { fnv1a64Hex, utf8Bytes } from "../data/hashes";
import { MANUSCRIPT_CODES as CODES, ManuscriptIdentityError } from "./manuscriptCodes";

export interface ManuscriptOwner { ownerType: string; ownerId: string; channel: string }

interface FileCommon {
  resourceKind: "file";
  fileRole: "manuscript";
  fileType: "markdown";
  absolutePath: string;
  pathIdentity: string;
  fileName: string;
  configuredRoot?: string;
}
export interface DurableManuscriptFile extends FileCommon { kind: "durable"; fileRefId: string; locationMode: "managed" | "external" }
export interface EphemeralManuscriptFile extends FileCommon { kind: "ephemeral"; identityToken: string; locationMode: "managed" | "external" | "pending" }
export type ManuscriptFile = DurableManuscriptFile | EphemeralManuscriptFile;

const fail = (code: string): never => { throw new ManuscriptIdentityError(code); };

const member = (value: unknown, code: string): string => {
  const text = typeof value === "string" ? trimWhiteSpace(value).normalize("NFC") : "";
  return text === "" ? fail(code) : text;
};

export function resolveOwner(owner: Partial<ManuscriptOwner> | undefined): Readonly<ManuscriptOwner> {
  const code = CODES.invalidOwnerIdentity;
  return Object.freeze({ ownerType: member(owner?.ownerType, code), ownerId: member(owner?.ownerId, code), channel: member(owner?.channel, code) });
}

/** The path's text, identity and file name; refuses relative paths and non-Markdown names. */
function resolvePath(absolutePath: unknown): { absolutePath: string; pathIdentity: string; fileName: string } {
  const text = typeof absolutePath === "string" ? trimWhiteSpace(stripFileUrl(absolutePath)) : "";
  if (text === "") fail(CODES.invalidFileIdentity);
  // Linux paths only: drive-letter and network (UNC, "//host") texts are not absolute.
  if (!isPosixRooted(text)) fail(CODES.pathNotAbsolute);
  let pathIdentity = "";
  try {
    pathIdentity = normalizePathIdentity(text);
  } catch {
    fail(CODES.invalidFileIdentity);
  }
  const fileName = lastPathComponent(text).normalize("NFC");
  if (!/\.(md|markdown)$/i.test(fileName)) fail(CODES.extensionUnsupported);
  return { absolutePath: text, pathIdentity, fileName };
}

const optionalRoot = (root: unknown): { configuredRoot?: string } =>
  typeof root === "string" && trimWhiteSpace(root) !== "" ? { configuredRoot: root } : {};

const FIXED = { resourceKind: "file", fileRole: "manuscript", fileType: "markdown" } as const;

/** The identity token of a file without file reference: FNV-1a of mode, NUL and path identity. */
export const ephemeralIdentityToken = (locationMode: string, pathIdentity: string): string => fnv1a64Hex(utf8Bytes(`${locationMode}\u0000${pathIdentity}`));

export function resolveEphemeralFile(input: { absolutePath: unknown; locationMode: unknown; identityToken?: unknown; configuredRoot?: unknown }): Readonly<EphemeralManuscriptFile> {
  const path = resolvePath(input.absolutePath);
  const mode = input.locationMode;
  if (mode !== "managed" && mode !== "external" && mode !== "pending") return fail(CODES.invalidFileIdentity);
  const token = typeof input.identityToken === "string" && trimWhiteSpace(input.identityToken) !== "" ? input.identityToken : ephemeralIdentityToken(mode, path.pathIdentity);
  return Object.freeze({ kind: "ephemeral", ...FIXED, ...path, locationMode: mode, identityToken: token, ...optionalRoot(input.configuredRoot) });
}

export function resolveDurableFile(input: {
  fileRefId: unknown; absolutePath: unknown; pathIdentity: unknown; fileName: unknown; locationMode: unknown; resourceKind?: unknown; fileRole?: unknown; configuredRoot?: unknown;
}): Readonly<DurableManuscriptFile> {
  const fileRefId = member(input.fileRefId, CODES.invalidFileIdentity);
  const path = resolvePath(input.absolutePath);
  let given = "";
  try {
    given = normalizePathIdentity(String(input.pathIdentity ?? ""));
  } catch {
    fail(CODES.pathIdentityMismatch);
  }
  if (given !== path.pathIdentity) fail(CODES.pathIdentityMismatch);
  if (typeof input.fileName !== "string" || input.fileName.normalize("NFC") !== path.fileName) fail(CODES.pathIdentityMismatch);
  if (input.resourceKind !== "file" || input.fileRole !== "manuscript") fail(CODES.invalidFileIdentity);
  const mode = input.locationMode;
  if (mode !== "managed" && mode !== "external") return fail(CODES.invalidFileIdentity);
  return Object.freeze({ kind: "durable", ...FIXED, ...path, fileRefId, locationMode: mode, ...optionalRoot(input.configuredRoot) });
}

/** The last path component, the file name a stored reference's path gives; a backslash is part of a name. */
export const lastPathComponent = (path: string): string => path.split("/").filter(Boolean).pop() ?? "";

export type StoredRefFile = { file: Readonly<DurableManuscriptFile> } | { refused: "managed-root-unavailable" | "identity-invalid" };

/** The durable session file of a stored manuscript reference; a managed one needs the configured root. */
export async function durableFileOfStoredRef(
  ref: { path?: unknown; pathIdentityKey?: unknown; locationMode?: unknown; resourceKind?: unknown; fileRole?: unknown },
  fileRefId: string, configuredRoot: () => Promise<string | null>,
): Promise<StoredRefFile> {
  let root: string | null = null;
  if (ref.locationMode === "managed") {
    root = await configuredRoot();
    if (!root) return { refused: "managed-root-unavailable" };
  }
  const path = stripFileUrl(typeof ref.path === "string" ? ref.path : "");
  try {
    return {
      file: resolveDurableFile({
        fileRefId, absolutePath: path, pathIdentity: ref.pathIdentityKey, fileName: lastPathComponent(path).normalize("NFC"), locationMode: ref.locationMode,
        resourceKind: ref.resourceKind, fileRole: ref.fileRole, configuredRoot: root,
      }),
    };
  } catch (error) {
    if (error instanceof ManuscriptIdentityError) return { refused: "identity-invalid" };
    throw error;
  }
}

/** Resolves a file again and insists it still says what it said. */
export function assertFile(file: ManuscriptFile): Readonly<ManuscriptFile> {
  if (!file || typeof file !== "object") return fail(CODES.invalidFileIdentity);
  if (file.resourceKind !== "file" || file.fileRole !== "manuscript" || file.fileType !== "markdown") fail(CODES.invalidFileIdentity);
  if (file.kind === "durable") return resolveDurableFile(file);
  if (file.kind !== "ephemeral") return fail(CODES.invalidFileIdentity);
  const resolved = resolveEphemeralFile(file);
  if (resolved.pathIdentity !== file.pathIdentity || resolved.fileName !== file.fileName) fail(CODES.pathIdentityMismatch);
  return resolved;
}

export const isSamePhysicalFile = (a: ManuscriptFile, b: ManuscriptFile): boolean => a.pathIdentity === b.pathIdentity;
export const isSameOwner = (a: ManuscriptOwner, b: ManuscriptOwner): boolean => a.ownerType === b.ownerType && a.ownerId === b.ownerId && a.channel === b.channel;

/** The file reference id a session is keyed by; an ephemeral file is keyed by its token. */
export const sessionFileRefId = (file: ManuscriptFile): string => (file.kind === "durable" ? file.fileRefId : `ephemeral:${file.identityToken}`);
