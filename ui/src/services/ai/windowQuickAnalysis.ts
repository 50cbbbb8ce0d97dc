// The window's quick analysis: the coordinator over the window's manuscript bindings, managed
// root, candidate writer and file references, and the feed the application element acquires.
import { feedbackStore } from "../../data/feedbackStore";
import { readConfiguredManagedRoot } from "../managedRoot";
import { managedMarkdownFileClient } from "../markdownFileClient";
import { fileRefService } from "../windowFileRefService";
import { manuscriptBindingService } from "../windowManuscriptBindings";
import { bridgeChatPorts } from "./chatService";
import { createQuickAnalysisCoordinator, type CandidateCreateResult, type OwnerManuscript, type QuickAnalysisOwner } from "./quickAnalysisCoordinator";
import { createQuickAnalysisFeed } from "./quickAnalysisFeed";

class ResolveFailure extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

async function resolveManuscript(owner: QuickAnalysisOwner & { projectId?: string }): Promise<OwnerManuscript> {
  const identity = await manuscriptBindingService.resolveIdentity({ ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel });
  const slot = (name: string) => identity.slots.find((entry) => entry.slot === name && entry.status === "resolved");
  const current = slot("currentFileRefId");
  const folder = slot("defaultFolderFileRefId");
  // The binding's identity carries the references' identity fields only: the folder's path is read from its record.
  const folderRecord = folder?.fileRefId ? await fileRefService.getById(folder.fileRefId) : undefined;
  if (!current?.fileRefId || !folder?.fileRefId || typeof folderRecord?.path !== "string") {
    throw new ResolveFailure("QUICK_ANALYSIS_MANUSCRIPT_UNAVAILABLE", "The owner has no current manuscript in its managed workspace.");
  }
  const root = await readConfiguredManagedRoot();
  if (!root.root) throw new ResolveFailure("MANAGED_ROOT_MISSING", root.problem ?? "Managed root is not configured.");
  return { projectId: owner.projectId, fileRefId: current.fileRefId, directoryFileRefId: folder.fileRefId, configuredRoot: root.root, workspaceDirectory: folderRecord.path };
}

export const quickAnalysisCoordinator = createQuickAnalysisCoordinator({
  ...bridgeChatPorts,
  resolveManuscript,
  createCandidate: async (input) => (await managedMarkdownFileClient.createManagedCandidateManuscript(input)) as CandidateCreateResult,
  registerCandidate: async (input) => {
    const { fileRef } = await fileRefService.registerAndReadbackFileRef(input as unknown as Parameters<typeof fileRefService.registerAndReadbackFileRef>[0]);
    return { id: String(fileRef.id) };
  },
});

export const quickAnalysisFeed = createQuickAnalysisFeed(quickAnalysisCoordinator, feedbackStore);
