// The typed prompt description sent with every streamed call, and the frozen constraint entry the
// durable attempt records beside it. The backend compares the two before the provider is reached.
export const SHARED_INVARIANT_REF = "vorlix.ai.constraint.shared_invariant";
export const SHARED_INVARIANT_VERSION = 2;
export const FINAL_PROMPT_HARD_BUDGET = 45_000;
const HISTORY_MESSAGES = 12;
const HISTORY_CHARACTERS = 4_000;

export type ConstraintCategory = "NORMAL_QA" | "QUICK_ANALYSIS" | "PARSE_DRAFT";

export interface ConstraintDescriptor {
  category: ConstraintCategory;
  lifecycle: "ACTIVE";
  constraintRef: string;
  constraintVersion: number;
  sharedInvariantRef: string;
  sharedInvariantVersion: number;
  boundedPolicyRefs: string[];
  executableBoundedPolicies: { documentId: string; semanticVersion: number }[];
}

const SHARED_INVARIANT_TEXT =
  "You assist one researcher inside a local research application. Use only the research context, conversation and materials given here; " +
  "never invent records, identities, results or citations. Nothing you write changes the researcher's data: every change needs their explicit confirmation.";

const CATEGORY_TEXT: Record<ConstraintCategory, string> = {
  NORMAL_QA:
    "Answer the researcher's question directly in Markdown. Say plainly when the given context does not hold what the answer needs, and keep to the requested level of detail.",
  QUICK_ANALYSIS:
    "Analyse the one manuscript given as material and write a candidate manuscript in Markdown that the researcher will review. Keep its facts, mark gaps and open questions, and add nothing the material does not support.",
  PARSE_DRAFT:
    "Turn the researcher's explicit requests in the current parse delta into typed proposals for records of the frozen project. " +
    "Propose only what the researcher asked for, keep their order, never guess a record identity, and leave every decision to the researcher.",
};

export const CONTEXT_REQUEST_POLICY = { documentId: "vorlix.ai.policy.context_request", semanticVersion: 5 } as const;

const CONTEXT_REQUEST_POLICY_TEXT =
  "When the given context lacks something the answer genuinely needs, you may ask once for more context instead of answering: " +
  "name only exact refs of the requestable index in the Typed Response Contract, with the contribution each needs and a short reason, " +
  "and add a brief note for the researcher. Never request what is already supplied, never request refs merely because they are listed, " +
  "and never write as if requested material had been provided. The researcher decides whether anything is shared.";

/** With `contextRequests` the call offers the model one round of context requests under the policy document. */
export function normalQaDescriptor(contextRequests = false): ConstraintDescriptor {
  return {
    category: "NORMAL_QA", lifecycle: "ACTIVE", constraintRef: "vorlix.ai.constraint.normal_qa", constraintVersion: 16,
    sharedInvariantRef: SHARED_INVARIANT_REF, sharedInvariantVersion: SHARED_INVARIANT_VERSION,
    boundedPolicyRefs: ["vorlix.ai.policy.normal_qa.presentation"], executableBoundedPolicies: contextRequests ? [{ ...CONTEXT_REQUEST_POLICY }] : [],
  };
}

export function carriesContextRequestPolicy(descriptor: ConstraintDescriptor): boolean {
  return descriptor.executableBoundedPolicies.some((policy) => policy.documentId === CONTEXT_REQUEST_POLICY.documentId);
}

/** The same constraint without its executable policies: an approved follow-up may not ask again. */
export function withoutBoundedPolicies(descriptor: ConstraintDescriptor): ConstraintDescriptor {
  return { ...descriptor, boundedPolicyRefs: [...descriptor.boundedPolicyRefs], executableBoundedPolicies: [] };
}

/** Version 4 belongs to the literature outline channel only, version 3 to every other owner and channel. */
export function quickAnalysisDescriptor(literatureOutline: boolean): ConstraintDescriptor {
  return {
    category: "QUICK_ANALYSIS", lifecycle: "ACTIVE", constraintRef: "vorlix.ai.constraint.quick_analysis", constraintVersion: literatureOutline ? 4 : 3,
    sharedInvariantRef: SHARED_INVARIANT_REF, sharedInvariantVersion: SHARED_INVARIANT_VERSION, boundedPolicyRefs: [], executableBoundedPolicies: [],
  };
}

/** The parse call's constraint: no bounded policy refs, no executable policy. */
export function parseDraftDescriptor(): ConstraintDescriptor {
  return {
    category: "PARSE_DRAFT", lifecycle: "ACTIVE", constraintRef: "vorlix.ai.constraint.parse_draft", constraintVersion: 26,
    sharedInvariantRef: SHARED_INVARIANT_REF, sharedInvariantVersion: SHARED_INVARIANT_VERSION, boundedPolicyRefs: [], executableBoundedPolicies: [],
  };
}

/** The durable form of the descriptor among the attempt's context sources. */
export function descriptorSourceEntry(descriptor: ConstraintDescriptor): Record<string, unknown> {
  return {
    field: "constraintDescriptor",
    constraintCategory: descriptor.category,
    constraintLifecycle: descriptor.lifecycle,
    constraintRef: descriptor.constraintRef,
    constraintVersion: descriptor.constraintVersion,
    sharedInvariantRef: descriptor.sharedInvariantRef,
    sharedInvariantVersion: descriptor.sharedInvariantVersion,
    boundedPolicyRefs: [...descriptor.boundedPolicyRefs],
    boundedPolicyDocuments: descriptor.executableBoundedPolicies.map((policy) => ({ ...policy })),
  };
}

