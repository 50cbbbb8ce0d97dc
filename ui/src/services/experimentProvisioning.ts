// The seam between experiment and run creation and the managed manuscript workspace. The mainline
// provisioning client plugs in here; until it does, creation stores the records only and the
// inspection reports the workspace as not checked, never as a failed create.

export interface ProvisioningIssue {
  ownerId: string;
  stage: string;
  code: string;
  causeCode?: string;
  operationId?: string;
  metadataKind: string;
  recoverability: "retry" | "none";
  retryable: boolean;
  completedSteps: string[];
  requestState: "idle" | "retrying";
  summary: string;
}

export interface ProvisioningOutcome {
  completionState: "complete" | "incomplete";
  status?: string;
  issue?: ProvisioningIssue;
  errors?: { code: string; message: string }[];
}

export interface ExperimentProvisioning {
  /** Whether the workspace of a stored experiment is complete; "unavailable" when nothing can tell. */
  inspectExperiment(experimentId: string): Promise<{ state: "complete" | "incomplete" | "unavailable"; issue?: ProvisioningIssue }>;
  ensureExperiment(experimentId: string): Promise<ProvisioningOutcome>;
  /** With creation set, a complete run is also checked for one writable manuscript identity. */
  ensureRun(runId: string, options?: { creation?: boolean }): Promise<ProvisioningOutcome>;
  /** Whether a stored run's workspace is complete; "unavailable" when nothing can tell. */
  inspectRun?(runId: string): Promise<{ state: "complete" | "incomplete" | "unavailable" }>;
  /** The issue that would block a new experiment's workspace; nothing is written. */
  preflightCandidate?(experiment: Record<string, unknown>): Promise<ProvisioningIssue | undefined>;
}

export const PROVISIONING_UNAVAILABLE = "EXPERIMENT_PROVISIONING_MAINLINE_UNAVAILABLE";

/** No mainline client in this build: nothing is provisioned and nothing is reported missing. */
export const provisioningNotConnected: ExperimentProvisioning & { connected: false } = {
  connected: false,
  inspectExperiment: async () => ({ state: "unavailable" }),
  ensureExperiment: async () => ({ completionState: "incomplete", status: "skipped", errors: [{ code: PROVISIONING_UNAVAILABLE, message: "Managed manuscript provisioning is not connected in this build." }] }),
  ensureRun: async () => ({ completionState: "incomplete", status: "skipped", errors: [{ code: PROVISIONING_UNAVAILABLE, message: "Managed manuscript provisioning is not connected in this build." }] }),
};

const SUMMARIES: Record<string, string> = {
  PATH_TOO_LONG: "The configured manuscript root and Project workspace exceed the safe path budget. Adjust the formal root or Project naming policy.",
  MANAGED_ROOT_UNCONFIGURED: "Configure the managed manuscript root before creating the Experiment workspace.",
  MANAGED_ROOT_INVALID: "The configured managed manuscript root is invalid. Update it before retrying.",
  METADATA_REBUILD_REQUIRED: "The Experiment manuscript metadata must be rebuilt before the workspace can be used.",
};

/** The summary text of a provisioning issue by its cause. */
export const provisioningIssueSummary = (causeCode: string | undefined): string =>
  (causeCode && SUMMARIES[causeCode]) || "The Experiment manuscript workspace is incomplete. Review the issue and retry when it is eligible.";

/**
 * The outcome of a provisioning step that threw after the record was stored: the record stays, and
 * its workspace is reported as an issue the page can retry, never as a failed create.
 */
export function thrownProvisioningOutcome(ownerId: string, error: unknown): ProvisioningOutcome {
  const raised = (error as { code?: unknown } | null)?.code;
  const code = typeof raised === "string" && raised !== "" ? raised : "PROVISIONING_UNEXPECTED";
  const message = error instanceof Error ? error.message : String(error);
  const issue: ProvisioningIssue = {
    ownerId, stage: "reconcile", code, causeCode: code, metadataKind: "reconcile", recoverability: "retry", retryable: true, completedSteps: [], requestState: "idle",
    summary: provisioningIssueSummary(code),
  };
  return { completionState: "incomplete", status: "error", issue, errors: [{ code, message }] };
}

export class ExperimentManuscriptProvisioningPreflightError extends Error {
  readonly issue: ProvisioningIssue;
  constructor(issue: ProvisioningIssue) {
    super(issue.summary);
    this.name = "ExperimentManuscriptProvisioningPreflightError";
    this.issue = issue;
  }
}

export class ExperimentManuscriptProvisioningIncompleteError extends Error {
  readonly experiment: Record<string, unknown>;
  readonly provisioningResult: ProvisioningOutcome;
  constructor(experiment: Record<string, unknown>, result: ProvisioningOutcome) {
    super(result.errors?.[0]?.message ?? "Experiment was created, but its canonical manuscript provisioning is incomplete.");
    this.name = "ExperimentManuscriptProvisioningIncompleteError";
    this.experiment = experiment;
    this.provisioningResult = result;
  }
}

export class ExperimentRunManuscriptProvisioningIncompleteError extends Error {
  readonly code = "EXPERIMENT_RUN_CREATE_MANUSCRIPT_PROVISIONING_INCOMPLETE";
  readonly run: Record<string, unknown>;
  readonly provisioningResult: ProvisioningOutcome;
  constructor(run: Record<string, unknown>, result: ProvisioningOutcome) {
    super(result.errors?.[0]?.message ?? "ExperimentRun was created, but its canonical manuscript provisioning is incomplete.");
    this.name = "ExperimentRunManuscriptProvisioningIncompleteError";
    this.run = run;
    this.provisioningResult = result;
  }
}
