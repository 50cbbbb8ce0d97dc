// The workspace's entry calls into the save-as driver: "另存为" of the current or the independent
// editor and, when an owner is shown, the recovery of its unresolved save-as operations. The
// driver's SAVE_AS_* codes are mapped onto the page's own codes and texts here.
import type { InvokeAnswer } from "../../services/saveAs/driver";
import type { OwnerKey } from "../../services/saveAs/lifecycle";
import type { DraftDigest, PresentCopy, SaveAsPort } from "./saveAsPort";
import type { UnresolvedOperation } from "../../services/saveAs/driver";

export type { DraftDigest };

/** The frozen draft of an editor's save-as snapshot and its digest, as a request carries them. */
export function draftOf(snapshot: unknown): { draft?: string; draftDigest?: DraftDigest } {
  const { mergedRawText: draft, snapshotSha256: sha256, snapshotByteLength: byteLength } = (snapshot ?? {}) as { mergedRawText?: unknown; snapshotSha256?: unknown; snapshotByteLength?: unknown };
  if (typeof draft !== "string") return {};
  return typeof sha256 === "string" && typeof byteLength === "number" ? { draft, draftDigest: { sha256, byteLength } } : { draft };
}

/** `detail` is the code shown after the general failure text when the page lists none of its own. */
export interface SaveAsResult { severity: "success" | "warning" | "error"; message: string; code?: string; detail?: string; targetFileName?: string }

/** A page's save-as texts: its code prefix, the texts of its own codes and its general texts. */
export interface SaveAsPageTexts {
  prefix: string;
  failures: Readonly<Record<string, string>>;
  failed: string;
  success: string;
  notPresented: string;
  unusable: string;
  recovered: string;
  listFailed: string;
}

export const EXPERIMENT_SAVE_AS_TEXTS: SaveAsPageTexts = {
  prefix: "EXPERIMENT_SAVE_AS",
  failures: {
    EXPERIMENT_SAVE_AS_SOURCE_TARGET_SAME: "请选择不同的保存位置；保存原文件请使用“保存文稿”。",
    EXPERIMENT_SAVE_AS_TARGET_EXISTS: "目标文件已存在，请选择新的文件名或路径。",
    EXPERIMENT_SAVE_AS_TARGET_REVISION_CONFLICT: "目标文件在确认后发生变化，请重新选择保存位置。",
    EXPERIMENT_SAVE_AS_OWNER_UNAVAILABLE: "当前实验不可用或已删除，无法另存文稿副本。",
    EXPERIMENT_SAVE_AS_OPERATION_IN_PROGRESS: "当前实验有未完成的文稿操作，请先完成恢复或处理冲突后重试。",
    EXPERIMENT_SAVE_AS_WRITE_BLOCKED: "当前实验有未完成的文稿操作，请先完成恢复或处理冲突后重试。",
    EXPERIMENT_SAVE_AS_SOURCE_SESSION_INVALID: "当前文稿会话已失效，请重新打开文稿后再试。",
    EXPERIMENT_SAVE_AS_PATH_INVALID: "所选保存位置不可用，请重新选择文件名或路径。",
    EXPERIMENT_SAVE_AS_PICKER_FAILED: "所选保存位置不可用，请重新选择文件名或路径。",
  },
  failed: "文稿副本保存失败，原文稿和编辑状态未改变；请重试或按提示恢复。",
  success: "文稿副本已创建，并在独立编辑器中打开。",
  notPresented: "文稿副本已创建，但独立编辑器尚未完成接管；请按提示恢复。",
  unusable: "当前所选实验文稿会话不可用于另存为。",
  recovered: "未完成的另存为操作已恢复，副本已在独立编辑器中打开。",
  listFailed: "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。",
};

/** The run's texts: the experiment's, with its own text for a recovery state it cannot read. */
export const RUN_SAVE_AS_TEXTS: SaveAsPageTexts = { ...EXPERIMENT_SAVE_AS_TEXTS, listFailed: "无法读取另存为恢复状态。" };

