// The hosted views over a scripted desktop bridge: the streamed thread, stop, provider failures,
// answers with markup, context requests and suggestions, in both languages.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider, useI18n } from "../../i18n/I18nProvider";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { bridgeChatPorts, type ChatPorts } from "../../services/ai/chatService";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "../../services/ai/fakeAiBridge.testkit";
import { descriptorSourceEntry, normalQaDescriptor, parseDraftDescriptor } from "../../services/ai/promptEnvelope";
import type { AiPanelSlotActions, AiPanelSlotState } from "../aiPanel/slotContract";
import { panelText, type PanelText } from "../aiPanel/panelTypes";
import { translate } from "../../i18n/dictionary";
import { QUICK_ANALYSIS_QUESTION, type QuickAnalysisCoordinator } from "../../services/ai/quickAnalysisCoordinator";
import type { QuickAnalysisRunSnapshot } from "../../services/ai/quickAnalysisFeed";
import { CurrentManuscriptQuickAnalysis } from "./CurrentManuscriptQuickAnalysis";
import { createAiPanelSlots, QuickAnalysisButton } from "./index";
import { THREAD_LABELS } from "./labels";
import { reactTestRoot } from "../reactRoot.testkit";
import { AiAssistantPanel } from "../aiPanel/AiAssistantPanel";
import { deferred, fakePorts } from "../aiPanel/panelTestKit";
import type { AiPanelPorts } from "../aiPanel/panelPorts";
import { afterFrames } from "../frames";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CONVERSATION = "conv-1";
let bridge: FakeAiBridge;
let ids = 0;
let errors: [string, string][];
let conversation: Record<string, unknown>;
const ports: ChatPorts = {
  ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => {}, newId: (prefix) => `${prefix}-${++ids}`,
  now: () => "2026-12-14T20:00:00.000Z", terminalGraceMs: 5,
};

const descriptor = descriptorSourceEntry(normalQaDescriptor());
const ANSWER = "A1 <b>bold</b><script>alert(1)</script> [site](https://example.org) [bad](javascript:alert(1))";
const baseConversation = () => ({
  conversation: { id: CONVERSATION },
  messages: [{ id: "u1", role: "user", content: "Q1", messageKind: "text" }, { id: "a1", role: "assistant", content: ANSWER, messageKind: "text" }],
  projectedMessages: [{ id: "u1", role: "user", content: "Q1", messageKind: "text" }, { id: "a1", role: "assistant", content: ANSWER, messageKind: "text" }],
  callAttempts: [{ id: "att-1", status: "succeeded", triggerMessageId: "u1", resultMessageId: "a1", contextSourceRefs: [descriptor] }],
  contextRequests: [], standardResults: [],
  retryRegenerate: { latestTurnId: "u1", latestAttemptId: "att-1", latestAttemptStatus: "succeeded", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-1", regenerateEligible: true },
});

const state = (patch: Partial<AiPanelSlotState> = {}): AiPanelSlotState => ({
  conversationId: CONVERSATION, projectId: "p1", answerDetail: "STANDARD", contextDetail: "STANDARD", selectedObjects: [], builtContext: null,
  oneShotAttachment: null, managedAttachmentFileRefIds: [], question: "", sendGate: "ready", providerBoundary: "eligible", ...patch,
});
// The error box's texts as the Chinese interface draws them.
const inChinese = (text: PanelText) => panelText(text, { t: (key) => translate("zh-CN", key), pick: (zh) => zh });
const actions: AiPanelSlotActions = {
  setQuestion: () => {}, reportBusy: () => {}, reportContextRequestReviewActive: () => {}, reportBlockingPromptWarning: () => {},
  showError: (title, message) => void errors.push([inChinese(title), inChinese(message)]), clearError: () => {}, sendCompleted: () => {}, conversationChanged: () => {}, openConversation: () => {},
  registerCancel: () => () => {}, registerReopen: () => () => {},
};

beforeEach(() => {
  ids = 0;
  errors = [];
  localStorage.setItem(LANGUAGE_STORAGE_KEY, "zh-CN");
  sessionStorage.clear();
  conversation = baseConversation();
  bridge = installFakeAiBridge();
  bridge.handle("db_read_ai_conversation", () => conversation);
  bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 1 }));
  bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: conversation }));
  bridge.handle("db_settle_ai_call_attempt_success", () => conversation);
  bridge.handle("db_settle_ai_call_attempt_failure", () => conversation);
  bridge.handle("cancel_ai_text_stream", () => ({ status: "CANCEL_ACCEPTED" }));
});
afterEach(() => {
  bridge.uninstall();
});
const dom = reactTestRoot();

const flush = () => act(async () => { for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 1)); });
const button = (text: string) => Array.from(dom.container.querySelectorAll("button")).find((item) => item.textContent === text);
const click = async (text: string) => {
  const target = button(text);
  if (!target) throw new Error(`no button ${text}: ${dom.container.textContent}`);
  await act(async () => target.click());
  await flush();
};

async function renderThread(patch: Partial<AiPanelSlotState> = {}) {
  const slots = createAiPanelSlots({ chat: ports, executors: {} });
  await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state(patch), actions, composerAttachments: null, sendStatusNotice: null })}{slots.operations!({ state: state(patch), actions })}</I18nProvider>));
  await flush();
}

const liveAttempt = () => String((bridge.payloadsOf("stream_ai_text").at(-1)!.request as Record<string, unknown>).callAttemptId);
const emit = async (sequence: number, kind: string, extra: Record<string, unknown> = {}) => {
  await act(async () => bridge.emit(streamEvent(liveAttempt(), CONVERSATION, sequence, kind, extra)));
};

