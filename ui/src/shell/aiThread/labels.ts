// The thread's own texts, each a Chinese and English pair.
export const THREAD_LABELS = {
  stop: ["停止生成", "Stop generating"],
  stopped: ["已停止", "Stopped"],
  heldElsewhere: ["另一个对话的 AI 请求尚未结束，结束后才能在此发送。", "An AI request in another conversation is still running; you can send here once it ends."],
  goToHolder: ["转到该对话", "Go to that conversation"],
  streaming: ["正在生成…", "Generating…"],
  retry: ["重试", "Retry"],
  regenerate: ["重新生成", "Regenerate"],
  failedTurn: ["本次回答未完成", "This answer did not complete"],
  // Between a label and what follows it on the same line.
  colon: ["：", ": "],
  truncated: ["回答已达到 12,000 字符上限，后续内容未显示。", "The answer reached the 12,000-character limit; the rest is not shown."],
  you: ["你", "You"],
  assistant: ["AI", "AI"],
  emptyThread: ["还没有消息。输入问题开始对话。", "No messages yet. Type a question to start."],
  noConversation: ["请先选择或新建一个对话。", "Select or create a conversation first."],
  callFailed: ["AI 调用失败", "The AI call failed"],
  genericFailure: ["AI 请求未完成，请稍后重试。", "The AI request did not complete. Try again later."],
  contextRequestTitle: ["AI 请求更多上下文", "The assistant asks for more context"],
  contextRequestReason: ["原因", "Reason"],
  approve: ["批准并继续", "Approve and continue"],
  reject: ["拒绝", "Reject"],
  stale: ["已失效", "Stale"],
  approved: ["已批准", "Approved"],
  rejected: ["已拒绝", "Rejected"],
  resultsTitle: ["待确认的建议", "Suggestions to confirm"],
  resultsEmpty: ["当前对话没有待确认的建议。", "This conversation has no suggestions to confirm."],
  confirm: ["确认执行", "Confirm"],
  dismiss: ["忽略", "Dismiss"],
  edit: ["编辑", "Edit"],
  save: ["保存", "Save"],
  cancel: ["取消", "Cancel"],
  confirmed: ["已执行", "Confirmed"],
  dismissed: ["已忽略", "Dismissed"],
  failed: ["执行失败", "Failed"],
  resultFailed: ["建议未能执行", "The suggestion could not be executed"],
  contextEmpty: ["生成上下文后会在这里显示预览。", "The context preview appears here once it is built."],
  contextEditorLabel: ["上下文（Markdown）", "Context (Markdown)"],
  image: ["图片", "Image"],
  quickAnalysisRunning: ["AI分析进行中…", "AI analysis running…"],
  recordMissing: ["未找到此记录", "Record not found"],
  recordReading: ["正在读取记录名称…", "Reading the record's name…"],
  recordUnreadable: ["无法读取记录名称", "The record's name could not be read"],
  analysisRequest: ["分析文稿「{name}」，写出候选文稿供审阅。", "Analyse the manuscript “{name}” and write a candidate manuscript for review."],
  analysisRequestUnnamed: ["分析当前文稿，写出候选文稿供审阅。", "Analyse the current manuscript and write a candidate manuscript for review."],
} as const satisfies Record<string, readonly [string, string]>;

export type ThreadLabel = keyof typeof THREAD_LABELS;

/** The label in the language the given chooser picks. */
export function labelText(pick: (zh: string, en: string) => string, label: ThreadLabel): string {
  const [zh, en] = THREAD_LABELS[label];
  return pick(zh, en);
}

/** The label, then the detail after a colon of the language (none without a detail). */
export function labelWithDetail(pick: (zh: string, en: string) => string, label: ThreadLabel, detail: string | undefined): string {
  return detail ? `${labelText(pick, label)}${labelText(pick, "colon")}${detail}` : labelText(pick, label);
}
