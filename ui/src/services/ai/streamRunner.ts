// Runs one prepared call attempt as a live stream and settles it: the answer when it completed,
// a failure otherwise (a stop is a failure that keeps the partial text on screen). An answer the
// store could not take can be kept, unsettled, for saving again.
import { nowIso } from "../../data/clock";
import { call, createChannel, type ShellChannel } from "../../bridge/bridge";
import { isStoreUnwritable } from "../../data/storeRefusalCauses";
import { assertProviderAdmission, registerActiveExecution } from "../aiCallAttemptLifecycle";
import { readSafeAiError, type SafeAiError } from "./safeAiError";
import { applyStreamEvent, initialStream, isTerminal, type StreamState } from "./streamState";

export interface StreamPorts {
  call: <T>(command: string, payload: Record<string, unknown>) => Promise<T>;
  createChannel: (onmessage: (message: unknown) => void) => ShellChannel | undefined;
  assertAdmission: () => void;
  now: () => string;
  /** How long a finished command may wait for its terminal event to arrive on the channel. */
  terminalGraceMs: number;
  /** Keeps a running AI call in the page's list until it settles (a reload waits for that list). */
  registerExecution?: (key: string, completion: Promise<unknown>) => void;
}

export const bridgeStreamPorts: StreamPorts = {
  call, createChannel, assertAdmission: assertProviderAdmission, now: nowIso, terminalGraceMs: 5_000, registerExecution: registerActiveExecution,
};

export interface StreamRequest {
  callAttemptId: string;
  conversationId: string;
  triggerMessageId: string;
  promptEnvelope: Record<string, unknown>;
  materialFreshnessReceipts: unknown[];
  expectedConfigurationRevision: number;
  /** The stream's `responseFormat` (null for a plain Markdown answer). */
  responseFormat?: unknown;
  /** Reads a completed answer into what the success settlement records (given the settlement time); a plain answer by default. */
  interpretAnswer?: (text: string, settledAt: string) => AnswerSettlement;
  /**
   * A completed answer the store cannot write now is kept, with its attempt still started, for saving
   * again (`StreamOutcome.unsaved`) instead of being settled as failed: for answers the person reads.
   */
  keepUnsavedAnswer?: boolean;
}

/** The structured parts of a completed answer; a thrown `AnswerRefusal` fails the attempt instead. */
export interface AnswerSettlement {
  /** The assistant message text, absent when the answer has none. */
  assistantText?: string;
  contextRequest?: Record<string, unknown>;
  standardResultBatch?: Record<string, unknown>;
}

/** An answer that breaks its response contract: the attempt is settled as failed with this error. */
export class AnswerRefusal extends Error {
  readonly error: SafeAiError;
  constructor(error: SafeAiError) {
    super(error.message);
    this.name = "AnswerRefusal";
    this.error = error;
  }
}

/** A completed answer whose success the store refused to write; the attempt is still started. */
export interface UnsavedAnswer {
  error: SafeAiError;
  /** The refused success settlement, as sent. */
  settlement: Record<string, unknown>;
  /** Sends the very same success settlement again (the store takes a repeat as the same outcome); answers the read-back. */
  save(): Promise<unknown>;
}

/** The answer whose settlement the store refused with `error`, to be saved again through `ports`. */
export function unsavedAnswer(error: SafeAiError, settlement: Record<string, unknown>, ports: Pick<StreamPorts, "call">): UnsavedAnswer {
  return { error, settlement, save: () => ports.call("db_settle_ai_call_attempt_success", settlement) };
}

export interface StreamOutcome {
  state: StreamState;
  /** The settled attempt's read-back, absent when settlement itself failed. */
  readback?: unknown;
  settlementError?: SafeAiError;
  unsaved?: UnsavedAnswer;
}

// The store could not read or write at that moment (busy, read-only, full disk): nothing was written.
const STORE_UNAVAILABLE = new Set(["AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED", "AI_DURABLE_WRITE_FAILED", "AI_DURABLE_READ_FAILED"]);

/** Whether a refused settlement may go through when sent again later (a database that could not even be opened included). */
const isStoreUnavailable = (error: SafeAiError): boolean => STORE_UNAVAILABLE.has(error.code) || isStoreUnwritable(error.message);

export interface RunningStream {
  readonly callAttemptId: string;
  stop(): Promise<void>;
  readonly done: Promise<StreamOutcome>;
}

const CHANNEL_CLOSED: SafeAiError = { code: "transport_error", message: "The AI stream channel closed before terminal delivery.", retryable: true };
const EMPTY_ANSWER: SafeAiError = { code: "invalid_response", message: "The AI provider returned an empty answer.", retryable: true };
const NO_CHANNEL: SafeAiError = { code: "transport_error", message: "The AI stream needs the desktop application.", retryable: false };

