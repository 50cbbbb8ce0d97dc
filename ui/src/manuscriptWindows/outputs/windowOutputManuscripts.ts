// The window's output manuscript services: sessions over the shared session runtime, and the ports
// a page's workspace reads the owner, its provisioning, snapshot and workspace folder through.
import { windowSaveAs } from "../workspace/windowSaveAs";
import { readOwnerRecord } from "../../services/authority";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { getOutputEntityDetail, readPrimaryBinding } from "../../services/outputEntityQueries";
import { getOutputGapFeedbackCardSummary } from "../../services/outputGapFeedbackCards";
import { outputGapFeedbackSummary } from "../../services/outputGapFeedbackSummary";
import { getOutputSourceSummary } from "../../services/outputSourceLinkService";
import { planningService, researchContextService } from "../../services/planningFacade";
import { ensureOutputManuscript } from "../../services/windowOutputManuscript";
import { askConfirmation } from "../../shell/confirmQuestion";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { readSource } from "../../services/windowOutputSources";
import { markdownFileClient } from "../../services/markdownFileClient";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import { configuredManagedRoot, windowSessionRuntime } from "../windowManuscripts";
import { independentOpenCoordinator } from "../workspace/windowIndependentOpen";
import { openOutputIndependentManuscript, type IndependentOpenPorts } from "../../manuscript/outputs/outputIndependentOpen";
import { buildOutputDocumentSnapshot } from "../../manuscript/outputs/outputDocumentSnapshot";
import { OutputManuscriptSessions, type OutputSessionPorts } from "../../manuscript/outputs/outputManuscriptSessions";
import { OutputManuscriptWorkspace, type OutputWorkspacePorts } from "../../manuscript/outputs/outputManuscriptWorkspace";
import type { OutputSwitchTargetPorts } from "../../manuscript/outputs/outputSwitchTarget";
import { fileRefService } from "../../services/windowFileRefService";
import { type Row, textField } from "../../data/row";

export const outputSessionPorts: OutputSessionPorts = {
  readOwner: readOwnerRecord,
  readBinding: async (ownerType, ownerId) =>
    ((await manuscriptBindingClient.readIdentityRecords(ownerType, ownerId, "primary")) as { binding?: Row | null } | null)?.binding ?? null,
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  configuredRoot: configuredManagedRoot,
};
export const outputManuscriptSessions = new OutputManuscriptSessions(windowSessionRuntime, outputSessionPorts);

export const windowOutputWorkspacePorts: OutputWorkspacePorts = {
  sessions: outputManuscriptSessions,
  subscribeSessions: (listener) => windowSessionRuntime.subscribe(listener),
  coordinator: editorLifecycleCoordinator,
  readOwner: async ({ ownerType, ownerId }) => {
    const found = await readOwnerRecord(ownerType, ownerId);
    return found && !found.deleted ? found.record : undefined;
  },
  ensureProvisioned: ({ ownerType, ownerId }) => ensureOutputManuscript(ownerType, ownerId),
  readSnapshot: async ({ ownerType, ownerId }) => {
    const detail = await getOutputEntityDetail({ layer: ownerType as never, id: ownerId });
    const [project, sources, cards] = await Promise.all([
      planningService.getProjectById(detail.projectId).catch(() => undefined) as Promise<Row | undefined>,
      getOutputSourceSummary(ownerType, ownerId, readSource),
      ownerType === "outputGap" ? getOutputGapFeedbackCardSummary(ownerId).catch(() => undefined) : Promise.resolve(undefined),
    ]);
    if (detail.entity && !project) throw new Error(`OUTPUT_MANUSCRIPT_PROJECT_NOT_ACTIVE: ${detail.projectId}.`);
    const gap = ownerType === "outputGap" && detail.entity ? await outputGapFeedbackSummary(researchContextService.view(), ownerId, cards?.cards) : undefined;
    return buildOutputDocumentSnapshot({ detail, projectTitle: textField(project?.title), sources, gap });
  },
  readWorkspaceFolder: async ({ ownerType, ownerId }) => {
    const folderId = textField((await readPrimaryBinding(ownerType, ownerId))?.defaultFolderFileRefId);
    const folder = folderId ? await fileRefRepository.getById(folderId) : undefined;
    return folder ? { path: textField(folder.path), pathIdentity: textField(folder.pathIdentityKey), summary: textField(folder.path) } : undefined;
  },
  confirmExternalWrite: askConfirmation,
  saveAs: windowSaveAs,
  readRuntimeSession: (handle) => windowSessionRuntime.getSession(handle),
};

const independentOpenPorts: IndependentOpenPorts = {
  coordinator: independentOpenCoordinator,
  sessions: outputManuscriptSessions,
  pick: (title, defaultPath) => markdownFileClient.selectMarkdownFile(title, defaultPath),
  read: (file) => new ExplicitFileGateway().read({ file }),
  managedRoot: configuredManagedRoot,
  confirm: askConfirmation,
  requestParticipant: (options) => editorLifecycleCoordinator.requestParticipant(options),
  subscribeLeave: (listener) => editorLifecycleCoordinator.subscribe(listener),
};

/** What a switch's target selection reads and registers through. */
export const outputSwitchTargetPorts: OutputSwitchTargetPorts = {
  pick: (title, defaultPath) => markdownFileClient.selectMarkdownFile(title, defaultPath),
  readMarkdownFile: (path) => markdownFileClient.readMarkdownFile(path),
  registerFileRef: async (input) => ({ fileRef: (await fileRefService.registerFileRef(input as never)).fileRef }),
  openIndependent: (ownerType, ownerId, fileRefId, consumerId) => outputManuscriptSessions.openIndependent(ownerType, ownerId, fileRefId, consumerId),
  readTarget: (handle) => outputManuscriptSessions.readTargetForFormalSwitch(handle),
  close: (handle) => outputManuscriptSessions.close(handle, "discard"),
};

/** Opens another Markdown file of the workspace's owner as its independent editor. */
export const openIndependentManuscript = (workspace: OutputManuscriptWorkspace) => openOutputIndependentManuscript(workspace, independentOpenPorts);

/** A workspace for one Outputs page. */
export const createOutputManuscriptWorkspace = () => new OutputManuscriptWorkspace(windowOutputWorkspacePorts);