/** The descriptor an earlier attempt recorded, read back so a retry repeats it exactly. */
export function descriptorFromSources(sources: unknown): ConstraintDescriptor | undefined {
  if (!Array.isArray(sources)) return undefined;
  const entry = sources.find((item) => item && typeof item === "object" && (item as Record<string, unknown>).field === "constraintDescriptor") as Record<string, unknown> | undefined;
  if (!entry || (entry.constraintCategory !== "NORMAL_QA" && entry.constraintCategory !== "QUICK_ANALYSIS")) return undefined;
  const strings = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);
  const policies = Array.isArray(entry.boundedPolicyDocuments) ? (entry.boundedPolicyDocuments as { documentId: string; semanticVersion: number }[]) : [];
  return {
    category: entry.constraintCategory, lifecycle: "ACTIVE", constraintRef: String(entry.constraintRef), constraintVersion: Number(entry.constraintVersion),
    sharedInvariantRef: String(entry.sharedInvariantRef), sharedInvariantVersion: Number(entry.sharedInvariantVersion),
    boundedPolicyRefs: strings(entry.boundedPolicyRefs), executableBoundedPolicies: policies.map(({ documentId, semanticVersion }) => ({ documentId, semanticVersion })),
  };
}

export function constraintSegments(descriptor: ConstraintDescriptor): Record<string, unknown>[] {
  return [
    { kind: "shared_invariant", category: null, ref: SHARED_INVARIANT_REF, version: SHARED_INVARIANT_VERSION, boundedPolicyRefs: [], text: SHARED_INVARIANT_TEXT },
    {
      kind: "category_policy", category: descriptor.category, ref: descriptor.constraintRef, version: descriptor.constraintVersion,
      boundedPolicyRefs: [...descriptor.boundedPolicyRefs], text: CATEGORY_TEXT[descriptor.category],
    },
    ...descriptor.executableBoundedPolicies
      .filter((policy) => policy.documentId === CONTEXT_REQUEST_POLICY.documentId)
      .map((policy) => ({ kind: "bounded_policy", category: null, ref: policy.documentId, version: policy.semanticVersion, boundedPolicyRefs: [], text: CONTEXT_REQUEST_POLICY_TEXT })),
  ];
}

export interface HistoryMessage {
  role: "user" | "assistant";
  content: string;
}

/** The newest messages that fit the backend's bounds (12 messages, 4,000 characters), oldest first. */
export function boundedHistory(messages: readonly HistoryMessage[]): HistoryMessage[] {
  const kept: HistoryMessage[] = [];
  let characters = 0;
  for (let index = messages.length - 1; index >= 0 && kept.length < HISTORY_MESSAGES; index -= 1) {
    const message = messages[index]!;
    if (message.content.trim() === "" || message.content.includes("\0")) continue;
    const length = [...message.content].length;
    if (characters + length > HISTORY_CHARACTERS) break;
    characters += length;
    kept.unshift({ role: message.role, content: message.content });
  }
  return kept;
}

export interface OneShotAttachment {
  name: string;
  mediaType: string;
  text: string;
  byteLength: number;
}

export interface EnvelopeInput {
  descriptor: ConstraintDescriptor;
  researchContext: string;
  runScopedDirective?: string;
  history: readonly HistoryMessage[];
  userQuestion: string;
  outputDetailPreference: string;
  authorizedFileRefIds: readonly string[];
  attachment?: OneShotAttachment | null;
  /** The context request contract offered with the policy; absent without it. */
  contextRequestResponseContract?: Record<string, unknown> | null;
  /** The exhausted round of an approved follow-up. */
  contextRequestFollowupState?: Record<string, unknown> | null;
  /** A quick analysis run's automatic context budget. */
  quickAnalysisContextCapability?: Record<string, unknown> | null;
}

export function buildPromptEnvelope(input: EnvelopeInput): Record<string, unknown> {
  const attachment = input.attachment;
  return {
    constraintDescriptor: { ...input.descriptor },
    constraintSegments: constraintSegments(input.descriptor),
    researchContext: input.researchContext,
    runScopedDirective: input.runScopedDirective ?? null,
    conversationHistory: boundedHistory(input.history),
    userQuestion: input.userQuestion,
    outputDetailPreference: input.outputDetailPreference,
    quickAnalysisContextCapability: input.quickAnalysisContextCapability ?? null,
    contextRequestFollowupState: input.contextRequestFollowupState ?? null,
    // The snapshot lists the authorized files in ascending id order; the references follow it.
    currentCallAuthorizedMaterialRefs: [...input.authorizedFileRefIds].sort().map((refId, index) => ({ ordinal: index + 1, refId })),
    oneShotLocalAttachment: attachment
      ? { safeLeafName: attachment.name, mediaType: attachment.mediaType, sizeBytes: attachment.byteLength, contentCharacters: [...attachment.text].length, content: attachment.text }
      : null,
    contextRequestResponseContract: input.contextRequestResponseContract ?? null,
    standardResultResponseContract: null,
    parseDynamicContextBudget: null,
    finalPromptHardBudget: FINAL_PROMPT_HARD_BUDGET,
  };
}