export function startStream(request: StreamRequest, onUpdate: (state: StreamState) => void, ports: StreamPorts = bridgeStreamPorts): RunningStream {
  let state = initialStream(request.callAttemptId, request.conversationId);
  let stopWanted = false;
  let finishTerminal: () => void = () => {};
  const terminal = new Promise<void>((resolve) => (finishTerminal = resolve));
  const identity = { requestId: request.callAttemptId, callAttemptId: request.callAttemptId };

  const cancel = async (): Promise<void> => {
    try {
      const result = await ports.call<{ status?: string }>("cancel_ai_text_stream", identity);
      // Not registered yet: the next event of this stream sends the cancel again.
      if (result?.status !== "ACTIVE_REQUEST_NOT_FOUND") stopWanted = false;
    } catch {
      // the next event tries again
    }
  };

  const finish = (next: StreamState) => {
    state = next;
    onUpdate(state);
    finishTerminal();
  };

  const channel = ports.createChannel((message) => {
    const next = applyStreamEvent(state, message);
    if (next === state) return;
    state = next;
    onUpdate(state);
    if (isTerminal(state.phase)) finishTerminal();
    else if (stopWanted) void cancel();
  });

  const run = async (): Promise<StreamOutcome> => {
    if (!channel) {
      finish({ ...state, phase: "failed", error: NO_CHANNEL });
    } else if (stopWanted) {
      finish({ ...state, phase: "cancelled", error: { code: "cancelled", message: "The AI request was cancelled by the user.", retryable: true } });
    } else {
      ports.assertAdmission();
      const request_ = {
        promptEnvelope: request.promptEnvelope,
        materialFreshnessReceipts: request.materialFreshnessReceipts,
        expectedConfigurationRevision: request.expectedConfigurationRevision,
        responseFormat: request.responseFormat ?? null,
        requestId: request.callAttemptId,
        conversationId: request.conversationId,
        triggerMessageId: request.triggerMessageId,
        callAttemptId: request.callAttemptId,
      };
      const command = ports.call<null>("stream_ai_text", { request: request_, onEvent: channel }).then(
        () => undefined,
        (rejection: unknown) => readSafeAiError(rejection),
      );
      const commandError = await Promise.race([terminal.then(() => undefined), command]);
      if (!isTerminal(state.phase)) {
        if (commandError) finish({ ...state, phase: "failed", error: commandError });
        else {
          const grace = new Promise<void>((resolve) => setTimeout(resolve, ports.terminalGraceMs));
          await Promise.race([terminal, grace]);
          if (!isTerminal(state.phase)) finish({ ...state, phase: "failed", error: CHANNEL_CLOSED });
        }
      }
    }
    return settle(state, ports, request.interpretAnswer ?? ((text) => ({ assistantText: text })), request.keepUnsavedAnswer === true);
  };

  const done = run();
  return {
    callAttemptId: request.callAttemptId,
    done,
    async stop() {
      if (isTerminal(state.phase)) return;
      stopWanted = true;
      if (channel) await cancel();
    },
  };
}

async function settle(
  state: StreamState, ports: StreamPorts, interpret: (text: string, settledAt: string) => AnswerSettlement, keepUnsaved: boolean,
): Promise<StreamOutcome> {
  const settledAt = ports.now();
  try {
    let failure: SafeAiError | undefined = state.phase === "completed" ? undefined : state.error ?? CHANNEL_CLOSED;
    if (!failure && state.text.trim() === "") failure = EMPTY_ANSWER;
    if (!failure) {
      let answer: AnswerSettlement | undefined;
      try {
        answer = interpret(state.text, settledAt);
      } catch (rejection) {
        if (!(rejection instanceof AnswerRefusal)) throw rejection;
        failure = rejection.error;
      }
      if (answer) {
        const success = {
          input: {
            attemptId: state.callAttemptId,
            provider: state.provider ?? "",
            model: state.model ?? "",
            responseTruncated: state.truncated,
            ...(state.usage ? { usage: state.usage } : {}),
            ...(answer.assistantText !== undefined
              ? { assistantMessage: { id: `ai-message-assistant-${state.callAttemptId}`, content: answer.assistantText, createdAt: settledAt } }
              : {}),
            ...(answer.contextRequest ? { contextRequest: answer.contextRequest } : {}),
            ...(answer.standardResultBatch ? { standardResultBatch: answer.standardResultBatch } : {}),
            settledAt,
          },
        };
        try {
          return { state, readback: await ports.call("db_settle_ai_call_attempt_success", success) };
        } catch (rejection) {
          const refusal = readSafeAiError(rejection);
          if (keepUnsaved && isStoreUnavailable(refusal)) return { state, unsaved: unsavedAnswer(refusal, success, ports) };
          // A refused success would leave the attempt started, blocking retry and regenerate until
          // the next start-up: record the refusal as the attempt's failure instead.
          failure = { code: refusal.code, message: refusal.message, retryable: false };
        }
      }
    }
    const error = failure ?? EMPTY_ANSWER;
    const readback = await ports.call("db_settle_ai_call_attempt_failure", {
      input: {
        attemptId: state.callAttemptId,
        errorCode: error.code,
        errorMessage: error.message,
        errorRetryable: error.retryable,
        ...(error.status === undefined ? {} : { providerStatus: error.status }),
        settledAt,
      },
    });
    return { state: state.phase === "completed" ? { ...state, phase: "failed", error } : state, readback };
  } catch (rejection) {
    return { state, settlementError: readSafeAiError(rejection) };
  }
}
