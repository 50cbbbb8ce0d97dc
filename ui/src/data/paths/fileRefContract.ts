// The kind, role and location combinations a file reference may have.
import type { Row } from "../row";

export class FileRefContractError extends Error {
  readonly code: string;
  constructor(code: string, detail: string) {
    super(`${code}: ${detail}`);
    this.name = "FileRefContractError";
    this.code = code;
  }
}

export const FILE_REF_OWNER_TYPES = [
  "experiment", "experimentRun", "literature", "review", "resultItem", "finding", "outputCandidate", "outputGap", "researchOutput",
] as const;

export interface FileRefKind {
  resourceKind?: unknown;
  fileRole?: unknown;
  locationMode?: unknown;
}

export function validateFileRefKind(ref: FileRefKind): string[] {
  const codes: string[] = [];
  if (ref.resourceKind !== "file" && ref.resourceKind !== "folder") codes.push("INVALID_FILE_REF_RESOURCE_KIND");
  if (ref.fileRole !== "manuscript" && ref.fileRole !== "defaultFolder" && ref.fileRole !== "attachment") codes.push("INVALID_FILE_REF_ROLE");
  if (ref.locationMode !== "managed" && ref.locationMode !== "external") codes.push("INVALID_FILE_REF_LOCATION_MODE");
  if (ref.fileRole === "manuscript" && ref.resourceKind !== "file") codes.push("INVALID_FILE_REF_RESOURCE_KIND");
  if (ref.fileRole === "defaultFolder" && (ref.resourceKind !== "folder" || ref.locationMode !== "managed")) codes.push("INVALID_FILE_REF_ROLE");
  return [...new Set(codes)];
}

export function assertFileRefKind(ref: FileRefKind): void {
  const [first] = validateFileRefKind(ref);
  if (first) throw new FileRefContractError(first, "Invalid FileRef kind, role, and location combination.");
}

const isLiveRef = (ref: Row | undefined): ref is Row => !!ref && (ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "");

/** The checks of a binding's default folder reference: found and live, same owner, a managed folder. */
export function validateBindingDefaultFolder(owner: { ownerType: string; ownerId: string }, ref: Row | undefined): string[] {
  if (!isLiveRef(ref)) return ["MANUSCRIPT_BINDING_REF_NOT_FOUND"];
  const codes: string[] = [];
  if (ref.ownerType !== owner.ownerType || ref.ownerId !== owner.ownerId) codes.push("MANUSCRIPT_BINDING_OWNER_MISMATCH");
  if (ref.resourceKind !== "folder" || ref.fileRole !== "defaultFolder" || ref.locationMode !== "managed") codes.push("MANUSCRIPT_BINDING_INVALID_DEFAULT_FOLDER");
  return codes;
}

/** The owner of a file reference must exist and, unless deleted owners are asked for, be live. */
export async function checkFileRefOwner(
  loader: (ownerType: string, ownerId: string) => Promise<Row | undefined>,
  ownerType: string,
  ownerId: string,
  options: { includeDeleted?: boolean } = {},
): Promise<{ ownerType: string; ownerId: string; entity: Row }> {
  const known = (FILE_REF_OWNER_TYPES as readonly string[]).includes(ownerType);
  const entity = known && ownerId.trim() !== "" ? await loader(ownerType, ownerId) : undefined;
  if (!entity) throw new FileRefContractError("FILE_REF_OWNER_NOT_FOUND", `FileRef owner not found: ${ownerType}/${ownerId}.`);
  if (!options.includeDeleted && !isLiveRef(entity)) throw new FileRefContractError("FILE_REF_OWNER_DELETED", `FileRef owner is deleted: ${ownerType}/${ownerId}.`);
  return { ownerType, ownerId, entity };
}
