// Where managed manuscript folders belong under the managed root, and the path rules the
// interface checks before it asks the backend to create anything (budgets in UTF-16 units).
import { fnv1a32Bytes, utf8Bytes } from "../hashes";
import { isCalendarDay } from "../clock";
import { normalizePathIdentity, pathKind, pathSegments, pathVolume } from "./pathIdentity";
import { trimWhiteSpace, WHITE_SPACE_RUN } from "./text";

export class ManagedPathError extends Error {
  readonly code: string;
  constructor(code: string, detail: string) {
    super(`${code}: ${detail}`);
    this.name = "ManagedPathError";
    this.code = code;
  }
}

export const PATH_BUDGET = {
  maximumAbsolutePath: 240,
  maximumRoot: 160,
  projectFolderName: 64,
  entryFolderName: 96,
  safeSegment: 120,
  shortId: 12,
  minimumTitle: 3,
} as const;

export const OWNER_TYPE_FOLDERS: Readonly<Record<string, string>> = {
  literature: "literature",
  review: "review",
  resultItem: "result-item",
  finding: "finding",
  outputCandidate: "output-candidate",
  outputGap: "output-gap",
  researchOutput: "research-output",
};

const RESERVED_DEVICE = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g;
const FORMAT_CHARS = /\p{Cf}/gu;

export const isReservedDeviceName = (name: string): boolean => RESERVED_DEVICE.test(name);

function cutCodePoints(text: string, maximum: number): string {
  return Array.from(text).slice(0, maximum).join("");
}

function finishSegment(text: string, fallback: string, maximumLength: number): string {
  let result = cutCodePoints(text, maximumLength).replace(/[.\s]+$/u, "");
  if (result === "" || /^\.+$/.test(result)) result = fallback;
  return isReservedDeviceName(result) ? `_${result}` : result;
}

export interface SegmentOptions {
  fallback?: string;
  maximumLength?: number;
}

export function safePathSegment(value: unknown, options: SegmentOptions = {}): string {
  const { fallback = "item", maximumLength = PATH_BUDGET.safeSegment } = options;
  if (!Number.isInteger(maximumLength) || maximumLength < 1) throw new ManagedPathError("INVALID_PATH_SEGMENT", "Invalid segment length budget.");
  const text = trimWhiteSpace(
    String(value ?? "")
      .normalize("NFC")
      .replace(FORBIDDEN, "-")
      .replace(FORMAT_CHARS, "")
      .replace(WHITE_SPACE_RUN, " "),
  );
  return finishSegment(text, fallback, maximumLength);
}

export function titleSlug(value: unknown, options: SegmentOptions = {}): string {
  const { fallback = "item", maximumLength = 56 } = options;
  const slug = safePathSegment(value, { fallback, maximumLength })
    .replace(/[\s_]+/gu, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "")
    .toLowerCase();
  return finishSegment(slug, fallback, maximumLength);
}

/** Twelve hex digits from two FNV-1a hashes over the id's UTF-8 bytes. */
export function shortStableId(id: string): string {
  const text = trimWhiteSpace(String(id ?? "")).normalize("NFC");
  if (text === "") throw new ManagedPathError("INVALID_OWNER_ID", "Stable ID is required.");
  const bytes = utf8Bytes(text);
  return (fnv1a32Bytes(bytes) + fnv1a32Bytes(bytes, 2654435761)).slice(0, PATH_BUDGET.shortId);
}

/** The normalised managed root, or a ManagedPathError. */
export function assertManagedRoot(root: unknown): string {
  if (typeof root !== "string" || trimWhiteSpace(root) === "") throw new ManagedPathError("MANAGED_ROOT_MISSING", "Managed root is not configured.");
  let key: string;
  try {
    key = normalizePathIdentity(root);
  } catch {
    throw new ManagedPathError("MANAGED_ROOT_INVALID", "Managed root is invalid.");
  }
  const kind = pathKind(key);
  if (kind === "relative") throw new ManagedPathError("MANAGED_ROOT_NOT_ABSOLUTE", "Managed root must be absolute.");
  if (key.length > PATH_BUDGET.maximumRoot) throw new ManagedPathError("MANAGED_ROOT_TOO_LONG", "Managed root exceeds the path budget.");
  const isShareRoot = kind === "unc" && pathSegments(key).length <= 2;
  if (key === "/" || /^[a-z]:\/?$/i.test(key) || isShareRoot) {
    throw new ManagedPathError("MANAGED_ROOT_INVALID", "A filesystem or share root cannot be the managed root.");
  }
  return key;
}

