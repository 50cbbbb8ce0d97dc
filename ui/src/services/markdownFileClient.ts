// The interface's clients of the backend's Markdown file commands: results for files the user picks
// outside any owner's workspace, and thin pass-through calls for the manuscript services.
import { isDesktopRuntime } from "../data/dataSourceMode";
import { fileNameOf, isAbsolutePath, shortPathDisplay, stripFileUrl } from "../data/paths/display";
import { invoke, NO_BRIDGE, rejectionText, type Invoked } from "../bridge/bridge";
import { selectFile } from "./localFileActions";

export const markdownFileFilter = Object.freeze({ name: "Markdown", extensions: Object.freeze(["md", "markdown"]) });
const MAX_SAVE_PATH = 240;

export const hasMarkdownExtension = (text: string): boolean => {
  const lower = stripFileUrl(text).toLowerCase();
  return lower.endsWith(".md") || lower.endsWith(".markdown");
};

const READ_FAILURES: readonly [string[], string][] = [
  [["manuscript_extension_unsupported"], "invalid_extension"],
  [["manuscript_file_not_found"], "path_not_found"],
  [["manuscript_path_is_directory"], "not_file"],
  [["manuscript_file_too_large"], "file_too_large"],
  [["manuscript_encoding_invalid"], "invalid_utf8"],
  [["manuscript_read_failed", "manuscript_symlink_not_allowed"], "read_failed"],
];
const READ_WORDS = ["empty_path", "invalid_extension", "path_not_found", "not_file", "file_too_large", "invalid_utf8", "read_failed"];
const SAVE_WORDS = ["empty_path", "invalid_extension", "path_exists_requires_confirm", "parent_not_found", "not_file_target", "content_too_large", "write_failed"];

export function mapMarkdownReadFailure(rejection: unknown): string {
  const text = rejectionText(rejection).toLowerCase();
  for (const [needles, code] of READ_FAILURES) if (needles.some((needle) => text.includes(needle))) return code;
  return READ_WORDS.find((word) => text.includes(word)) ?? "unknown";
}

export const mapMarkdownSaveFailure = (rejection: unknown): string =>
  SAVE_WORDS.find((word) => rejectionText(rejection).toLowerCase().includes(word)) ?? "unknown";

/** A file name the save dialog can offer: no reserved characters, at most 120 units, a Markdown extension. */
export function sanitizeSuggestedFileName(name: string): string {
  let text = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, "-");
  text = text.replace(/[.\s]+$/u, "").trim();
  text = text.slice(0, 120) || "vorlix-notes";
  return hasMarkdownExtension(text) ? text : `${text}.md`;
}

export type OpenResult = { ok: true; path: string; fileName: string } | { ok: false; errorCode: "canceled" | "not_desktop" | "unknown" | "empty_path" | "invalid_extension" };
export type ReadResult = { ok: true; content: string; fileName: string; sizeBytes: number } | { ok: false; errorCode: string };
export type SaveResult =
  | { ok: true; fileName: string; sizeBytes: number; overwritten: boolean; pathSummary: string }
  | { ok: false; errorCode: string; path?: string; fileName?: string };
export type SaveDialogResult =
  | { status: "SELECTED"; path: string; fileName: string; requestToken: string; rawNativeSelectedPath: string; normalizedSelectedPath: string }
  | { status: "CANCELLED" | "BUSY" | "PATH_INVALID" | "CAPABILITY_DENIED" | "DIALOG_FAILED"; requestToken?: string; fileName?: string };

export interface SavePathRequest {
  title?: string;
  suggestedFileName: string;
  defaultDirectory: string;
  requestToken: string;
  filter?: unknown;
}

const PASSED_THROUGH = new Set(["CANCELLED", "BUSY", "CAPABILITY_DENIED", "DIALOG_FAILED", "PATH_INVALID"]);

export function createSavePathSelector(ports: { isDesktopRuntime: () => boolean; invokeSelection: (payload: Record<string, unknown>) => Promise<Invoked<Record<string, unknown>>> }) {
  return async (request: SavePathRequest): Promise<SaveDialogResult> => {
    if (!ports.isDesktopRuntime()) return { status: "DIALOG_FAILED" };
    const requestToken = request.requestToken;
    if (requestToken.trim() === "" || request.defaultDirectory.trim() === "") return { status: "PATH_INVALID", requestToken };
    const result = await ports.invokeSelection({
      title: request.title,
      defaultFileName: sanitizeSuggestedFileName(request.suggestedFileName),
      defaultDirectory: stripFileUrl(request.defaultDirectory),
      requestToken,
    });
    if (result.kind !== "ok") {
      const code = result.kind === "rejected" ? (result.rejection as { code?: unknown } | null)?.code : undefined;
      return { status: code === "CAPABILITY_DENIED" || code === "DIALOG_FAILED" ? code : "DIALOG_FAILED" };
    }
    const reply = result.value ?? {};
    if (reply.requestToken !== undefined && reply.requestToken !== requestToken) return { status: "DIALOG_FAILED" };
    if (typeof reply.status === "string" && PASSED_THROUGH.has(reply.status)) return reply as SaveDialogResult;
    const raw = typeof reply.path === "string" ? reply.path : "";
    const path = stripFileUrl(raw);
    if (path === "" || !isAbsolutePath(path) || path.length > MAX_SAVE_PATH || !hasMarkdownExtension(path)) {
      return path === "" ? { status: "PATH_INVALID", requestToken } : { status: "PATH_INVALID", requestToken, fileName: fileNameOf(path) };
    }
    return { status: "SELECTED", path, fileName: fileNameOf(path), requestToken, rawNativeSelectedPath: raw, normalizedSelectedPath: path };
  };
}

