import { describe, expect, it } from "vitest";
import { experimentRunWorkspace, experimentWorkspace, frozenTitleIdentity, type ExperimentWorkspaceInput } from "./experimentWorkspace";
import { shortStableId } from "./managedPaths";

const ROOT = "/home/ann/Research";
const projectFolder = `Fish_${shortStableId("p1")}`;
const project = { projectId: "p1", folderName: projectFolder, absolutePath: `${ROOT}/projects/${projectFolder}`, pathIdentityKey: `${ROOT}/projects/${projectFolder}` };
const experimentInput: ExperimentWorkspaceInput = {
  managedRoot: ROOT, projectWorkspace: project, createdLocalDate: "2026-03-04", createdLocalTime: "0930", creationTitleIdentity: "bearing-test", experimentId: "experiment-1",
};

/** A root of the given length under /home, so budgets can be driven to their edges. */
function rootOfLength(length: number): string {
  return `/home/${"r".repeat(length - 6)}`;
}
function inputUnder(root: string, overrides: Partial<ExperimentWorkspaceInput> = {}): ExperimentWorkspaceInput {
  const workspace = `${root}/projects/${projectFolder}`;
  return { ...experimentInput, managedRoot: root, projectWorkspace: { ...project, absolutePath: workspace, pathIdentityKey: workspace }, ...overrides };
}

describe("experiment workspace", () => {
  it("places the experiment under its project by creation-local date, keeping POSIX case", () => {
    const workspace = experimentWorkspace(experimentInput);
    const folder = `${ROOT}/projects/${projectFolder}/2026-03/04/experiment/2026-03-04_0930_exp_${shortStableId("experiment-1")}_bearing-test`;
    expect(workspace).toMatchObject({
      ownerType: "experiment", ownerId: "experiment-1", managedRoot: ROOT, projectId: "p1", stableCode: shortStableId("experiment-1"),
      workspaceTitleSegment: "bearing-test", absolutePath: folder, pathIdentityKey: folder, defaultFileName: "experiment.md",
      defaultFilePath: `${folder}/experiment.md`, deepestReservedFilePathLength: folder.length + 71,
    });
    expect(workspace.pathBudget).toMatchObject({ unit: "windowsUtf16CodeUnit", deepestRunSuffixReserve: 71, maximumAbsolutePath: 240, finalAbsolutePathCost: folder.length + 14 });
  });

  it("puts Windows-form workspaces in identity form", () => {
    const root = "D:\\Lab\\Root";
    const folder = `Fish_${shortStableId("p1")}`;
    const workspace = experimentWorkspace({ ...experimentInput, managedRoot: root, projectWorkspace: { ...project, absolutePath: `${root}\\projects\\${folder}`, pathIdentityKey: `d:/lab/root/projects/${folder.toLowerCase()}` } });
    expect(workspace.absolutePath.startsWith(`d:/lab/root/projects/${folder.toLowerCase()}/2026-03/04/experiment/`)).toBe(true);
    expect(workspace.projectWorkspace.folderName).toBe(folder.toLowerCase());
  });

  it("cuts the title to the budget left by the deepest nested run, and refuses when too little is left", () => {
    // base = root + 49 units; the folder may take 240 - base - 72 units, the prefix 33 of them.
    const long = "a".repeat(120);
    const roomy = experimentWorkspace(inputUnder(rootOfLength(60), { creationTitleIdentity: long }));
    expect(roomy.workspaceTitleSegment).toBe("a".repeat(240 - 109 - 72 - 33));
    expect(roomy.deepestReservedFilePathLength).toBeLessThanOrEqual(240);
    expect(experimentWorkspace(inputUnder(rootOfLength(83), { creationTitleIdentity: "ab-cd" })).workspaceTitleSegment).toBe("ab");
    expect(() => experimentWorkspace(inputUnder(rootOfLength(84)))).toThrow("PATH_TOO_LONG: The fixed workspace identity leaves no safe-title budget.");
  });

  it.each<[string, Partial<ExperimentWorkspaceInput>, string]>([
    ["a workspace outside the root", { projectWorkspace: { ...project, absolutePath: "/elsewhere/projects/x", pathIdentityKey: "/elsewhere/projects/x" } }, "PROJECT_WORKSPACE_OUTSIDE_MANAGED_ROOT"],
    ["a key that is not the path's", { projectWorkspace: { ...project, pathIdentityKey: `${ROOT}/projects/other` } }, "PROJECT_WORKSPACE_IDENTITY_INVALID: Project workspace path identity does not match its absolute path."],
    ["another project's folder", { projectWorkspace: { ...project, projectId: "p2" } }, "PROJECT_WORKSPACE_IDENTITY_INVALID: Project workspace must reuse the formal Project identity."],
    ["a folder not directly under projects", { projectWorkspace: { ...project, absolutePath: `${ROOT}/x/${projectFolder}`, pathIdentityKey: `${ROOT}/x/${projectFolder}` } }, "Project workspace must reuse the formal Project identity."],
    ["an ISO date-time", { createdLocalDate: "2026-03-04T09:30" }, "INVALID_DATE: Workspace date must be the frozen YYYY-MM-DD creation-local date."],
    ["a day that does not exist", { createdLocalDate: "2026-02-30" }, "INVALID_DATE: Invalid calendar date: 2026-02-30."],
    ["a time with a colon", { createdLocalTime: "09:30" }, "INVALID_DATE: Workspace time must be the frozen HHmm creation-local time."],
    ["hour 24", { createdLocalTime: "2400" }, "INVALID_DATE: Workspace creation-local time is outside the HHmm range."],
    ["a title that is not its own slug", { creationTitleIdentity: "Bearing Test" }, "INVALID_PATH_SEGMENT: experiment creation-title identity must already be frozen and safe."],
  ])("refuses %s", (_label, overrides, message) => {
    expect(() => experimentWorkspace({ ...experimentInput, ...overrides })).toThrow(message);
  });
});

