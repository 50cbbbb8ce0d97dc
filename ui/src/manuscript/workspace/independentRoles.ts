// What differs between the experiment's and the run's independent editor: the ids, the picker
// title, the registration question and the result texts. Kept free of window services so the
// texts can be checked on their own.
import type { IndependentOpenPreview, TerminalResult } from "./independentOpenCoordinator";

type Tr = (zh: string) => string;

export interface IndependentMessage { severity: "success" | "info" | "error"; message: string }

export interface IndependentRoleKind {
  ownerType: "experiment" | "experimentRun";
  presentationScope: string;
  consumerPrefix: string;
  participantPrefix: string;
  pickerTitle: string;
  registrationQuestion(preview: IndependentOpenPreview, tr: Tr): string;
  opened: string;
  openIncomplete: string;
  reloaded: string;
  reloadFailed: string;
  /** The refusal of a managed file that belongs to another entry, where the role names one. */
  crossOwnerManaged?: string;
}

export const CROSS_OWNER_MANAGED_CODE = "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT";
export const RUN_CROSS_OWNER_MANAGED = "所选文件属于其他业务条目的托管文稿，当前 Run 不能将其登记为托管文稿；未修改任何文件、当前稿或默认稿。";

export const EXPERIMENT_INDEPENDENT: IndependentRoleKind = {
  ownerType: "experiment", presentationScope: "experiments-page", consumerPrefix: "experiment-independent-editor", participantPrefix: "experiment-independent",
  pickerTitle: "打开实验 Markdown 文稿",
  registrationQuestion: (preview, tr) => tr(preview.locationMode === "external"
    ? "文稿已只读预览。是否登记其原始位置并打开？不会复制、移动、改名或写入文件。"
    : "文稿已只读预览。是否登记为工作区文稿并打开？不会修改当前稿或默认稿。"),
  opened: "实验文稿已打开。", openIncomplete: "实验文稿打开未完成：",
  reloaded: "独立实验文稿已从磁盘重新加载。", reloadFailed: "独立实验文稿重新加载失败。",
};

export const RUN_INDEPENDENT: IndependentRoleKind = {
  ownerType: "experimentRun", presentationScope: "experiment-runs-page", consumerPrefix: "experiment-run-independent-editor", participantPrefix: "experiment-run-independent",
  pickerTitle: "打开 Markdown 文稿",
  // The run asks with the file's facts, so the user sees exactly what is being registered.
  registrationQuestion: (preview, tr) => [
    `${tr("文件：")}${preview.fileName}`,
    `${tr("位置：")}${preview.absolutePath}`,
    `${tr("大小：")}${preview.byteLength} ${tr("字节")}`,
    `${tr("编码：")}${preview.encoding}`,
    "",
    tr("确认只登记 FileRef 元数据；不会设为当前稿或默认稿，也不会写入文件。"),
  ].join("\n"),
  opened: "Run 文稿已打开。", openIncomplete: "Run 文稿打开未完成：",
  reloaded: "独立 Run 文稿已从磁盘重新加载。", reloadFailed: "独立 Run 文稿重新加载失败。", crossOwnerManaged: RUN_CROSS_OWNER_MANAGED,
};

const CANCELLED = new Set(["picker-cancelled", "registration-declined", "operation-cancelled"]);
const FOCUSED = new Set(["current-session-reused", "independent-session-reused", "current-session-activated"]);

/** The message an independent open ends with; a focus of an open editor says nothing. */
export function independentOpenMessage(kind: IndependentRoleKind, result: Pick<TerminalResult, "status" | "errorCode">, tr: Tr): IndependentMessage | undefined {
  if (result.status === "activation-succeeded") return { severity: "success", message: tr(kind.opened) };
  if (CANCELLED.has(result.status)) return { severity: "info", message: tr("已取消打开，未产生新的持久化副作用。") };
  if (FOCUSED.has(result.status)) return undefined;
  if (kind.crossOwnerManaged && result.errorCode === CROSS_OWNER_MANAGED_CODE) return { severity: "error", message: tr(kind.crossOwnerManaged) };
  return { severity: "error", message: `${tr(kind.openIncomplete)}${result.errorCode ?? result.status}` };
}

const RUN_READ_ONLY: Record<string, Record<"current" | "independent", string>> = {
  RUN_DELETED: { current: "当前 Run 已删除；文稿仅可读取和重新加载。", independent: "所选 Run 已删除；文稿仅可读取和重新加载。" },
  PARENT_DELETED: { current: "所属实验已删除；当前 Run 文稿仅可读取和重新加载。", independent: "所属实验已删除；所选 Run 文稿仅可读取和重新加载。" },
};

/** The header notice of a run editor whose session turned read-only because its run or experiment went. */
export function runReadOnlyNotice(session: { accessMode: string; error?: { causeCode?: string } } | undefined, role: "current" | "independent"): string | undefined {
  if (!session || session.accessMode !== "read-only") return undefined;
  return RUN_READ_ONLY[session.error?.causeCode ?? ""]?.[role];
}
