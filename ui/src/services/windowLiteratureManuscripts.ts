// The window's literature manuscript service: the collections, bindings, managed root, Markdown
// file client, backend copy command and provisioning mainline behind its ports.
import { collectionRepository } from "../data/collections/repository";
import { call } from "../bridge/bridge";
import type { LiteratureChannel } from "../manuscript/literature/literatureCodec";
import { createLiteratureManuscriptService } from "./literatureManuscriptService";
import { managedMarkdownFileClient, markdownFileClient } from "./markdownFileClient";
import { fileRefService } from "./windowFileRefService";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import { readConfiguredManagedRoot } from "./managedRoot";
import { createLiteratureMainlineProvisioning } from "./literatureMainline";
import { mainlineClient } from "./provisioning/windowMainline";
import type { Row } from "../data/row";

// Provisioning goes through the mainline client of this window.
const provisionThroughMainline = createLiteratureMainlineProvisioning({
  provision: (request) => mainlineClient.provision(request),
  getLiterature: (id) => collectionRepository("literatures").getById(id),
  readManagedRoot: readConfiguredManagedRoot,
  readBindingDefaults: async (literatureId, channel) => {
    const binding = (await manuscriptBindingService.resolveIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel })).binding;
    return binding ? { defaultFolderFileRefId: String(binding.defaultFolderFileRefId ?? ""), defaultManuscriptFileRefId: String(binding.defaultManuscriptFileRefId ?? "") } : undefined;
  },
  fillEmptyManuscript: async (fileRefId, content) => {
    const { ref, root } = await fileOfRef(fileRefId);
    const read = (await managedMarkdownFileClient.readManuscriptFile({ filePath: ref.path, locationMode: ref.locationMode, ...(root ? { configuredRoot: root } : {}) })) as { content: string };
    if (read.content !== "") return;
    await managedMarkdownFileClient.writeCurrentManuscriptFileAtomic({ filePath: ref.path, content, locationMode: "managed", configuredRoot: root });
  },
});

const configuredRoot = async (): Promise<string | null> => (await readConfiguredManagedRoot()).root ?? null;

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
  provision: provisionThroughMainline,
});
