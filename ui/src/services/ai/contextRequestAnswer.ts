// Reading a completed answer of a call that offered context requests. The model either answers in
// plain text, or its whole answer is one wrapped request payload; anything in between (a fenced or
// bare payload, text around the wrapper, refs outside the offered index) breaks the contract and
// fails the attempt instead of showing the researcher a half-machine answer.
import {
  CONTEXT_REQUEST_WRAPPER_END, CONTEXT_REQUEST_WRAPPER_START, contextRequestSource,
  type ContextRequestOffer, type ContributionKind, type RefKind,
} from "./contextRequestOffer";
import { AnswerRefusal, type AnswerSettlement } from "./streamRunner";
import type { Row } from "../../data/row";

const PAYLOAD_KEYS = ["assistantText", "reason", "requestedRefs", "version"];
const REF_KEYS = ["contributionKind", "refId", "refKind"];
const MAX_REFS = 8;
const MAX_REASON = 600;

export class ContextRequestContractBroken extends AnswerRefusal {
  constructor(detail: string) {
    super({ code: "invalid_response", message: `The AI answer broke the Context Request contract: ${detail}`, retryable: true });
  }
}

const hasExactKeys = (value: unknown, keys: readonly string[]): value is Row =>
  !!value && typeof value === "object" && !Array.isArray(value) && Object.keys(value).sort().join("\0") === keys.join("\0");

const notBlank = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** A payload sent without its wrapper, bare or inside a Markdown fence. */
function looksLikeBarePayload(text: string): boolean {
  const fenced = /^```[A-Za-z]*\s*\n([\s\S]*)\n```$/.exec(text);
  const value = parseJson(fenced ? fenced[1]! : text);
  return !!value && typeof value === "object" && !Array.isArray(value) && "requestedRefs" in (value as Row);
}

export interface RequestedRef {
  refKind: RefKind;
  refId: string;
  contributionKind: ContributionKind;
}

interface ReadRequest {
  assistantText: string;
  reason: string;
  requestedRefs: RequestedRef[];
}

function readPayload(json: string, offer: ContextRequestOffer): ReadRequest {
  const payload = parseJson(json);
  if (payload === undefined) throw new ContextRequestContractBroken("the payload is not JSON.");
  if (!hasExactKeys(payload, PAYLOAD_KEYS)) throw new ContextRequestContractBroken("the payload must have exactly assistantText, reason, requestedRefs and version.");
  if (payload.version !== 1) throw new ContextRequestContractBroken("the payload version must be 1.");
  if (typeof payload.assistantText !== "string") throw new ContextRequestContractBroken("assistantText must be a string.");
  if (!notBlank(payload.reason) || [...payload.reason].length > MAX_REASON) throw new ContextRequestContractBroken(`the reason must hold 1 to ${MAX_REASON} characters.`);
  const list = payload.requestedRefs;
  if (!Array.isArray(list) || list.length === 0 || list.length > MAX_REFS) throw new ContextRequestContractBroken(`requestedRefs must hold 1 to ${MAX_REFS} refs.`);
  const seen = new Set<string>();
  const refs = list.map((entry): RequestedRef => {
    if (!hasExactKeys(entry, REF_KEYS) || typeof entry.refKind !== "string" || typeof entry.refId !== "string" || typeof entry.contributionKind !== "string") {
      throw new ContextRequestContractBroken("each requested ref must have exactly refKind, refId and contributionKind.");
    }
    const offered = offer.requestableRefs.find((ref) => ref.refKind === entry.refKind && ref.refId === entry.refId);
    if (!offered) throw new ContextRequestContractBroken(`"${entry.refId}" is not in the requestable index.`);
    if (!offered.allowedContributionKinds.includes(entry.contributionKind as ContributionKind)) {
      throw new ContextRequestContractBroken(`"${entry.refId}" cannot be requested as ${entry.contributionKind}.`);
    }
    const identity = `${entry.refKind}\0${entry.refId}\0${entry.contributionKind}`;
    if (seen.has(identity)) throw new ContextRequestContractBroken(`"${entry.refId}" is requested twice.`);
    seen.add(identity);
    return { refKind: offered.refKind, refId: offered.refId, contributionKind: entry.contributionKind as ContributionKind };
  });
  return { assistantText: payload.assistantText, reason: payload.reason, requestedRefs: refs };
}

/** The reviewed candidate of one requested ref, resolved against the offered index. */
function candidate(ref: RequestedRef, offer: ContextRequestOffer): Row {
  const offered = offer.requestableRefs.find((row) => row.refKind === ref.refKind && row.refId === ref.refId)!;
  return {
    refKind: ref.refKind, refId: ref.refId, contributionKind: ref.contributionKind, projectId: offered.projectId, label: offered.label,
    availability: "available",
    ...(offered.entityType ? { entityType: offered.entityType } : {}),
    ...(ref.contributionKind === "BODY_CONTENT" ? { fileBodyAuthorizationRequired: true } : {}),
  };
}

export interface AnswerIdentity {
  /** The request's id; one per call attempt, so a repeated settlement carries the same request. */
  requestId: string;
  createdAt: () => string;
}

/** Reads a completed answer of a call that carried `offer`'s contract. */
export function readContextRequestAnswer(text: string, offer: ContextRequestOffer, identity: AnswerIdentity): AnswerSettlement {
  const answer = text.trim();
  const opens = answer.split(CONTEXT_REQUEST_WRAPPER_START).length - 1;
  const closes = answer.split(CONTEXT_REQUEST_WRAPPER_END).length - 1;
  if (opens === 0 && closes === 0) {
    if (looksLikeBarePayload(answer)) throw new ContextRequestContractBroken("the payload must be wrapped in its markers.");
    return { assistantText: text };
  }
  if (opens !== 1 || closes !== 1 || !answer.startsWith(CONTEXT_REQUEST_WRAPPER_START) || !answer.endsWith(CONTEXT_REQUEST_WRAPPER_END)) {
    throw new ContextRequestContractBroken("the wrapped request must be the whole answer.");
  }
  const read = readPayload(answer.slice(CONTEXT_REQUEST_WRAPPER_START.length, -CONTEXT_REQUEST_WRAPPER_END.length).trim(), offer);
  return {
    // The request needs its assistant message; without a note of its own the reason stands in.
    assistantText: notBlank(read.assistantText) ? read.assistantText : read.reason,
    contextRequest: {
      id: identity.requestId,
      source: contextRequestSource(offer),
      reason: read.reason,
      requestedRefs: read.requestedRefs.map((ref) => ({ ...ref })),
      reviewedCandidates: read.requestedRefs.map((ref) => candidate(ref, offer)),
      initialState: "PENDING",
      invalidReason: null,
      createdAt: identity.createdAt(),
    },
  };
}

/** The stream's answer reader for a call that offered `offer`; plain reading without one. */
export function contextRequestInterpreter(offer: ContextRequestOffer | null, attemptId: string, now: () => string): ((text: string) => AnswerSettlement) | undefined {
  if (!offer) return undefined;
  return (text) => readContextRequestAnswer(text, offer, { requestId: `ai-context-request-${attemptId}`, createdAt: now });
}
