import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { WriteFeedbackEntry } from "../../data/feedbackStore";
import { waitForNoActiveExecutions } from "../aiCallAttemptLifecycle";
import { bridgeChatPorts } from "./chatService";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "./fakeAiBridge.testkit";
import { candidateFileName, createQuickAnalysisCoordinator, type QuickAnalysisPorts } from "./quickAnalysisCoordinator";
import { createQuickAnalysisFeed, failureSummary, messageSignature, quickAnalysisMessage, type QuickAnalysisRunSnapshot } from "./quickAnalysisFeed";

const CONFIG = "AI 服务暂时无法使用，请检查当前模型配置或稍后重试。";
const NETWORK = "AI 服务连接未完成，请检查网络后重试。";
const OTHER = "AI 分析未完成，请稍后重试；如持续失败，请检查 AI 设置。";

describe("failure summary rule", () => {
  it.each([
    ["QUICK_ANALYSIS_SCOPE_UNAVAILABLE", "auth", "AI生成未开始：当前对象没有可用于本次分析的课题，请先确认课题关联。"],
    ["QUICK_ANALYSIS_PROJECT_UNAVAILABLE", "", "AI生成未开始：所选课题当前不可用，请重新选择课题后再试。"],
    ["QUICK_ANALYSIS_SCOPE_MISMATCH", "", "AI生成未开始：当前课题与对象的正式关联不一致，请确认关联后再试。"],
    ["QUICK_ANALYSIS_TERMINAL_CANDIDATE_READBACK_REQUIRED", "", "AI分析已停止：候选文稿的写入结果未能安全确认，请先检查本页状态。"],
    ["TERMINAL_EFFECT_OUTCOME_UNKNOWN", "network", "AI分析结果暂时无法确认，系统已停止自动重试；请先检查本页状态。"],
    ["provider_http_error", "HTTP 401 from provider", CONFIG],
    ["provider_http_error", "status 403", CONFIG],
    ["missing_api_key", "", CONFIG],
    ["x", "API-Key rejected", CONFIG],
    ["x", "The Invalid_Request_Error came back", CONFIG],
    ["x", "DeepSeek refused", CONFIG],
    ["x", "code 4010", OTHER],
    ["timeout", "", NETWORK],
    ["x", "the request timed out", NETWORK],
    ["x", "网络中断", NETWORK],
    ["x", "Connection reset; credential", CONFIG],
    ["material_budget_exceeded", "too large", OTHER],
  ])("%s / %s", (code, message, summary) => expect(failureSummary(code, message)).toBe(summary));
});

const base: QuickAnalysisRunSnapshot = { runId: "r1", ownerType: "experiment", ownerId: "e1", channel: "primary", projectId: "p1", phase: "TERMINAL", quickAnalysisCallAttemptIds: ["a1"] };

