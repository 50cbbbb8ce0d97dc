// Where an experiment's and a run's managed workspace folders lie: fixed by the project workspace,
// the frozen creation-local date and time, the owner id and the frozen title identity. Every joined
// path is in identity form, and each workspace leaves room for the deepest nested run file.
import { isCalendarDay } from "../clock";
import {
  assertManagedRoot, calendarParts, isInsideOrEqual, isStrictlyInside, ManagedPathError, PATH_BUDGET, safePathSegment, shortStableId, titleSlug,
} from "./managedPaths";
import { normalizePathIdentity } from "./pathIdentity";
import { trimWhiteSpace } from "./text";

export const EXPERIMENT_DEFAULT_FILE = "experiment.md";
export const EXPERIMENT_RUN_DEFAULT_FILE = "experiment-run.md";

// The longest run folder and file an experiment workspace must still have room for (71 units).
const DEEPEST_RUN_SUFFIX = `/runs/9999-12/31/9999-12-31_2359_run_${"0".repeat(12)}_run/${EXPERIMENT_RUN_DEFAULT_FILE}`;

export interface ProjectWorkspace {
  projectId: string;
  folderName: string;
  absolutePath: string;
  pathIdentityKey: string;
}

export interface ExperimentWorkspaceInput {
  managedRoot: string;
  projectWorkspace: ProjectWorkspace;
  createdLocalDate: string;
  createdLocalTime: string;
  creationTitleIdentity: string;
  experimentId: string;
}

/** The members both workspaces share. */
interface WorkspaceIdentity {
  ownerId: string;
  managedRoot: string;
  projectId: string;
  projectWorkspace: ProjectWorkspace;
  createdLocalDate: string;
  createdLocalTime: string;
  stableCode: string;
  creationTitleIdentity: string;
  workspaceTitleSegment: string;
  workspaceFolderName: string;
  absolutePath: string;
  pathIdentityKey: string;
  defaultFileName: string;
  defaultFilePath: string;
}

export interface ExperimentWorkspace extends WorkspaceIdentity {
  ownerType: "experiment";
  deepestReservedFilePathLength: number;
  pathBudget: {
    unit: "windowsUtf16CodeUnit";
    rootCost: number;
    projectFolderCost: number;
    experimentBaseCost: number;
    deepestRunSuffixReserve: number;
    titleBudget: number;
    finalAbsolutePathCost: number;
    maximumAbsolutePath: number;
  };
}

export interface ExperimentRunWorkspaceInput {
  managedRoot: string;
  projectWorkspace: ProjectWorkspace;
  parentExperimentId: string;
  parentExperimentWorkspace: ExperimentWorkspace;
  createdLocalDate: string;
  createdLocalTime: string;
  creationTitleIdentity: string;
  runId: string;
}

export interface ExperimentRunWorkspace extends WorkspaceIdentity {
  ownerType: "experimentRun";
  parentExperimentId: string;
  parentExperimentWorkspaceIdentity: string;
  parentDefaultFolderIdentity: string;
  deepestFinalFilePathLength: number;
}

type WorkspaceKind = "experiment" | "experimentRun";
const TITLE_FALLBACK: Record<WorkspaceKind, string> = { experiment: "experiment", experimentRun: "run" };

const join = (...parts: string[]): string => normalizePathIdentity(parts.join("/"));
const lastSegment = (key: string): string => key.slice(key.lastIndexOf("/") + 1);

function keyOrUndefined(path: unknown): string | undefined {
  try {
    return typeof path === "string" ? normalizePathIdentity(path) : undefined;
  } catch {
    return undefined;
  }
}

/** The frozen title identity of a new experiment or run: its title slug, at most 120 units. */
export function frozenTitleIdentity(title: unknown, ownerType: string): string {
  if (ownerType !== "experiment" && ownerType !== "experimentRun") {
    throw new ManagedPathError("UNSUPPORTED_MANAGED_PATH_OWNER_TYPE", `Unsupported Experiment workspace owner type: ${ownerType}.`);
  }
  return titleSlug(title, { fallback: TITLE_FALLBACK[ownerType], maximumLength: PATH_BUDGET.safeSegment });
}

/** The project workspace checked against the root, in identity form. */
function checkProjectWorkspace(root: string, workspace: ProjectWorkspace): ProjectWorkspace {
  const invalid = (detail: string) => new ManagedPathError("PROJECT_WORKSPACE_IDENTITY_INVALID", detail);
  if (!isInsideOrEqual(root, workspace?.absolutePath)) {
    throw new ManagedPathError("PROJECT_WORKSPACE_OUTSIDE_MANAGED_ROOT", "Project workspace is outside the managed root.");
  }
  const key = keyOrUndefined(workspace.absolutePath);
  if (key === undefined || key !== keyOrUndefined(workspace.pathIdentityKey)) throw invalid("Project workspace path identity does not match its absolute path.");
  const projectId = typeof workspace.projectId === "string" ? workspace.projectId : "";
  const folderName = typeof workspace.folderName === "string" ? workspace.folderName : "";
  const formal =
    trimWhiteSpace(projectId) !== "" &&
    folderName.endsWith(`_${shortStableId(projectId)}`) &&
    keyOrUndefined(`${root}/projects/${folderName}`) === key;
  if (!formal) throw invalid("Project workspace must reuse the formal Project identity.");
  if (safePathSegment(folderName, { fallback: "project", maximumLength: PATH_BUDGET.projectFolderName }) !== folderName) {
    throw invalid("Project workspace folder is not a safe direct segment.");
  }
  return { projectId, folderName: lastSegment(key), absolutePath: key, pathIdentityKey: key };
}