function contains(parentKey: string, childKey: string, strictly: boolean): boolean {
  const kind = pathKind(childKey);
  if (kind === "relative" || kind !== pathKind(parentKey) || pathVolume(parentKey) !== pathVolume(childKey)) return false;
  const parent = pathSegments(parentKey);
  const child = pathSegments(childKey);
  if (strictly ? child.length <= parent.length : child.length < parent.length) return false;
  return parent.every((segment, index) => segment === child[index]);
}

export function isInsideOrEqual(root: string, target: string): boolean {
  try {
    return contains(assertManagedRoot(root), normalizePathIdentity(target), false);
  } catch {
    return false;
  }
}

export function isStrictlyInside(parent: string, child: string): boolean {
  try {
    return contains(normalizePathIdentity(parent), normalizePathIdentity(child), true);
  } catch {
    return false;
  }
}

export function relativeToManagedRoot(root: string, target: string): string {
  if (!isInsideOrEqual(root, target)) throw new ManagedPathError("PATH_OUTSIDE_MANAGED_ROOT", "Target is outside managed root.");
  const rootSegments = pathSegments(assertManagedRoot(root));
  return pathSegments(normalizePathIdentity(target)).slice(rootSegments.length).join("/");
}

export function joinManuscriptPath(folder: string, fileName: string): string {
  const trimmed = trimWhiteSpace(folder ?? "");
  if (trimmed === "") throw new ManagedPathError("INVALID_PATH_SEGMENT", "Managed folder path is empty.");
  // Only Windows-form folders turn backslashes into separators; in a POSIX path it is a name character.
  const unified = trimmed.startsWith("/") && !trimmed.startsWith("//") ? trimmed : trimmed.replace(/\\/g, "/");
  const network = unified.startsWith("//");
  const collapsed = (network ? "/" : "") + unified.replace(/\/+/g, "/");
  const name = trimWhiteSpace(fileName ?? "");
  if (!/^[^/\\]+\.(md|markdown)$/i.test(name) || name.toLowerCase() === ".md") {
    throw new ManagedPathError("INVALID_PATH_SEGMENT", "Managed manuscript filename must be a direct Markdown filename.");
  }
  return `${collapsed.replace(/\/+$/, "")}/${name}`;
}

export function parentPath(path: string): string {
  const key = normalizePathIdentity(path);
  // The text before the last "/": nothing before it (a path right below "/") and a bare drive are
  // both a file-system root, which no managed path has as its parent.
  const parent = key.slice(0, Math.max(key.lastIndexOf("/"), 0));
  if (parent === "" || /^[a-z]:$/i.test(parent)) throw new ManagedPathError("INVALID_PATH_SEGMENT", "Managed path has no parent.");
  return parent;
}

export interface CalendarParts {
  calendarDate: string;
  yearMonth: string;
  day: string;
}

export function calendarParts(value: string): CalendarParts {
  const match = /^(\d{4})-(\d{2})-(\d{2})(?:$|T)/.exec(value ?? "");
  if (!match) throw new ManagedPathError("INVALID_DATE", "Expected an ISO date or datetime.");
  const [year, month, day] = [match[1] as string, match[2] as string, match[3] as string];
  const calendarDate = `${year}-${month}-${day}`;
  if (!isCalendarDay(Number(year), Number(month), Number(day))) throw new ManagedPathError("INVALID_DATE", `Invalid calendar date: ${calendarDate}.`);
  return { calendarDate, yearMonth: `${year}-${month}`, day };
}

export function projectFolderName(projectId: string, projectTitle: unknown): string {
  if (trimWhiteSpace(projectId ?? "") === "") throw new ManagedPathError("INVALID_PROJECT_ID", "Project ID is required.");
  const budget = PATH_BUDGET.projectFolderName - PATH_BUDGET.shortId - 1;
  return `${safePathSegment(projectTitle, { fallback: "project", maximumLength: budget })}_${shortStableId(projectId)}`;
}

