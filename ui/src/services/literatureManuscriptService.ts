// A literature entry's two manuscripts: their current status, the shared workspace folder, picking
// and registering another manuscript, managed copies of outside files, provisioning, and the
// previewed, confirmed conversion of old-form manuscripts. Answers status records; throws only for
// the input checks named on each function.
import { fileNameOf, safeFileName } from "../data/paths/display";
import { isStrictlyInside, parentPath, shortStableId } from "../data/paths/managedPaths";
import { normalizePathIdentity } from "../data/paths/pathIdentity";
import { trimWhiteSpace } from "../data/paths/text";
import { errorText } from "../data/writeFeedback";
import { parseManuscriptBlocks, renderManuscriptBlocks, rewriteManuscriptBlocks } from "../manuscript/blockCodec";
import {
  hasLiteratureCodecMarker,
  isLiteratureChannel,
  LiteratureCodecError,
  literatureCodecDiagnostics,
  LiteratureManuscriptCodeTable as C,
  readLegacyLiteratureBlocks,
  renderLiteratureChannelOutline,
  renderLiteratureMeta,
  validateLiteratureBlocks,
  type LiteratureChannel,
  type LiteratureCodecDiagnostic,
} from "../manuscript/literature/literatureCodec";
import type { BindingIdentity } from "./manuscriptBindingService";
import { type Row, textField } from "../data/row";

export interface LiteratureProvisioningResult {
  status: "success" | "skipped" | "partial" | "error";
  completedSteps?: string[];
  failedStep?: string | null;
  retryable?: boolean;
  errors?: { code: string; message: string }[];
  warnings?: string[];
}

export interface LiteratureManuscriptPorts {
  getLiterature(id: string): Promise<Row | undefined>;
  getFileRef(id: string): Promise<Row | undefined>;
  resolveBinding(literatureId: string, channel: LiteratureChannel): Promise<BindingIdentity>;
  /** The configured managed root, or null when none is usable. */
  configuredRoot(): Promise<string | null>;
  /** The canonical path of a managed folder under the root; rejects with the backend's code. */
  validateManagedFolder(configuredRoot: string, folderPath: string): Promise<{ path: string }>;
  selectMarkdownFile(title: string, defaultPath?: string): Promise<{ ok: true; path: string; fileName: string } | { ok: false; errorCode: string }>;
  readMarkdownFile(input: { filePath: string; locationMode: string; configuredRoot?: string }): Promise<{ content: string; fileName: string; path: string }>;
  registerFileRef(input: Row): Promise<{ fileRef: Row; state: "created" | "reused" | "reconciled" }>;
  createWorkspaceCopy(input: Row): Promise<Row>;
  /** The whole text of a registered manuscript. */
  readByFileRef(fileRefId: string): Promise<string>;
  saveByFileRef(fileRefId: string, content: string, options: { externalWriteConfirmed: boolean }): Promise<void>;
  /** The mainline provisioning of both channels; until it is wired, an answer saying it is not. */
  provision(literatureId: string): Promise<LiteratureProvisioningResult>;
}

const isLive = (row: Row | undefined): row is Row => !!row && !textField(row.deletedAt);
const leadingCode = (message: string, fallback: string): string => /^([A-Z][A-Z0-9_]+):/.exec(message)?.[1] ?? fallback;

class CodedError extends Error {
  constructor(readonly code: string, message: string) {
    super(`${code}: ${message}`);
  }
}

export const LITERATURE_CHANNEL_FILES: Record<LiteratureChannel, { fileName: string; displayName: string; copyPrefix: string }> = {
  literature_outline: { fileName: "literature-outline.md", displayName: "文献纲要", copyPrefix: "literature-outline" },
  dedicated_notes: { fileName: "dedicated-notes.md", displayName: "专属笔记", copyPrefix: "dedicated-notes" },
};

export interface CurrentManuscriptStatus {
  hasBinding: boolean;
  currentFileRefId: string | null;
  currentFileName: string | null;
  currentLocationMode: string | null;
  manuscriptStatus: "uninitialized" | "invalid-current" | "missing-current" | "ready";
}

export interface ManuscriptSelection {
  literatureId: string;
  manuscriptChannel: LiteratureChannel;
  path: string;
  displayName: string;
  locationMode: "managed" | "external";
  requestToken: string;
}

export type SelectAnswer = { status: "selected"; selection: ManuscriptSelection } | { status: "error" | "canceled"; code: string; message: string; requestToken: string };