describe("the thread", () => {
  it("renders an answer's markup as text and shows deltas as they arrive, then stops keeping the partial", async () => {
    await renderThread({ question: "Q2" });
    const answer = dom.container.querySelector("[data-message-id='a1']")!;
    expect(answer.querySelector("script, b")).toBeNull();
    expect(answer.textContent).toContain("<b>bold</b><script>alert(1)</script>");
    bridge.handle("shell|open_url", () => null);
    for (const link of answer.querySelectorAll("a")) await act(async () => (link as HTMLElement).click());
    expect(bridge.payloadsOf("shell|open_url")).toEqual([{ url: "https://example.org" }]);

    await click("发送");
    await emit(0, "started");
    await emit(1, "delta", { text: "First " });
    expect(dom.container.querySelector(".ai-thread-live")!.textContent).toContain("First");
    await emit(2, "delta", { text: "words" });
    expect(dom.container.querySelector(".ai-thread-live")!.textContent).toContain("First words");
    await click("停止生成");
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toHaveLength(1);
    await emit(3, "cancelled", { errorCode: "cancelled", errorMessage: "The AI request was cancelled by the user.", errorRetryable: true });
    await act(async () => bridge.finishStream());
    await flush();
    const live = dom.container.querySelector(".ai-thread-live")!;
    expect(live.textContent).toContain("First words");
    expect(live.textContent).toContain("已停止");
    expect(errors).toEqual([]);
  });

  it.each(["ends", "fails"])("reads the conversation once the start-up settlement of open attempts %s", async (outcome) => {
    const settlement = deferred<unknown>();
    const base = baseConversation();
    const question = { id: "u2", role: "user", content: "Q2", messageKind: "text" };
    conversation = {
      ...base, messages: [...base.messages, question], projectedMessages: [...base.projectedMessages, question],
      callAttempts: [...base.callAttempts, { id: "att-2", status: "failed", triggerMessageId: "u2", errorCode: "call_attempt_execution_orphaned", errorMessage: "The prior application runtime ended.", contextSourceRefs: [descriptor] }],
      retryRegenerate: { latestTurnId: "u2", latestAttemptId: "att-2", latestAttemptStatus: "failed", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-1", retryEligible: true },
    };
    const slots = createAiPanelSlots({ chat: { ...ports, admission: () => settlement.promise }, executors: {} });
    await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state(), actions, composerAttachments: null, sendStatusNotice: null })}</I18nProvider>));
    await flush();
    expect([bridge.payloadsOf("db_read_ai_conversation"), dom.container.textContent]).toEqual([[], "正在读取对话…"]);
    await act(async () => (outcome === "ends" ? settlement.resolve({}) : settlement.reject(new Error("AI_CALL_ATTEMPT_TERMINAL_READBACK_FAILED"))));
    await flush();
    expect(dom.container.querySelector(".ai-thread-turn-end")?.textContent).toBe("本次回答未完成：The prior application runtime ended.重试");
  });

  it("stops the stream of a send that was still being prepared when the panel closed", async () => {
    const cancels = new Set<() => void>();
    let prepared: (value: unknown) => void = () => {};
    bridge.handle("db_prepare_ai_call_attempt", () => new Promise((resolve) => (prepared = resolve)));
    const slots = createAiPanelSlots({ chat: ports });
    const closing = { ...actions, registerCancel: (cancel: () => void) => (cancels.add(cancel), () => void cancels.delete(cancel)) };
    await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state({ question: "Q2" }), actions: closing, composerAttachments: null, sendStatusNotice: null })}</I18nProvider>));
    await flush();
    await click("发送");
    cancels.forEach((cancel) => cancel());
    await act(async () => prepared({ providerInvocationAuthorized: true, readback: conversation }));
    await flush();
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toEqual([{ requestId: liveAttempt(), callAttemptId: liveAttempt() }]);
  });

  it("shows a provider failure with the error's message, never its code", async () => {
    await renderThread({ question: "Q2" });
    await click("发送");
    await emit(0, "failed", { errorCode: "provider_http_error", errorMessage: "The AI provider is unavailable (HTTP 503).", errorRetryable: true, providerStatus: 503 });
    await act(async () => bridge.finishStream());
    await flush();
    expect(errors).toEqual([["AI 调用失败", "The AI provider is unavailable (HTTP 503)."]]);
    expect(dom.container.textContent).not.toContain("provider_http_error");
  });

  it("clears the error box once a later call succeeds, and not for a stopped one", async () => {
    let box: string | null = null;
    const boxed: AiPanelSlotActions = { ...actions, showError: (_title, message) => void (box = inChinese(message)), clearError: () => void (box = null) };
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => ({ providerInvocationAuthorized: true, readback: conversation }));
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    const props = { state: state({ question: "Q2" }), actions: boxed };
    await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ ...props, composerAttachments: null, sendStatusNotice: null })}{slots.operations!(props)}</I18nProvider>));
    await flush();
    const run = async (label: string, kind: string, extra: Record<string, unknown>) => {
      await click(label);
      await emit(0, kind, extra);
      await act(async () => bridge.finishStream());
      await flush();
      return box;
    };
    const failure = { errorCode: "timeout", errorMessage: "The request timed out.", errorRetryable: true };
    expect(await run("重新生成", "failed", failure)).toBe("The request timed out.");
    expect(await run("发送", "cancelled", { ...failure, errorCode: "cancelled", errorMessage: "x" })).toBe("The request timed out.");
    expect(await run("发送", "completed", { text: "A2" })).toBeNull();
    expect(await run("解析草稿", "completed", { text: "Sure, here are your tasks." })).toBe("The AI answer is not one complete JSON object.");
    expect(await run("重新生成", "completed", { text: "A3" })).toBeNull();
  });

  it("regenerates the latest answer and retries a failed turn", async () => {
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => ({ providerInvocationAuthorized: true, readback: conversation }));
    await renderThread();
    await click("重新生成");
    expect(bridge.payloadsOf("db_prepare_ai_retry_regenerate_attempt")[0]!.input).toMatchObject({ actionIntent: "regenerate", expectedEffectiveMessageId: "a1" });
    conversation = {
      ...baseConversation(),
      callAttempts: [...baseConversation().callAttempts, { id: "att-2", status: "failed", triggerMessageId: "u1", errorMessage: "The request timed out.", contextSourceRefs: [descriptor] }],
      retryRegenerate: { latestTurnId: "u1", latestAttemptId: "att-2", latestAttemptStatus: "failed", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-1", retryEligible: true },
    };
    await emit(0, "failed", { errorCode: "timeout", errorMessage: "The request timed out.", errorRetryable: true });
    await act(async () => bridge.finishStream());
    await flush();
    await click("重试");
    expect(bridge.payloadsOf("db_prepare_ai_retry_regenerate_attempt")[1]!.input).toMatchObject({ actionIntent: "retry", expectedSourceAttemptId: "att-2" });
  });

  it.each([
    ["a stop in zh-CN", "zh-CN", "cancelled", "已停止", "重试"],
    ["a failure in en-US", "en-US", "failed", "This answer did not complete: The request timed out.", "Retry"],
  ] as const)("draws the retry under the answer it retries, and a stop as stopped: %s", async (_case, language, kind, ending, retry) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await renderThread({ question: "Q2" });
    await click(language === "zh-CN" ? "发送" : "Send");
    await emit(0, "started");
    await emit(1, "delta", { text: "First part" });
    const errorCode = kind === "cancelled" ? "cancelled" : "timeout";
    const errorMessage = kind === "cancelled" ? "The AI request was cancelled by the user." : "The request timed out.";
    const base = baseConversation();
    const question = { id: "u2", role: "user", content: "Q2", messageKind: "text" };
    conversation = {
      ...base, messages: [...base.messages, question], projectedMessages: [...base.projectedMessages, question],
      callAttempts: [...base.callAttempts, { id: "att-2", status: "failed", triggerMessageId: "u2", errorCode, errorMessage, contextSourceRefs: [descriptor] }],
      retryRegenerate: { latestTurnId: "u2", latestAttemptId: "att-2", latestAttemptStatus: "failed", effectiveAssistantMessageId: "a1", retryEligible: true },
    };
    await emit(2, kind, { errorCode, errorMessage, errorRetryable: true });
    await act(async () => bridge.finishStream());
    await flush();
    const shown = () => [...dom.container.querySelectorAll(".ai-thread-messages > li")].slice(-3).map((item) => [
      item.classList.contains("ai-thread-message-user") ? "question" : item.classList.contains("ai-thread-live") ? "answer" : item.className, item.textContent!.replace(/\n/g, ""),
    ]);
    expect(shown()).toEqual([["question", `${language === "zh-CN" ? "你" : "You"}Q2`], ["answer", `AIFirst part${ending}`], ["ai-thread-turn-end", retry]]);
    expect(!!dom.container.querySelector(".ai-thread-failed")).toBe(kind === "failed");
    // Opened again, without the partial answer: the turn's end says how it ended.
    await act(async () => dom.root.render(<></>));
    await renderThread();
    expect(shown().slice(1)).toEqual([["question", `${language === "zh-CN" ? "你" : "You"}Q2`], ["ai-thread-turn-end", `${ending}${retry}`]]);
    expect(!!dom.container.querySelector(".ai-thread-failed")).toBe(kind === "failed");
  });

  it("approves a context request with its reviewed references, rejects another, and marks a stale one", async () => {
    const candidates = [{ refKind: "FILE_REF", refId: "f1", label: "notes.md", contributionKind: "BODY_CONTENT" }];
    conversation.contextRequests = [
      { id: "cr1", state: "PENDING", reason: "Needs the notes", requestedRefs: candidates, reviewedCandidates: candidates, sourceCallAttemptId: "att-1" },
      { id: "cr0", state: "PENDING", reason: "Old", requestedRefs: [], reviewedCandidates: [], sourceCallAttemptId: "att-0" },
    ];
    bridge.handle("db_list_ai_attachment_file_refs", () => ({ fileRefs: [{ fileRefId: "f1", materialFreshnessReceipt: ["f1", "material-source-v1", "a".repeat(64)] }] }));
    bridge.handle("db_prepare_ai_context_request_followup", () => ({ providerInvocationAuthorized: true, readback: conversation }));
    bridge.handle("db_reject_ai_context_request", () => conversation);
    await renderThread();
    const cards = dom.container.querySelectorAll(".ai-context-request");
    expect(cards[0]!.textContent).toContain("notes.md");
    expect(cards[1]!.textContent).toContain("已失效");
    expect(cards[1]!.querySelector("button")).toBeNull();

    await click("批准并继续");
    const approved = bridge.payloadsOf("db_prepare_ai_context_request_followup")[0]!.input as Record<string, unknown>;
    expect(approved).toMatchObject({ contextRequestId: "cr1", approvedRefs: candidates, expectedReviewedCandidates: candidates, authorizedFileRefIds: ["f1"], purpose: "chat_response" });
    expect(approved.actionMessageId).toBe(`ai-message-context-request-action-${approved.attemptId}`);
    const request = bridge.payloadsOf("stream_ai_text")[0]!.request as Record<string, unknown>;
    expect(request).toMatchObject({ triggerMessageId: approved.actionMessageId, materialFreshnessReceipts: [["f1", "material-source-v1", "a".repeat(64)]] });
    expect(request.promptEnvelope).toMatchObject({ userQuestion: "Q1", contextRequestFollowupState: { scope: "SAME_CONVERSATION_APPROVED_FOLLOWUP", limit: 1, remaining: 0, state: "CONTEXT_EXHAUSTED" } });
    await emit(0, "completed", { text: "Done" });
    await act(async () => bridge.finishStream());
    await flush();

    await click("拒绝");
    expect(bridge.payloadsOf("db_reject_ai_context_request")[0]!.input).toMatchObject({ conversationId: CONVERSATION, contextRequestId: "cr1" });
  });

  it("marks a request stale when its approval fails because its candidate is gone, and offers it no more", async () => {
    const candidates = [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-9", label: "温度实验", contributionKind: "IDENTITY_METADATA" }];
    const pending = { id: "cr1", state: "PENDING", reason: "Needs it", requestedRefs: candidates, reviewedCandidates: candidates, sourceCallAttemptId: "att-1" };
    conversation.contextRequests = [pending];
    bridge.handle("db_prepare_ai_context_request_followup", () => { throw "code=AI_CONTEXT_REQUEST_CANDIDATE_UNAVAILABLE message=Context Request candidate is unavailable"; });
    bridge.handle("db_mark_ai_context_request_stale", () => ({ ...conversation, contextRequests: [{ ...pending, state: "STALE_OR_INVALID" }] }));
    await renderThread();
    await click("批准并继续");
    await flush();
    expect(bridge.payloadsOf("db_mark_ai_context_request_stale")[0]!.input).toMatchObject({ conversationId: CONVERSATION, contextRequestId: "cr1", reason: "Context Request candidate is unavailable" });
    const card = dom.container.querySelector(".ai-context-request")!;
    expect(card.textContent).toContain("已失效");
    expect(card.querySelector("button")).toBeNull();
  });

  it("treats a request for a research object its project no longer holds as stale, and approves one still there", async () => {
    const candidates = [{ refKind: "AI_RESEARCH_OBJECT", refId: "route-1", projectId: "p1", label: "温控路线", contributionKind: "IDENTITY_METADATA" }];
    const pending = { id: "cr1", state: "PENDING", reason: "Needs it", requestedRefs: candidates, reviewedCandidates: candidates, sourceCallAttemptId: "att-1" };
    conversation.contextRequests = [pending];
    bridge.handle("db_prepare_ai_context_request_followup", () => ({ providerInvocationAuthorized: true, readback: conversation }));
    bridge.handle("db_mark_ai_context_request_stale", () => ({ ...conversation, contextRequests: [{ ...pending, state: "STALE_OR_INVALID" }] }));
    for (const [objects, marked] of [[[{ id: "route-2", type: "route", label: "Other" }], 1], [[{ id: "route-1", type: "route", label: "温控路线" }], 0]] as const) {
      const before = bridge.payloadsOf("db_mark_ai_context_request_stale").length;
      const slots = createAiPanelSlots({ chat: ports, executors: {}, projectObjects: async () => objects });
      await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state(), actions, composerAttachments: null, sendStatusNotice: null })}</I18nProvider>));
      await flush();
      await click("批准并继续");
      await flush();
      expect(bridge.payloadsOf("db_mark_ai_context_request_stale").length - before).toBe(marked);
      expect(bridge.payloadsOf("db_prepare_ai_context_request_followup").length).toBe(1 - marked);
      if (marked) {
        expect(bridge.payloadsOf("db_mark_ai_context_request_stale")[0]!.input).toMatchObject({ contextRequestId: "cr1", reason: "A requested research object no longer exists." });
        expect(dom.container.querySelector(".ai-context-request")!.textContent).toContain("已失效");
        conversation.contextRequests = [pending];
        await act(async () => dom.root.render(<></>));
      }
    }
  });

  it("confirms a suggestion one at a time and shows a failed one's message", async () => {
    conversation.standardResults = [
      { id: "sr1", ordinal: 1, category: "task", action: "CREATE", disposition: "PENDING", parseCallAttemptId: "p1", target: { module: "finding" }, visiblePayload: { title: "Write intro" }, visiblePayloadFingerprint: "vx13-a6-00000001" },
    ];
    bridge.handle("db_fail_ai_standard_result", () => conversation);
    await renderThread();
    expect(dom.container.querySelector("[data-result-id='sr1']")!.textContent).toContain("Write intro");
    await click("确认执行");
    expect(bridge.payloadsOf("db_fail_ai_standard_result")[0]!.input).toMatchObject({ resultId: "sr1", failureCode: "STANDARD_RESULT_EFFECT_UNSUPPORTED" });
    expect(errors).toEqual([["建议未能执行", "This suggestion cannot be executed here."]]);
  });

  it.each([
    ["zh-CN", 0],
    ["en-US", 1],
  ] as const)("names the record each suggestion changes and labels its fields in %s", async (language, index) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const result = (id: string, action: string, target: Record<string, unknown>, visiblePayload: Record<string, unknown>) =>
      ({ id, ordinal: 1, category: "DATA_OPERATION", action, disposition: "PENDING", parseCallAttemptId: "p1", target: { projectId: "p1", ...target }, visiblePayload, visiblePayloadFingerprint: "f" });
    conversation.standardResults = [
      result("update", "UPDATE", { module: "task", entityType: "task", entityId: "t1" }, { status: "doing", title: "标定 pH 计（AI 建议）" }),
      result("create", "CREATE", { module: "task", entityType: "task" }, { title: "Collect samples", taskType: "experiment" }),
      result("gone", "UPDATE", { module: "experiment", entityType: "experiment", entityId: "e-gone" }, { resultSummary: "4.1 mL/g" }),
      result("run", "DELETE_SUGGESTION", { module: "experimentRun", entityType: "experimentRun", entityId: "r1" }, {}),
    ];
    const card = (id: string) => {
      const item = dom.container.querySelector(`[data-result-id='${id}']`)!;
      return { head: item.querySelector(".ai-result__head")!.textContent, fields: [...item.querySelectorAll("dt")].map((dt) => dt.textContent) };
    };
    const render = async (projectObjects: () => Promise<{ type: string; id: string; label: string }[]>) => {
      const slots = createAiPanelSlots({ chat: ports, executors: {}, projectObjects });
      await act(async () => dom.root.render(<I18nProvider>{slots.operations!({ state: state(), actions })}</I18nProvider>));
      await flush();
    };
    await render(async () => [{ type: "task", id: "t1", label: "标定 pH 计" }, { type: "run", id: "r1", label: "第 3 次运行" }]);
    const [update, task, status, title, taskType, missing, experiment, resultSummary, deletion, run, unreadable] = [
      ["修改", "Update"], ["任务", "Task"], ["状态", "Status"], ["标题", "Title"], ["任务类型", "Task type"], ["未找到此记录", "Record not found"],
      ["实验", "Experiment"], ["结果摘要", "Result summary"], ["删除建议", "Suggested deletion"], ["实验运行", "Experiment run"],
      ["无法读取记录名称", "The record's name could not be read"],
    ].map((pair) => pair[index]!);
    const create = index === 0 ? "新建" : "New";
    // An update names the record as it is now, not the title it would give it; the title field leads
    // though the store keeps the keys sorted.
    expect(card("update")).toEqual({ head: `${update} · ${task}标定 pH 计`, fields: [title, status] });
    expect(card("create")).toEqual({ head: `${create} · ${task}Collect samples`, fields: [title, taskType] });
    expect(card("gone")).toEqual({ head: `${update} · ${experiment}${missing}`, fields: [resultSummary] });
    expect(card("run").head).toBe(`${deletion} · ${run}第 3 次运行`);
    // Objects that cannot be read: the card says the name could not be read rather than call the
    // record missing, and confirm goes on (the service checks the target itself).
    await render(async () => { throw new Error("unreadable"); });
    expect(card("update").head).toBe(`${update} · ${task}${unreadable}`);
    expect(dom.container.querySelector<HTMLButtonElement>("[data-result-id='update'] .primary-button")!.disabled).toBe(false);
  });

  it("says it reads the record's name, with confirm waiting, until the titles for a new suggestion are read", async () => {
    const reads: ((objects: { type: string; id: string; label: string }[]) => void)[] = [];
    const slots = createAiPanelSlots({ chat: ports, executors: {}, projectObjects: () => new Promise((resolve) => void reads.push(resolve)) });
    const render = (conversationId: string) => act(async () => dom.root.render(<I18nProvider>{slots.operations!({ state: state({ conversationId }), actions })}</I18nProvider>));
    // A conversation without suggestions: its titles are "read" at once, and name nothing.
    await render(CONVERSATION);
    await flush();
    conversation.standardResults = [{
      id: "update", ordinal: 1, category: "DATA_OPERATION", action: "UPDATE", disposition: "PENDING", parseCallAttemptId: "p1",
      target: { projectId: "p1", module: "task", entityType: "task", entityId: "t1" }, visiblePayload: { status: "doing" }, visiblePayloadFingerprint: "f",
    }];
    await render("conv-2");
    await flush();
    const head = () => dom.container.querySelector("[data-result-id='update'] .ai-result__head")!.textContent;
    const confirm = () => button("确认执行")!;
    expect(reads).toHaveLength(1);
    expect([head(), confirm().disabled]).toEqual(["修改 · 任务正在读取记录名称…", true]);
    await act(async () => reads[0]!([{ type: "task", id: "t1", label: "标定 pH 计" }]));
    expect([head(), confirm().disabled]).toEqual(["修改 · 任务标定 pH 计", false]);
  });

  it.each([
    ["zh-CN", "AI分析", "分析文稿「experiment.md」，写出候选文稿供审阅。"],
    ["en-US", "AI分析", "Analyse the manuscript “experiment.md” and write a candidate manuscript for review."],
  ])("shows an AI analysis run's instruction as the run's request, not the person's words, in %s", async (language, sender, request) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const instruction = { id: "u1", role: "user", content: QUICK_ANALYSIS_QUESTION, messageKind: "text" };
    const answer = { id: "a1", role: "assistant", content: "# 候选文稿", messageKind: "text" };
    conversation = {
      ...baseConversation(), messages: [instruction, answer], projectedMessages: [instruction, answer],
      callAttempts: [{
        id: "att-1", status: "succeeded", triggerMessageId: "u1", resultMessageId: "a1", authorizedFileRefs: [{ fileRefId: "f1", displayName: "experiment.md" }],
        contextSourceRefs: [descriptor, { field: "quickAnalysisRunAuthorization", quickAnalysisRunId: "r1", quickAnalysisSourceFileRefId: "f1" }],
      }],
    };
    await renderThread();
    const first = dom.container.querySelector("[data-message-id='u1']")!;
    expect(first.querySelector(".ai-thread-role")!.textContent).toBe(sender);
    expect(first.querySelector(".ai-thread-question")!.textContent).toBe(request);
    // A question the person typed keeps its sender and words.
    conversation = baseConversation();
    await act(async () => dom.root.render(<></>));
    await renderThread();
    const typed = dom.container.querySelector("[data-message-id='u1']")!;
    expect([typed.querySelector(".ai-thread-role")!.textContent, typed.querySelector(".ai-thread-question")!.textContent]).toEqual([language === "zh-CN" ? "你" : "You", "Q1"]);
  });

  it("parses the latest question into suggestions off the thread, with the chip following the call", async () => {
    const statuses: string[] = [];
    const busy: string[] = [];
    const parseActions: AiPanelSlotActions = {
      ...actions, reportParseStatus: (status) => void statuses.push(status), reportBusy: (reason, on) => void busy.push(`${reason}:${on}`),
    };
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    const render = (patch: Partial<AiPanelSlotState>) =>
      act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state(patch), actions: parseActions, composerAttachments: null, sendStatusNotice: null })}{slots.operations!({ state: state(patch), actions: parseActions })}</I18nProvider>));
    await render({ projectId: null });
    await flush();
    expect(button("解析草稿")!.disabled).toBe(true);
    expect(dom.container.textContent).toContain("请先选择课题。");
    await render({ providerBoundary: "missing_api_key" });
    expect(button("解析草稿")!.disabled).toBe(true);
    await render({});
    await click("解析草稿");
    expect(bridge.payloadsOf("db_prepare_ai_call_attempt")[0]!.input).toMatchObject({ purpose: "parse_draft", triggerMessageId: "u1" });
    expect(button("正在解析…")!.disabled).toBe(true);
    const batch = JSON.stringify({ outcome: "STANDARD_RESULT_BATCH", batch: { version: 1, results: [{ category: "DATA_OPERATION", action: "CREATE", target: { projectId: "p1", entityType: "task" }, payload: { title: "Collect samples" } }] } });
    bridge.handle("db_settle_ai_call_attempt_success", (payload) => {
      const settled = (payload.input as { standardResultBatch: { results: Record<string, unknown>[] } }).standardResultBatch.results;
      return { ...conversation, callAttempts: [...(conversation.callAttempts as unknown[]), { id: liveAttempt(), status: "succeeded", triggerMessageId: "u1", contextSourceRefs: [descriptorSourceEntry(parseDraftDescriptor())] }],
        standardResults: settled.map((result) => ({ ...result, disposition: "PENDING", parseCallAttemptId: liveAttempt() })) };
    });
    await emit(0, "started");
    await emit(1, "delta", { text: batch });
    expect(dom.container.querySelector(".ai-thread-live")).toBeNull();
    await emit(2, "completed", { text: batch });
    await act(async () => bridge.finishStream());
    await flush();
    expect(dom.container.querySelector(".ai-results")!.textContent).toContain("Collect samples");
    expect(statuses).toEqual(["parsing", "done"]);
    expect(busy).toEqual(["parsing:true", "parsing:false"]);
    expect(button("重新解析")!.disabled).toBe(false);
  });

  it("marks a parse whose answer breaks the contract as failed and creates nothing", async () => {
    const statuses: [string, string | undefined][] = [];
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    const parseActions: AiPanelSlotActions = { ...actions, reportParseStatus: (status, failure) => void statuses.push([status, failure]) };
    await act(async () => dom.root.render(<I18nProvider>{slots.operations!({ state: state(), actions: parseActions })}</I18nProvider>));
    await flush();
    await click("解析草稿");
    await emit(0, "completed", { text: "Sure, here are your tasks." });
    await act(async () => bridge.finishStream());
    await flush();
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_success")).toHaveLength(0);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")[0]!.input).toMatchObject({ errorCode: "invalid_response" });
    expect(statuses.at(-1)).toEqual(["failed", "The AI answer is not one complete JSON object."]);
    expect(errors.at(-1)![1]).toBe("The AI answer is not one complete JSON object.");
  });

  it("offers the stop of a parse running in the conversation shown, as it offers the stop of an answer", async () => {
    const statuses: string[] = [];
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    const parseActions: AiPanelSlotActions = { ...actions, reportParseStatus: (status) => void statuses.push(status) };
    await act(async () => dom.root.render(<I18nProvider>{slots.thread!({ state: state(), actions: parseActions, composerAttachments: null, sendStatusNotice: null })}{slots.operations!({ state: state(), actions: parseActions })}</I18nProvider>));
    await flush();
    expect(button("停止生成")).toBeUndefined();
    await click("解析草稿");
    await emit(0, "started");
    expect(dom.container.querySelector("[data-testid='ai-thread-held']")).toBeNull();
    await click("停止生成");
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toHaveLength(1);
    await emit(1, "cancelled", { errorCode: "cancelled", errorMessage: "x", errorRetryable: true });
    await act(async () => bridge.finishStream());
    await flush();
    expect([statuses, button("停止生成"), !!button("发送")]).toEqual([["parsing", "failed"], undefined, true]);
  });

  it.each([
    ["an answer", "发送", "A2", "db_settle_ai_call_attempt_success"],
    ["a parse", "解析草稿", "Sure, here are your tasks.", "db_settle_ai_call_attempt_failure"],
  ] as const)("offers the stop while %s streams, and after its end a disabled send until the end is saved", async (_case, start, text, settlement) => {
    const settled = deferred<unknown>();
    bridge.handle(settlement, () => settled.promise);
    await renderThread({ question: "Q2" });
    const composer = () => [button("停止生成") !== undefined, button("发送")?.disabled];
    await click(start);
    await emit(0, "started");
    await emit(1, "delta", { text: text.slice(0, 4) });
    expect(composer()).toEqual([true, undefined]);
    await emit(2, "completed", { text });
    await act(async () => bridge.finishStream());
    await flush();
    expect(bridge.payloadsOf(settlement)).toHaveLength(1);
    expect(composer()).toEqual([false, true]);
    await act(async () => settled.resolve(conversation));
    await flush();
    expect(composer()).toEqual([false, false]);
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toHaveLength(0);
  });

  it.each([
    ["zh-CN", 0],
    ["en-US", 1],
  ] as const)("labels the composer and the stream in %s", async (language, index) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await renderThread({ question: "Q2" });
    expect(button(index === 0 ? "发送" : "Send")).toBeDefined();
    expect(button(THREAD_LABELS.regenerate[index])).toBeDefined();
    await click(index === 0 ? "发送" : "Send");
    await emit(0, "started");
    expect(button(THREAD_LABELS.stop[index])).toBeDefined();
    await emit(1, "cancelled", { errorCode: "cancelled", errorMessage: "x", errorRetryable: true });
    expect(dom.container.querySelector(".ai-thread-stopped")!.textContent).toBe(THREAD_LABELS.stopped[index]);
  });
});

