// The target of an output object's "切换文稿": picked with "Switch Markdown manuscript" in the
// owner's workspace folder, read, registered as a manuscript of the owner ("managed" when it lies
// directly in that folder, else "external") and opened as an independent session (the
// independent editor's own when it already holds the file). The current file is skipped.
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { textField, type Row } from "../../data/row";
import type { OpenResult, ReadResult } from "../../services/markdownFileClient";
import type { SwitchPreview, SwitchTarget, TargetSelection } from "../workspace/switchTargetSelection";
import type { OutputWorkspaceState } from "./outputManuscriptWorkspace";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { readArchiveOutline } from "../workspace/archiveOutline";

export interface OutputSwitchTargetPorts {
  pick(title: string, defaultPath?: string): Promise<OpenResult>;
  readMarkdownFile(path: string): Promise<ReadResult>;
  registerFileRef(input: Row): Promise<{ fileRef: Row }>;
  openIndependent(ownerType: string, ownerId: string, fileRefId: string, consumerId: string): Promise<{ status: "success"; handle: string; session: { sessionKey: string }; fileName: string } | { status: "error" }>;
  /** The target's text with the file-aware reader (the session's). */
  readTarget(handle: string): Promise<{ ok: true; rawText: string } | { ok: false; message: string }>;
  /** Lets a session opened only for the switch go again. */
  close(handle: string): Promise<unknown>;
}

const TARGET_CONTENT_INVALID = "MANUSCRIPT_SWITCH_TARGET_CONTENT_INVALID";

/**
 * The target must read and its outline convert into the layer's fields before anything is asked;
 * what it converts to is the preview the confirmation shows (the current file is not touched yet).
 */
async function checkTarget(owner: { ownerType: string }, handle: string, ports: OutputSwitchTargetPorts): Promise<{ problem: string } | { preview: SwitchPreview }> {
  const read = await ports.readTarget(handle).catch(() => ({ ok: false as const, message: "" }));
  if (!read.ok) return { problem: read.message || "Target manuscript read failed." };
  const descriptor = findOutlineDescriptor({ ownerType: owner.ownerType, channel: "primary" });
  const outline = readArchiveOutline(read.rawText, descriptor);
  if (!outline.ok) return { problem: `OUTPUT_MANUSCRIPT_OUTLINE_${outline.stage.toUpperCase()}_${outline.code}` };
  return { preview: { importedKeys: descriptor.fields.filter((field) => (outline.values[field.stableKey] ?? "").trim()).map((field) => field.stableKey), notices: [] } };
}

/** Whether the file lies directly in the folder (compared by path identity; an unusable path is not). */
function directlyIn(path: string, folderIdentity: string): boolean {
  try {
    return normalizePathIdentity(path.replace(/[\\/][^\\/]*$/, "") || "/") === folderIdentity;
  } catch {
    return false;
  }
}

/** Answers the selection and, when the session was opened only for the switch, its handle. */
export async function selectOutputSwitchTarget(state: OutputWorkspaceState, ports: OutputSwitchTargetPorts, token: string): Promise<{ selection: TargetSelection; temporary?: string }> {
  const { owner, session, workspaceFolder } = state;
  if (!owner || !session) return { selection: { status: "failed", text: "Outputs manuscript workspace is unavailable." } };
  const picked = await ports.pick("Switch Markdown manuscript", workspaceFolder?.path);
  if (!picked.ok) {
    if (picked.errorCode === "canceled") return { selection: { status: "ignored" } };
    return { selection: { status: "failed", code: picked.errorCode, text: `Markdown selection failed: ${picked.errorCode}.` } };
  }
  const read = await ports.readMarkdownFile(picked.path);
  if (!read.ok) return { selection: { status: "failed", code: read.errorCode, text: `Markdown validation failed: ${read.errorCode}.` } };
  const managed = !!workspaceFolder && directlyIn(picked.path, workspaceFolder.pathIdentity);
  let fileRefId: string;
  try {
    const registered = await ports.registerFileRef({
      ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript",
      locationMode: managed ? "managed" : "external", fileType: "markdown", path: picked.path, title: picked.fileName, source: "user",
    });
    fileRefId = textField(registered.fileRef.id);
  } catch (error) {
    const code = /\b[A-Z][A-Z0-9_]{4,}\b/.exec(error instanceof Error ? error.message : String(error))?.[0] ?? "FILE_REF_REGISTER_FAILED";
    return { selection: { status: "failed", code, text: `Markdown validation failed: ${code}.` } };
  }
  if (fileRefId === session.fileRefId) return { selection: { status: "ignored" } };
  const invalid = (text: string): { selection: TargetSelection } => ({ selection: { status: "failed", code: TARGET_CONTENT_INVALID, text: text || "Target manuscript preflight failed." } });
  const held = state.independentSession;
  if (held?.fileRefId === fileRefId) {
    const checked = await checkTarget(owner, held.handle, ports);
    if ("problem" in checked) return invalid(checked.problem);
    const { handle, sessionKey, fileName } = held;
    return { selection: { status: "selected", target: { handle, sessionKey, fileName, fileRefId, preview: checked.preview } } };
  }
  const opened = await ports.openIndependent(owner.ownerType, owner.ownerId, fileRefId, `outputs-formal-switch-target:${owner.ownerType}:${owner.ownerId}:${token}`);
  if (opened.status !== "success") return { selection: { status: "failed", code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_TARGET_OPEN_FAILED" } };
  const checked = await checkTarget(owner, opened.handle, ports);
  if ("problem" in checked) {
    await ports.close(opened.handle).catch(() => undefined);
    return invalid(checked.problem);
  }
  const target: SwitchTarget = { handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId, preview: checked.preview };
  return { selection: { status: "selected", target }, temporary: opened.handle };
}
