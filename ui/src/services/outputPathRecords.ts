// Path records of output objects: metadata about local files and folders. The files themselves are
// never read, moved or deleted, and the manuscript workspace's own references are left alone.
import { type Row, textField } from "../data/row";
import type { EntityRecord } from "../data/collections/repository";
import { fileNameOf } from "../data/paths/display";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { fileRefRepository } from "./fileRefRepository";
import { fileRefRefreshKeys, type FileRefService, type RegisterState } from "./fileRefService";
import { getOutputRecord } from "./outputConversionService";
import { readPrimaryBinding } from "./outputEntityQueries";
import { fileRefService } from "./windowFileRefService";
import { isOutputLayer, type OutputLayer } from "./outputLayers";

export interface PathRecordView {
  id: string;
  kind: "workspace" | "folder" | "file";
  title: string;
  path: string;
  description: string;
  fileType: string;
  createdAt: string;
  canOpenAsFile: boolean;
  canEdit: boolean;
  canDelete: boolean;
}

export interface PathRecordPorts {
  store: {
    list(): Promise<EntityRecord[]>;
    getById(id: string): Promise<EntityRecord | undefined>;
    update(id: string, patch: Row): Promise<EntityRecord | undefined>;
  };
  /** The file-reference registration: a live reference of the same path is reused, a deleted one refuses. */
  register: FileRefService["registerFileRef"];
  readBinding: (layer: OutputLayer, id: string) => Promise<Row | undefined>;
  /** The audited file-reference soft delete: the row, an operation log and a restorable recycle entry. */
  deleteWithAudit: FileRefService["deleteFileRefWithAudit"];
}

export const defaultPathRecordPorts: PathRecordPorts = {
  store: { list: fileRefRepository.list, getById: fileRefRepository.getById, update: (id, patch) => fileRefRepository.update(id, patch) },
  register: (input) => fileRefService.registerFileRef(input),
  readBinding: readPrimaryBinding,
  deleteWithAudit: (input) => fileRefService.deleteFileRefWithAudit(input),
};

const KIND_ORDER = { workspace: 0, file: 1, folder: 2 } as const;

/** One view per live non-manuscript reference: the workspace first, then files, then folders. */
export function pathRecordViews(refs: readonly Row[]): PathRecordView[] {
  return refs
    .filter((ref) => ref.fileRole !== "manuscript" && (ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === ""))
    .map((ref): PathRecordView => {
      const kind = ref.fileRole === "defaultFolder" ? "workspace" : ref.resourceKind === "folder" || ref.fileType === "folder" ? "folder" : "file";
      return {
        id: String(ref.id), kind, title: textField(ref.title) || fileNameOf(textField(ref.path)), path: textField(ref.path), description: textField(ref.description),
        fileType: textField(ref.fileType), createdAt: textField(ref.createdAt), canOpenAsFile: kind === "file", canEdit: kind !== "workspace", canDelete: kind !== "workspace",
      };
    })
    .sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id));
}

export async function listOutputFileRefs(layer: OutputLayer, ownerId: string, ports: PathRecordPorts = defaultPathRecordPorts): Promise<EntityRecord[]> {
  return (await ports.store.list()).filter((ref) => ref.ownerType === layer && ref.ownerId === ownerId);
}

export interface PathRecordResult {
  status: WriteFeedback["status"];
  warnings: string[];
  feedback: WriteFeedback;
  fileRef?: EntityRecord;
  /** For an add: "reused" when the path already had a live record of this object. */
  state?: RegisterState;
}

function result(operation: string, ownerType: string, ownerId: string, ref: EntityRecord | undefined, warning: string, summary?: string): PathRecordResult {
  const feedback = entityWriteFeedback({
    operation, primaryEntity: ref ? { type: "fileRef", id: ref.id, relation: "metadata" } : undefined,
    affectedEntities: [{ type: ownerType, id: ownerId }], refreshKeys: ["fileRef.changed"],
    ...(ref ? {} : { skipped: [`${operation} did not write data.`] }),
    messages: summary ? [{ severity: "info", message: summary }] : [], data: ref,
  });
  // The warning says what was (not) done; the write itself is a success.
  feedback.messages.push({ severity: "info", message: warning });
  return { status: feedback.status, warnings: [warning], feedback: publishServiceWrite(feedback) ?? feedback, ...(ref ? { fileRef: ref } : {}) };
}

async function assertOwner(layer: string, ownerId: string): Promise<void> {
  if (!isOutputLayer(layer) || !(await getOutputRecord(layer, ownerId))) throw new Error(`FileRef owner not found: ${layer}/${ownerId}.`);
}

export interface AddPathRecordInput {
  ownerType: OutputLayer;
  ownerId: string;
  title?: string;
  path: string;
  description?: string;
  fileType?: string;
  source?: string;
  mimeType?: string;
  sizeBytes?: number;
}

