// A review's managed workspace folder, checked against the managed root, and the registration of
// a Markdown file the user picked for the review. Only metadata is written; a picked file is read
// to check that it parses, never changed.
import { isInsideOrEqual, isStrictlyInside } from "../../data/paths/managedPaths";
import { fileNameOf, stripFileUrl } from "../../data/paths/display";
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { errorText } from "../../data/writeFeedback";
import type { BindingIdentity } from "../../services/manuscriptBindingService";
import type { OpenResult, ReadResult } from "../../services/markdownFileClient";
import { parseManuscriptBlocks } from "../blockCodec";
import { type Row, textField } from "../../data/row";

export interface ReviewWorkspace {
  fileRefId: string;
  path: string;
  managedRoot: string;
  reviewType: string;
}

export type Refusal = { status: "error"; code: string; message: string };
const refuse = (code: string, message: string): Refusal => ({ status: "error", code, message });

export interface WorkspacePorts {
  /** The live review with its type, or undefined. */
  getReviewById(reviewId: string): Promise<Row | undefined>;
  resolveIdentity(key: { ownerType: "review"; ownerId: string; manuscriptChannel: "primary" }): Promise<BindingIdentity>;
  getFileRef(id: string): Promise<Row | undefined>;
  /** The configured managed root, or null when none is configured. */
  managedRoot(): Promise<string | null>;
  /** validate_managed_folder: the validated path, or a rejection. */
  validateManagedFolder(input: { configuredRoot: string; folderPath: string }): Promise<{ path: string }>;
}

const keyOf = (path: string): string | undefined => {
  try {
    return normalizePathIdentity(path);
  } catch {
    return undefined;
  }
};

export async function resolveReviewWorkspace(ports: WorkspacePorts, reviewId: string): Promise<({ status: "ok" } & ReviewWorkspace) | Refusal> {
  const review = await ports.getReviewById(reviewId);
  if (!review || review.deletedAt || review.archivedAt) return refuse("REVIEW_MANUSCRIPT_OWNER_MISSING", "Review does not exist or is inactive.");
  const identity = await ports.resolveIdentity({ ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary" });
  const folderId = identity.slots.find((slot) => slot.slot === "defaultFolderFileRefId")?.fileRefId;
  if (!folderId) return refuse("WORKSPACE_FOLDER_FILE_REF_MISSING", "Review workspace is not initialized.");
  const folder = await ports.getFileRef(folderId);
  if (!folder) return refuse("WORKSPACE_FOLDER_FILE_REF_MISSING", "Review workspace FileRef is inactive.");
  const root = await ports.managedRoot();
  if (!root) return refuse("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Managed root is unavailable.");
  const stored = textField(folder.path);
  if (!isInsideOrEqual(root, stored)) return refuse("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Review workspace is outside the managed root.");
  let validated: string;
  try {
    validated = (await ports.validateManagedFolder({ configuredRoot: root, folderPath: stored })).path;
  } catch (error) {
    const message = errorText(error);
    return refuse(/WORKSPACE_FOLDER_[A-Z_]+/.exec(message)?.[0] ?? "WORKSPACE_FOLDER_INVALID", message);
  }
  const validatedKey = keyOf(validated);
  if (!validatedKey || validatedKey !== keyOf(stored)) return refuse("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Workspace canonical path identity changed.");
  return { status: "ok", fileRefId: folderId, path: stored, managedRoot: root, reviewType: textField(review.reviewType) || "stage" };
}

// ---- picking and registering a manuscript

export type LocationMode = "managed" | "external";

export interface PickedManuscript {
  status: "selected";
  path: string;
  fileName: string;
  locationMode: LocationMode;
}

/** The picker's answer in the review's terms: a file inside the workspace folder is managed. */
export function classifyPickedManuscript(result: OpenResult | { ok: false; errorCode: string }, workspaceFolder: string): PickedManuscript | Refusal {
  if (!result.ok) {
    if (result.errorCode === "canceled") return refuse("MANUSCRIPT_PICKER_CANCELED", "The Markdown picker was canceled.");
    if (result.errorCode === "invalid_extension") return refuse("MANUSCRIPT_PICKER_UNSUPPORTED_EXTENSION", "Review manuscripts must be Markdown files.");
    if (result.errorCode === "not_file") return refuse("MANUSCRIPT_PICKER_TARGET_IS_DIRECTORY", "A folder cannot be a Review manuscript.");
    return refuse("MANUSCRIPT_PICKER_INVALID_SELECTION", "The selection cannot be used as a Review manuscript.");
  }
  const path = stripFileUrl(result.path);
  return { status: "selected", path, fileName: result.fileName || fileNameOf(path), locationMode: isStrictlyInside(workspaceFolder, path) ? "managed" : "external" };
}

export interface RegistrationPorts extends WorkspacePorts {
  readMarkdownFile(path: string): Promise<ReadResult>;
  registerFileRef(input: Row): Promise<{ fileRef: Row; state: "created" | "reused" | "reconciled" }>;
}

export interface Registration {
  status: "created" | "skipped";
  fileRef: Row;
  locationMode: LocationMode;
}

const READ_CODES: Record<string, string> = { not_file: "MANUSCRIPT_PICKER_TARGET_IS_DIRECTORY", invalid_extension: "MANUSCRIPT_PICKER_UNSUPPORTED_EXTENSION" };

/** Registers the picked file as a manuscript of the review; an existing registration is reused. */
export async function registerPickedManuscript(ports: RegistrationPorts, reviewId: string, picked: PickedManuscript): Promise<Registration | Refusal> {
  const workspace = await resolveReviewWorkspace(ports, reviewId);
  if (workspace.status === "error") return workspace;
  const mode: LocationMode = isStrictlyInside(workspace.path, picked.path) ? "managed" : "external";
  if (mode !== picked.locationMode) return refuse("MANUSCRIPT_PICKER_STALE", "The selected Review manuscript location changed before registration.");
  const read = await ports.readMarkdownFile(picked.path);
  if (!read.ok) return refuse(READ_CODES[read.errorCode] ?? "MANUSCRIPT_PICKER_INVALID_SELECTION", `The Review manuscript could not be read: ${read.errorCode}.`);
  if (mode === "managed" && keyOf(picked.path.replace(/[\\/][^\\/]*$/, "")) !== keyOf(workspace.path)) {
    return refuse("MANUSCRIPT_PICKER_INVALID_SELECTION", "Review manuscripts must be direct children of the Review workspace.");
  }
  const parsed = parseManuscriptBlocks(read.content);
  if (parsed.status === "invalid" || parsed.status === "ambiguous") {
    return refuse(parsed.status === "ambiguous" ? "REVIEW_MANUSCRIPT_PARSE_AMBIGUOUS" : "REVIEW_MANUSCRIPT_PARSE_INVALID", "The Review manuscript's standard blocks are invalid.");
  }
  const registered = await ports.registerFileRef({
    ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: mode,
    fileType: "markdown", path: picked.path, title: picked.fileName, source: "imported",
  });
  return { status: registered.state === "created" ? "created" : "skipped", fileRef: registered.fileRef, locationMode: mode };
}
