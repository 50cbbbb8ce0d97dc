// The window's literature manuscript service: the collections, bindings, managed root, Markdown
// file client and backend copy command behind its ports. Provisioning goes through a port that the
// mainline client replaces with one line once it is in this build.
import { collectionRepository } from "../data/collections/repository";
import { call } from "../shell/bridge";
import type { LiteratureChannel } from "../manuscript/literature/literatureCodec";
import { createLiteratureManuscriptService, type LiteratureProvisioningResult } from "./literatureManuscriptService";
import { managedMarkdownFileClient, markdownFileClient } from "./markdownFileClient";
import { fileRefService } from "./windowFileRefService";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import { managedRootClient } from "./managedRoot";

type Row = Record<string, unknown>;

export const LITERATURE_PROVISIONING_UNAVAILABLE = "LITERATURE_PROVISIONING_MAINLINE_UNAVAILABLE";

/** The provisioning of a literature entry's two manuscripts; replaced when the mainline client is wired. */
export const literatureProvisioningPort: { provision(literatureId: string): Promise<LiteratureProvisioningResult> } = {
  provision: async () => ({
    status: "error", retryable: true, failedStep: "provisioning",
    errors: [{ code: LITERATURE_PROVISIONING_UNAVAILABLE, message: "Managed manuscript provisioning is not connected in this build." }],
  }),
};

async function configuredRoot(): Promise<string | null> {
  try {
    const snapshot = await managedRootClient.getConfigurationSnapshot();
    return snapshot.durableState === "CONFIGURED" && snapshot.readinessState === "READY" && snapshot.configuredPath ? snapshot.configuredPath : null;
  } catch {
    return null;
  }
}

async function fileOfRef(fileRefId: string): Promise<{ ref: Row; root: string | null }> {
  const ref = await fileRefService.getById(fileRefId);
  if (!ref) throw new Error(`MANUSCRIPT_FILE_REF_NOT_FOUND: FileRef was not found: ${fileRefId}.`);
  const root = ref.locationMode === "managed" ? await configuredRoot() : null;
  if (ref.locationMode === "managed" && !root) throw new Error("MANAGED_ROOT_UNAVAILABLE: Managed root is not configured or invalid.");
  return { ref, root };
}

export const literatureManuscriptService = createLiteratureManuscriptService({
  getLiterature: (id) => collectionRepository("literatures").getById(id),
  getFileRef: (id) => fileRefService.getById(id),
  resolveBinding: (literatureId, channel: LiteratureChannel) => manuscriptBindingService.resolveIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel }),
  configuredRoot,
  validateManagedFolder: (root, folderPath) => call<{ path: string }>("validate_managed_folder", { configuredRoot: root, folderPath }),
  selectMarkdownFile: (title, defaultPath) => markdownFileClient.selectMarkdownFile(title, defaultPath),
  readMarkdownFile: (input) => managedMarkdownFileClient.readManuscriptFile(input) as Promise<{ content: string; fileName: string; path: string }>,
  registerFileRef: (input) => fileRefService.registerAndReadbackFileRef(input as never),
  createWorkspaceCopy: (input) => managedMarkdownFileClient.createManagedWorkspaceMarkdownCopy(input) as Promise<Row>,
  readByFileRef: async (fileRefId) => {
    const { ref, root } = await fileOfRef(fileRefId);
    const read = (await managedMarkdownFileClient.readManuscriptFile({ filePath: ref.path, locationMode: ref.locationMode, ...(root ? { configuredRoot: root } : {}) })) as { content: string };
    return read.content;
  },
  saveByFileRef: async (fileRefId, content, options) => {
    const { ref, root } = await fileOfRef(fileRefId);
    if (ref.locationMode === "external") {
      const saved = await markdownFileClient.saveMarkdownFile(String(ref.path), content, { overwriteConfirmed: options.externalWriteConfirmed });
      if (!saved.ok) throw new Error(`MANUSCRIPT_SAVE_FAILED: ${saved.errorCode}`);
      return;
    }
    await managedMarkdownFileClient.writeCurrentManuscriptFileAtomic({ filePath: ref.path, content, locationMode: "managed", configuredRoot: root });
  },
  provision: (literatureId) => literatureProvisioningPort.provision(literatureId),
});