describe("the thread in the panel", () => {
  function ToEnglish() {
    const { setLanguage } = useI18n();
    return <button type="button" onClick={() => setLanguage("en-US")}>English</button>;
  }
  const panelPorts = (overrides: Partial<AiPanelPorts> = {}) => fakePorts({
    listConversations: async () => [
      { id: CONVERSATION, updatedAt: "2026-12-14T08:00:00.000Z", firstUserMessage: "Q1" },
      { id: "conv-2", updatedAt: "2026-01-01T08:00:00.000Z", firstUserMessage: "旧问题" },
    ],
    ...overrides,
  });
  async function openPanel(ports_: AiPanelPorts) {
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    await act(async () => dom.root.render(
      <I18nProvider><ToEnglish /><AiAssistantPanel ports={ports_} slots={slots} onClose={() => {}} onContextDirty={() => {}} /></I18nProvider>,
    ));
    await act(() => new Promise<void>((resolve) => afterFrames(2, resolve)));
    await flush();
  }
  const box = () => dom.container.querySelector("[data-testid='ai-panel-error']")?.textContent ?? "";
  const ask = async (question: string, sendLabel = "发送") => {
    const field = dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, question);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(sendLabel);
  };
  const answer = async (kind: string, extra: Record<string, unknown>) => {
    await emit(0, kind, extra);
    await act(async () => bridge.finishStream());
    await flush();
  };

  it("keeps a failed read of the materials in the box and the picker after an answered question, and says the AI failure in the language shown", async () => {
    await openPanel(panelPorts({ listAttachments: () => Promise.reject(new Error("locked")) }));
    const materialsFailed = "关联材料暂不可用暂时无法读取可用材料列表，请稍后重试。";
    expect(box()).toBe(materialsFailed);
    await ask("Q2");
    await answer("completed", { text: "A2" });
    expect(box()).toBe(materialsFailed);
    await click("受管 0 份");
    expect(dom.container.querySelector("[data-testid='ai-managed-attachments']")!.textContent).toBe("暂时无法读取可用材料列表，请稍后重试。");

    await ask("Q3");
    await answer("failed", { errorCode: "timeout", errorMessage: "The request timed out.", errorRetryable: true });
    expect(box()).toBe("AI 调用失败The request timed out.");
    await click("English");
    expect(box()).toBe("The AI call failed" + "The request timed out.");
    // Its success ends the AI failure only: the materials still could not be read.
    await ask("Q4", "Send");
    await answer("completed", { text: "A4" });
    expect(box()).toBe("");
    expect(dom.container.querySelector("[data-testid='ai-managed-attachments']")!.textContent).toBe("暂时无法读取可用材料列表，请稍后重试。");
  });

  it("says a failed read of the thread in the page's words, tries it again on a click of its conversation, and leaves one that was read alone", async () => {
    await openPanel(panelPorts());
    let refusals = 1;
    // The panel's own read of conv-2 goes through; the thread's read after it meets a busy database.
    bridge.handle("db_read_ai_conversation", (payload) => {
      if (payload.conversationId === "conv-2" && refusals-- > 0) throw "code=AI_DURABLE_READ_FAILED message=database is locked";
      return { ...baseConversation(), conversation: { id: payload.conversationId } };
    });
    const reads = () => bridge.payloadsOf("db_read_ai_conversation").filter((payload) => payload.conversationId === "conv-2").length;
    const entry = () => [...dom.container.querySelectorAll<HTMLButtonElement>(".ai-panel-history__entry")].find((item) => item.textContent!.includes("旧问题"))!;
    const failure = () => dom.container.querySelector<HTMLElement>(".ai-thread-load-error");
    await act(async () => entry().click());
    await flush();
    expect([failure()?.textContent, failure()?.title, reads()]).toEqual(["对话暂不可用暂时无法打开所选对话。", "database is locked", 1]);
    await click("English");
    // The panel's frame keeps its own words in both languages.
    expect(failure()?.textContent).toBe("对话暂不可用暂时无法打开所选对话。");
    const field = () => dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field(), "kept question");
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });

    await act(async () => entry().click());
    await flush();
    expect([failure(), !!dom.container.querySelector("[data-message-id='a1']"), field().value, reads()]).toEqual([null, true, "kept question", 2]);
    // Read once it went through: a click reads nothing and keeps what was typed.
    await act(async () => entry().click());
    await flush();
    expect([field().value, reads()]).toEqual(["kept question", 2]);
  });

  it("drops the failed read's line once a question sent in that conversation is answered and stored", async () => {
    await openPanel(panelPorts());
    const conv2 = (answered = false) => {
      const base = { ...baseConversation(), conversation: { id: "conv-2" } };
      if (!answered) return base;
      const asked = [...base.projectedMessages, { id: "u2", role: "user", content: "乙再问", messageKind: "text" }, { id: "a2", role: "assistant", content: "乙的回答", messageKind: "text" }];
      return { ...base, messages: asked, projectedMessages: asked };
    };
    let refusals = 1;
    bridge.handle("db_read_ai_conversation", (payload) => {
      if (payload.conversationId !== "conv-2") return conversation;
      if (refusals-- > 0) throw "code=AI_DURABLE_READ_FAILED message=database is locked";
      return conv2();
    });
    bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: conv2() }));
    bridge.handle("db_settle_ai_call_attempt_success", () => conv2(true));
    const failure = () => dom.container.querySelector(".ai-thread-load-error");
    await act(async () => [...dom.container.querySelectorAll<HTMLButtonElement>(".ai-panel-history__entry")].find((item) => item.textContent!.includes("旧问题"))!.click());
    await flush();
    expect(failure()?.textContent).toBe("对话暂不可用暂时无法打开所选对话。");
    await ask("乙再问");
    await act(async () => bridge.emit(streamEvent(liveAttempt(), "conv-2", 0, "completed", { text: "乙的回答" })));
    await act(async () => bridge.finishStream());
    await flush();
    expect([failure(), dom.container.querySelector("[data-message-id='a2']")?.textContent?.trim()]).toEqual([null, "AI乙的回答"]);
  });

  it("keeps an answer the store did not take with a note in the page's words, saves it before the next question, and again on request", async () => {
    await openPanel(panelPorts());
    const stored = () => {
      const base = baseConversation();
      const messages = [...base.projectedMessages, { id: "u2", role: "user", content: "Q2", messageKind: "text" }, { id: "a2", role: "assistant", content: "A2 的全文", messageKind: "text" }];
      return { ...base, messages, projectedMessages: messages };
    };
    let locked = true;
    bridge.handle("db_read_ai_conversation", (payload) => (payload.conversationId === "conv-2" ? { ...baseConversation(), conversation: { id: "conv-2" } } : conversation));
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      if (locked) throw "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked";
      return stored();
    });
    const live = () => dom.container.querySelector(".ai-thread-live")?.textContent?.trim() ?? null;
    const note = () => dom.container.querySelector(".ai-thread-unsaved p")?.textContent ?? null;
    const field = () => dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!;
    const pickEntry = async (title: string) => {
      await act(async () => [...dom.container.querySelectorAll<HTMLButtonElement>(".ai-panel-history__entry")].find((item) => item.textContent!.includes(title))!.click());
      await flush();
    };
    await ask("Q2");
    await answer("completed", { text: "A2 的全文" });
    const busy = "数据库正忙，此回答未保存；请稍后重试。";
    expect([live(), note(), box(), !!button("重新保存")]).toEqual(["AIA2 的全文", busy, "", true]);
    expect(bridge.payloadsOf("db_settle_ai_call_attempt_failure")).toEqual([]);

    // Leaving the conversation and coming back keeps it; the next question first saves it, and waits while it cannot.
    await pickEntry("旧问题");
    await pickEntry("Q1");
    expect([live(), note()]).toEqual(["AIA2 的全文", busy]);
    await ask("Q3");
    expect([bridge.payloadsOf("db_settle_ai_call_attempt_success").length, bridge.payloadsOf("db_prepare_ai_call_attempt").length, field().value]).toEqual([2, 1, "Q3"]);
    expect([live(), note()]).toEqual(["AIA2 的全文", busy]);
    await click("English");
    expect([note(), !!button("Save again")]).toEqual(["The database is busy; this answer was not saved. Please try again in a moment.", true]);

    locked = false;
    await click("Save again");
    const settlements = bridge.payloadsOf("db_settle_ai_call_attempt_success");
    expect(new Set(settlements.map((payload) => JSON.stringify(payload))).size).toBe(1);
    expect([live(), note(), dom.container.querySelector("[data-message-id='a2']")?.textContent?.trim()]).toEqual([null, null, "AIA2 的全文"]);
    await ask("Q3", "Send");
    expect(bridge.payloadsOf("db_prepare_ai_call_attempt")).toHaveLength(2);
  });

  it("keeps an answer the store did not take across a reload of the page, and saves the very same settlement from there", async () => {
    let locked = true;
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      if (locked) throw "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked";
      return conversation;
    });
    const shown = () => [
      dom.container.querySelector(".ai-thread-live")?.textContent?.trim() ?? null, dom.container.querySelector(".ai-thread-unsaved p")?.textContent ?? null, !!button("重新保存"),
    ];
    await openPanel(panelPorts());
    await ask("Q2");
    await answer("completed", { text: "A2 的全文" });
    const kept = ["AIA2 的全文", "数据库正忙，此回答未保存；请稍后重试。", true];
    expect(shown()).toEqual(kept);

    // The page loaded again: a new panel over the same session storage.
    await act(async () => dom.root.render(<></>));
    await openPanel(panelPorts());
    expect(shown()).toEqual(kept);
    locked = false;
    await click("重新保存");
    const settlements = bridge.payloadsOf("db_settle_ai_call_attempt_success").map((payload) => JSON.stringify(payload));
    expect([settlements.length, new Set(settlements).size]).toEqual([2, 1]);
    expect(shown()).toEqual([null, null, false]);
    expect(sessionStorage.length).toBe(0);

    await act(async () => dom.root.render(<></>));
    await openPanel(panelPorts());
    expect(shown()).toEqual([null, null, false]);
  });

  /** Q2's answer kept unsaved under a locked database; `refuse` answers each later save instead. */
  async function keptAnswer(refuse: () => string | undefined) {
    let first = true;
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      const refusal = first ? "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked" : refuse();
      first = false;
      if (refusal) throw refusal;
      const base = baseConversation();
      const messages = [...base.projectedMessages, { id: "u2", role: "user", content: "Q2", messageKind: "text" }, { id: "a2", role: "assistant", content: "A2 的全文", messageKind: "text" }];
      return { ...base, messages, projectedMessages: messages };
    });
    await ask("Q2");
    await answer("completed", { text: "A2 的全文" });
    expect(dom.container.querySelector(".ai-thread-unsaved p")?.textContent).toBe("数据库正忙，此回答未保存；请稍后重试。");
  }
  const field = () => dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!;

  it.each([
    ["重新保存", "an answer kept"], ["发送", "an answer kept"], ["发送", "no answer kept"],
  ] as const)("says a conversation deleted elsewhere as gone when %s meets it with %s, keeps the answer to copy, and leads back to the list", async (press, kept) => {
    const listed = [
      { id: CONVERSATION, updatedAt: "2026-12-14T08:00:00.000Z", firstUserMessage: "Q1" },
      { id: "conv-2", updatedAt: "2026-01-01T08:00:00.000Z", firstUserMessage: "旧问题" },
    ];
    await openPanel(panelPorts({ listConversations: async () => listed }));
    if (kept === "an answer kept") await keptAnswer(() => "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
    // Another process deletes the conversation; a new question's attempt then finds none.
    bridge.handle("db_read_ai_conversation", () => { throw "code=AI_DURABLE_READ_FAILED message=Query returned no rows"; });
    bridge.handle("db_prepare_ai_call_attempt", () => { throw "code=AI_DURABLE_CONVERSATION_REQUIRED message=selected canonical Conversation must exist before provider pre-gate"; });
    listed.shift();
    if (press === "发送") await ask("Q3");
    else await click(press);
    const gone = () => dom.container.querySelector(".ai-thread-gone p")?.textContent ?? null;
    expect([gone(), dom.container.querySelector(".ai-thread-live")?.textContent?.trim() ?? null, /AI_DURABLE|canonical/.test(dom.container.textContent ?? ""), box()]).toEqual([
      "这个对话已不存在，可能已在别处删除；此处的回答和问题都无法再保存到它。", kept === "an answer kept" ? "AIA2 的全文" : null, false, "",
    ]);
    expect([button("发送")?.disabled, bridge.payloadsOf("db_prepare_ai_call_attempt").length]).toEqual([true, 1]);
    await click("English");
    expect(gone()).toBe("This conversation no longer exists; it may have been deleted elsewhere. Nothing here can be saved to it any more.");
    button("Back to the conversation list")!.focus();
    await click("Back to the conversation list");
    const history = [...dom.container.querySelectorAll(".ai-panel-history__entry")].map((entry) => entry.querySelector(".ai-panel-history__title")?.textContent);
    expect([!!dom.container.querySelector("[data-testid='ai-panel-no-conversation']"), history, document.activeElement?.textContent]).toEqual([true, ["旧问题"], "新建对话"]);
  });

  it("says beside the composer that a question was not sent while the answer above still cannot be saved, in the language shown", async () => {
    await openPanel(panelPorts());
    await keptAnswer(() => "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked");
    const said = () => dom.container.querySelector("[data-testid='ai-thread-not-sent']")?.textContent ?? null;
    expect(said()).toBeNull();
    await ask("Q3");
    expect([said(), field().value, bridge.payloadsOf("db_prepare_ai_call_attempt").length]).toEqual(["问题未发送：上面的回答需先保存，但仍未能保存；请稍后重试。", "Q3", 1]);
    await click("English");
    expect(said()).toBe("The question was not sent: the answer above has to be saved first and still could not be saved. Please try again in a moment.");
  });

  it("keeps the focus in the thread once an answer saved again leaves its note: the composer takes it", async () => {
    await openPanel(panelPorts());
    let locked = true;
    await keptAnswer(() => (locked ? "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked" : undefined));
    // Still refused: the button stays, with the focus.
    button("重新保存")!.focus();
    await click("重新保存");
    expect(document.activeElement).toBe(button("重新保存"));
    locked = false;
    await click("重新保存");
    expect([dom.container.querySelector(".ai-thread-unsaved"), document.activeElement]).toEqual([null, field()]);
  });

  it("shows the turn as stored when an unsaved answer's attempt was settled meanwhile, and keeps it for any other refusal", async () => {
    await openPanel(panelPorts());
    const refusals = [
      "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=attempt to write a readonly database",
      "unable to open database file",
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt changed before success settlement",
    ];
    bridge.handle("db_settle_ai_call_attempt_success", () => {
      throw refusals.shift();
    });
    const note = () => dom.container.querySelector(".ai-thread-unsaved p")?.textContent ?? null;
    await ask("Q2");
    await answer("completed", { text: "A2" });
    expect(note()).toBe("数据库文件只读，无法写入，此回答未保存。");
    await click("重新保存");
    expect([note(), dom.container.querySelector(".ai-thread-live")?.textContent?.trim()]).toEqual(["数据库无法写入，此回答未保存。", "AIA2"]);
    const base = baseConversation();
    conversation = {
      ...base,
      messages: [...base.messages, { id: "u2", role: "user", content: "Q2", messageKind: "text" }],
      projectedMessages: [...base.projectedMessages, { id: "u2", role: "user", content: "Q2", messageKind: "text" }],
      callAttempts: [...base.callAttempts, { id: "att-2", status: "failed", triggerMessageId: "u2", errorCode: "call_attempt_execution_orphaned", errorMessage: "The prior application runtime ended.", contextSourceRefs: [descriptor] }],
      retryRegenerate: { latestTurnId: "u2", latestAttemptId: "att-2", latestAttemptStatus: "failed", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-1", retryEligible: true },
    };
    await click("重新保存");
    expect([note(), dom.container.querySelector(".ai-thread-live"), dom.container.querySelector(".ai-thread-turn-end")?.textContent]).toEqual([
      null, null, "本次回答未完成：The prior application runtime ended.重试",
    ]);
  });

  it("says it reads another conversation until its messages are drawn, never the composer alone", async () => {
    await openPanel(panelPorts());
    const held = deferred<unknown>();
    bridge.handle("db_read_ai_conversation", (payload) => (payload.conversationId === "conv-2" ? held.promise : conversation));
    const workspace = dom.container.querySelector(".global-ai-chat-panel__workspace")!;
    const blank: string[] = [];
    const watch = new MutationObserver(() => {
      const text = workspace.textContent ?? "";
      if (!text.includes("正在读取对话…") && !workspace.querySelector(".ai-thread-message")) blank.push(text);
    });
    watch.observe(workspace, { subtree: true, childList: true, characterData: true });
    await act(async () => [...dom.container.querySelectorAll<HTMLButtonElement>(".ai-panel-history__entry")].find((entry) => entry.textContent!.includes("旧问题"))!.click());
    await flush();
    expect(workspace.textContent).toContain("正在读取对话…");
    expect(workspace.querySelector(".ai-thread-composer")).toBeNull();
    await act(async () => held.resolve({ ...baseConversation(), conversation: { id: "conv-2" } }));
    await flush();
    watch.disconnect();
    expect(blank).toEqual([]);
    expect(workspace.querySelector("[data-message-id='a1']")).not.toBeNull();
    expect(workspace.textContent).not.toContain("正在读取对话…");
  });
});

