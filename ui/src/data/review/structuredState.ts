// Client of the backend's review structured state: every returned state is checked against the
// normalised outline it should hold before a caller sees it.
import { CommandRejection, invoke, rejectionText } from "../../bridge/bridge";
import { sharedRead } from "../collections/readCache";
import {
  normalizeReviewOutline, normalizeReviewType, REVIEW_SECTION_KEYS, REVIEW_TYPES, reviewDescriptorIdentity, type OutlineSection, type PlanningReviewType,
} from "./reviewTypes";

export const LIFECYCLE_STATUSES = ["active", "deleted", "permanently_deleted", "transition_pending"] as const;

export interface ReviewStructuredState {
  reviewId: string;
  reviewType: PlanningReviewType;
  descriptorIdentity: string;
  structuredRevision: number;
  outlineSections: OutlineSection[];
  lifecycleEvidence: string;
  lifecycleStatus: (typeof LIFECYCLE_STATUSES)[number];
  createdAt: string;
  updatedAt: string;
}

/** A review record with the second-layer fields of its structured state. */
export function withReviewStructuredState<T extends object>(review: T, state: ReviewStructuredState): T {
  return {
    ...review,
    reviewType: state.reviewType,
    outlineSections: state.outlineSections,
    structuredRevision: state.structuredRevision,
    descriptorIdentity: state.descriptorIdentity,
    structuredLifecycleEvidence: state.lifecycleEvidence,
    structuredLifecycleStatus: state.lifecycleStatus,
  };
}

export interface ReviewStructuredInput {
  reviewId: string;
  reviewType?: unknown;
  outlineSections?: unknown;
}

export interface ReviewStructuredReplaceInput extends ReviewStructuredInput {
  expectedStructuredRevision: number;
  expectedDescriptorIdentity: string;
  expectedLifecycleEvidence: string;
}

export class ReviewStructuredStateError extends Error {
  readonly code: string;
  /** `words`: the store's own words with the code, when the backend gave more than the code. */
  constructor(code: string, cause?: unknown, words?: string) {
    super(words || code, cause === undefined ? undefined : { cause });
    this.name = "ReviewStructuredStateError";
    this.code = code;
  }
}

const UNAVAILABLE = "REVIEW_STRUCTURED_STATE_UNAVAILABLE";
const READBACK_INVALID = "REVIEW_STRUCTURED_STATE_READBACK_INVALID";

/** The code is the rejection text up to its first colon; the message keeps the whole text (a busy database is said from it). */
export function structuredStateErrorOf(rejection: unknown): ReviewStructuredStateError {
  const text = rejectionText(rejection);
  const colon = text.indexOf(":");
  const code = (colon < 0 ? text : text.slice(0, colon)).trim();
  return new ReviewStructuredStateError(code || UNAVAILABLE, rejection, code ? text.trim() : undefined);
}

async function send<T>(cmd: string, payload: Record<string, unknown>): Promise<T> {
  const result = await invoke<T>(cmd, payload);
  if (result.kind === "ok") return result.value;
  if (result.kind === "no-bridge") throw new ReviewStructuredStateError(UNAVAILABLE);
  throw structuredStateErrorOf(result.rejection);
}

const normalized = (input: ReviewStructuredInput) => {
  const reviewType = normalizeReviewType(input.reviewType);
  return { reviewId: input.reviewId, reviewType, outlineSections: normalizeReviewOutline(reviewType, input.outlineSections) };
};

const nonEmptyText = (value: unknown): boolean => typeof value === "string" && value !== "";
const isRevision = (value: unknown): boolean => Number.isSafeInteger(value) && (value as number) >= 0;

// A list of exactly the type's sections in order, each {key, content} with a text that is empty or
// not blank, is what normalisation gives back unchanged; a read of many states meets only these,
// so the full comparison runs for anything else.
function isNormalizedOutline(type: PlanningReviewType, sections: unknown): boolean {
  const keys = REVIEW_SECTION_KEYS[type];
  const plain = Array.isArray(sections) && sections.length === keys.length && sections.every((section, index) => {
    if (!section || typeof section !== "object") return false;
    const names = Object.keys(section);
    const { key, content } = section as { key?: unknown; content?: unknown };
    return names.length === 2 && names[0] === "key" && names[1] === "content" && key === keys[index] && typeof content === "string" && (content === "" || content.trim() !== "");
  });
  return plain || JSON.stringify(sections) === JSON.stringify(normalizeReviewOutline(type, sections));
}