export interface CutoverRequest {
  literatureId: string;
  manuscriptChannel: string;
  fileRefId: string;
  requestToken: string;
  apply?: boolean;
  confirmedByUser?: boolean;
}

export function createLiteratureManuscriptService(ports: LiteratureManuscriptPorts) {
  async function getStatus(literatureId: string, channel: string = "literature_outline"): Promise<CurrentManuscriptStatus> {
    if (!isLiteratureChannel(channel)) throw new Error(`Unsupported Literature current filename channel: ${channel}.`);
    const identity = await ports.resolveBinding(literatureId, channel);
    const none = { currentFileRefId: null, currentFileName: null, currentLocationMode: null };
    if (identity.status === "not-found") return { hasBinding: false, ...none, manuscriptStatus: "uninitialized" };
    const answer = (manuscriptStatus: CurrentManuscriptStatus["manuscriptStatus"]): CurrentManuscriptStatus => ({ hasBinding: true, ...none, manuscriptStatus });
    if (!identity.binding) return answer("invalid-current");
    const current = identity.slots.find((slot) => slot.slot === "currentFileRefId");
    if (!current?.fileRefId) return answer("missing-current");
    if (!identity.identityResolved) return answer("invalid-current");
    const ref = current.fileRef ?? (await ports.getFileRef(current.fileRefId));
    if (!isLive(ref)) return answer("invalid-current");
    const name = safeFileName(fileNameOf(textField(ref.path)));
    if (!name) return answer("invalid-current");
    return { hasBinding: true, currentFileRefId: current.fileRefId, currentFileName: name, currentLocationMode: textField(ref.locationMode) || null, manuscriptStatus: "ready" };
  }

  // The default folder reference both channels' bindings share.
  async function sharedFolderRef(literatureId: string): Promise<string | undefined> {
    const ids = await Promise.all(
      (["literature_outline", "dedicated_notes"] as const).map(async (channel) => {
        const binding = (await ports.resolveBinding(literatureId, channel)).binding;
        return binding ? textField(binding.defaultFolderFileRefId) : "";
      }),
    );
    return ids[0] && ids[0] === ids[1] ? ids[0] : undefined;
  }

  const isWorkspaceFolder = (ref: Row | undefined, literatureId: string): ref is Row =>
    isLive(ref) && ref.ownerType === "literature" && ref.ownerId === literatureId && ref.resourceKind === "folder" && ref.fileRole === "defaultFolder" && ref.locationMode === "managed";

  async function resolveWorkspaceFolder(literatureId: string): Promise<{ fileRefId: string; path: string; managedRoot: string }> {
    if (!isLive(await ports.getLiterature(literatureId))) throw new Error(`Literature not found or inactive: ${literatureId}.`);
    const folderId = await sharedFolderRef(literatureId);
    if (!folderId) throw new CodedError("WORKSPACE_FOLDER_BINDINGS_INVALID", "Literature channels must share one workspace FileRef.");
    const ref = await ports.getFileRef(folderId);
    if (!isLive(ref)) throw new CodedError("WORKSPACE_FOLDER_FILE_REF_MISSING", "Literature workspace FileRef is inactive.");
    if (ref.ownerType !== "literature" || ref.ownerId !== literatureId) throw new CodedError("WORKSPACE_FOLDER_OWNER_MISMATCH", "Literature workspace owner does not match.");
    if (!isWorkspaceFolder(ref, literatureId)) throw new CodedError("WORKSPACE_FOLDER_INVALID", "Literature workspace FileRef contract is invalid.");
    const root = await ports.configuredRoot();
    if (!root) throw new CodedError("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Managed root is not configured or invalid.");
    if (!isStrictlyInside(root, textField(ref.path))) throw new CodedError("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Literature workspace is outside the managed root.");
    const validated = await ports.validateManagedFolder(root, textField(ref.path));
    if (normalizePathIdentity(validated.path) !== textField(ref.pathIdentityKey)) throw new CodedError("WORKSPACE_FOLDER_OUTSIDE_ROOT", "Workspace canonical path identity changed.");
    return { fileRefId: folderId, path: validated.path, managedRoot: root };
  }

  const locationOf = (workspace: string, path: string): "managed" | "external" => (isStrictlyInside(workspace, path) ? "managed" : "external");

  async function selectManuscript(literatureId: string, channel: string, requestToken: string, title: string): Promise<SelectAnswer> {
    if (!isLiteratureChannel(channel)) return { status: "error", code: "LITERATURE_MANUSCRIPT_CHANNEL_INVALID", message: `Unsupported Literature manuscript channel: ${channel}.`, requestToken };
    let workspace: string;
    try {
      workspace = (await resolveWorkspaceFolder(literatureId)).path;
    } catch (error) {
      const message = errorText(error);
      return { status: "error", code: leadingCode(message, "WORKSPACE_FOLDER_INVALID"), message, requestToken };
    }
    const picked = await ports.selectMarkdownFile(title, workspace);
    if (!picked.ok) {
      if (picked.errorCode === "canceled") return { status: "canceled", code: "MANUSCRIPT_PICKER_CANCELED", message: "canceled", requestToken };
      const code = picked.errorCode === "invalid_extension" ? "MANUSCRIPT_PICKER_UNSUPPORTED_EXTENSION"
        : picked.errorCode === "not_file" ? "MANUSCRIPT_PICKER_TARGET_IS_DIRECTORY" : "MANUSCRIPT_PICKER_INVALID_SELECTION";
      return { status: "error", code, message: picked.errorCode, requestToken };
    }
    return {
      status: "selected",
      selection: { literatureId, manuscriptChannel: channel, path: picked.path, displayName: fileNameOf(picked.path), locationMode: locationOf(workspace, picked.path), requestToken },
    };
  }

  type RegisterAnswer = { status: "success" | "skipped"; fileRefId: string; locationMode: string; requestToken: string } | { status: "error"; code: string; message: string; requestToken: string };

  async function ensureSelectedManuscript(selection: ManuscriptSelection): Promise<RegisterAnswer> {
    const { requestToken } = selection;
    const fail = (code: string, message: string): RegisterAnswer => ({ status: "error", code, message, requestToken });
    try {
      const workspace = await resolveWorkspaceFolder(selection.literatureId);
      const locationMode = locationOf(workspace.path, selection.path);
      if (locationMode !== selection.locationMode) return fail("MANUSCRIPT_PICKER_STALE", "The selected manuscript location changed before registration.");
      const read = await ports.readMarkdownFile({ filePath: selection.path, locationMode, ...(locationMode === "managed" ? { configuredRoot: workspace.managedRoot } : {}) });
      if (locationMode === "managed") {
        if (!isStrictlyInside(workspace.path, read.path)) return fail("WORKSPACE_FOLDER_OUTSIDE_ROOT", "The selected manuscript is outside the Literature workspace.");
        if (normalizePathIdentity(parentPath(read.path)) !== normalizePathIdentity(workspace.path)) {
          return fail("MANUSCRIPT_PICKER_INVALID_SELECTION", "Literature manuscripts must be direct children of the Literature workspace.");
        }
      }
      const blocks = parseManuscriptBlocks(read.content).status;
      if (blocks === "invalid" || blocks === "ambiguous") return fail("MANUSCRIPT_PICKER_INVALID_SELECTION", "The selected manuscript has invalid or ambiguous Marlune standard blocks.");
      const name = fileNameOf(read.path);
      const registered = await ports.registerFileRef({
        ownerType: "literature", ownerId: selection.literatureId, manuscriptChannel: selection.manuscriptChannel, resourceKind: "file", fileRole: "manuscript",
        locationMode, fileType: "markdown", path: read.path, title: name, source: "imported",
      });
      return { status: registered.state === "created" ? "success" : "skipped", fileRefId: textField(registered.fileRef.id), locationMode, requestToken };
    } catch (error) {
      const message = errorText(error);
      return fail(leadingCode(message, "MANUSCRIPT_MANAGED_ENSURE_FAILED"), message);
    }
  }

  interface CopyInput {
    literatureId: string;
    manuscriptChannel: string;
    fileRefId: string;
    locationMode: string;
    metaSnapshot: string;
    outline: string;
    body: string;
  }
  type CopyAnswer = { status: "success" | "skipped" | "partial" | "error"; fileRefId?: string; fileName?: string; errors: { code: string; message: string; step: string }[]; requestToken: string };

  async function createManagedCopy(input: CopyInput, requestToken: string): Promise<CopyAnswer> {
    if (input.locationMode !== "external") throw new Error("Only an external manuscript can be copied into managed storage.");
    if (!isLiteratureChannel(input.manuscriptChannel)) throw new Error("Literature managed copy requires an explicit Literature manuscript channel.");
    const stop = (status: CopyAnswer["status"], code: string, message: string, step: string): CopyAnswer => ({ status, errors: [{ code, message, step }], requestToken });
    const folderId = await sharedFolderRef(input.literatureId);
    if (!folderId) return stop("error", "MANAGED_COPY_WORKSPACE_INVALID", "Literature channels do not resolve to one managed workspace.", "workspace");
    const folder = await ports.getFileRef(folderId);
    if (!isWorkspaceFolder(folder, input.literatureId)) return stop("error", "MANAGED_COPY_WORKSPACE_INVALID", "Literature managed workspace FileRef is unavailable.", "workspace");
    const root = await ports.configuredRoot();
    if (!root) return stop("error", "MANAGED_COPY_ROOT_UNAVAILABLE", "Managed root is unavailable.", "root");
    const expectedFileName = `${LITERATURE_CHANNEL_FILES[input.manuscriptChannel].copyPrefix}_imported_${shortStableId(input.fileRefId)}.md`;
    const content = renderManuscriptBlocks({ metaSnapshot: input.metaSnapshot, outline: input.outline, body: input.body, trailingNewline: true });
    const workspaceDirectory = textField(folder.path);
    let created: Row;
    try {
      created = await ports.createWorkspaceCopy({ configuredRoot: root, workspaceDirectory, manuscriptChannel: input.manuscriptChannel, sourceFileRefId: input.fileRefId, expectedFileName, content });
    } catch (error) {
      return stop("error", "MANAGED_COPY_CREATE_FAILED", errorText(error), "filesystem");
    }
    if (created.status !== "success" && created.status !== "skipped") {
      return stop(created.status === "partial" ? "partial" : "error", textField(created.errorCode) || "MANAGED_COPY_CREATE_FAILED", textField(created.errorMessage) || "Managed copy could not be created.", "filesystem");
    }
    const path = textField(created.path);
    const planned = `${workspaceDirectory.replace(/[\\/]+$/, "")}/${expectedFileName}`;
    if (textField(created.fileName) !== expectedFileName || normalizePathIdentity(path) !== normalizePathIdentity(planned)) {
      return stop("partial", "MANAGED_COPY_PATH_MISMATCH", "Native managed-copy path did not match the planned workspace basename.", "filesystem-result");
    }
    try {
      const registered = await ports.registerFileRef({
        ownerType: "literature", ownerId: input.literatureId, manuscriptChannel: input.manuscriptChannel, resourceKind: "file", fileRole: "manuscript",
        locationMode: "managed", fileType: "markdown", path, title: expectedFileName, source: "imported",
      });
      const reused = created.status === "skipped" && registered.state !== "created";
      return { status: reused ? "skipped" : "success", fileRefId: textField(registered.fileRef.id), fileName: expectedFileName, errors: [], requestToken };
    } catch (error) {
      return stop("partial", "MANAGED_COPY_FILE_REF_FAILED", errorText(error), "file-ref");
    }
  }

  async function ensureProvisioned(literatureId: string): Promise<LiteratureProvisioningResult> {
    return ports.provision(literatureId);
  }

  return {
    getStatus,
    resolveWorkspaceFolder,
    selectManuscript,
    ensureSelectedManuscript,
    createManagedCopy,
    ensureProvisioned,
    cutoverToV2: (request: CutoverRequest) => cutoverToV2(ports, request),
  };
}

