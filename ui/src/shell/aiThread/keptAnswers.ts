// Completed answers the store refused, copied into the page's session storage: a reload of the page
// shows each again with its note, still to be saved. Their attempt stays "started", and within one
// run of the program the start-up settlement leaves it so. The session storage ends with the
// program; the next start settles those attempts as failed, and the turn offers a retry instead.
import { sessionStore } from "../../data/storage";
import { readSafeAiError } from "../../services/ai/safeAiError";
import { unsavedAnswer, type StreamPorts, type UnsavedAnswer } from "../../services/ai/streamRunner";
import type { StreamState } from "../../services/ai/streamState";

export const KEPT_ANSWERS_KEY = "vorlix.ai.unsaved-answers.v1";

export interface KeptAnswer {
  state: StreamState;
  answer: UnsavedAnswer;
}

type Stored = { state?: StreamState; error?: unknown; settlement?: Record<string, unknown> };

const isObject = (value: unknown): value is Record<string, unknown> => !!value && typeof value === "object" && !Array.isArray(value);

/** The answers the page kept before it was loaded again, by conversation; a broken entry counts as none. */
export function readKeptAnswers(ports: Pick<StreamPorts, "call">, storage: Storage | undefined = sessionStore()): Map<string, KeptAnswer> {
  const kept = new Map<string, KeptAnswer>();
  let stored: unknown;
  try {
    stored = JSON.parse(storage?.getItem(KEPT_ANSWERS_KEY) ?? "null");
  } catch {
    return kept;
  }
  if (!isObject(stored)) return kept;
  for (const [conversationId, entry] of Object.entries(stored as Record<string, Stored>)) {
    const state = entry?.state;
    if (!isObject(state) || state.conversationId !== conversationId || typeof state.text !== "string" || !isObject(entry.settlement)) continue;
    kept.set(conversationId, { state, answer: unsavedAnswer(readSafeAiError(entry.error), entry.settlement, ports) });
  }
  return kept;
}

/** Copies the kept answers; a storage that cannot take them leaves each on screen until the page goes. */
export function writeKeptAnswers(kept: ReadonlyMap<string, KeptAnswer>, storage: Storage | undefined = sessionStore()): void {
  try {
    if (kept.size === 0) storage?.removeItem(KEPT_ANSWERS_KEY);
    else {
      const entries = [...kept].map(([conversationId, { state, answer }]) => [conversationId, { state, error: answer.error, settlement: answer.settlement }]);
      storage?.setItem(KEPT_ANSWERS_KEY, JSON.stringify(Object.fromEntries(entries)));
    }
  } catch {
    // nothing more to do: the copy is only for a reload
  }
}