/** The frozen creation-local date and time: year-month and day folders, and the name prefix parts. */
function checkCreationLocal(date: unknown, time: unknown): { yearMonth: string; day: string } {
  if (typeof date !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(date)) {
    throw new ManagedPathError("INVALID_DATE", "Workspace date must be the frozen YYYY-MM-DD creation-local date.");
  }
  const { yearMonth, day } = calendarParts(date);
  const match = typeof time === "string" ? /^(\d{2})(\d{2})$/.exec(time) : null;
  if (!match) throw new ManagedPathError("INVALID_DATE", "Workspace time must be the frozen HHmm creation-local time.");
  if (Number(match[1]) > 23 || Number(match[2]) > 59) throw new ManagedPathError("INVALID_DATE", "Workspace creation-local time is outside the HHmm range.");
  return { yearMonth, day };
}

function checkTitleIdentity(identity: unknown, kind: WorkspaceKind): string {
  const text = typeof identity === "string" ? identity : "";
  if (text === "" || titleSlug(text, { fallback: TITLE_FALLBACK[kind], maximumLength: PATH_BUDGET.safeSegment }) !== text) {
    throw new ManagedPathError("INVALID_PATH_SEGMENT", `${kind} creation-title identity must already be frozen and safe.`);
  }
  return text;
}

/** Whole code points of the identity within the budget, trailing "-" removed; the fallback when nothing is left. */
function titleSegment(identity: string, titleBudget: number, fallback: string): string {
  if (titleBudget < PATH_BUDGET.minimumTitle) throw new ManagedPathError("PATH_TOO_LONG", "The fixed workspace identity leaves no safe-title budget.");
  let taken = "";
  for (const codePoint of identity) {
    if (taken.length + codePoint.length > titleBudget) break;
    taken += codePoint;
  }
  taken = taken.replace(/-+$/, "");
  if (taken !== "") return taken;
  if (fallback.length > titleBudget) throw new ManagedPathError("PATH_TOO_LONG", "The fixed workspace identity leaves no fallback title budget.");
  return fallback;
}

export function experimentWorkspace(input: ExperimentWorkspaceInput): ExperimentWorkspace {
  const root = assertManagedRoot(input.managedRoot);
  const project = checkProjectWorkspace(root, input.projectWorkspace);
  const { yearMonth, day } = checkCreationLocal(input.createdLocalDate, input.createdLocalTime);
  const identity = checkTitleIdentity(input.creationTitleIdentity, "experiment");
  const stableCode = shortStableId(input.experimentId);
  const max = PATH_BUDGET.maximumAbsolutePath;
  const base = join(project.absolutePath, yearMonth, day, "experiment");
  const prefix = `${input.createdLocalDate}_${input.createdLocalTime}_exp_${stableCode}_`;
  const folderBudget = Math.min(PATH_BUDGET.entryFolderName, max - base.length - (1 + EXPERIMENT_DEFAULT_FILE.length), max - base.length - DEEPEST_RUN_SUFFIX.length - 1);
  const titleBudget = folderBudget - prefix.length;
  const segment = titleSegment(identity, titleBudget, TITLE_FALLBACK.experiment);
  const folder = join(base, prefix + segment);
  const defaultFilePath = join(folder, EXPERIMENT_DEFAULT_FILE);
  if (defaultFilePath.length > max) throw new ManagedPathError("PATH_TOO_LONG", "Experiment default manuscript path exceeds the conservative absolute path budget.");
  if (folder.length + DEEPEST_RUN_SUFFIX.length > max) throw new ManagedPathError("PATH_TOO_LONG", "Experiment workspace leaves no complete nested Run path budget.");
  if (!isInsideOrEqual(root, folder)) throw new ManagedPathError("PATH_OUTSIDE_MANAGED_ROOT", "Experiment workspace is outside the managed root.");
  return {
    ownerType: "experiment",
    ownerId: input.experimentId,
    managedRoot: root,
    projectId: project.projectId,
    projectWorkspace: project,
    createdLocalDate: input.createdLocalDate,
    createdLocalTime: input.createdLocalTime,
    stableCode,
    creationTitleIdentity: identity,
    workspaceTitleSegment: segment,
    workspaceFolderName: lastSegment(folder),
    absolutePath: folder,
    pathIdentityKey: folder,
    defaultFileName: EXPERIMENT_DEFAULT_FILE,
    defaultFilePath,
    deepestReservedFilePathLength: folder.length + DEEPEST_RUN_SUFFIX.length,
    pathBudget: {
      unit: "windowsUtf16CodeUnit",
      rootCost: root.length,
      projectFolderCost: project.absolutePath.length - root.length,
      experimentBaseCost: base.length - project.absolutePath.length,
      deepestRunSuffixReserve: DEEPEST_RUN_SUFFIX.length,
      titleBudget,
      finalAbsolutePathCost: defaultFilePath.length,
      maximumAbsolutePath: max,
    },
  };
}