export async function addOutputFileRefMetadata(input: AddPathRecordInput, ports: PathRecordPorts = defaultPathRecordPorts): Promise<PathRecordResult> {
  const path = trimWhiteSpace(input.path ?? "");
  if (path === "") throw new Error("Output FileRef metadata requires a non-empty path.");
  await assertOwner(input.ownerType, input.ownerId);
  const fileType = input.fileType || "other";
  const customFields: Row[] = [];
  if (input.mimeType) customFields.push({ id: "mimeType", name: "mimeType", value: input.mimeType, valueType: "text", group: "fileMetadata" });
  if (input.sizeBytes !== undefined) customFields.push({ id: "sizeBytes", name: "sizeBytes", value: input.sizeBytes, valueType: "number", group: "fileMetadata" });
  const { fileRef, state } = await ports.register({
    ownerType: input.ownerType, ownerId: input.ownerId, manuscriptChannel: "primary", resourceKind: fileType === "folder" ? "folder" : "file", fileRole: "attachment",
    locationMode: "external", fileType, path, ...(input.title !== undefined ? { title: input.title } : {}), ...(input.description !== undefined ? { description: input.description } : {}),
    source: input.source ?? "user", customFields,
  });
  const warning = state === "reused"
    ? "The path already had a Marlune path record, which was kept as it is; file body was not read or uploaded."
    : "Only the Marlune path record was created; file body was not read or uploaded.";
  return { ...result("output.fileRef.add", input.ownerType, input.ownerId, fileRef, warning), state };
}

const PROTECTED = "Workspace and managed manuscript FileRefs can only be changed through the formal manuscript workflow.";

/** The path record an edit or a removal names is gone: deleted meanwhile, here or elsewhere. */
export class OutputPathRecordGone extends Error {
  readonly code = "OUTPUT_FILE_REF_NOT_FOUND";
  constructor(id: string) {
    super(`Output FileRef metadata not found: ${id}.`);
    this.name = "OutputPathRecordGone";
  }
}

/** The stored reference, checked to be an ordinary path record of a live output owner. */
async function ordinaryRef(id: string, ports: PathRecordPorts): Promise<EntityRecord> {
  const ref = await ports.store.getById(id);
  if (!ref) throw new OutputPathRecordGone(id);
  if (!isOutputLayer(ref.ownerType)) throw new Error(`FileRef ${id} is not owned by an output five-layer entity.`);
  if (ref.fileRole === "defaultFolder" || ref.fileRole === "manuscript") throw new Error(PROTECTED);
  const binding = await ports.readBinding(ref.ownerType, String(ref.ownerId));
  if (binding && [binding.defaultFolderFileRefId, binding.defaultManuscriptFileRefId, binding.currentFileRefId].includes(id)) throw new Error(PROTECTED);
  return ref;
}

export async function updateOutputFileRefMetadata(id: string, patch: Row, ports: PathRecordPorts = defaultPathRecordPorts): Promise<PathRecordResult> {
  const ref = await ordinaryRef(id, ports);
  for (const field of ["ownerType", "ownerId", "path"] as const) {
    if (field in patch && patch[field] !== ref[field]) throw new Error("FileRef identity fields cannot be changed by ordinary metadata update.");
  }
  const next: Row = {};
  if ("title" in patch) next.title = trimWhiteSpace(String(patch.title ?? "")) || ref.title;
  if ("description" in patch) next.description = patch.description === null ? null : trimWhiteSpace(String(patch.description ?? "")) || null;
  if ("fileType" in patch && patch.fileType) next.fileType = patch.fileType;
  if ("source" in patch && patch.source) next.source = patch.source;
  const updated = await ports.store.update(id, next);
  // Deleted between the read and the write: nothing was written.
  if (!updated) throw new OutputPathRecordGone(id);
  return result("output.fileRef.update", String(ref.ownerType), String(ref.ownerId), updated, "Only the Marlune path record was updated; file body was not read or uploaded.");
}

export async function removeOutputFileRefMetadata(id: string, options: { confirmedMetadataOnly?: boolean }, ports: PathRecordPorts = defaultPathRecordPorts): Promise<PathRecordResult> {
  if (options.confirmedMetadataOnly !== true) throw new Error("Removing Output FileRef metadata requires explicit metadata-only confirmation.");
  const ref = await ordinaryRef(id, ports);
  const ownerType = String(ref.ownerType);
  const warning = "Only the Marlune path record was removed; local files were not read, moved, uploaded, or deleted.";
  const feedback = await ports.deleteWithAudit({
    id, title: textField(ref.title) || fileNameOf(textField(ref.path)), refreshKeys: fileRefRefreshKeys(ownerType),
    summary: `Output path metadata for ${ownerType}/${String(ref.ownerId)} was soft-deleted. The local file was not touched.`,
  });
  feedback.messages.push({ severity: "info", message: warning });
  return { status: feedback.status, warnings: [warning], feedback, ...(feedback.data === true ? { fileRef: ref } : {}) };
}