describe("quick analysis page messages", () => {
  it.each([
    ["confirmed candidate", { terminalState: "SUCCEEDED", candidateFileRefId: "f1", candidateTerminalCommitState: "POST_PUBLISH_READBACK_CONFIRMED" },
      ["success", "AI分析完成，已创建候选文稿。", null, null]],
    ["success without a confirmed readback", { terminalState: "SUCCEEDED", candidateFileRefId: "f1" },
      ["error", "AI分析未完成，未确认候选文稿闭环。", "AI分析已停止：候选文稿的写入结果未能安全确认，请先检查本页状态。", "QUICK_ANALYSIS_TERMINAL_CANDIDATE_READBACK_REQUIRED"]],
    ["uncertain publication", { terminalState: "TERMINAL_EFFECT_OUTCOME_UNKNOWN", errorCode: "TERMINAL_EFFECT_OUTCOME_UNKNOWN" },
      ["warning", "AI分析候选发布结果不确定，已停止自动重试。", "AI分析结果暂时无法确认，系统已停止自动重试；请先检查本页状态。", "TERMINAL_EFFECT_OUTCOME_UNKNOWN"]],
    ["provider refusal", { terminalState: "FAILED", errorCode: "provider_http_error", errorMessage: "HTTP 401" },
      ["error", "AI分析未完成，未确认候选文稿闭环。", CONFIG, "provider_http_error"]],
  ] as const)("%s", (_name, patch, signature) => {
    expect(JSON.parse(messageSignature(quickAnalysisMessage({ ...base, ...patch } as QuickAnalysisRunSnapshot)))).toEqual(signature);
  });

  it("scopes the message to the owner's page and lists the run's details", () => {
    const message = quickAnalysisMessage({ ...base, ownerType: "literature", channel: "literature_outline", terminalState: "FAILED", conversationId: "c1", candidateFileRefId: "f9", outputIncompleteNotice: true, quickAnalysisCallAttemptIds: ["a1", "a2"] });
    expect(message).toMatchObject({ dedupeKey: "quick-analysis:r1", operation: "quickAnalysis.run", operationLabel: "Quick Analysis" });
    expect(message.scope).toEqual({ classification: "owner", page: "literature", projectId: "p1", ownerType: "literature", ownerId: "e1", channel: "literature_outline" });
    expect(message.details).toEqual([
      "Owner/channel: literature:e1/literature_outline", "Run: r1", "Phase: TERMINAL", "Conversation: c1", "Quick CallAttempts: a1, a2", "Candidate FileRef: f9",
      "Provider reported a truncated response; the nonempty body was preserved as a candidate for review.",
    ]);
    expect(["experimentRun", "review", "finding"].map((ownerType) => quickAnalysisMessage({ ...base, ownerType, terminalState: "FAILED" }).scope)).toMatchObject([
      { page: "experiments" }, { page: "reviews" }, { page: "outputs" },
    ]);
  });

  it("pushes one message per run and outcome, only for terminal snapshots and only while acquired", () => {
    let emit: (run: QuickAnalysisRunSnapshot) => void = () => {};
    const source = { subscribe: (listener: typeof emit) => ((emit = listener), () => (emit = () => {})) };
    const pushed: WriteFeedbackEntry[] = [];
    const feed = createQuickAnalysisFeed(source, { push: (entry) => pushed.push(entry) });
    const release = feed.acquire();
    emit({ ...base, phase: "STREAMING" });
    emit({ ...base, terminalState: "FAILED", errorCode: "timeout" });
    emit({ ...base, terminalState: "FAILED", errorCode: "timeout" });
    emit({ ...base, terminalState: "FAILED", errorCode: "x", errorMessage: "401" });
    release();
    release();
    emit({ ...base, runId: "r2", terminalState: "FAILED" });
    expect(pushed.map((entry) => [entry.summary, entry.source])).toEqual([[NETWORK, "pageMessage"], [CONFIG, "pageMessage"]]);
  });
});

