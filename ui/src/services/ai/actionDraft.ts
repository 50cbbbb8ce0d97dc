// The action-draft generator: one plain call writes the concrete actions the latest answer implies,
// recorded as its own attempt on that answer, and the parse then reads the draft beside the latest
// question. The draft itself is never stored: only the parse's proposals are.
import { AiChatError, bridgeChatPorts, guarded, providerTuple, requireAuthorized, tracked, type ChatPorts, type StartedTurn } from "./chatService";
import { parseDiscussion, startParse, type ParseInput } from "./parseDraft";
import { boundedHistory } from "./promptEnvelope";
import { readSafeAiError } from "./safeAiError";
import type { StreamState } from "./streamState";

const GENERATION_INSTRUCTION =
  "Write an action draft for the researcher: a numbered list of the concrete records to create, change or remove in their project " +
  "(routes, tasks, reviews, experiments, literature, findings, result items and outputs) that the latest answer below implies. " +
  "Give each action a short title and only the details the conversation states. Write no other text.";

/** The generation prompt: the instruction, the research context and the discussion up to the latest answer. */
export function actionDraftPrompt(input: ParseInput): string {
  const discussion = parseDiscussion(input.snapshot);
  const history = boundedHistory(discussion?.messages ?? []).map((message) => `### ${message.role === "user" ? "User" : "Assistant"}\n${message.content}`);
  return [GENERATION_INSTRUCTION, input.researchContext.trim(), ...history].filter((part) => part !== "").join("\n\n");
}

/** Generates the draft (settling its attempt either way), then starts the parse that reads it. */
export function generateAndParse(input: ParseInput, onUpdate: (state: StreamState) => void, ports: ChatPorts = bridgeChatPorts): Promise<StartedTurn> {
  return tracked(ports, () => guarded(async () => {
    const { snapshot } = input;
    const answerId = snapshot.effectiveAssistantMessageId;
    const sourceId = snapshot.effectiveSourceAttemptId;
    if (!answerId || !sourceId) throw new AiChatError({ code: "AI_DURABLE_TRIGGER_INVALID", message: "There is no answer to draft actions from yet.", retryable: false });
    await ports.admission();
    const tuple = await providerTuple(ports);
    const attemptId = ports.newId("ai-call-attempt");
    const startedAt = ports.now();
    const prepared = await ports.call<{ providerInvocationAuthorized?: unknown }>("db_prepare_ai_call_attempt", {
      input: {
        conversationId: snapshot.conversationId, attemptId, requestId: attemptId, purpose: "action_draft_generation", triggerMessageId: answerId,
        triggerCallAttemptId: sourceId, provider: tuple.provider, model: tuple.model, contextPackageId: ports.newId("ai-context-package"),
        contextPackageVersion: "action-draft-context-v1", contextSourceRefs: input.selectedObjects.map((object) => ({ field: "selectedObject", objectType: object.type, objectId: object.id })),
        warnings: [], promptPackageId: ports.newId("ai-prompt-package"), promptCreatedAt: startedAt, startedAt, authorizedFileRefIds: [],
      },
    });
    requireAuthorized(prepared);
    ports.assertAdmission();
    let draft: string;
    try {
      const result = await ports.call<{ text?: unknown; provider?: unknown; model?: unknown; truncated?: unknown }>("run_ai_text", {
        prompt: actionDraftPrompt(input), expectedConfigurationRevision: tuple.revision,
      });
      draft = typeof result?.text === "string" ? result.text : "";
      if (draft.trim() === "") throw { code: "empty_content", message: "The AI provider returned an empty draft.", retryable: true };
      await ports.call("db_settle_ai_call_attempt_success", {
        input: {
          attemptId, provider: typeof result.provider === "string" ? result.provider : tuple.provider, model: typeof result.model === "string" ? result.model : tuple.model,
          responseTruncated: result.truncated === true, settledAt: ports.now(),
        },
      });
    } catch (rejection) {
      const error = readSafeAiError(rejection);
      await ports.call("db_settle_ai_call_attempt_failure", {
        input: { attemptId, errorCode: error.code, errorMessage: error.message, errorRetryable: error.retryable, ...(error.status === undefined ? {} : { providerStatus: error.status }), settledAt: ports.now() },
      }).catch(() => undefined);
      throw new AiChatError(error);
    }
    return startParse({ ...input, generatedDraft: draft }, onUpdate, ports);
  }));
}
