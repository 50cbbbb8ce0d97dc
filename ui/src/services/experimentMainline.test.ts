import { describe, expect, it } from "vitest";
import { experimentWorkspace } from "../data/paths/experimentWorkspace";
import { projectFolderName } from "../data/paths/managedPaths";
import { createExperimentMainlineProvisioning, type ExperimentMainlinePorts } from "./experimentMainline";
import { resolveBindingIdentity } from "./manuscriptBindingService";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest } from "./provisioning/mainlineClient";

type Row = Record<string, unknown>;

const ROOT = "/data/marlune";
const experiment = { id: "e1", projectId: "p1", createdLocalDate: "2026-01-05", createdLocalTime: "0930", workspaceTitleIdentity: "rotor-a" };
const run = { id: "r1", experimentId: "e1", projectId: "p1", createdLocalDate: "2026-01-06", createdLocalTime: "1000", workspaceTitleIdentity: "run-7" };
const folder = projectFolderName("p1", "Rotor");
const parentDir = experimentWorkspace({
  managedRoot: ROOT, projectWorkspace: { projectId: "p1", folderName: folder, absolutePath: `${ROOT}/projects/${folder}`, pathIdentityKey: `${ROOT}/projects/${folder}` },
  createdLocalDate: "2026-01-05", createdLocalTime: "0930", creationTitleIdentity: "rotor-a", experimentId: "e1",
}).absolutePath;

const success = (request: MainlineProvisioningRequest): MainlineProvisioningAnswer => ({
  status: "success", completionState: "complete", retryable: false, automaticRetry: false, errors: [], warnings: [], completedSteps: [],
  workspace: { manuscriptPaths: {}, manuscriptFileRefIds: {}, bindingIds: {}, ...(request.scope.ownerType === "experiment" ? { folderFileRefId: "fr-e1" } : {}) },
});

/** The binding read of run r1 with its three slots; a patch bends one of them. */
function runBinding(patch: Row = {}) {
  const { deletedCurrent, ...bindingPatch } = patch;
  const binding = {
    id: "b1", ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", defaultFolderFileRefId: "fr-dir", defaultManuscriptFileRefId: "fr-md", currentFileRefId: "fr-md", ...bindingPatch,
  };
  const ref = (id: string, kind: string, role: string, extra: Row = {}) => ({
    id, ownerType: binding.ownerType, ownerId: binding.ownerId, manuscriptChannel: "primary", resourceKind: kind, fileRole: role, locationMode: "managed", path: `/x/${id}`, pathIdentityKey: `/x/${id}`, ...extra,
  });
  return {
    binding,
    fileRefs: [ref("fr-dir", "folder", "defaultFolder"), ref("fr-md", "file", "manuscript", deletedCurrent ? { deletedAt: "2026-01-07T00:00:00.000Z" } : {}), ref("fr-other", "file", "manuscript")],
  };
}

/** Writable for the provisioning guard, read-only when checked again afterwards. */
function writableOnce() {
  let calls = 0;
  return async () => {
    calls += 1;
    if (calls > 1) throw Object.assign(new Error("deleted"), { code: "RUN_DELETED" });
  };
}

function setup(overrides: Partial<ExperimentMainlinePorts> & { answers?: Partial<MainlineProvisioningAnswer>[] } = {}) {
  const requests: MainlineProvisioningRequest[] = [];
  const owners: Record<string, { record: Row; deleted: boolean }> = { "experiment/e1": { record: experiment, deleted: false }, "experimentRun/r1": { record: run, deleted: false } };
  const answers = [...(overrides.answers ?? [])];
  const ports: ExperimentMainlinePorts = {
    provision: async (request) => {
      requests.push(request);
      return { ...success(request), ...(answers.shift() ?? {}) };
    },
    readOwner: async (type, id) => owners[`${type}/${id}`],
    readProject: async (id) => (id === "p1" ? { id, title: "Rotor" } : undefined),
    readManagedRoot: async () => ({ root: ROOT }),
    assertRunWritable: async () => undefined,
    readFileRef: async (id) => (id === "fr-e1" ? { id, path: parentDir, resourceKind: "folder", fileRole: "defaultFolder", deletedAt: null } : undefined),
    readBinding: async (ownerType, id) => resolveBindingIdentity({ ownerType, ownerId: id, manuscriptChannel: "primary" }, null),
    ...overrides,
  };
  return { provisioning: createExperimentMainlineProvisioning(ports), requests };
}

