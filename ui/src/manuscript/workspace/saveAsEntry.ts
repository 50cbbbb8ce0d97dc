// The workspace's entry calls into the save-as driver: "另存为" of the current or the independent
// editor and, when an owner is shown, the recovery of its unresolved save-as operations. The
// driver itself (picking the target, writing the copy, presenting it) is a port; the editor's
// save-as slots stay disabled until a driver is wired.

export interface SaveAsAnswer {
  status: string;
  errorCode?: string;
  sessionKey?: string;
  targetFileName?: string;
}

export interface RecoverAnswer { status: string; blockingCode?: string; errorCode?: string; message?: string }

export interface SaveAsDriverPort {
  saveAs(input: { ownerId: string; sourceSessionKey: string; sourceWindowRole: "current" | "independent"; pickerTitle: string; frozenDraftSnapshot?: string }): Promise<SaveAsAnswer>;
  listUnresolved(ownerId: string): Promise<readonly { operationId: string; phase: string }[]>;
  recover(operationId: string, ownerId: string): Promise<RecoverAnswer>;
}

export interface SaveAsResult { severity: "success" | "warning" | "error"; message: string; targetFileName?: string }

const FAILURE_TEXTS: Record<string, string> = {
  EXPERIMENT_SAVE_AS_SOURCE_TARGET_SAME: "请选择不同的保存位置；保存原文件请使用“保存文稿”。",
  EXPERIMENT_SAVE_AS_TARGET_EXISTS: "目标文件已存在，请选择新的文件名或路径。",
  EXPERIMENT_SAVE_AS_TARGET_REVISION_CONFLICT: "目标文件在确认后发生变化，请重新选择保存位置。",
  EXPERIMENT_SAVE_AS_OWNER_UNAVAILABLE: "当前实验不可用或已删除，无法另存文稿副本。",
  EXPERIMENT_SAVE_AS_OPERATION_IN_PROGRESS: "当前实验有未完成的文稿操作，请先完成恢复或处理冲突后重试。",
  EXPERIMENT_SAVE_AS_WRITE_BLOCKED: "当前实验有未完成的文稿操作，请先完成恢复或处理冲突后重试。",
  EXPERIMENT_SAVE_AS_SOURCE_SESSION_INVALID: "当前文稿会话已失效，请重新打开文稿后再试。",
  EXPERIMENT_SAVE_AS_PATH_INVALID: "所选保存位置不可用，请重新选择文件名或路径。",
  EXPERIMENT_SAVE_AS_PICKER_FAILED: "所选保存位置不可用，请重新选择文件名或路径。",
};
const FAILED = "文稿副本保存失败，原文稿和编辑状态未改变；请重试或按提示恢复。";

/**
 * Saves the source session's text as a copy through the driver. `source` is undefined when the
 * role has no session that can be copied (no encoding or file name); a cancel says nothing.
 */
export async function saveExperimentCopy(
  driver: SaveAsDriverPort,
  input: { experimentId: string; role: "current" | "independent"; source?: { sessionKey: string; encoding?: string; fileName?: string }; frozenDraftSnapshot?: string },
  presentedAsIndependent: (sessionKey: string) => boolean,
): Promise<SaveAsResult | undefined> {
  const { source } = input;
  if (!source?.encoding || !source.fileName) return { severity: "error", message: "当前所选实验文稿会话不可用于另存为。" };
  let answer: SaveAsAnswer;
  try {
    answer = await driver.saveAs({
      ownerId: input.experimentId, sourceSessionKey: source.sessionKey, sourceWindowRole: input.role, pickerTitle: "另存为",
      ...(input.frozenDraftSnapshot !== undefined ? { frozenDraftSnapshot: input.frozenDraftSnapshot } : {}),
    });
  } catch {
    answer = { status: "error" };
  }
  const named = answer.targetFileName ? { targetFileName: answer.targetFileName } : {};
  if (answer.status === "canceled") return undefined;
  if (answer.status === "success") {
    return answer.sessionKey && presentedAsIndependent(answer.sessionKey)
      ? { severity: "success", message: "文稿副本已创建，并在独立编辑器中打开。", ...named }
      : { severity: "warning", message: "文稿副本已创建，但独立编辑器尚未完成接管；请按提示恢复。", ...named };
  }
  const severity = answer.status === "conflict" || answer.status === "recovery-required" ? "warning" : "error";
  return { severity, message: FAILURE_TEXTS[answer.errorCode ?? ""] ?? FAILED, ...named };
}

/**
 * Recovers the owner's unresolved save-as operations one by one, first the one the driver lists
 * first; a contained or failed one is reported and stops the rest.
 */
export async function recoverUnresolvedCopies(driver: SaveAsDriverPort, ownerId: string, stillShown: () => boolean): Promise<SaveAsResult | undefined> {
  let unresolved: readonly { operationId: string }[];
  try {
    unresolved = await driver.listUnresolved(ownerId);
  } catch {
    return { severity: "error", message: "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。" };
  }
  let recovered = false;
  for (const { operationId } of unresolved) {
    if (!stillShown()) return undefined;
    const answer = await driver.recover(operationId, ownerId).catch((): RecoverAnswer => ({ status: "error" }));
    if (!stillShown()) return undefined;
    if (answer.status !== "success") {
      return { severity: answer.status === "contained" ? "warning" : "error", message: answer.message ?? FAILED };
    }
    recovered = true;
  }
  return recovered ? { severity: "success", message: "未完成的另存为操作已恢复，副本已在独立编辑器中打开。" } : undefined;
}