describe("a conversation picked while another one answers", () => {
  const conv2 = (extra: Record<string, unknown> = {}) => ({ ...baseConversation(), conversation: { id: "conv-2" }, ...extra });
  const frozenConv2 = () => ({
    ...conv2(),
    callAttempts: [{ id: "att-2", status: "succeeded", startedAt: "2026-01-01T08:00:00.000Z", triggerMessageId: "u1", resultMessageId: "a1", contextSourceRefs: [
      descriptor, { field: "aiPanelSelection", projectId: "p1", contextDetail: "DETAILED", objects: [{ type: "task", id: "t1", label: "任务 t1" }] },
    ] }],
  });
  // The panel over ports whose reads of conv-2 the test answers one by one.
  async function openPanel(conv2Reads: (() => Promise<Record<string, unknown>>)[] = []) {
    bridge.handle("db_read_ai_conversation", (payload) => (payload.conversationId === "conv-2" ? conv2() : conversation));
    const ports_ = fakePorts({
      listConversations: async () => [
        { id: CONVERSATION, updatedAt: "2026-12-14T08:00:00.000Z", firstUserMessage: "Q1" },
        { id: "conv-2", updatedAt: "2026-01-01T08:00:00.000Z", firstUserMessage: "乙的问题" },
      ],
      readConversation: (id) => (id === "conv-2" ? (conv2Reads.shift() ?? (async () => conv2()))() : Promise.resolve(conversation)),
    });
    const slots = createAiPanelSlots({ chat: ports, executors: {} });
    await act(async () => dom.root.render(<I18nProvider><AiAssistantPanel ports={ports_} slots={slots} onClose={() => {}} onContextDirty={() => {}} /></I18nProvider>));
    await act(() => new Promise<void>((resolve) => afterFrames(2, resolve)));
    await flush();
  }
  const typeQuestion = async (question: string) => {
    const field = dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, question);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const pick = async (title: string) => {
    await act(async () => [...dom.container.querySelectorAll<HTMLButtonElement>(".ai-panel-history__entry")].find((entry) => entry.textContent!.includes(title))!.click());
    await flush();
  };
  const workspace = () => dom.container.querySelector(".global-ai-chat-panel__workspace")!.textContent ?? "";
  const box = () => dom.container.querySelector("[data-testid='ai-panel-error']")?.textContent ?? "";
  // Conversation A (conv-1) streams an answer; conv-2's pick is read while it ends.
  const endA = async (sequence: number, kind: string, extra: Record<string, unknown> = {}) => {
    await emit(sequence, kind, extra);
    await act(async () => bridge.finishStream());
    await flush();
  };

  it.each(["fails", "reads"] as const)("opens the picked conversation whole when the end of the other's answer overtakes its read, or says it cannot be read: the re-read %s", async (outcome) => {
    {
      const held = deferred<Record<string, unknown>>();
      await openPanel([() => held.promise, () => (outcome === "fails" ? Promise.reject(new Error("database is locked")) : Promise.resolve(frozenConv2()))]);
      await typeQuestion("Q2");
      await click("发送");
      await emit(0, "started");
      await pick("乙的问题");
      await endA(1, "completed", { text: "A2" });
      await act(async () => held.resolve(frozenConv2()));
      await flush();
      expect(workspace()).not.toContain("正在读取对话…");
      if (outcome === "fails") {
        expect(box()).toBe("对话暂不可用暂时无法打开所选对话。");
      } else {
        expect(dom.container.querySelector<HTMLSelectElement>("#global-ai-project-scope")!.value).toBe("p1");
        expect(dom.container.querySelector("[data-testid='ai-panel-context-entry']")!.textContent).toContain("已选择 1 个对象，尚未构建内容");
        expect(dom.container.querySelector(".ai-thread-composer")).not.toBeNull();
      }
    }
  });

  it("keeps a question typed in the picked conversation when the other's send is prepared", async () => {
    await openPanel();
    const prepared = deferred<unknown>();
    bridge.handle("db_prepare_ai_call_attempt", () => prepared.promise);
    await typeQuestion("Q2");
    await click("发送");
    await pick("乙的问题");
    await typeQuestion("乙的新问题");
    await act(async () => prepared.resolve({ providerInvocationAuthorized: true, readback: conversation }));
    await flush();
    expect(dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea")!.value).toBe("乙的新问题");
  });

  it("says which conversation holds the composer, offers its stop and the way to it, and keeps each failure with its conversation", async () => {
    await openPanel();
    await typeQuestion("Q2");
    await click("发送");
    await emit(0, "started");
    await pick("乙的问题");
    const held = () => dom.container.querySelector("[data-testid='ai-thread-held']")?.textContent ?? "";
    expect(held()).toBe("另一个对话的 AI 请求尚未结束，结束后才能在此发送。转到该对话停止生成");
    await endA(1, "failed", { errorCode: "timeout", errorMessage: "The request timed out.", errorRetryable: true });
    expect([box(), held()]).toEqual(["", ""]);
    bridge.handle("db_prepare_ai_retry_regenerate_attempt", () => Promise.reject({ code: "AI_RETRY_REGENERATE_NOT_ELIGIBLE", message: "乙不能重新生成", retryable: false }));
    await click("重新生成");
    expect(box()).toBe("AI 调用失败乙不能重新生成");

    // A's failure shows back in A; its later success leaves B's failure alone.
    await pick("Q1");
    expect(box()).toBe("AI 调用失败The request timed out.");
    await typeQuestion("Q3");
    await click("发送");
    await emit(0, "started");
    await emit(1, "delta", { text: "A3 的开头" });
    await pick("乙的问题");
    // The way there shows its answer as far as it came, with its stop.
    await click("转到该对话");
    expect(dom.container.querySelector(".ai-panel-history__entry[aria-current]")!.textContent).toContain("Q1");
    expect([dom.container.querySelector(".ai-thread-live")?.textContent?.replace(/\s+/g, ""), !!button(THREAD_LABELS.stop[0])]).toEqual(["AIA3的开头正在生成…", true]);
    await pick("乙的问题");
    await endA(2, "completed", { text: "A3" });
    expect(box()).toBe("AI 调用失败乙不能重新生成");
  });

  const composer = () => dom.container.querySelector<HTMLTextAreaElement>(".ai-thread-composer textarea");
  const notice = (text: string) => [...dom.container.querySelectorAll<HTMLButtonElement>("[data-testid='ai-thread-held'] button")].find((item) => item.textContent === text)!;

  it.each([
    ["zh-CN", 0],
    ["en-US", 1],
  ] as const)("keeps the part of an answer stopped from another conversation's notice, as a stop in its own does (%s)", async (language, index) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await openPanel();
    await typeQuestion("Q2");
    await click(index === 0 ? "发送" : "Send");
    await emit(0, "started");
    await emit(1, "delta", { text: "A2 的开头" });
    await pick("乙的问题");
    await act(async () => notice(THREAD_LABELS.stop[index]).click());
    await flush();
    expect(bridge.payloadsOf("cancel_ai_text_stream")).toHaveLength(1);
    await endA(2, "cancelled", { errorCode: "cancelled", errorMessage: "The AI request was cancelled by the user.", errorRetryable: true });

    await pick("Q1");
    const live = dom.container.querySelector(".ai-thread-live")?.textContent ?? "";
    expect([live.includes("A2 的开头"), live.includes(THREAD_LABELS.stopped[index])]).toEqual([true, true]);
    // As after a stop in the conversation itself, leaving it drops the partial.
    await pick("乙的问题");
    await pick("Q1");
    expect(dom.container.querySelector(".ai-thread-live")).toBeNull();
  });

  it("leaves the person in the composer shown after the notice's stop, and in the composer of the conversation its way leads to once drawn", async () => {
    await openPanel();
    await typeQuestion("Q2");
    await click("发送");
    await emit(0, "started");
    await pick("乙的问题");
    await act(async () => notice("停止生成").click());
    await flush();
    expect(document.activeElement).toBe(composer());
    await endA(1, "cancelled", { errorCode: "cancelled", errorMessage: "x", errorRetryable: true });

    await pick("Q1");
    await typeQuestion("Q3");
    await click("发送");
    await emit(0, "started");
    await pick("乙的问题");
    const heldRead = deferred<unknown>();
    bridge.handle("db_read_ai_conversation", () => heldRead.promise);
    await act(async () => notice("转到该对话").click());
    await flush();
    expect(composer()).toBeNull();
    await act(async () => heldRead.resolve(conversation));
    await flush();
    expect([dom.container.querySelector(".ai-panel-history__entry[aria-current]")!.textContent!.includes("Q1"), document.activeElement === composer()]).toEqual([true, true]);
    await endA(1, "completed", { text: "A3" });
  });
});