export type LiteratureManuscriptService = ReturnType<typeof createLiteratureManuscriptService>;

// ---- conversion of old-form manuscripts ----

export type CutoverAnswer =
  | { status: "skipped"; sourceCodec: "v2"; targetCodec: "v2"; literatureId: string; manuscriptChannel: string; fileRefId: string; requestToken: string; diagnostics: LiteratureCodecDiagnostic[] }
  | {
    status: "preview" | "success"; sourceCodec: "legacy-v1"; targetCodec: "v2"; convertedMarkdown: string; bodyPreserved: true; outsideContentPreserved: true;
    literatureId: string; manuscriptChannel: string; fileRefId: string; requestToken: string; diagnostics: LiteratureCodecDiagnostic[];
  }
  | { status: "error"; literatureId: string; manuscriptChannel: string; fileRefId: string; error: LiteratureCodecDiagnostic; diagnostics: LiteratureCodecDiagnostic[]; requestToken: string };

const targetInvalid = (message: string) => new LiteratureCodecError(C.cutoverTargetInvalid, message);

async function cutoverToV2(ports: LiteratureManuscriptPorts, request: CutoverRequest): Promise<CutoverAnswer> {
  const { literatureId, manuscriptChannel, fileRefId, requestToken } = request;
  const echo = { literatureId, manuscriptChannel, fileRefId, requestToken };
  try {
    const literature = await ports.getLiterature(literatureId);
    if (!isLive(literature)) throw targetInvalid("Literature cutover owner was not found or is inactive.");
    const ref = await ports.getFileRef(fileRefId);
    const fits = isLiteratureChannel(manuscriptChannel) && isLive(ref) && ref.ownerType === "literature" && ref.ownerId === literatureId
      && ref.resourceKind === "file" && ref.fileRole === "manuscript" && ref.manuscriptChannel === manuscriptChannel;
    if (!fits) throw targetInvalid("Cutover target is not an active Literature manuscript for the requested channel.");
    const channel = manuscriptChannel as LiteratureChannel;
    let source: string;
    try {
      source = await ports.readByFileRef(fileRefId);
    } catch (error) {
      throw targetInvalid(errorText(error));
    }
    const parsed = parseManuscriptBlocks(source);
    if (parsed.status !== "valid" && parsed.status !== "valid-empty") throw targetInvalid("Cutover requires one valid set of Marlune standard blocks.");
    const blocks = { metaSnapshot: parsed.metaSnapshot ?? "", outline: parsed.outline ?? "", channel };
    if (hasLiteratureCodecMarker(blocks)) {
      validateLiteratureBlocks(blocks);
      return { status: "skipped", sourceCodec: "v2", targetCodec: "v2", ...echo, diagnostics: [] };
    }
    const convertedMarkdown = convertLegacy(source, parsed, blocks, trimWhiteSpace(textField(literature.importance)));
    if (!request.apply) return { status: "preview", sourceCodec: "legacy-v1", targetCodec: "v2", convertedMarkdown, bodyPreserved: true, outsideContentPreserved: true, ...echo, diagnostics: [] };
    if (!request.confirmedByUser) throw new LiteratureCodecError(C.cutoverConfirmationRequired, "Applying Literature codec cutover requires explicit user confirmation.");
    try {
      await ports.saveByFileRef(fileRefId, convertedMarkdown, { externalWriteConfirmed: ref.locationMode === "external" });
    } catch (error) {
      throw new LiteratureCodecError(C.cutoverWriteFailed, errorText(error));
    }
    return { status: "success", sourceCodec: "legacy-v1", targetCodec: "v2", convertedMarkdown, bodyPreserved: true, outsideContentPreserved: true, ...echo, diagnostics: [] };
  } catch (error) {
    const diagnostics = literatureCodecDiagnostics(error);
    return { status: "error", ...echo, error: diagnostics[0]!, diagnostics };
  }
}