describe("experiment run workspace", () => {
  const parent = experimentWorkspace(experimentInput);
  const runInput = {
    managedRoot: ROOT, projectWorkspace: project, parentExperimentId: "experiment-1", parentExperimentWorkspace: parent,
    createdLocalDate: "2026-04-01", createdLocalTime: "2359", creationTitleIdentity: "run-a", runId: "experiment-run-1",
  };

  it("nests the run under its parent's runs folder by its own creation date", () => {
    const run = experimentRunWorkspace(runInput);
    const folder = `${parent.absolutePath}/runs/2026-04/01/2026-04-01_2359_run_${shortStableId("experiment-run-1")}_run-a`;
    expect(run).toMatchObject({
      ownerType: "experimentRun", ownerId: "experiment-run-1", parentExperimentWorkspaceIdentity: parent.pathIdentityKey, parentDefaultFolderIdentity: parent.pathIdentityKey,
      absolutePath: folder, defaultFilePath: `${folder}/experiment-run.md`, deepestFinalFilePathLength: folder.length + 18,
    });
  });

  it("always fits a run under an experiment whose budget was reserved for it", () => {
    const deepParent = experimentWorkspace(inputUnder(rootOfLength(60), { creationTitleIdentity: "a".repeat(120) }));
    const run = experimentRunWorkspace({ ...runInput, ...inputUnder(rootOfLength(60)), parentExperimentWorkspace: deepParent, createdLocalDate: "9999-12-31", creationTitleIdentity: "b".repeat(120) });
    expect(run.deepestFinalFilePathLength).toBe(240);
  });

  it.each<[string, object, string]>([
    ["another experiment", { parentExperimentId: "experiment-2" }, "PARENT_EXPERIMENT_IDENTITY_MISMATCH: Run parent Experiment identity does not match."],
    ["another project", { parentExperimentWorkspace: { ...parent, projectId: "p2" } }, "PARENT_EXPERIMENT_IDENTITY_MISMATCH: Run parent Project or managed-root identity does not match."],
    ["a moved parent folder", { parentExperimentWorkspace: { ...parent, absolutePath: `${parent.absolutePath}x`, pathIdentityKey: `${parent.absolutePath}x` } }, "PARENT_EXPERIMENT_PATH_INVALID: Run parent must be the exact formal Experiment workspace."],
    ["a parent dated elsewhere", { parentExperimentWorkspace: { ...parent, createdLocalDate: "2026-03-05" } }, "PARENT_EXPERIMENT_PATH_INVALID"],
    ["a run title that is not its own slug", { creationTitleIdentity: "-run" }, "INVALID_PATH_SEGMENT: experimentRun creation-title identity must already be frozen and safe."],
  ])("refuses %s", (_label, overrides, message) => {
    expect(() => experimentRunWorkspace({ ...runInput, ...overrides })).toThrow(message);
  });
});

describe("frozen title identity", () => {
  it.each([
    ["My_Test  Run", "experiment", "my-test-run"],
    ["", "experiment", "experiment"],
    ["...", "experimentRun", "run"],
  ])("%j as %s is %s", (title, ownerType, identity) => expect(frozenTitleIdentity(title, ownerType)).toBe(identity));

  it("keeps up to 120 units and refuses other owners", () => {
    expect(frozenTitleIdentity("x".repeat(200), "experiment")).toHaveLength(120);
    expect(() => frozenTitleIdentity("t", "literature")).toThrow("UNSUPPORTED_MANAGED_PATH_OWNER_TYPE: Unsupported Experiment workspace owner type: literature.");
  });
});