/**
 * Checks a returned state; `expectedType` is the type that was sent (reads pass none and check the
 * state against its own type).
 */
export function checkReturnedState(value: unknown, expectedType?: PlanningReviewType): ReviewStructuredState {
  const state = value as Partial<ReviewStructuredState> | null;
  const type = state?.reviewType;
  const valid =
    !!state && typeof state === "object" &&
    REVIEW_TYPES.some((known) => known === type) &&
    (expectedType === undefined || type === expectedType) &&
    typeof state.reviewId === "string" && state.reviewId.trim() !== "" &&
    state.descriptorIdentity === reviewDescriptorIdentity(type as PlanningReviewType) &&
    isRevision(state.structuredRevision) &&
    isNormalizedOutline(type as PlanningReviewType, state.outlineSections) &&
    nonEmptyText(state.lifecycleEvidence) &&
    LIFECYCLE_STATUSES.some((status) => status === state.lifecycleStatus) &&
    nonEmptyText(state.createdAt) && nonEmptyText(state.updatedAt);
  if (!valid) throw new ReviewStructuredStateError(READBACK_INVALID);
  return state as ReviewStructuredState;
}

const checkList = (value: unknown): ReviewStructuredState[] => {
  if (!Array.isArray(value)) throw new ReviewStructuredStateError(READBACK_INVALID);
  return value.map((state) => checkReturnedState(state));
};

export async function migrateReviewStructuredStates(inputs: ReviewStructuredInput[]): Promise<ReviewStructuredState[]> {
  if (inputs.length === 0) return [];
  const sent = inputs.map(normalized);
  const states = await send<unknown>("migrate_review_structured_states", { inputs: sent });
  const types = new Map(sent.map((input) => [input.reviewId, input.reviewType]));
  if (!Array.isArray(states)) throw new ReviewStructuredStateError(READBACK_INVALID);
  return states.map((state) => checkReturnedState(state, types.get((state as { reviewId?: string } | null)?.reviewId ?? "")));
}

export async function provisionReviewStructuredState(input: ReviewStructuredInput): Promise<ReviewStructuredState> {
  const sent = normalized(input);
  const state = await send<unknown>("provision_review_structured_state", { input: sent });
  return checkReturnedState(state, sent.reviewType);
}

export async function readReviewStructuredStates(reviewIds: string[]): Promise<ReviewStructuredState[]> {
  if (reviewIds.length === 0) return [];
  // A page's catalogue and its selected review's detail may ask for the same states at once.
  let states: unknown;
  try {
    states = await sharedRead<unknown>("read_review_structured_states", { reviewIds });
  } catch (error) {
    throw error instanceof CommandRejection ? structuredStateErrorOf(error.rejection) : new ReviewStructuredStateError(UNAVAILABLE);
  }
  return checkList(states);
}

const IDENTITIES = new Set(REVIEW_TYPES.map(reviewDescriptorIdentity));

export async function replaceReviewStructuredState(input: ReviewStructuredReplaceInput): Promise<ReviewStructuredState> {
  if (!isRevision(input.expectedStructuredRevision) || !IDENTITIES.has(input.expectedDescriptorIdentity) || !nonEmptyText(input.expectedLifecycleEvidence)) {
    throw new ReviewStructuredStateError("REVIEW_STRUCTURED_EXPECTED_EVIDENCE_INVALID");
  }
  const sent = {
    ...normalized(input),
    expectedStructuredRevision: input.expectedStructuredRevision,
    expectedDescriptorIdentity: input.expectedDescriptorIdentity,
    expectedLifecycleEvidence: input.expectedLifecycleEvidence,
  };
  const state = await send<unknown>("replace_review_structured_state", { input: sent });
  return checkReturnedState(state, sent.reviewType);
}
