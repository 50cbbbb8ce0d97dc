// The attachment composer's rules: the one local text file for the next call only, checked in a
// fixed order before and after it is read, and the managed materials the backend lists.
import { trimWhiteSpace } from "../../data/paths/text";
import { textField } from "../../data/row";
import type { AiOneShotAttachment } from "./slotContract";

export type AttachmentFailureKind = "unreadable" | "unsupported_type" | "too_large";
export interface AttachmentFailure { kind: AttachmentFailureKind; message: string }

const MESSAGES: Record<AttachmentFailureKind, string> = {
  unreadable: "文件当前无法读取",
  unsupported_type: "当前附件类型暂不支持",
  too_large: "当前附件大小超过本次调用支持范围",
};

export const ONE_SHOT_ACCEPT = ".md,.txt,text/markdown,text/plain";
export const MAX_ATTACHMENT_BYTES = 65_536;
export const MAX_ATTACHMENT_CHARACTERS = 32_000;
const MAX_NAME_CHARACTERS = 255;

const fail = (kind: AttachmentFailureKind): AttachmentFailure => ({ kind, message: MESSAGES[kind] });
const FORBIDDEN_NAME = /[/\\\u0000-\u001f\u007f]/u;

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The checks that need only the file's name and size (run as soon as the file is chosen). */
export function checkChosenFile(file: { name: string; size: number }): AttachmentFailure | null {
  const name = trimWhiteSpace(file.name);
  const nameLength = Array.from(name).length;
  if (nameLength < 1 || nameLength > MAX_NAME_CHARACTERS || FORBIDDEN_NAME.test(name)) return fail("unreadable");
  const extension = extensionOf(name);
  if (extension !== "md" && extension !== "txt") return fail("unsupported_type");
  if (!Number.isSafeInteger(file.size) || file.size <= 0) return fail("unreadable");
  if (file.size > MAX_ATTACHMENT_BYTES) return fail("too_large");
  return null;
}

/** Every check in table order, over the bytes read; the accepted file as the next call's attachment. */
export function checkReadFile(file: { name: string; size: number }, bytes: Uint8Array): { ok: true; attachment: AiOneShotAttachment } | { ok: false; failure: AttachmentFailure } {
  const chosen = checkChosenFile(file);
  if (chosen) return { ok: false, failure: chosen };
  if (bytes.byteLength !== file.size) return { ok: false, failure: fail("unreadable") };
  let text: string;
  try {
    // A byte order mark is part of the text, not stripped.
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return { ok: false, failure: fail("unsupported_type") };
  }
  if (trimWhiteSpace(text) === "" || text.includes("\u0000")) return { ok: false, failure: fail("unreadable") };
  if (Array.from(text).length > MAX_ATTACHMENT_CHARACTERS) return { ok: false, failure: fail("too_large") };
  const name = trimWhiteSpace(file.name);
  return {
    ok: true,
    attachment: { name, mediaType: extensionOf(name) === "md" ? "text/markdown" : "text/plain", text, byteLength: bytes.byteLength },
  };
}

// ---- managed attachments

export interface AttachmentFileRef {
  fileRefId: string;
  displayName: string;
  resourceKind: string;
  fileType: string;
  availabilityStatus: string;
  materialReadStatus: string;
  materialPromptReservationCharacters: number;
  materialFreshnessReceipt: { fileRefId?: string; receiptVersion?: string; sourceToken?: string } | null;
}

export interface AttachmentList {
  fileRefs: AttachmentFileRef[];
  /** null when the backend gave no usable limit. */
  limit: number | null;
  supportedExtensions: string[];
}

const SOURCE_TOKEN = /^[0-9a-f]{64}$/;

/** A material can be chosen when it is an available, readable file with a positive prompt reservation and a fresh receipt. */
export function isChoosable(ref: AttachmentFileRef): boolean {
  const receipt = ref.materialFreshnessReceipt;
  return (
    ref.resourceKind === "file" &&
    ref.availabilityStatus === "available" &&
    ref.materialReadStatus === "supported" &&
    Number.isFinite(ref.materialPromptReservationCharacters) && ref.materialPromptReservationCharacters > 0 &&
    !!receipt && receipt.receiptVersion === "material-source-v1" && typeof receipt.sourceToken === "string" && SOURCE_TOKEN.test(receipt.sourceToken)
  );
}

export type ManagedToggle =
  | { kind: "changed"; selection: string[] }
  | { kind: "refused"; title: string; message: string };

export function toggleManagedAttachment(selection: readonly string[], ref: AttachmentFileRef, limit: number | null): ManagedToggle {
  if (selection.includes(ref.fileRefId)) return { kind: "changed", selection: selection.filter((id) => id !== ref.fileRefId) };
  if (!isChoosable(ref)) return { kind: "refused", title: "附件不可用", message: `${ref.displayName} 当前不可用；仅支持可读取的 .txt 或 .md 文本。` };
  if (limit === null) return { kind: "refused", title: "已达到附件上限", message: "当前无法确认附件上限，请稍后重试。" };
  if (selection.length >= limit) return { kind: "refused", title: "已达到附件上限", message: `每次最多选择 ${limit} 份附件。` };
  return { kind: "changed", selection: [...selection, ref.fileRefId] };
}

/** The backend's reply read defensively: entries without an id are dropped, a missing limit is unknown. */
export function readAttachmentList(reply: unknown): AttachmentList {
  const row = (reply ?? {}) as Record<string, unknown>;
  const refs = Array.isArray(row.fileRefs) ? (row.fileRefs as Record<string, unknown>[]) : [];
  const limit = row.effectiveReadableSelectionLimit;
  return {
    fileRefs: refs.filter((ref) => textField(ref.fileRefId) !== "").map((ref) => ({
      fileRefId: textField(ref.fileRefId),
      displayName: textField(ref.displayName) || textField(ref.fileRefId),
      resourceKind: textField(ref.resourceKind),
      fileType: textField(ref.fileType),
      availabilityStatus: textField(ref.availabilityStatus),
      materialReadStatus: textField(ref.materialReadStatus),
      materialPromptReservationCharacters: typeof ref.materialPromptReservationCharacters === "number" ? ref.materialPromptReservationCharacters : 0,
      materialFreshnessReceipt: (ref.materialFreshnessReceipt ?? null) as AttachmentFileRef["materialFreshnessReceipt"],
    })),
    limit: typeof limit === "number" && Number.isSafeInteger(limit) && limit >= 0 ? limit : null,
    supportedExtensions: Array.isArray(row.supportedExtensions) ? (row.supportedExtensions as unknown[]).filter((e): e is string => typeof e === "string") : [],
  };
}