describe("the context editor", () => {
  it("reports unsaved edits to the panel and saves through it", async () => {
    const dirty: boolean[] = [];
    const saved: string[] = [];
    const slots = createAiPanelSlots({ chat: ports });
    const built = { contextDetail: "STANDARD" as const, markdown: "# Context", objects: [], materialFileRefIds: [] };
    const withSave = { ...actions, updateBuiltContextMarkdown: (markdown: string) => void saved.push(markdown) };
    await act(async () => dom.root.render(<I18nProvider>{slots.contextPreview!({ state: state({ builtContext: built }), actions: withSave, editing: true, setContextDirty: (value) => void dirty.push(value) })}</I18nProvider>));
    const editor = dom.container.querySelector("textarea")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(editor, "# Context\nmore");
      editor.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(dirty.at(-1)).toBe(true);
    await click("保存上下文");
    expect(saved).toEqual(["# Context\nmore"]);
  });
});

describe("the AI analysis button", () => {
  it.each(["zh-CN", "en-US"])("reads AI分析 in %s and waits while its owner's run is going", async (language) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    let finish: (run: QuickAnalysisRunSnapshot) => void = () => {};
    const listeners = new Set<(run: QuickAnalysisRunSnapshot) => void>();
    const owner = { ownerType: "experiment", ownerId: "e1", channel: "primary" };
    const coordinator = {
      start: () => {
        const run: QuickAnalysisRunSnapshot = { runId: "r1", ...owner, phase: "STREAMING", quickAnalysisCallAttemptIds: [] };
        listeners.forEach((listener) => listener(run));
        return new Promise<QuickAnalysisRunSnapshot>((resolve) => (finish = (done) => (listeners.forEach((listener) => listener(done)), resolve(done))));
      },
      isRunning: () => false,
      subscribe: (listener: (run: QuickAnalysisRunSnapshot) => void) => (listeners.add(listener), () => void listeners.delete(listener)),
      snapshots: () => [],
    } as unknown as QuickAnalysisCoordinator;
    await act(async () => dom.root.render(<I18nProvider><QuickAnalysisButton coordinator={coordinator} owner={owner} /></I18nProvider>));
    await click("AI分析");
    expect(button("AI分析")!.disabled).toBe(true);
    await act(async () => finish({ runId: "r1", ...owner, phase: "TERMINAL", terminalState: "FAILED", quickAnalysisCallAttemptIds: [] }));
    expect(button("AI分析")!.disabled).toBe(false);
  });

  it("is offered beside an editor entry only while the owner has a current manuscript, and runs in the page's project", async () => {
    const owner = { ownerType: "finding", ownerId: "f1", channel: "primary", projectId: "p1" };
    const started: unknown[] = [];
    const coordinator = {
      start: async (value: unknown) => void started.push(value), isRunning: () => false, subscribe: () => () => {}, snapshots: () => [],
    } as unknown as QuickAnalysisCoordinator;
    let current: string | null = null;
    const reads: unknown[] = [];
    const resolve = (async (request: unknown) => {
      reads.push(request);
      return { slots: [{ slot: "currentFileRefId", fileRefId: current, status: current ? "resolved" : "missing" }] };
    }) as unknown as NonNullable<Parameters<typeof CurrentManuscriptQuickAnalysis>[0]["resolve"]>;
    const render = (refreshKey: string) =>
      act(async () => dom.root.render(<I18nProvider><CurrentManuscriptQuickAnalysis owner={owner} refreshKey={refreshKey} coordinator={coordinator} resolve={resolve} /></I18nProvider>));
    await render("closed");
    expect(reads).toEqual([{ ownerType: "finding", ownerId: "f1", manuscriptChannel: "primary" }]);
    expect(button("AI分析")!.disabled).toBe(true);
    // Opening the editor provisions the manuscript; the page's state change reads the binding again.
    current = "ref-1";
    await render("open-clean");
    expect(button("AI分析")!.disabled).toBe(false);
    await click("AI分析");
    expect(started).toEqual([owner]);
  });
});