/** The parent must be exactly the formal workspace of the named experiment in the same project and root. */
function checkParentWorkspace(root: string, project: ProjectWorkspace, parentId: string, parent: ExperimentWorkspace): string {
  if (parent?.ownerType !== "experiment" || parent.ownerId !== parentId) {
    throw new ManagedPathError("PARENT_EXPERIMENT_IDENTITY_MISMATCH", "Run parent Experiment identity does not match.");
  }
  if (
    keyOrUndefined(parent.managedRoot) !== root ||
    parent.projectId !== project.projectId ||
    keyOrUndefined(parent.projectWorkspace?.pathIdentityKey) !== project.pathIdentityKey ||
    parent.defaultFileName !== EXPERIMENT_DEFAULT_FILE
  ) {
    throw new ManagedPathError("PARENT_EXPERIMENT_IDENTITY_MISMATCH", "Run parent Project or managed-root identity does not match.");
  }
  const invalid = () => new ManagedPathError("PARENT_EXPERIMENT_PATH_INVALID", "Run parent must be the exact formal Experiment workspace.");
  const date = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof parent.createdLocalDate === "string" ? parent.createdLocalDate : "");
  if (!date || !isCalendarDay(Number(date[1]), Number(date[2]), Number(date[3])) || typeof parent.workspaceFolderName !== "string" || parent.workspaceFolderName === "") {
    throw invalid();
  }
  const expected = keyOrUndefined(`${project.absolutePath}/${date[1]}-${date[2]}/${date[3]}/experiment/${parent.workspaceFolderName}`);
  if (
    expected === undefined ||
    keyOrUndefined(parent.absolutePath) !== expected ||
    parent.pathIdentityKey !== expected ||
    keyOrUndefined(parent.defaultFilePath) !== keyOrUndefined(`${expected}/${EXPERIMENT_DEFAULT_FILE}`) ||
    !isStrictlyInside(project.absolutePath, expected)
  ) {
    throw invalid();
  }
  return expected;
}

export function experimentRunWorkspace(input: ExperimentRunWorkspaceInput): ExperimentRunWorkspace {
  const root = assertManagedRoot(input.managedRoot);
  const project = checkProjectWorkspace(root, input.projectWorkspace);
  const parent = checkParentWorkspace(root, project, input.parentExperimentId, input.parentExperimentWorkspace);
  const { yearMonth, day } = checkCreationLocal(input.createdLocalDate, input.createdLocalTime);
  const identity = checkTitleIdentity(input.creationTitleIdentity, "experimentRun");
  const stableCode = shortStableId(input.runId);
  const max = PATH_BUDGET.maximumAbsolutePath;
  const runsFolder = join(parent, "runs");
  const dateFolder = join(runsFolder, yearMonth, day);
  const prefix = `${input.createdLocalDate}_${input.createdLocalTime}_run_${stableCode}_`;
  const folderBudget = Math.min(PATH_BUDGET.entryFolderName, max - dateFolder.length - (1 + EXPERIMENT_RUN_DEFAULT_FILE.length) - 1);
  const segment = titleSegment(identity, folderBudget - prefix.length, TITLE_FALLBACK.experimentRun);
  const folder = join(dateFolder, prefix + segment);
  const defaultFilePath = join(folder, EXPERIMENT_RUN_DEFAULT_FILE);
  if (defaultFilePath.length > max) throw new ManagedPathError("PATH_TOO_LONG", "ExperimentRun default manuscript path exceeds the conservative absolute path budget.");
  if (!isInsideOrEqual(root, folder) || !isStrictlyInside(runsFolder, folder)) {
    throw new ManagedPathError("PARENT_EXPERIMENT_PATH_INVALID", "ExperimentRun workspace is outside its parent Experiment runs directory.");
  }
  return {
    ownerType: "experimentRun",
    ownerId: input.runId,
    managedRoot: root,
    projectId: project.projectId,
    projectWorkspace: project,
    parentExperimentId: input.parentExperimentId,
    parentExperimentWorkspaceIdentity: parent,
    parentDefaultFolderIdentity: parent,
    createdLocalDate: input.createdLocalDate,
    createdLocalTime: input.createdLocalTime,
    stableCode,
    creationTitleIdentity: identity,
    workspaceTitleSegment: segment,
    workspaceFolderName: lastSegment(folder),
    absolutePath: folder,
    pathIdentityKey: folder,
    defaultFileName: EXPERIMENT_RUN_DEFAULT_FILE,
    defaultFilePath,
    deepestFinalFilePathLength: defaultFilePath.length,
  };
}
