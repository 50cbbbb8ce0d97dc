// The shell's report of every quick analysis that reached its end: one page message per run and
// outcome, shown on the page of the owner it ran for.
import type { FeedbackScope, FeedbackSeverity, WriteFeedbackEntry } from "../../data/feedbackStore";

export type QuickAnalysisPhase = "QUEUED" | "PREPARING" | "STREAMING" | "PUBLISHING" | "TERMINAL";
export type QuickAnalysisTerminalState = "SUCCEEDED" | "TERMINAL_EFFECT_OUTCOME_UNKNOWN" | "FAILED";

export interface QuickAnalysisRunSnapshot {
  runId: string;
  ownerType: string;
  ownerId: string;
  channel: string;
  projectId?: string;
  phase: QuickAnalysisPhase;
  terminalState?: QuickAnalysisTerminalState;
  conversationId?: string;
  quickAnalysisCallAttemptIds: string[];
  candidateFileRefId?: string;
  candidateTerminalCommitState?: string;
  /** The provider reported a truncated answer; the candidate keeps what arrived. */
  outputIncompleteNotice?: boolean;
  errorCode?: string;
  errorMessage?: string;
}

export const READBACK_CONFIRMED = "POST_PUBLISH_READBACK_CONFIRMED";
const READBACK_REQUIRED = "QUICK_ANALYSIS_TERMINAL_CANDIDATE_READBACK_REQUIRED";

const FIXED_SUMMARIES: Record<string, string> = {
  QUICK_ANALYSIS_SCOPE_UNAVAILABLE: "AI生成未开始：当前对象没有可用于本次分析的课题，请先确认课题关联。",
  QUICK_ANALYSIS_PROJECT_UNAVAILABLE: "AI生成未开始：所选课题当前不可用，请重新选择课题后再试。",
  QUICK_ANALYSIS_SCOPE_MISMATCH: "AI生成未开始：当前课题与对象的正式关联不一致，请确认关联后再试。",
  [READBACK_REQUIRED]: "AI分析已停止：候选文稿的写入结果未能安全确认，请先检查本页状态。",
  TERMINAL_EFFECT_OUTCOME_UNKNOWN: "AI分析结果暂时无法确认，系统已停止自动重试；请先检查本页状态。",
};
const CONFIGURATION = /auth|credential|api.?key|permission|unauthorized|forbidden|invalid_request_error|\b40[13]\b|deepseek/i;
const CONNECTION = /timeout|timed out|network|connection|fetch|离线|网络|连接/i;

/** The one-line summary of a failed or uncertain run, by the first rule that matches. */
export function failureSummary(code: string | undefined, message: string | undefined): string {
  const fixed = code ? FIXED_SUMMARIES[code] : undefined;
  if (fixed) return fixed;
  const text = [code ?? "", message ?? ""].join(" ");
  if (CONFIGURATION.test(text)) return "AI 服务暂时无法使用，请检查当前模型配置或稍后重试。";
  if (CONNECTION.test(text)) return "AI 服务连接未完成，请检查网络后重试。";
  return "AI 分析未完成，请稍后重试；如持续失败，请检查 AI 设置。";
}

const pageOf = (ownerType: string): string =>
  ownerType === "experiment" || ownerType === "experimentRun" ? "experiments" : ownerType === "literature" ? "literature" : ownerType === "review" ? "reviews" : "outputs";

export interface QuickAnalysisMessage {
  severity: FeedbackSeverity;
  title: string;
  summary?: string;
  reason?: string;
  details: string[];
  dedupeKey: string;
  operation: "quickAnalysis.run";
  operationLabel: "Quick Analysis";
  scope: FeedbackScope;
}

export function quickAnalysisMessage(run: QuickAnalysisRunSnapshot): QuickAnalysisMessage {
  const scope: FeedbackScope = {
    classification: "owner", page: pageOf(run.ownerType), ...(run.projectId ? { projectId: run.projectId } : {}),
    ownerType: run.ownerType, ownerId: run.ownerId, channel: run.channel,
  };
  const base = { dedupeKey: `quick-analysis:${run.runId}`, operation: "quickAnalysis.run" as const, operationLabel: "Quick Analysis" as const, scope };
  const confirmed = run.terminalState === "SUCCEEDED" && !!run.candidateFileRefId && run.candidateTerminalCommitState === READBACK_CONFIRMED;
  if (confirmed) return { ...base, severity: "success", title: "AI分析完成，已创建候选文稿。", details: [] };
  const details = [`Owner/channel: ${run.ownerType}:${run.ownerId}/${run.channel}`, `Run: ${run.runId}`, `Phase: ${run.phase}`];
  if (run.conversationId) details.push(`Conversation: ${run.conversationId}`);
  if (run.quickAnalysisCallAttemptIds.length > 0) details.push(`Quick CallAttempts: ${run.quickAnalysisCallAttemptIds.join(", ")}`);
  if (run.candidateFileRefId) details.push(`Candidate FileRef: ${run.candidateFileRefId}`);
  if (run.outputIncompleteNotice) details.push("Provider reported a truncated response; the nonempty body was preserved as a candidate for review.");
  if (run.terminalState === "TERMINAL_EFFECT_OUTCOME_UNKNOWN") {
    return { ...base, severity: "warning", title: "AI分析候选发布结果不确定，已停止自动重试。", summary: failureSummary(run.errorCode, run.errorMessage), reason: run.errorCode, details };
  }
  const code = run.errorCode ?? (run.terminalState === "SUCCEEDED" ? READBACK_REQUIRED : undefined);
  return { ...base, severity: "error", title: "AI分析未完成，未确认候选文稿闭环。", summary: failureSummary(code, run.errorMessage), reason: code, details };
}

export const messageSignature = (message: QuickAnalysisMessage): string =>
  JSON.stringify([message.severity, message.title, message.summary ?? null, message.reason ?? null]);

export interface RunSource {
  subscribe(listener: (run: QuickAnalysisRunSnapshot) => void): () => void;
}

export interface FeedSink {
  push(entry: WriteFeedbackEntry): void;
}

/** Pushes one page message per terminal run and outcome; a repeated snapshot of the same outcome adds nothing. */
export function createQuickAnalysisFeed(source: RunSource, sink: FeedSink, now: () => string = () => new Date().toISOString()) {
  const lastSignature = new Map<string, string>();
  let unsubscribe: (() => void) | undefined;
  let references = 0;
  const start = () => {
    unsubscribe ??= source.subscribe((run) => {
      if (run.phase !== "TERMINAL") return;
      const message = quickAnalysisMessage(run);
      const signature = messageSignature(message);
      if (lastSignature.get(run.runId) === signature) return;
      lastSignature.set(run.runId, signature);
      sink.push({
        id: `${message.dedupeKey}:${lastSignature.size}:${Date.now()}`, severity: message.severity, title: message.title,
        ...(message.summary === undefined ? {} : { summary: message.summary }), ...(message.reason === undefined ? {} : { reason: message.reason }),
        operation: message.operation, operationLabel: message.operationLabel, dedupeKey: message.dedupeKey, details: message.details,
        affectedEntities: [], affectedScopes: [], createdAt: now(), source: "pageMessage", scope: message.scope,
      });
    });
  };
  const stop = () => {
    unsubscribe?.();
    unsubscribe = undefined;
  };
  return {
    start,
    stop,
    /** The first reference starts the feed, the last release stops it; each release works once. */
    acquire(): () => void {
      references += 1;
      if (references === 1) start();
      let released = false;
      return () => {
        if (released) return;
        released = true;
        references -= 1;
        if (references === 0) stop();
      };
    },
  };
}