function convertLegacy(source: string, parsed: ReturnType<typeof parseManuscriptBlocks>, blocks: { metaSnapshot: string; outline: string; channel: LiteratureChannel }, importance: string): string {
  const legacy = readLegacyLiteratureBlocks(blocks);
  const { abstract: metaAbstract, ...metaValues } = legacy.meta;
  const outline = { ...legacy.outline } as Record<string, string | undefined>;
  const summaryName = blocks.channel === "literature_outline" ? "abstract" : "projectSummary";
  const summary = outline[summaryName];
  if (metaAbstract && metaAbstract !== summary) {
    if (summary) throw new LiteratureCodecError(C.cutoverAbstractConflict, "Legacy META Abstract conflicts with the legacy OUTLINE summary.");
    outline[summaryName] = metaAbstract;
  }
  const rewritten = rewriteManuscriptBlocks(source, {
    metaSnapshot: renderLiteratureMeta({ ...metaValues, importance }),
    outline: renderLiteratureChannelOutline(blocks.channel, outline),
  }, { mode: "strict", preserveOutsideContent: true });
  if (rewritten.status !== "success" || rewritten.markdown === undefined) throw targetInvalid("Legacy Literature standard blocks could not be converted safely.");
  const result = parseManuscriptBlocks(rewritten.markdown);
  if (result.status !== "valid" && result.status !== "valid-empty") throw targetInvalid("Converted Literature manuscript failed standard block validation.");
  validateLiteratureBlocks({ metaSnapshot: result.metaSnapshot ?? "", outline: result.outline ?? "", channel: blocks.channel });
  if ((result.body ?? "") !== (parsed.body ?? "") || result.outsideContent !== parsed.outsideContent) throw targetInvalid("Cutover would change BODY or marker-external content.");
  return rewritten.markdown;
}

