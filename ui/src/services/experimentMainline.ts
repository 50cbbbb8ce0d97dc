// Experiment and run manuscript workspaces through the provisioning mainline: the preflight
// computes the frozen C-1 placement, the client provisions it, and a failure becomes the
// provisioning issue the page shows next to the stored record.
import type { ManagedPathError } from "../data/paths/managedPaths";
import { experimentRunWorkspace, experimentWorkspace, type ExperimentWorkspace, type ProjectWorkspace } from "../data/paths/experimentWorkspace";
import { projectFolderName } from "../data/paths/managedPaths";
import { mainlinePathKey } from "../data/provisioning/identity";
import {
  provisioningIssueSummary, type ExperimentProvisioning, type ProvisioningIssue, type ProvisioningOutcome,
} from "./experimentProvisioning";
import { STAGE_OF_STEP, type MainlineProvisioningAnswer, type MainlineProvisioningRequest } from "./provisioning/mainlineClient";
import { type Row, textField } from "../data/row";
import type { BindingIdentity } from "./manuscriptBindingService";

type OwnerType = "experiment" | "experimentRun";

export interface ExperimentMainlinePorts {
  provision(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer>;
  /** The record, active or soft-deleted; undefined when there is none. */
  readOwner(ownerType: OwnerType, id: string): Promise<{ record: Row; deleted: boolean } | undefined>;
  readProject(projectId: string): Promise<Row | undefined>;
  readManagedRoot(): Promise<{ root?: string; problem?: string }>;
  /** Throws (with a code) when the run may not be written. */
  assertRunWritable(runId: string): Promise<void>;
  readFileRef(id: string): Promise<Row | undefined>;
  /** The owner's primary binding read back with its three slots. */
  readBinding(ownerType: OwnerType, id: string): Promise<BindingIdentity>;
}

interface Descriptor {
  root: string;
  project: ProjectWorkspace;
  workspace: ExperimentWorkspace;
}

const ROOT_CAUSE: Record<string, string> = { managed_root_unconfigured: "MANAGED_ROOT_UNCONFIGURED", managed_root_invalid: "MANAGED_ROOT_INVALID" };

// The record an issue leaves incomplete, by the step that failed: the pipeline's own steps name it;
// a refused owner is the owner's, a placement that cannot be made the workspace's, and a durable
// operation that could not be begun or confirmed is left to reconcile.
const METADATA_KINDS = new Set(["owner", "workspace", "default-manuscript", "binding", "current-manuscript", "reconcile"]);
const KIND_OF_STAGE: Record<string, string> = { "owner-validation": "owner", "run-write-guard": "owner", preflight: "workspace", "parent-provisioning": "workspace" };
const metadataKindOf = (stage: string): string => (METADATA_KINDS.has(stage) ? stage : KIND_OF_STAGE[stage] ?? "reconcile");

function issueOf(ownerId: string, stage: string, code: string, retryable: boolean, extra: Partial<ProvisioningIssue> = {}): ProvisioningIssue {
  const causeCode = extra.causeCode ?? code;
  return {
    ownerId, stage, code, causeCode, metadataKind: metadataKindOf(stage), recoverability: retryable ? "retry" : "none", retryable, completedSteps: [], requestState: "idle",
    summary: provisioningIssueSummary(causeCode), ...extra,
  };
}

const failed = (issue: ProvisioningIssue, message: string, status = "error"): ProvisioningOutcome => ({
  completionState: "incomplete", status, issue, errors: [{ code: issue.code, message }],
});

class Blocked extends Error {
  constructor(readonly issue: ProvisioningIssue, message: string) {
    super(message);
  }
}

/** The seam's answer for a mainline answer. */
export function outcomeOfAnswer(ownerId: string, answer: MainlineProvisioningAnswer, unavailableCode: string): ProvisioningOutcome {
  if (answer.status === "success") return { completionState: "complete", status: answer.alreadyReady ? "skipped" : "success" };
  const first = answer.errors[0] ?? { code: "PROVISIONING_PARTIAL", message: "Provisioning is incomplete." };
  const admission = answer.stage === "authority" || answer.stage === "begin" || answer.stage === "identity";
  const code = answer.stage === "authority" ? unavailableCode : first.code;
  const stage = admission ? "mainline-admission" : (STAGE_OF_STEP[answer.stage ?? "finish"] ?? "reconcile");
  const issue = issueOf(ownerId, stage, code, answer.retryable, {
    causeCode: first.code, completedSteps: answer.completedSteps, ...(answer.operation ? { operationId: answer.operation.operationId } : {}),
  });
  const warnings = answer.warnings.map((warning) => ({ code: "PROVISIONING_WARNING", message: warning }));
  return { completionState: "incomplete", status: answer.status, issue, errors: [...answer.errors.map((e) => ({ code: e.code, message: e.message })), ...warnings] };
}

const RUN_CREATION_INCOMPLETE = "EXPERIMENT_RUN_CREATE_MANUSCRIPT_PROVISIONING_INCOMPLETE";

/**
 * Why a run's freshly provisioned manuscript cannot be accepted at creation, or undefined: the
 * answer and the binding read back must name this run's primary channel, hold every identity and
 * physical step, agree on one manuscript as primary, default and current, and be writable.
 */
export function runCreationRejection(
  runId: string, answer: MainlineProvisioningAnswer, identity: BindingIdentity, writable: boolean,
): { stage: string; message: string; retryable: boolean } | undefined {
  const { key, binding } = identity;
  const channelOf = (value: unknown) => textField(value) || "primary";
  const ownerOk = key.ownerType === "experimentRun" && key.ownerId === runId && key.manuscriptChannel === "primary"
    && (!binding || (binding.ownerType === "experimentRun" && binding.ownerId === runId && channelOf(binding.manuscriptChannel) === "primary"));
  if (!ownerOk) return { stage: "owner", message: "ExperimentRun manuscript provisioning owner identity is inconsistent.", retryable: false };
  const ref = (slot: string) => identity.slots.find((entry) => entry.slot === slot)?.fileRef;
  const [folderRef, defaultRef, currentRef] = [ref("defaultFolderFileRefId"), ref("defaultManuscriptFileRefId"), ref("currentFileRefId")];
  const facts = answer.workspace;
  const workspacePath = facts.directoryPath ?? textField(folderRef?.pathIdentityKey);
  const defaultFilePath = facts.manuscriptPaths.primary ?? textField(defaultRef?.path);
  const done = (kind: string) => answer.completedSteps.some((step) => step.startsWith(`${kind}:`));
  const primaryId = facts.manuscriptFileRefIds.primary;
  const complete = answer.completionState === "complete" && !!workspacePath && !!defaultFilePath && !!facts.folderFileRefId && !!primaryId
    && !!facts.bindingIds.primary && !!binding && !!folderRef && !!defaultRef && !!currentRef && done("ensure-directory") && done("ensure-manuscript");
  if (!complete) return { stage: "reconcile", message: "ExperimentRun manuscript provisioning readback is incomplete.", retryable: true };
  const same = binding!.id === facts.bindingIds.primary && binding!.defaultFolderFileRefId === facts.folderFileRefId
    && binding!.defaultManuscriptFileRefId === primaryId && binding!.currentFileRefId === primaryId;
  if (!same) return { stage: "current-manuscript", message: "ExperimentRun primary, default, and current manuscript identities must match at creation.", retryable: false };
  if (!writable || identity.status !== "resolved" || answer.errors.length > 0) {
    return { stage: "binding", message: "ExperimentRun manuscript provisioning did not produce a writable ready identity.", retryable: false };
  }
  return undefined;
}

export function createExperimentMainlineProvisioning(ports: ExperimentMainlinePorts): ExperimentProvisioning & { connected: true } {
  const lastIssue = new Map<string, ProvisioningIssue>();
  // The default folder reference each experiment's provisioning answered with: a run's parent folder.
  const lastFolder = new Map<string, string>();
  const provision = async (request: MainlineProvisioningRequest) => {
    const answer = await ports.provision(request);
    if (request.scope.ownerType === "experiment" && answer.workspace.folderFileRefId) lastFolder.set(request.scope.ownerId, answer.workspace.folderFileRefId);
    return answer;
  };

  /** The placement of an experiment, or the issue that blocks it; nothing is written. */
  async function preflight(experiment: Row): Promise<Descriptor> {
    const id = textField(experiment.id);
    const block = (code: string, message: string, retryable = false) => new Blocked(issueOf(id, "preflight", code, retryable), message);
    const root = await ports.readManagedRoot();
    if (!root.root) throw block(ROOT_CAUSE[root.problem ?? ""] ?? "MANAGED_ROOT_INVALID", "The managed manuscript root is not ready.", true);
    const projectId = textField(experiment.projectId);
    const project = projectId ? await ports.readProject(projectId) : undefined;
    if (!project || project.deletedAt) throw block("PROVISIONING_PROJECT_NOT_FOUND", `Experiment project is unavailable: ${projectId}.`);
    try {
      const folderName = projectFolderName(projectId, project.title ?? project.name);
      const absolutePath = `${root.root}/projects/${folderName}`;
      const projectWorkspace: ProjectWorkspace = { projectId, folderName, absolutePath, pathIdentityKey: absolutePath };
      const workspace = experimentWorkspace({
        managedRoot: root.root, projectWorkspace, createdLocalDate: textField(experiment.createdLocalDate), createdLocalTime: textField(experiment.createdLocalTime),
        creationTitleIdentity: textField(experiment.workspaceTitleIdentity), experimentId: id,
      });
      return { root: root.root, project: workspace.projectWorkspace, workspace };
    } catch (error) {
      const code = (error as ManagedPathError).code ?? "PROVISIONING_PATH_INVALID";
      throw block(code, error instanceof Error ? error.message : String(error));
    }
  }

  const remember = (ownerId: string, outcome: ProvisioningOutcome): ProvisioningOutcome => {
    if (outcome.completionState === "complete") lastIssue.delete(ownerId);
    else if (outcome.issue) lastIssue.set(ownerId, outcome.issue);
    return outcome;
  };

  async function ensureExperiment(id: string): Promise<ProvisioningOutcome> {
    const owner = await ports.readOwner("experiment", id);
    if (!owner) return failed(issueOf(id, "owner-validation", "EXPERIMENT_NOT_FOUND", false), "Experiment was not found.");
    let descriptor: Descriptor;
    try {
      if (owner.deleted) throw new Blocked(issueOf(id, "preflight", "PROVISIONING_OWNER_DELETED", false), "Experiment is deleted; its workspace is read-only.");
      descriptor = await preflight(owner.record);
    } catch (error) {
      if (error instanceof Blocked) return remember(id, failed(error.issue, error.message));
      throw error;
    }
    const { workspace, root, project } = descriptor;
    const answer = await provision({
      scope: { ownerType: "experiment", ownerId: id, scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: `experiment-provisioning-${id}`, ownerType: "experiment", ownerId: id, scope: "primary" },
      expectedDirectoryPath: workspace.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: workspace.defaultFilePath }],
      physical: [{
        manuscriptChannel: "primary", command: "provision_experiment_manuscript",
        args: { configuredRoot: root, projectWorkspace: project.absolutePath, targetWorkspace: workspace.absolutePath, defaultFilePath: workspace.defaultFilePath, initialContent: "" },
      }],
      label: "Experiment manuscript",
    });
    return remember(id, outcomeOfAnswer(id, answer, "EXPERIMENT_PROVISIONING_AUTHORITY_UNAVAILABLE"));
  }

  async function ensureRun(runId: string, options: { creation?: boolean } = {}): Promise<ProvisioningOutcome> {
    const runFail = (stage: string, code: string, message: string, retryable = false, metadataKind?: string) =>
      remember(runId, failed(issueOf(runId, stage, code, retryable, metadataKind ? { metadataKind } : {}), message));
    try {
      await ports.assertRunWritable(runId);
    } catch (error) {
      const code = (error as { code?: string }).code ?? "EXPERIMENT_RUN_NOT_WRITABLE";
      return runFail("run-write-guard", code, error instanceof Error ? error.message : code);
    }
    const run = (await ports.readOwner("experimentRun", runId))?.record;
    const experimentId = textField(run?.experimentId);
    if (!run || !experimentId) return runFail("owner-validation", "EXPERIMENT_RUN_NOT_FOUND", "ExperimentRun was not found.");
    // The parent first: its lease is released before the run's is taken.
    const parent = await ensureExperiment(experimentId);
    if (parent.completionState !== "complete") {
      return runFail("parent-provisioning", parent.issue?.code ?? "EXPERIMENT_PROVISIONING_RECONCILE_FAILED", "Parent Experiment provisioning is incomplete.", parent.issue?.retryable ?? false, parent.issue?.metadataKind);
    }
    const parentRecord = (await ports.readOwner("experiment", experimentId))!.record;
    const root = await ports.readManagedRoot();
    if (!root.root) return runFail("mainline-admission", ROOT_CAUSE[root.problem ?? ""] ?? "MANAGED_ROOT_INVALID", "ExperimentRun canonical managed root is unavailable.", true, "workspace");
    let descriptor: Descriptor;
    try {
      descriptor = await preflight(parentRecord);
    } catch (error) {
      if (error instanceof Blocked) return runFail("parent-provisioning", error.issue.code, error.message);
      throw error;
    }
    const parentFolder = await parentFolderPath(experimentId);
    if (parentFolder === undefined) return runFail("mainline-admission", "EXPERIMENT_PROVISIONING_WORKSPACE_MISSING", "ExperimentRun parent workspace FileRef is unavailable.", false, "workspace");
    if (!samePathKey(parentFolder, descriptor.workspace.absolutePath)) {
      return runFail("mainline-admission", "EXPERIMENT_PROVISIONING_WORKSPACE_IDENTITY_MISMATCH", "ExperimentRun parent workspace is not a formal C-1 identity.", false, "workspace");
    }
    let workspace;
    try {
      workspace = experimentRunWorkspace({
        managedRoot: descriptor.root, projectWorkspace: descriptor.project, parentExperimentId: experimentId, parentExperimentWorkspace: descriptor.workspace,
        createdLocalDate: textField(run.createdLocalDate), createdLocalTime: textField(run.createdLocalTime), creationTitleIdentity: textField(run.workspaceTitleIdentity), runId,
      });
    } catch (error) {
      const code = (error as ManagedPathError).code ?? "PROVISIONING_PATH_INVALID";
      return runFail("preflight", code, error instanceof Error ? error.message : code);
    }
    const answer = await provision({
      scope: { ownerType: "experimentRun", ownerId: runId, scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: `experiment-run-provisioning-${runId}`, ownerType: "experimentRun", ownerId: runId, scope: "primary" },
      expectedDirectoryPath: workspace.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: workspace.defaultFilePath }],
      parentWorkspacePath: descriptor.workspace.absolutePath,
      physical: [{
        manuscriptChannel: "primary", command: "provision_experiment_run_manuscript",
        args: {
          configuredRoot: descriptor.root, projectWorkspace: descriptor.project.absolutePath, parentExperimentWorkspace: descriptor.workspace.absolutePath,
          targetWorkspace: workspace.absolutePath, defaultFilePath: workspace.defaultFilePath, initialContent: "",
        },
      }],
      label: "ExperimentRun manuscript",
    });
    const outcome = outcomeOfAnswer(runId, answer, "EXPERIMENT_RUN_PROVISIONING_MAINLINE_FAILED");
    if (!options.creation || outcome.completionState !== "complete") return remember(runId, outcome);
    // A new run is accepted only with one writable identity: its binding is read back, not trusted.
    const writable = await ports.assertRunWritable(runId).then(() => true, () => false);
    const rejection = runCreationRejection(runId, answer, await ports.readBinding("experimentRun", runId), writable);
    if (!rejection) return remember(runId, outcome);
    return remember(runId, failed(issueOf(runId, rejection.stage, RUN_CREATION_INCOMPLETE, rejection.retryable), rejection.message));
  }

  async function parentFolderPath(experimentId: string): Promise<string | undefined> {
    const parent = lastFolder.get(experimentId);
    if (!parent) return undefined;
    const ref = await ports.readFileRef(parent);
    return ref && !ref.deletedAt && ref.resourceKind === "folder" && ref.fileRole === "defaultFolder" ? textField(ref.path) : undefined;
  }

  async function inspectExperiment(id: string): Promise<{ state: "complete" | "incomplete" | "unavailable"; issue?: ProvisioningIssue }> {
    if ((await ports.readBinding("experiment", id)).status === "resolved") {
      lastIssue.delete(id);
      return { state: "complete" };
    }
    return { state: "incomplete", issue: lastIssue.get(id) ?? issueOf(id, "binding", "EXPERIMENT_PROVISIONING_BINDING_MISSING", true) };
  }

  async function inspectRun(runId: string): Promise<{ state: "complete" | "incomplete" }> {
    return { state: (await ports.readBinding("experimentRun", runId)).status === "resolved" ? "complete" : "incomplete" };
  }

  async function preflightCandidate(experiment: Row): Promise<ProvisioningIssue | undefined> {
    try {
      await preflight(experiment);
      return undefined;
    } catch (error) {
      if (error instanceof Blocked) return error.issue;
      throw error;
    }
  }

  return { connected: true, inspectExperiment, inspectRun, ensureExperiment, ensureRun, preflightCandidate };
}

const samePathKey = (a: string, b: string): boolean => {
  try {
    return mainlinePathKey(a) === mainlinePathKey(b);
  } catch {
    return false;
  }
};
