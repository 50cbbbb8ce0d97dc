// The kind, role and location combinations a file reference may have.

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