describe("quick analysis runs", () => {
  let bridge: FakeAiBridge;
  let ids = 0;
  const created: Record<string, string>[] = [];
  const ports = (): QuickAnalysisPorts => ({
    ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => {}, newId: (prefix) => `${prefix}-${++ids}`,
    now: () => "2026-12-14T20:15:30.123Z", terminalGraceMs: 5,
    resolveManuscript: async () => ({ projectId: "p1", fileRefId: "f-current", directoryFileRefId: "f-dir", configuredRoot: "/root", workspaceDirectory: "/root/p1/e1" }),
    createCandidate: async (input) => (created.push(input), { status: "success", fileName: input.expectedFileName, path: `/root/p1/e1/${input.expectedFileName}` }),
    registerCandidate: async () => ({ id: "f-candidate" }),
  });

  beforeEach(() => {
    ids = 0;
    created.length = 0;
    bridge = installFakeAiBridge();
    bridge.handle("db_create_ai_conversation", () => ({}));
    bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 1 }));
    bridge.handle("db_list_ai_attachment_file_refs", () => ({ fileRefs: [{ fileRefId: "f-current", materialFreshnessReceipt: { fileRefId: "f-current", receiptVersion: "material-source-v1", sourceToken: "0".repeat(64) } }] }));
    bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: {} }));
    bridge.handle("db_settle_ai_call_attempt_success", () => ({}));
    bridge.handle("db_settle_ai_call_attempt_failure", () => ({}));
  });
  afterEach(() => bridge.uninstall());

  const until = async (condition: () => boolean) => {
    for (let i = 0; i < 100 && !condition(); i += 1) await new Promise((resolve) => setTimeout(resolve, 1));
  };

  it("publishes the answer as a new candidate beside the manuscript, once per owner and channel", async () => {
    const coordinator = createQuickAnalysisCoordinator(ports());
    const owner = { ownerType: "literature", ownerId: "l1", channel: "literature_outline" };
    const first = coordinator.start(owner);
    expect(coordinator.start(owner)).toBe(first);
    await until(() => bridge.payloadsOf("stream_ai_text").length > 0);
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Record<string, unknown>;
    const attemptId = String(request.callAttemptId);
    const prepared = bridge.payloadsOf("db_prepare_ai_call_attempt")[0]!.input as { contextSourceRefs: Record<string, unknown>[]; authorizedFileRefIds: string[] };
    expect(prepared.authorizedFileRefIds).toEqual(["f-current"]);
    expect(prepared.contextSourceRefs[0]).toMatchObject({ constraintCategory: "QUICK_ANALYSIS", constraintVersion: 4 });
    expect(prepared.contextSourceRefs[1]).toMatchObject({ field: "quickAnalysisRunAuthorization", quickAnalysisOwnerType: "literature", quickAnalysisChannel: "literature_outline", quickAnalysisSourceFileRefId: "f-current" });
    bridge.emit(streamEvent(attemptId, String(request.conversationId), 0, "started"));
    bridge.emit(streamEvent(attemptId, String(request.conversationId), 1, "completed", { text: "# Outline" }));
    bridge.finishStream();
    const run = await first;
    expect(run).toMatchObject({ phase: "TERMINAL", terminalState: "SUCCEEDED", candidateFileRefId: "f-candidate", candidateTerminalCommitState: "POST_PUBLISH_READBACK_CONFIRMED" });
    expect(created).toEqual([expect.objectContaining({ content: "# Outline", ownerType: "literature", manuscriptChannel: "literature_outline", source: "ai", layout: "workspaceRoot" })]);
    expect(created[0]!.expectedFileName).toBe(candidateFileName(owner, "2026-12-14T20:15:30.123Z", run.runId));
  });

  it("fails a run the provider refuses, without publishing anything", async () => {
    bridge.handle("stream_ai_text", () => Promise.reject(JSON.stringify({ code: "provider_http_error", message: "HTTP 401 Unauthorized", retryable: false, status: 401 })));
    const run = await createQuickAnalysisCoordinator(ports()).start({ ownerType: "experiment", ownerId: "e1", channel: "primary" });
    expect(run).toMatchObject({ terminalState: "FAILED", errorCode: "provider_http_error" });
    expect(bridge.payloadsOf("db_prepare_ai_call_attempt")[0]!.input).toMatchObject({ contextSourceRefs: [expect.objectContaining({ constraintVersion: 3 }), expect.anything()] });
    expect(created).toEqual([]);
    expect(quickAnalysisMessage(run).summary).toBe(CONFIG);
  });

  it("counts as running until its candidate is written, not only until the answer arrived", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const coordinator = createQuickAnalysisCoordinator({ ...ports(), createCandidate: async (input) => (await held, { status: "success", fileName: input.expectedFileName, path: `/root/p1/e1/${input.expectedFileName}` }) });
    const run = coordinator.start({ ownerType: "experiment", ownerId: "e1", channel: "primary" });
    let idle = false;
    void waitForNoActiveExecutions().then(() => (idle = true));
    await until(() => bridge.payloadsOf("stream_ai_text").length > 0);
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Record<string, unknown>;
    bridge.emit(streamEvent(String(request.callAttemptId), String(request.conversationId), 0, "started"));
    bridge.emit(streamEvent(String(request.callAttemptId), String(request.conversationId), 1, "completed", { text: "# Analysis" }));
    await until(() => bridge.payloadsOf("db_settle_ai_call_attempt_success").length > 0);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(idle).toBe(false);
    release();
    expect(await run).toMatchObject({ terminalState: "SUCCEEDED" });
    await until(() => idle);
    expect(idle).toBe(true);
  });

  it("names the candidate file as the backend rebuilds it", () => {
    expect(candidateFileName({ ownerType: "review", ownerId: "r", channel: "primary" }, "2025-03-04T09:15:00Z", "abc")).toBe("review_ai_2025-03-04_091500_1a47e90b.md");
  });
});
