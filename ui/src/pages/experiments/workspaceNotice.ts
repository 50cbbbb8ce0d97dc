// The feedback entries about an experiment's or a run's workspace (its managed folder and
// manuscript): one entry per experiment, replaced as its issue or its recovery moves on; a workspace
// refused before anything was stored has one entry per project instead.
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { pushPageFeedback } from "../../data/feedbackStore";
import type { PageTextKey } from "./experimentTexts";

export const workspaceKey = (experimentId: string) => `experiment:${experimentId}:manuscript-incomplete`;
// A run's workspace has one entry, kept only while that run is selected.
export const runWorkspaceKey = (runId: string) => `experimentRun:${runId}:manuscript-feedback`;

export function pushWorkspaceNotice(
  tx: (key: PageTextKey) => string, page: string, experimentId: string | undefined, projectId: string | undefined, operation: string,
  issue: ProvisioningIssue | undefined, dedupeKey = workspaceKey(experimentId ?? ""),
): void {
  const pathTooLong = issue?.causeCode === "PATH_TOO_LONG";
  const line = (key: PageTextKey, value: string) => `${tx(key)}: ${value}`;
  pushPageFeedback({
    severity: !issue ? "info" : issue.retryable ? "warning" : "error",
    title: tx(!issue ? "workspacePreparing" : pathTooLong ? "workspacePathTitle" : "workspaceIssueTitle"),
    summary: tx(!issue ? "workspacePreparing" : pathTooLong ? "workspacePathSummary" : "workspaceIssueSummary"),
    operation, operationLabel: tx("workspaceOperation"), reason: operation, dedupeKey,
    details: issue ? [
      line("workspacePhase", issue.stage), line("workspaceErrorCategory", issue.code), ...(issue.causeCode ? [line("workspaceCause", issue.causeCode)] : []),
      line("workspaceMetadataKind", issue.metadataKind), line("workspaceOperationId", issue.operationId ?? ""), line("workspaceRecovery", issue.recoverability),
    ] : [],
    scope: { classification: "owner", page, ...(projectId ? { projectId } : {}), ...(experimentId ? { ownerType: "experiment", ownerId: experimentId } : {}) },
  }, page, projectId);
}