describe("experiment manuscript provisioning through the mainline", () => {
  it("provisions the frozen C-1 placement under the experiment's own permit", async () => {
    const { provisioning, requests } = setup();
    expect(await provisioning.ensureExperiment("e1")).toEqual({ completionState: "complete", status: "success" });
    const [request] = requests;
    expect(request).toMatchObject({
      scope: { ownerType: "experiment", ownerId: "e1", scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: "experiment-provisioning-e1", scope: "primary" },
      expectedDirectoryPath: parentDir, expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: `${parentDir}/experiment.md` }],
    });
    expect(request!.physical[0]).toMatchObject({
      command: "provision_experiment_manuscript",
      args: { configuredRoot: ROOT, projectWorkspace: `${ROOT}/projects/${folder}`, targetWorkspace: parentDir, defaultFilePath: `${parentDir}/experiment.md` },
    });
  });

  it("answers a workspace that was ready before the request as skipped, so a retry can say it is already ready", async () => {
    const { provisioning } = setup({ answers: [{ alreadyReady: true }] });
    expect(await provisioning.ensureExperiment("e1")).toEqual({ completionState: "complete", status: "skipped" });
  });

  it.each([
    ["no managed root", { readManagedRoot: async () => ({ problem: "managed_root_unconfigured" }) }, "preflight", "MANAGED_ROOT_UNCONFIGURED", "Configure the managed manuscript root before creating the Experiment workspace."],
    ["a missing project", { readProject: async () => undefined }, "preflight", "PROVISIONING_PROJECT_NOT_FOUND", "The Experiment manuscript workspace is incomplete. Review the issue and retry when it is eligible."],
    ["a root too long for the path budget", { readManagedRoot: async () => ({ root: `/${"r".repeat(150)}` }) }, "preflight", "PATH_TOO_LONG", "The configured manuscript root and Project workspace exceed the safe path budget. Adjust the formal root or Project naming policy."],
    ["an unknown experiment", { readOwner: async () => undefined }, "owner-validation", "EXPERIMENT_NOT_FOUND", undefined],
  ] as const)("%s is an issue at %s and provisions nothing", async (_name, overrides, stage, code, summary) => {
    const { provisioning, requests } = setup(overrides as Partial<ExperimentMainlinePorts>);
    const outcome = await provisioning.ensureExperiment("e1");
    expect(outcome.completionState).toBe("incomplete");
    expect(outcome.issue).toMatchObject({ stage, code, metadataKind: stage === "preflight" ? "workspace" : "owner", ...(summary ? { summary } : {}) });
    expect(requests).toHaveLength(0);
  });

  it("maps a refused permit and a partial answer to the issue the page shows, and inspect keeps it until the binding resolves", async () => {
    const refused = setup({ answers: [{ status: "error", completionState: "incomplete", stage: "authority", errors: [{ code: "AUTHORITY_LEASE_CONFLICT", message: "x" }], retryable: true }] });
    expect((await refused.provisioning.ensureExperiment("e1")).issue).toMatchObject({
      stage: "mainline-admission", code: "EXPERIMENT_PROVISIONING_AUTHORITY_UNAVAILABLE", causeCode: "AUTHORITY_LEASE_CONFLICT", metadataKind: "reconcile",
    });

    let resolved = false;
    const partial = setup({
      readBinding: async (ownerType, id) => resolveBindingIdentity({ ownerType, ownerId: id, manuscriptChannel: "primary" }, resolved ? runBinding() : null),
      answers: [{ status: "partial", completionState: "incomplete", stage: "establish-binding", retryable: true, errors: [{ code: "MANUSCRIPT_BINDING_WRITE_FAILED", message: "m" }] }],
    });
    const outcome = await partial.provisioning.ensureExperiment("e1");
    expect(outcome).toMatchObject({ completionState: "incomplete", status: "partial", issue: { stage: "binding", metadataKind: "binding", code: "MANUSCRIPT_BINDING_WRITE_FAILED", recoverability: "retry" } });
    expect(await partial.provisioning.inspectExperiment("e1")).toEqual({ state: "incomplete", issue: outcome.issue });
    resolved = true;
    expect(await partial.provisioning.inspectExperiment("e1")).toEqual({ state: "complete" });
  });

  it("provisions a run after its parent, inside the parent's folder and with the parent's shared identity", async () => {
    const { provisioning, requests } = setup();
    expect((await provisioning.ensureRun("r1")).completionState).toBe("complete");
    expect(requests.map((r) => r.scope.ownerType)).toEqual(["experiment", "experimentRun"]);
    const runRequest = requests[1]!;
    expect(runRequest).toMatchObject({ parentWorkspacePath: parentDir, authorityRequest: { requestId: "experiment-run-provisioning-r1" } });
    expect(runRequest.expectedDirectoryPath.startsWith(`${parentDir}/runs/2026-01/06/2026-01-06_1000_run_`)).toBe(true);
    expect(runRequest.physical[0]).toMatchObject({ command: "provision_experiment_run_manuscript", args: { parentExperimentWorkspace: parentDir } });
  });

  it.each([
    ["a read-only run", { assertRunWritable: async () => Promise.reject(Object.assign(new Error("run deleted"), { code: "RUN_DELETED" })) }, [], "run-write-guard", "RUN_DELETED", "owner"],
    ["an incomplete parent", { answers: [{ status: "partial", completionState: "incomplete", stage: "ensure-manuscript", errors: [{ code: "X", message: "x" }] }] }, ["experiment"], "parent-provisioning", "X", "default-manuscript"],
    ["a parent folder reference elsewhere", { readFileRef: async () => ({ path: "/data/marlune/projects/other", resourceKind: "folder", fileRole: "defaultFolder" }) }, ["experiment"], "mainline-admission", "EXPERIMENT_PROVISIONING_WORKSPACE_IDENTITY_MISMATCH", "workspace"],
  ] as const)("%s stops the run's provisioning", async (_name, overrides, provisioned, stage, code, metadataKind) => {
    const { provisioning, requests } = setup(overrides as never);
    const outcome = await provisioning.ensureRun("r1");
    expect(requests.map((r) => r.scope.ownerType)).toEqual(provisioned);
    expect(outcome.issue).toMatchObject({ stage, code, metadataKind });
  });

  describe("a new run's manuscript identity", () => {
    const RUN_DIR = `${parentDir}/runs/x`;
    const facts: Partial<MainlineProvisioningAnswer> = {
      status: "success", completionState: "complete", completedSteps: ["ensure-directory:primary", "ensure-manuscript:primary", "establish-binding:primary"],
      workspace: { directoryPath: RUN_DIR, manuscriptPaths: { primary: `${RUN_DIR}/run.md` }, folderFileRefId: "fr-dir", manuscriptFileRefIds: { primary: "fr-md" }, bindingIds: { primary: "b1" } },
    };
    const broken = (patch: Row) => async (ownerType: string, id: string) =>
      resolveBindingIdentity({ ownerType, ownerId: id, manuscriptChannel: "primary" }, runBinding(patch));

    it.each([
      ["a binding that agrees", {}, undefined],
      ["a binding of another run", { readBinding: broken({ ownerId: "r2" }) }, "ExperimentRun manuscript provisioning owner identity is inconsistent."],
      ["no binding read back", { readBinding: async (ownerType: string, id: string) => resolveBindingIdentity({ ownerType, ownerId: id, manuscriptChannel: "primary" }, null) }, "ExperimentRun manuscript provisioning readback is incomplete."],
      ["an answer without its manuscript step", { answers: [{}, { ...facts, completedSteps: ["ensure-directory:primary"] }] }, "ExperimentRun manuscript provisioning readback is incomplete."],
      ["a current manuscript other than the default", { readBinding: broken({ currentFileRefId: "fr-other" }) }, "ExperimentRun primary, default, and current manuscript identities must match at creation."],
      ["a deleted current reference", { readBinding: broken({ deletedCurrent: true }) }, "ExperimentRun manuscript provisioning did not produce a writable ready identity."],
      ["a run turned read-only meanwhile", { assertRunWritable: writableOnce() }, "ExperimentRun manuscript provisioning did not produce a writable ready identity."],
    ] as const)("%s", async (_name, overrides, message) => {
      const { provisioning } = setup({ answers: [{}, facts], readBinding: broken({}), ...overrides } as never);
      const outcome = await provisioning.ensureRun("r1", { creation: true });
      if (!message) return void expect(outcome).toEqual({ completionState: "complete", status: "success" });
      expect(outcome).toMatchObject({ completionState: "incomplete", errors: [{ code: "EXPERIMENT_RUN_CREATE_MANUSCRIPT_PROVISIONING_INCOMPLETE", message }] });
      expect(outcome.issue!.metadataKind).toBe(outcome.issue!.stage);
    });

    it("leaves a run opened later alone when its current manuscript was switched", async () => {
      const { provisioning } = setup({ answers: [{}, facts], readBinding: broken({ currentFileRefId: "fr-other" }) });
      expect((await provisioning.ensureRun("r1")).completionState).toBe("complete");
    });
  });
});
