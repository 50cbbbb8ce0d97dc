// The review's managed entry through the manuscript mainline: the placement of its folder under the
// managed root, the provision command for "review.md", and the mainline's answer read as the
// review provisioning steps.
import { managedPlacement, type ManagedPathError } from "../../data/paths/managedPaths";
import { localDayOfValue } from "../planningDates";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest } from "../provisioning/mainlineClient";
import type { ManagedEntryAnswer, ManagedEntryRequest, ReviewProvisioningStep } from "./reviewManuscriptProvisioning";

export interface ReviewManagedEntryPorts {
  provision(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer>;
  readManagedRoot(): Promise<{ root?: string; problem?: string }>;
  /** Whether the review's binding already names a default manuscript (an existing body is then only reused). */
  hasDefaultManuscript(reviewId: string): Promise<boolean>;
}

const STEP_OF_KIND: Record<string, ReviewProvisioningStep> = {
  "ensure-directory": "workspace", "ensure-manuscript": "defaultFile", "register-folder-fileref": "folderFileRef",
  "register-manuscript-fileref": "manuscriptFileRef", "establish-binding": "binding", "converge-default-current": "current",
};

/** The mainline's answer in the review's step vocabulary. */
export function managedEntryAnswerOf(answer: MainlineProvisioningAnswer): ManagedEntryAnswer {
  const steps: Partial<Record<ReviewProvisioningStep, string>> = {};
  for (const done of answer.completedSteps) {
    const step = STEP_OF_KIND[done.split(":")[0] ?? ""];
    if (step) steps[step] = "created";
  }
  const failed = STEP_OF_KIND[answer.stage ?? ""];
  if (failed && answer.status !== "success") steps[failed] = "failed";
  return {
    status: answer.status === "success" ? "success" : answer.status === "partial" ? "partial" : "failed", steps,
    physicalFilePresent: !!answer.workspace.manuscriptPaths.primary, retryable: answer.retryable, ...(answer.stage ? { stage: answer.stage } : {}),
    errors: answer.errors.map(({ code, message }) => ({ code, message })), warnings: answer.warnings, workspace: answer.workspace,
  };
}

export function createReviewManagedEntry(ports: ReviewManagedEntryPorts) {
  return async function provisionManagedEntry(request: ManagedEntryRequest): Promise<ManagedEntryAnswer> {
    const root = await ports.readManagedRoot();
    if (!root.root) {
      const code = root.problem === "managed_root_unconfigured" ? "PROVISIONING_ROOT_MISSING" : "PROVISIONING_ROOT_INVALID";
      return { status: "failed", stage: "placement", retryable: true, errors: [{ code, message: "The managed manuscript root is not ready." }] };
    }
    const { projection } = request;
    let directory: string;
    try {
      directory = managedPlacement({
        root: root.root, createdAt: localDayOfValue(projection.reviewCreatedAt) ?? projection.reviewCreatedAt, ownerType: "review", ownerId: request.ownerId,
        ownerTitle: projection.reviewTitle.trim() || `review-${request.ownerId}`, projectId: projection.projectId, projectTitle: projection.projectTitle,
      }).absolutePath;
    } catch (error) {
      return { status: "failed", stage: "placement", retryable: false, errors: [{ code: (error as ManagedPathError).code ?? "PROVISIONING_PATH_INVALID", message: String((error as Error).message ?? error) }] };
    }
    const bodyPath = `${directory}/${request.fileName}`;
    const answer = await ports.provision({
      scope: { ownerType: "review", ownerId: request.ownerId, scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: request.authorityRequest,
      expectedDirectoryPath: directory,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: bodyPath }],
      physical: [{
        manuscriptChannel: "primary", command: "provision_managed_entry",
        args: {
          ownerType: "review", manuscriptChannel: "primary", configuredRoot: root.root, targetDirectory: directory, bodyPath, initialContent: request.initialContent,
          allowCreateBody: !(await ports.hasDefaultManuscript(request.ownerId)),
        },
      }],
      label: "Review manuscript",
      manuscriptTitles: { primary: request.displayName },
    });
    return managedEntryAnswerOf(answer);
  };
}
