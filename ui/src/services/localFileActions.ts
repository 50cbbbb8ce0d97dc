// Local file actions of the desktop shell: pick, open, reveal and copy a path. Every action answers
// one result record (success, canceled or failed with a code and its fixed message); nothing throws.
// Only paths travel: no file body is read here.
import { isDesktopRuntime } from "../data/dataSourceMode";
import { stripFileUrl } from "../data/paths/display";
import { isPosixRooted } from "../data/paths/pathIdentity";
import { hasBridge, invoke, rejectionText } from "../bridge/bridge";

export { isDesktopRuntime };

export type LocalFileActionType =
  | "select_file"
  | "select_folder"
  | "open_path"
  | "open_file"
  | "open_folder"
  | "open_containing_folder"
  | "reveal_in_folder"
  | "copy_path";

export type LocalFileErrorCode =
  | "canceled"
  | "empty_path"
  | "invalid_path"
  | "path_not_found"
  | "not_desktop"
  | "permission_denied"
  | "open_failed"
  | "native_command_failed"
  | "reveal_failed"
  | "clipboard_failed"
  | "unsupported"
  | "unknown";

export const LOCAL_FILE_ERROR_MESSAGES: Readonly<Record<LocalFileErrorCode, string>> = {
  canceled: "The user canceled the local file action.",
  empty_path: "A local path is required.",
  invalid_path: "The value is not a supported absolute local path.",
  path_not_found: "The selected local path was not found.",
  not_desktop: "This local file action is available only in the Marlune desktop application.",
  permission_denied: "The operating system denied permission for this local file action.",
  open_failed: "The local path could not be opened.",
  native_command_failed: "The native file open command failed.",
  reveal_failed: "The local path could not be revealed in the system file manager.",
  clipboard_failed: "The local path could not be copied to the clipboard.",
  unsupported: "This local file action is not supported on the current platform.",
  unknown: "The local file action failed for an unknown reason.",
};

export type ResourceKind = "file" | "folder";

/** What the raw path text looked like, so a failure report can say why a path did not work. */
export interface PathDiagnostics {
  empty: boolean;
  fileScheme: boolean;
  wrappingQuotes: boolean;
  backslash: boolean;
  slash: boolean;
  whiteSpace: boolean;
  nonAscii: boolean;
  extension: string;
  drivePrefix: boolean;
  length: number;
}

export interface LocalFileActionDiagnostics {
  path: PathDiagnostics;
  /** The steps taken, in order. */
  trace: string[];
  openKind?: string;
  /** The underlying failure text, with local paths masked. */
  errorDetail?: string;
}

export type LocalFileActionResult =
  | { ok: true; status: "success"; actionType: LocalFileActionType; path: string; paths: string[]; resourceKind?: ResourceKind; diagnostics?: LocalFileActionDiagnostics }
  | { ok: false; status: "canceled"; actionType: LocalFileActionType; errorCode: "canceled"; errorMessage: string }
  | { ok: false; status: "failed"; actionType: LocalFileActionType; errorCode: LocalFileErrorCode; errorMessage: string; diagnostics?: LocalFileActionDiagnostics };

export interface FileFilter {
  name: string;
  extensions: string[];
}

const OPEN_AS_FILE_EXTENSIONS = new Set([
  ".csv", ".doc", ".docx", ".json", ".m", ".md", ".pdf", ".py", ".txt", ".xls", ".xlsx", ".zip", ".png", ".jpg", ".jpeg", ".gif",
  ".tif", ".tiff", ".bmp", ".svg", ".rtf", ".ppt", ".pptx", ".log", ".mat", ".tdms", ".npy", ".npz", ".h5", ".hdf5",
]);

const LOCAL_PATH_MASK = "<local-path>";

function succeeded(actionType: LocalFileActionType, path: string, paths: string[], extra: { resourceKind?: ResourceKind; diagnostics?: LocalFileActionDiagnostics } = {}): LocalFileActionResult {
  return { ok: true, status: "success", actionType, path, paths, ...extra };
}

function canceled(actionType: LocalFileActionType): LocalFileActionResult {
  return { ok: false, status: "canceled", actionType, errorCode: "canceled", errorMessage: LOCAL_FILE_ERROR_MESSAGES.canceled };
}