// The backend's and the driver's codes by the page code suffix they mean.
const SUFFIX_OF: Readonly<Record<string, string>> = {
  SAVE_AS_TARGET_ALREADY_EXISTS: "TARGET_EXISTS",
  SAVE_AS_SOURCE_TARGET_SAME: "SOURCE_TARGET_SAME",
  SAVE_AS_SOURCE_TARGET_SAME_PATH: "SOURCE_TARGET_SAME",
  SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL: "SOURCE_TARGET_SAME",
  SAVE_AS_TARGET_PROOF_MISMATCH: "TARGET_REVISION_CONFLICT",
  SAVE_AS_PATH_INVALID: "PATH_INVALID",
  SAVE_AS_PARENT_MISSING: "PATH_INVALID",
  SAVE_AS_TARGET_CANDIDATE_INVALID: "PATH_INVALID",
  SAVE_AS_PICKER_FAILED: "PICKER_FAILED",
  SAVE_AS_PERMISSION_DENIED: "PATH_INVALID",
  SAVE_AS_GUARD_CONFLICT: "OPERATION_IN_PROGRESS",
  SAVE_AS_GUARD_STALE: "OPERATION_IN_PROGRESS",
  SAVE_AS_J0_CLAIM_CONFLICT: "WRITE_BLOCKED",
  D2_UNKNOWN_SOURCE_UNRESOLVED: "WRITE_BLOCKED",
  SAVE_AS_SOURCE_SNAPSHOT_INVALID: "SOURCE_SESSION_INVALID",
  SAVE_AS_OPERATION_STALE: "SOURCE_SESSION_INVALID",
  SAVE_AS_OWNER_UNAVAILABLE: "OWNER_UNAVAILABLE",
};

/** The page's code for a driver code: the page's own when it lists one, else the code unchanged. */
export function pageCodeOf(texts: SaveAsPageTexts, code: string): string {
  const suffix = SUFFIX_OF[code];
  const mapped = suffix ? `${texts.prefix}_${suffix}` : code;
  return texts.failures[mapped] !== undefined ? mapped : code;
}

/** The window-P policy under which a copy stranded before its presentation is contained (reviews, literature). */
export const WINDOW_P_FAIL_CLOSED_POLICY = "window_p_fail_closed_v1";

/** The text of a contained recovery: the copy may exist, and the operation is not continued by itself. */
export function saveAsContainmentText(code: string): string {
  return code === "SAVE_AS_RUNTIME_GENERATION_STALE" || code === "SAVE_AS_SOURCE_SNAPSHOT_INVALID"
    ? "目标文件可能已经创建，但异常退出导致本次 Save As 未完成正式终态，系统未自动继续该操作。"
    : `另存为恢复未完成：${code}`;
}

/** A finalized copy the independent editor did not take: it is registered, and the page says why. */
export const COPY_NOT_INSTALLED_TEXTS: Readonly<Record<"occupied" | "retained", string>> = {
  occupied: "副本已创建并登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。",
  retained: "副本已创建并登记；源文稿在另存为期间有了新的更改，已保留在独立编辑器中。可通过“打开文稿”打开副本。",
};

/**
 * A recovered copy the independent editor did not take: it is finalized and registered, and the
 * page says why it is not shown (an editor with unsaved text is never replaced).
 */
export function recoveredNotOpenedText(reason: "occupied" | "retained" | "gone" | undefined): string {
  return reason === "occupied"
    ? "未完成的另存为操作已恢复，副本已登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。"
    : "未完成的另存为操作已恢复，副本已登记，但未能在独立编辑器中打开。可通过“打开文稿”打开副本。";
}

/** The page's text for a driver answer; a cancel says nothing. */
export function saveAsResultOf(texts: SaveAsPageTexts, answer: InvokeAnswer, presented: boolean, ownerWritable: boolean): SaveAsResult | undefined {
  if (answer.status === "canceled") return undefined;
  if (answer.status === "success") {
    const named = { targetFileName: answer.targetFileName };
    if (answer.notInstalled === "occupied" || answer.notInstalled === "retained") return { severity: "warning", message: COPY_NOT_INSTALLED_TEXTS[answer.notInstalled], ...named };
    return answer.installed ?? presented ? { severity: "success", message: texts.success, ...named } : { severity: "warning", message: texts.notPresented, ...named };
  }
  const raw = answer.status === "failed" ? answer.failure.code : answer.errorCode;
  const code = pageCodeOf(texts, !ownerWritable && answer.status === "failed" ? "SAVE_AS_OWNER_UNAVAILABLE" : raw);
  const severity = answer.status === "failed" && !/CONFLICT|IN_PROGRESS|WRITE_BLOCKED/.test(code) ? "error" : "warning";
  const own = texts.failures[code];
  return own ? { severity, message: own, code } : { severity, message: texts.failed, code, detail: code };
}

