// The window's review manuscript services over the planning service, the binding and file
// reference metadata, the managed root and the window's shared session runtime.
import type { SaveAsPort } from "../../manuscript/workspace/saveAsPort";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { managedRootClient } from "../../services/managedRoot";
import { markdownFileClient } from "../../services/markdownFileClient";
import { planningService } from "../../services/planningFacade";
import { reviewManuscriptProvisioningService } from "../../services/reviews/windowReviewServices";
import { fileRefService } from "../../services/windowFileRefService";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { call } from "../../bridge/bridge";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import { windowProjectionRuntime, windowSessionRuntime } from "../windowManuscripts";
import { IndependentOpenCoordinator } from "../../manuscript/workspace/independentOpenCoordinator";
import { reviewContextSummary } from "../../manuscript/review/reviewContextSummary";
import { reviewIndependentOpenPorts, type ReviewLookupPorts } from "../../manuscript/review/reviewIndependentOpen";
import type { PageStatePorts } from "../../manuscript/review/reviewManuscriptPageState";
import { ReviewManuscriptSessions, type SessionPorts } from "../../manuscript/review/reviewManuscriptSessions";
import type { RegistrationPorts } from "../../manuscript/review/reviewWorkspace";
import type { Row } from "../../data/row";

const configuredRoot = async (): Promise<string | null> => {
  const status = await managedRootClient.getStatus();
  return status.status === "configured" && status.managedRoot ? status.managedRoot : null;
};

export const reviewManuscriptPorts: PageStatePorts & SessionPorts & RegistrationPorts & ReviewLookupPorts = {
  readReviewIdentity: async (reviewId) =>
    (await planningService.queryReviewFirstLayerIdentities({ includeDeleted: true, includeArchived: true })).find((review) => review.id === reviewId),
  getReviewById: async (reviewId) => (await planningService.getReviewById(reviewId)) as Row | undefined,
  resolveIdentity: (key) => manuscriptBindingService.resolveIdentity(key),
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  configuredRoot,
  managedRoot: configuredRoot,
  validateManagedFolder: (input) => call<{ path: string }>("validate_managed_folder", input),
  readMarkdownFile: (path) => markdownFileClient.readMarkdownFile(path),
  registerFileRef: async (input) => {
    const registered = await fileRefService.registerFileRef(input as never);
    return { fileRef: registered.fileRef, state: registered.state };
  },
  listFileRefsIncludingDeleted: (reviewId) => fileRefService.getFileRefsByOwnerIncludingDeleted("review", reviewId),
  readBinding: async (reviewId) => ((await manuscriptBindingClient.readIdentityRecords("review", reviewId, "primary")) as { binding?: Row | null } | null)?.binding ?? null,
};

export const reviewManuscriptSessions = new ReviewManuscriptSessions(windowSessionRuntime, reviewManuscriptPorts);

export const windowReviewManuscripts = {
  ports: reviewManuscriptPorts,
  sessions: reviewManuscriptSessions,
  runtime: windowSessionRuntime,
  projections: windowProjectionRuntime,
  provisioning: reviewManuscriptProvisioningService,
  selectMarkdownFile: (title: string, defaultPath?: string) => markdownFileClient.selectMarkdownFile(title, defaultPath),
  readPreview: (file: Parameters<ExplicitFileGateway["read"]>[0]["file"]) => new ExplicitFileGateway().read({ file }),
  independentOpen: new IndependentOpenCoordinator(reviewIndependentOpenPorts(reviewManuscriptPorts)),
  contextSummary: async (reviewId: string): Promise<string> => {
    const review = await planningService.getReviewById(reviewId);
    const [project, targets] = await Promise.all([
      review ? planningService.getProjectById(String(review.projectId ?? "")) : undefined, review ? planningService.queryReviewTargets(reviewId) : [],
    ]);
    return reviewContextSummary({ review, ...(typeof project?.title === "string" ? { projectTitle: project.title } : {}), targets });
  },
};

/** `saveAs` offers "另存为" and the recovery of unfinished ones; without it neither is offered. */
export type WindowReviewManuscripts = typeof windowReviewManuscripts & { saveAs?: SaveAsPort };