function failed(actionType: LocalFileActionType, errorCode: LocalFileErrorCode, diagnostics?: LocalFileActionDiagnostics): LocalFileActionResult {
  const result: LocalFileActionResult = { ok: false, status: "failed", actionType, errorCode, errorMessage: LOCAL_FILE_ERROR_MESSAGES[errorCode] };
  return diagnostics ? { ...result, diagnostics } : result;
}

const lastName = (path: string): string => path.split(/[\\/]/).filter((part) => part !== "").pop() ?? "";

function extensionOf(path: string): string {
  const name = lastName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot).toLowerCase() : "";
}

export function getPathDiagnostics(rawPath: unknown): PathDiagnostics {
  const text = typeof rawPath === "string" ? rawPath : "";
  const trimmed = text.trim();
  return {
    empty: trimmed === "",
    fileScheme: /^file:/i.test(trimmed),
    wrappingQuotes: /^(["']).*\1$/s.test(trimmed) && trimmed.length >= 2,
    backslash: text.includes("\\"),
    slash: text.includes("/"),
    whiteSpace: /\s/.test(text),
    nonAscii: /[^\u0000-\u007f]/.test(text),
    extension: extensionOf(trimmed.replace(/^["']+|["']+$/g, "")),
    drivePrefix: /^["']?[A-Za-z]:/.test(trimmed),
    length: text.length,
  };
}

/** "file" or "folder": how a file reference of this type and path is opened. */
export function resolveFileRefOpenKind(fileType: unknown, path: unknown): ResourceKind {
  const bare = (typeof path === "string" ? path : "").trim().replace(/^["']+|["']+$/g, "").replace(/[\\/]+$/, "");
  if (OPEN_AS_FILE_EXTENSIONS.has(extensionOf(bare))) return "file";
  return fileType === "data_folder" ? "folder" : "file";
}

/** The path an action works on: trimmed, a file URL read as its (percent-decoded) path. */
function actionPath(rawPath: unknown): string {
  const text = typeof rawPath === "string" ? rawPath.trim() : "";
  if (!/^file:\/\//i.test(text)) return text;
  const path = stripFileUrl(text);
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

// Paths on this system start at "/"; drive letters and "//server" shares name nothing here.
function checkPath(path: string): LocalFileErrorCode | undefined {
  if (path === "") return "empty_path";
  if (path.includes("\u0000") || !isPosixRooted(path)) return "invalid_path";
  return undefined;
}

function maskLocalPaths(text: string, path: string): string {
  let masked = path ? text.split(path).join(LOCAL_PATH_MASK) : text;
  masked = masked.replace(/file:\/\/[^\s"'<>]*/gi, LOCAL_PATH_MASK).replace(/\b[A-Za-z]:[\\/][^\s"'<>]*/g, LOCAL_PATH_MASK);
  return masked;
}

const includesAny = (text: string, needles: string[]): boolean => needles.some((needle) => text.includes(needle));

/** The error code a failure text stands for; `fallback` when the text says nothing known. */
export function classifyLocalFileError(text: string, fallback: LocalFileErrorCode): LocalFileErrorCode {
  // A shell that lacks the facility answers "Command <name> not found": that is not a missing path.
  if (/^Command \S+ not found$/.test(text.trim())) return "unsupported";
  const lower = text.toLowerCase();
  if (includesAny(lower, ["workspace_folder_not_found", "native_invalid_file_path", "native_file_not_found", "not found", "does not exist", "no such file"])) return "path_not_found";
  if (includesAny(lower, ["workspace_folder_invalid", "workspace_folder_outside_root"])) return "invalid_path";
  if (includesAny(lower, ["workspace_folder_open_failed", "native command"])) return "native_command_failed";
  if (includesAny(lower, ["permission", "denied", "forbidden"])) return "permission_denied";
  if (includesAny(lower, ["unsupported", "not supported"])) return "unsupported";
  return fallback;
}

type ShellPathFacility = "shell|open_path" | "shell|reveal_item_in_dir";

async function runShellPathAction(
  actionType: LocalFileActionType,
  rawPath: unknown,
  facility: ShellPathFacility,
  fallback: LocalFileErrorCode,
  extra: { resourceKind?: ResourceKind; openKind?: string } = {},
): Promise<LocalFileActionResult> {
  const diagnostics: LocalFileActionDiagnostics = { path: getPathDiagnostics(rawPath), trace: [] };
  if (extra.openKind !== undefined) diagnostics.openKind = extra.openKind;
  if (!hasBridge()) return failed(actionType, "not_desktop", diagnostics);
  const path = actionPath(rawPath);
  const invalid = checkPath(path);
  diagnostics.trace.push(invalid ? `validate:${invalid}` : "validate:ok");
  if (invalid) return failed(actionType, invalid, diagnostics);

  const answer = await invoke<null>(facility, { path });
  if (answer.kind === "ok") {
    diagnostics.trace.push(`${facility}:ok`);
    return succeeded(actionType, path, [path], { ...(extra.resourceKind ? { resourceKind: extra.resourceKind } : {}), diagnostics });
  }
  if (answer.kind === "no-bridge") return failed(actionType, "not_desktop", diagnostics);
  const text = rejectionText(answer.rejection);
  diagnostics.trace.push(`${facility}:failed`);
  diagnostics.errorDetail = maskLocalPaths(text, path);
  return failed(actionType, classifyLocalFileError(text, fallback), diagnostics);
}

/** Opens a path with the desktop's default application; the kind says what the record expects. */
export function openPath(path: string, options: { openKind?: string } = {}): Promise<LocalFileActionResult> {
  const kind = options.openKind;
  const resourceKind = kind === "file" || kind === "folder" ? kind : undefined;
  return runShellPathAction("open_path", path, "shell|open_path", "open_failed", { resourceKind, openKind: kind });
}

export function openFile(path: string): Promise<LocalFileActionResult> {
  return runShellPathAction("open_file", path, "shell|open_path", "open_failed", { resourceKind: "file", openKind: "file" });
}

export function openFolder(path: string): Promise<LocalFileActionResult> {
  return runShellPathAction("open_folder", path, "shell|open_path", "open_failed", { resourceKind: "folder", openKind: "folder" });
}

/** Shows the item in the file manager, selected in the folder that holds it. */
export function openContainingFolder(path: string): Promise<LocalFileActionResult> {
  return runShellPathAction("open_containing_folder", path, "shell|reveal_item_in_dir", "reveal_failed");
}

export function revealInFolder(path: string): Promise<LocalFileActionResult> {
  return runShellPathAction("reveal_in_folder", path, "shell|reveal_item_in_dir", "reveal_failed");
}

export async function copyPath(rawPath: string): Promise<LocalFileActionResult> {
  if (!isDesktopRuntime()) return failed("copy_path", "not_desktop");
  const path = actionPath(rawPath);
  if (path === "") return failed("copy_path", "empty_path");
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") return failed("copy_path", "clipboard_failed");
  try {
    await clipboard.writeText(path);
  } catch {
    return failed("copy_path", "clipboard_failed");
  }
  return succeeded("copy_path", path, [path]);
}

async function pick(actionType: "select_file" | "select_folder", payload: Record<string, unknown>): Promise<LocalFileActionResult> {
  if (!hasBridge()) return failed(actionType, "not_desktop");
  const answer = await invoke<string | string[] | null>("shell|dialog_open", payload);
  if (answer.kind === "no-bridge") return failed(actionType, "not_desktop");
  if (answer.kind === "rejected") {
    const text = rejectionText(answer.rejection);
    return failed(actionType, classifyLocalFileError(text, "unknown"), { path: getPathDiagnostics(""), trace: ["shell|dialog_open:failed"], errorDetail: maskLocalPaths(text, "") });
  }
  const chosen = answer.value === null || answer.value === undefined ? [] : Array.isArray(answer.value) ? answer.value : [answer.value];
  if (chosen.length === 0) return canceled(actionType);
  const paths = chosen.map((value) => (typeof value === "string" ? value : ""));
  if (paths[0] === "") return failed(actionType, "invalid_path");
  return succeeded(actionType, paths[0]!, paths, { resourceKind: actionType === "select_folder" ? "folder" : "file" });
}

export function selectFile(options: { title?: string; multiple?: boolean; filters?: FileFilter[]; defaultPath?: string } = {}): Promise<LocalFileActionResult> {
  return pick("select_file", { ...options, directory: false, multiple: options.multiple ?? false });
}

export function selectFolder(options: { title?: string; multiple?: boolean } = {}): Promise<LocalFileActionResult> {
  return pick("select_folder", { ...options, directory: true, multiple: options.multiple ?? false });
}
