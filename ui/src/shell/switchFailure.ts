// Classification of a failed manuscript switch into what the user is told and what they can do.

export type SwitchFailureCategory =
  | "RECOVERY_REQUIRED" | "INCOMPLETE_REFRESH" | "STALE_OR_CHANGED" | "SESSION_UNAVAILABLE" | "IN_PROGRESS" | "CONFLICT" | "UNEXPECTED_OR_UNKNOWN";

export interface SwitchFailureClassification {
  category: SwitchFailureCategory;
  summary: string;
  action: "none" | "reload" | "reopen" | "wait";
}

const STALE_CODES = new Set([
  "FORMAL_SWITCH_TOKEN_STALE", "EXPERIMENT_FORMAL_SWITCH_OWNER_CHANGED", "EXPERIMENT_FORMAL_SWITCH_CURRENT_CHANGED", "EXPERIMENT_FORMAL_SWITCH_DEFAULT_CHANGED",
  "EXPERIMENT_FORMAL_SWITCH_TARGET_CHANGED", "EXPERIMENT_FORMAL_SWITCH_TOKEN_EXPIRED", "EXPERIMENT_FORMAL_SWITCH_TOKEN_USED", "EXPERIMENT_FORMAL_SWITCH_CURRENT_BASELINE_MISSING",
  "EXPERIMENT_FORMAL_SWITCH_TARGET_BASELINE_MISSING", "EXPERIMENT_FORMAL_SWITCH_CURRENT_PHYSICAL_REVISION_CHANGED", "EXPERIMENT_FORMAL_SWITCH_TARGET_PHYSICAL_REVISION_CHANGED",
]);
const SESSION_CODES = new Set([
  "EXPERIMENT_CURRENT_RAW_SESSION_MISSING", "EXPERIMENT_FORMAL_SWITCH_RUNTIME_IDENTITY_INVALID", "EXPERIMENT_FORMAL_SWITCH_CURRENT_RUNTIME_SESSION_UNAVAILABLE",
  "EXPERIMENT_FORMAL_SWITCH_TARGET_RUNTIME_SESSION_UNAVAILABLE", "EXPERIMENT_FORMAL_SWITCH_CURRENT_RUNTIME_IDENTITY_REPLACED", "EXPERIMENT_FORMAL_SWITCH_TARGET_RUNTIME_IDENTITY_REPLACED",
]);

export const MANUSCRIPT_SWITCH_OPERATIONS = [
  "experiment.manuscript.switch", "experiment.manuscript.switchNoOp", "experiment.manuscript.switchCanceled", "experiment.manuscript.switchConfirmCanceled",
  "experiment.manuscript.externalRegistrationCanceled", "experimentRun.manuscript.formalSwitch", "experimentRun.manuscript.formalSwitchNoop", "literature.manuscript.switch",
  "review.manuscript.setCurrent", "output.markdown.switch", "experiment.manuscript.selectSwitch", "experiment.manuscript.switchPreflight",
  "experiment.manuscript.switchConfirm", "experiment.manuscript.switchRefresh", "experimentRun.manuscript.formalSwitchPreflight",
  "experimentRun.manuscript.formalSwitchRecovery", "experimentRun.manuscript.formalSwitchFailed", "experimentRun.manuscript.formalSwitchStale",
] as const;

type Pair = readonly [string, string];
type Failure = Record<string, unknown> & { sideEffectSummary?: { databaseCommitted?: unknown } };

export interface ClassifyOptions {
  reload?: boolean;
  reopen?: boolean;
  wait?: boolean;
  /** Given a translator, the Chinese text goes through it; otherwise the English text is used. */
  translate?: (zh: string) => string;
}

export function classifyManuscriptSwitchFailure(failure: unknown, options: ClassifyOptions = {}): SwitchFailureClassification {
  const value = (failure && typeof failure === "object" ? failure : {}) as Failure;
  const codes = new Set([value.code, value.errorCode, value.causeCode].filter((code): code is string => typeof code === "string"));
  const has = (...wanted: string[]) => wanted.some((code) => codes.has(code));
  const text = ([zh, en]: Pair) => (options.translate ? options.translate(zh) : en);
  const result = (category: SwitchFailureCategory, pair: Pair, action: SwitchFailureClassification["action"] = "none") => ({ category, summary: text(pair), action });

  if (value.status === "recovery-required" || value.recoveryRequired === true || has("FORMAL_SWITCH_RECOVERY_PENDING")) {
    return result("RECOVERY_REQUIRED", ["文稿切换需要恢复处理。", "The manuscript switch needs recovery."]);
  }
  if (value.sideEffectSummary?.databaseCommitted === true || has("EXPERIMENT_FORMAL_SWITCH_PAGE_REFRESH_FAILED")) {
    return result("INCOMPLETE_REFRESH", ["当前稿已切换，但显示信息尚未更新完成。", "The current manuscript has switched, but its displayed information has not finished updating."]);
  }
  if ([...codes].some((code) => STALE_CODES.has(code)) || value.status === "stale") {
    return options.reload
      ? result("STALE_OR_CHANGED", ["文稿状态已变化，请重新加载后确认切换。", "The manuscript state has changed. Reload before confirming the switch."], "reload")
      : result("STALE_OR_CHANGED", ["文稿状态已变化，切换未完成。", "The manuscript state has changed; the switch did not complete."]);
  }
  if ([...codes].some((code) => SESSION_CODES.has(code))) {
    return options.reopen
      ? result("SESSION_UNAVAILABLE", ["文稿会话已不可用，请重新打开当前稿和目标稿。", "The manuscript session is unavailable. Reopen the current and target manuscripts."], "reopen")
      : result("SESSION_UNAVAILABLE", ["文稿会话已不可用，切换未完成。", "The manuscript session is unavailable; the switch did not complete."]);
  }
  if (has("FORMAL_SWITCH_RESOURCE_BUSY", "MANUSCRIPT_OPERATION_IN_PROGRESS")) {
    return options.wait
      ? result("IN_PROGRESS", ["另一项文稿操作仍在进行，请等待完成。", "Another manuscript operation is in progress. Wait for it to finish."], "wait")
      : result("IN_PROGRESS", ["另一项文稿操作仍在进行，切换未完成。", "Another manuscript operation is in progress; the switch did not complete."]);
  }
  if (value.status === "conflict" || value.recoverability === "resolve-conflict" || has("EXPERIMENT_FORMAL_SWITCH_CURRENT_DIRTY", "EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY")) {
    return result("CONFLICT", ["文稿存在冲突或未保存修改，请先处理当前文稿状态。", "The manuscript has a conflict or unsaved changes. Resolve its current state first."]);
  }
  return result("UNEXPECTED_OR_UNKNOWN", ["文稿切换未完成。", "The manuscript switch did not complete."]);
}