export function entryFolderName(calendarDate: string, ownerType: string, ownerId: string, ownerTitle: unknown, maximumLength: number = PATH_BUDGET.entryFolderName): string {
  if (trimWhiteSpace(ownerId ?? "") === "") throw new ManagedPathError("INVALID_OWNER_ID", "Owner ID is required.");
  const folder = OWNER_TYPE_FOLDERS[ownerType];
  if (!folder) throw new ManagedPathError("UNSUPPORTED_MANAGED_PATH_OWNER_TYPE", `Unsupported managed path owner type: ${ownerType}.`);
  const prefix = `${calendarDate}_${folder}_${shortStableId(ownerId)}_`;
  const budget = maximumLength - prefix.length;
  if (budget < 1) throw new ManagedPathError("PATH_TOO_LONG", "Entry path has no slug budget.");
  return prefix + titleSlug(ownerTitle, { fallback: "item", maximumLength: budget });
}

export interface ManagedPlacementInput {
  root: string;
  createdAt: string;
  ownerType: string;
  ownerId: string;
  ownerTitle?: unknown;
  projectId: string | null;
  projectTitle?: unknown;
  collectionFolder?: string;
}

export interface ManagedPlacement {
  rootPath: string;
  projectFolderName?: string;
  calendarDate: string;
  yearMonth: string;
  day: string;
  ownerTypeFolder: string;
  collectionFolder?: string;
  entryFolderName: string;
  relativePath: string;
  absolutePath: string;
  pathIdentityKey: string;
  warnings: string[];
}

export function managedPlacement(input: ManagedPlacementInput): ManagedPlacement {
  const rootPath = assertManagedRoot(input.root);
  const { calendarDate, yearMonth, day } = calendarParts(input.createdAt);
  if (input.projectId === null && input.ownerType !== "literature") {
    throw new ManagedPathError("INVALID_PROJECT_ID", `Owner-scoped managed placement is not supported for ${input.ownerType}.`);
  }
  const ownerTypeFolder = OWNER_TYPE_FOLDERS[input.ownerType];
  if (!ownerTypeFolder) throw new ManagedPathError("UNSUPPORTED_MANAGED_PATH_OWNER_TYPE", `Unsupported managed path owner type: ${input.ownerType}.`);
  const collection = input.collectionFolder;
  if (collection !== undefined && safePathSegment(collection, { fallback: "collection", maximumLength: 32 }) !== collection) {
    throw new ManagedPathError("INVALID_PATH_SEGMENT", "Managed collection folder must already be a safe direct path segment.");
  }
  const collectionSegments = collection !== undefined ? [collection] : [];
  const projectFolder = input.projectId !== null ? projectFolderName(input.projectId, input.projectTitle) : undefined;
  const segments =
    projectFolder !== undefined
      ? ["projects", projectFolder, yearMonth, day, ...collectionSegments, ownerTypeFolder]
      : ["owners", ownerTypeFolder, yearMonth, day, ...collectionSegments];
  const base = `${rootPath}/${segments.join("/")}`;
  const budget = Math.min(PATH_BUDGET.entryFolderName, PATH_BUDGET.maximumAbsolutePath - base.length - 1);
  const entry = entryFolderName(calendarDate, input.ownerType, input.ownerId, input.ownerTitle, budget);
  const relativePath = [...segments, entry].join("/");
  const absolutePath = `${rootPath}/${relativePath}`;
  if (absolutePath.length > PATH_BUDGET.maximumAbsolutePath || !isInsideOrEqual(rootPath, absolutePath)) {
    throw new ManagedPathError("PATH_TOO_LONG", "Managed entry exceeds the path budget.");
  }
  const placement: ManagedPlacement = {
    rootPath,
    calendarDate,
    yearMonth,
    day,
    ownerTypeFolder,
    entryFolderName: entry,
    relativePath,
    absolutePath,
    pathIdentityKey: normalizePathIdentity(absolutePath),
    warnings: [],
  };
  if (projectFolder !== undefined) placement.projectFolderName = projectFolder;
  if (collection !== undefined) placement.collectionFolder = collection;
  return placement;
}
