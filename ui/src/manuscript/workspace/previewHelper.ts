// Picks a Markdown file in the owner's workspace folder and reads it once, read-only, into the
// preview the independent-open coordinator classifies. A path strictly under the workspace
// folder is managed; any other is external.
import { isStrictlyInside } from "../../data/paths/managedPaths";
import type { OpenResult } from "../../services/markdownFileClient";
import type { BaselineSnapshot } from "../explicitGateway";
import type { OperationResult } from "../manuscriptCodes";
import { resolveEphemeralFile } from "../manuscriptIdentity";
import type { IndependentOpenPreview, PreviewAnswer } from "./independentOpenCoordinator";

export interface PreviewWorkspace { initialDirectory?: string; configuredRoot: string | null }

export interface PreviewHelperPorts {
  title: string;
  resolveWorkspace(): Promise<PreviewWorkspace>;
  pick(title: string, defaultPath?: string): Promise<OpenResult>;
  read(file: ReturnType<typeof resolveEphemeralFile>): Promise<OperationResult<{ snapshot: BaselineSnapshot }>>;
  /** The page's own check of the previewed text: a refusal code, or undefined when it is usable. */
  validateRawText?(rawText: string): string | undefined;
}

/** Where a file lies for its owner: strictly under the owner's workspace folder it is managed, anywhere else external. */
export const locationInOwnerFolder = (folder: string | undefined, path: string): "managed" | "external" =>
  (folder && isStrictlyInside(folder, path) ? "managed" : "external");

const failed = (errorCode: string, terminal: "invalid-target" | "owner-or-channel-invalid" = "invalid-target"): PreviewAnswer => ({ status: "failed", terminal, errorCode });

export function createPreviewHelper(ports: PreviewHelperPorts) {
  let lastWorkspace: PreviewWorkspace | undefined;

  async function previewPath(path: string, workspace: PreviewWorkspace): Promise<PreviewAnswer> {
    const locationMode = locationInOwnerFolder(workspace.initialDirectory, path);
    let file: ReturnType<typeof resolveEphemeralFile>;
    try {
      file = resolveEphemeralFile({ absolutePath: path, locationMode, configuredRoot: locationMode === "managed" ? workspace.configuredRoot : null });
    } catch (error) {
      const code = (error as { code?: string }).code ?? "";
      return failed(code.includes("EXTENSION") ? "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET" : code.includes("PATH") ? "INDEPENDENT_OPEN_INVALID_PATH" : "INDEPENDENT_OPEN_IDENTITY_INVALID");
    }
    const read = await ports.read(file);
    const snapshot = read.data?.snapshot;
    if (read.status !== "success" || !snapshot) return failed(read.error?.causeCode ?? read.error?.code ?? "INDEPENDENT_OPEN_PREVIEW_READ_FAILED");
    const refused = ports.validateRawText?.(snapshot.rawText);
    if (refused) return failed(refused);
    const preview: IndependentOpenPreview = {
      absolutePath: file.absolutePath, pathIdentityKey: file.pathIdentity, physicalIdentity: snapshot.physicalIdentity, physicalRevision: snapshot.revision,
      fileName: file.fileName, locationMode, configuredRoot: locationMode === "managed" ? workspace.configuredRoot : null, byteLength: snapshot.byteLength,
      encoding: snapshot.encoding, newline: snapshot.newline, summary: snapshot.rawText.slice(0, 200),
    };
    return { status: "selected", preview };
  }

  async function workspace(): Promise<PreviewWorkspace | PreviewAnswer> {
    try {
      lastWorkspace = await ports.resolveWorkspace();
      return lastWorkspace;
    } catch (error) {
      return failed(/\b[A-Z][A-Z0-9_]{4,}\b/.exec(String((error as Error)?.message ?? error))?.[0] ?? "INDEPENDENT_OPEN_WORKSPACE_INVALID", "owner-or-channel-invalid");
    }
  }

  return {
    async selectAndPreview(): Promise<PreviewAnswer> {
      const resolved = await workspace();
      if ("status" in resolved) return resolved;
      const picked = await ports.pick(ports.title, resolved.initialDirectory);
      if (!picked.ok) {
        if (picked.errorCode === "canceled") return { status: "cancelled" };
        if (picked.errorCode === "invalid_extension") return failed("INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET");
        return failed(`INDEPENDENT_OPEN_PICKER_${picked.errorCode.toUpperCase()}`);
      }
      return previewPath(picked.path, resolved);
    },
    async revalidatePreview(preview: IndependentOpenPreview): Promise<PreviewAnswer> {
      const resolved = lastWorkspace ?? (await workspace());
      if ("status" in resolved) return resolved;
      return previewPath(preview.absolutePath, resolved);
    },
    previewPath,
    getLastWorkspace: () => lastWorkspace,
  };
}
