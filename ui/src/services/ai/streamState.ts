// What one streamed answer looks like to the thread, folded from the channel's events. Events of
// another attempt, out of order, or after the terminal one change nothing.
import type { SafeAiError } from "./safeAiError";

export const STREAM_CHARACTER_CAP = 12_000;

export type StreamPhase = "waiting" | "streaming" | "completed" | "failed" | "cancelled";

export interface StreamUsage {
  inputTokens: number | null;
  outputTokens: number | null;
  totalTokens: number | null;
}

export interface StreamState {
  callAttemptId: string;
  conversationId: string;
  phase: StreamPhase;
  nextSequence: number;
  text: string;
  characters: number;
  truncated: boolean;
  provider?: string;
  model?: string;
  usage?: StreamUsage;
  finishReason?: string;
  error?: SafeAiError;
}

export const isTerminal = (phase: StreamPhase): boolean => phase === "completed" || phase === "failed" || phase === "cancelled";

export function initialStream(callAttemptId: string, conversationId: string): StreamState {
  return { callAttemptId, conversationId, phase: "waiting", nextSequence: 0, text: "", characters: 0, truncated: false };
}

/** Appends up to the cap, counting characters (not UTF-16 units); the rest only sets the flag. */
function appendCapped(state: StreamState, piece: string): StreamState {
  const characters = [...piece];
  const room = Math.max(0, STREAM_CHARACTER_CAP - state.characters);
  const taken = characters.slice(0, room);
  return {
    ...state,
    text: state.text + taken.join(""),
    characters: state.characters + taken.length,
    truncated: state.truncated || characters.length > room,
  };
}

function capped(text: string): { text: string; characters: number; truncated: boolean } {
  const characters = [...text];
  return { text: characters.slice(0, STREAM_CHARACTER_CAP).join(""), characters: Math.min(characters.length, STREAM_CHARACTER_CAP), truncated: characters.length > STREAM_CHARACTER_CAP };
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

function usageOf(value: unknown): StreamUsage | undefined {
  if (!value || typeof value !== "object") return undefined;
  const record = value as Record<string, unknown>;
  const count = (key: string) => (typeof record[key] === "number" ? (record[key] as number) : null);
  return { inputTokens: count("inputTokens"), outputTokens: count("outputTokens"), totalTokens: count("totalTokens") };
}

/** Folds one channel message into the state; anything that does not belong is ignored. */
export function applyStreamEvent(state: StreamState, message: unknown): StreamState {
  if (isTerminal(state.phase) || !message || typeof message !== "object") return state;
  const event = message as Record<string, unknown>;
  if (event.callAttemptId !== state.callAttemptId || event.requestId !== state.callAttemptId || event.conversationId !== state.conversationId) return state;
  if (event.eventSequence !== state.nextSequence) return state;
  const next: StreamState = { ...state, nextSequence: state.nextSequence + 1 };
  switch (event.eventKind) {
    case "started":
      return { ...next, phase: "streaming", provider: text(event.provider), model: text(event.model) };
    case "delta": {
      const piece = text(event.text) ?? "";
      return appendCapped({ ...next, phase: "streaming" }, piece);
    }
    case "completed": {
      const whole = text(event.text);
      const body = whole === undefined ? { text: next.text, characters: next.characters, truncated: next.truncated } : capped(whole);
      return {
        ...next,
        ...body,
        phase: "completed",
        truncated: next.truncated || body.truncated || event.truncated === true,
        provider: text(event.provider) ?? next.provider,
        model: text(event.model) ?? next.model,
        usage: usageOf(event.usage),
        finishReason: text(event.finishReason),
      };
    }
    case "failed":
    case "cancelled":
      return {
        ...next,
        phase: event.eventKind,
        error: {
          code: text(event.errorCode) ?? "unknown_error",
          message: text(event.errorMessage) ?? "",
          retryable: event.errorRetryable === true,
          ...(typeof event.providerStatus === "number" ? { status: event.providerStatus } : {}),
        },
      };
    default:
      return state;
  }
}