export interface SessionCopyInput {
  owner: OwnerKey;
  role: "current" | "independent";
  /** The role's session; undefined when the role has nothing that can be copied. */
  source?: { handle: string; encoding?: string; fileName?: string };
  draft?: string;
  draftDigest?: DraftDigest;
  fallbackFileName: string;
  /** The save dialog's title, in the person's language. */
  pickerTitle: string;
  ownerWritable: () => boolean;
  present: PresentCopy;
  refuseTarget?: (path: string) => string | null;
}

/** Saves the role's session as a copy through the driver and answers with the page's text. */
export async function saveSessionCopy(port: SaveAsPort, texts: SaveAsPageTexts, input: SessionCopyInput): Promise<SaveAsResult | undefined> {
  const { source } = input;
  if (!source?.encoding || !source.fileName) return { severity: "error", message: texts.unusable };
  let presented = false;
  let answer: InvokeAnswer;
  try {
    answer = await port.saveSession({
      owner: input.owner, role: input.role, handle: source.handle, pickerTitle: input.pickerTitle, fallbackFileName: input.fallbackFileName,
      ownerWritable: input.ownerWritable, ...(input.draft !== undefined ? { draft: input.draft, ...(input.draftDigest ? { draftDigest: input.draftDigest } : {}) } : {}),
      ...(input.refuseTarget ? { refuseTarget: input.refuseTarget } : {}),
      present: async (handle, fileName, disposition, copy) => {
        const outcome = await input.present(handle, fileName, disposition, copy);
        presented = outcome === true || (typeof outcome === "object" && outcome.installed);
        return typeof outcome === "boolean" ? (outcome ? { installed: true } : { installed: false, reason: "occupied" }) : outcome;
      },
    });
  } catch {
    answer = { status: "failed", failure: { code: "SAVE_AS_RESPONSE_UNKNOWN", writeApplied: "unknown" } };
  }
  return saveAsResultOf(texts, answer, presented, input.ownerWritable());
}

/** How a sweep ended: what to show, whether the owner's operations could be listed, and what stays listed. */
export interface SweepAnswer {
  result?: SaveAsResult;
  listFailed: boolean;
  left: UnresolvedOperation[];
}

/**
 * Recovers the owner's unresolved save-as operations one by one, oldest first. One that is
 * contained or fails does not hold back the others (it stays listed and is tried again on the
 * next showing); the first such one is what the page shows, then a copy that was recovered but
 * not opened, else the recovered text. Undefined when the owner stopped being shown meanwhile.
 */
export async function recoverUnresolvedCopies(
  port: SaveAsPort, texts: SaveAsPageTexts, owner: OwnerKey, present: PresentCopy, stillShown: () => boolean,
): Promise<SweepAnswer | undefined> {
  let unresolved: readonly UnresolvedOperation[];
  try {
    unresolved = await port.listUnresolved(owner);
  } catch {
    return { result: { severity: "error", message: texts.listFailed }, listFailed: true, left: [] };
  }
  let recovered = false;
  let firstFailure: SaveAsResult | undefined;
  let notOpened: SaveAsResult | undefined;
  const left: UnresolvedOperation[] = [];
  for (const listed of unresolved) {
    const { operationId } = listed;
    if (!stillShown()) return undefined;
    const answer = await port.recover(owner, operationId, present).catch(() => ({ status: "error" as const, errorCode: "SAVE_AS_RESPONSE_UNKNOWN" }));
    if (!stillShown()) return undefined;
    if (answer.status === "success") {
      if (answer.installed === false) notOpened ??= { severity: "warning", message: recoveredNotOpenedText(answer.notInstalled), targetFileName: answer.targetFileName };
      else recovered = true;
      continue;
    }
    left.push(listed);
    const code = "errorCode" in answer ? answer.errorCode : answer.blockingCode;
    const own = texts.failures[pageCodeOf(texts, code)];
    firstFailure ??= { severity: answer.status === "contained" ? "warning" : "error", message: own ?? texts.failed, code, ...(own ? {} : { detail: code }) };
  }
  const result = firstFailure ?? notOpened ?? (recovered ? { severity: "success" as const, message: texts.recovered } : undefined);
  return { ...(result ? { result } : {}), listFailed: false, left };
}