export const markdownFileClient = {
  async selectMarkdownFile(title = "Select a Markdown file", defaultPath?: string): Promise<OpenResult> {
    const picked = await selectFile({ title, multiple: false, filters: [{ name: markdownFileFilter.name, extensions: [...markdownFileFilter.extensions] }], defaultPath });
    if (!picked.ok) return { ok: false, errorCode: picked.status === "canceled" ? "canceled" : picked.errorCode === "not_desktop" ? "not_desktop" : "unknown" };
    const path = stripFileUrl(picked.path ?? "");
    if (path === "") return { ok: false, errorCode: "empty_path" };
    if (!hasMarkdownExtension(path)) return { ok: false, errorCode: "invalid_extension" };
    return { ok: true, path, fileName: fileNameOf(path) };
  },

  async readMarkdownFile(rawPath: string): Promise<ReadResult> {
    if (!isDesktopRuntime()) return { ok: false, errorCode: "not_desktop" };
    const path = stripFileUrl(rawPath);
    if (path === "") return { ok: false, errorCode: "empty_path" };
    if (!hasMarkdownExtension(path)) return { ok: false, errorCode: "invalid_extension" };
    const result = await invoke<{ content: string; fileName: string; sizeBytes: number }>("read_markdown_file", { filePath: path, locationMode: "external" });
    if (result.kind === "ok") return { ok: true, content: result.value.content, fileName: result.value.fileName, sizeBytes: result.value.sizeBytes };
    return { ok: false, errorCode: result.kind === "rejected" ? mapMarkdownReadFailure(result.rejection) : "not_desktop" };
  },

  selectMarkdownSavePath: createSavePathSelector({
    isDesktopRuntime,
    invokeSelection: (payload) => invoke<Record<string, unknown>>("select_markdown_save_path", payload),
  }),

  async saveMarkdownFile(rawPath: string, content: string, options: { overwriteConfirmed?: boolean } = {}): Promise<SaveResult> {
    if (!isDesktopRuntime()) return { ok: false, errorCode: "not_desktop" };
    const path = stripFileUrl(rawPath);
    if (path === "") return { ok: false, errorCode: "empty_path" };
    if (!hasMarkdownExtension(path)) return { ok: false, errorCode: "invalid_extension", fileName: fileNameOf(path) };
    const result = await invoke<{ fileName: string; sizeBytes: number; overwritten: boolean }>("save_markdown_file", { filePath: path, content, overwriteConfirmed: options.overwriteConfirmed ?? false });
    if (result.kind === "ok") return { ok: true, fileName: result.value.fileName, sizeBytes: result.value.sizeBytes, overwritten: result.value.overwritten, pathSummary: shortPathDisplay(path) };
    return { ok: false, errorCode: result.kind === "rejected" ? mapMarkdownSaveFailure(result.rejection) : "not_desktop", path, fileName: fileNameOf(path) };
  },
};

/** The command's reply, or its rejection value exactly as the backend sent it. */
export async function passThrough(cmd: string, payload: Record<string, unknown>): Promise<unknown> {
  const result = await invoke<unknown>(cmd, payload);
  if (result.kind === "ok") return result.value;
  if (result.kind === "rejected") throw result.rejection;
  throw new Error(NO_BRIDGE);
}

const pickKeys = (input: Record<string, unknown>, keys: readonly string[]): Record<string, unknown> =>
  Object.fromEntries(keys.filter((key) => input[key] !== undefined).map((key) => [key, input[key]]));

/** Pass-through calls for the manuscript services; replies and rejections come back unchanged. */
export const managedMarkdownFileClient = {
  readManuscriptFile: (input: Record<string, unknown>) => passThrough("read_markdown_file", pickKeys(input, ["filePath", "locationMode", "configuredRoot"])),
  writeCurrentManuscriptFileAtomic: (input: Record<string, unknown>) =>
    passThrough("write_current_markdown_file_atomic", pickKeys(input, ["filePath", "content", "locationMode", "configuredRoot"])),
  createManagedCandidateManuscript: (input: Record<string, unknown>) =>
    passThrough("create_managed_candidate_markdown", pickKeys(input, [
      "configuredRoot", "workspaceDirectory", "layout", "ownerType", "manuscriptChannel", "source", "occurredAt", "requestId", "expectedFileName", "content",
    ])),
  createManagedWorkspaceMarkdownCopy: (input: Record<string, unknown>) =>
    passThrough("create_managed_workspace_markdown_copy", pickKeys(input, [
      "configuredRoot", "workspaceDirectory", "manuscriptChannel", "sourceFileRefId", "expectedFileName", "content",
    ])),
};
