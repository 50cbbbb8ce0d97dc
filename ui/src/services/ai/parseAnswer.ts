// The typed outcome a parse call asks for, and the reading of the model's answer into the batch of
// proposals the settlement stores. The contract is fixed: the backend accepts only this exact value.
// An answer that breaks it fails the attempt as a whole, so no half-read batch is ever stored.
import { payloadFingerprint } from "./standardResults";
import { AnswerRefusal } from "./streamRunner";
import type { Row } from "../../data/row";

/** Object words of the data operations, in the contract's order: module, then entity type. */
const DATA_OBJECTS: readonly (readonly [string, string])[] = [
  ["route", "routeNode"], ["task", "task"], ["review", "review"], ["experiment", "experiment"], ["experimentRun", "experimentRun"],
  ["literature", "literature"], ["finding", "finding"], ["resultItem", "resultItem"], ["outputCandidate", "outputCandidate"],
  ["outputGap", "outputGap"], ["researchOutput", "researchOutput"],
];
const MANUSCRIPT_EFFECT_ROWS = [
  "experiment.experiment.primary", "experimentRun.experimentRun.primary", "literature.literature.literature_outline",
  "literature.literature.dedicated_notes", "review.review.primary", "resultItem.resultItem.primary", "finding.finding.primary",
  "outputCandidate.outputCandidate.primary", "outputGap.outputGap.primary", "researchOutput.researchOutput.primary",
];
const ACTIONS = ["CREATE", "UPDATE", "DELETE"] as const;
const TARGET_KEYS: Record<(typeof ACTIONS)[number], string[]> = {
  CREATE: ["projectId", "entityType"],
  UPDATE: ["projectId", "entityType", "entityId"],
  DELETE: ["projectId", "entityType", "entityId"],
};
const MIN_RESULTS = 1;
const MAX_RESULTS = 8;
const MAX_EFFECTS = 2;

export const STANDARD_RESULT_RESPONSE_CONTRACT = {
  contract: "VORLIX_STANDARD_RESULT_OUTCOME_V2",
  outputSerialization: {
    responseType: "ONE_COMPLETE_JSON_OBJECT", markdownFences: "FORBIDDEN", prosePrefixOrSuffix: "FORBIDDEN",
    multipleTopLevelObjects: "FORBIDDEN", partialOrTruncatedJson: "FORBIDDEN",
  },
  resultItemContract: {
    exactKeys: ["category", "action", "target", "payload"],
    capabilitySelectionRule: "COPY_ONE_WHOLE_ALLOWED_CAPABILITY_TUPLE_WITHOUT_SUBSTITUTION",
    targetExactKeysByAction: TARGET_KEYS,
    manuscriptEffects: {
      payloadKey: "manuscriptEffects",
      allowedParentActions: ["CREATE", "UPDATE"],
      exactEffectKeys: ["channel", "body"],
      maximumEffectsPerParent: MAX_EFFECTS,
      allowedCapabilityTuples: MANUSCRIPT_EFFECT_ROWS.flatMap((row) => [`CREATE.${row}`, `UPDATE.${row}`]),
      presentation: "SUBORDINATE_TO_ONE_PARENT_CARD_AND_ONE_USER_DECISION",
    },
    payloadRules: ["ONE_BOUNDED_MODULE_LOCAL_JSON_OBJECT", "TARGET_IDENTITY_FIELDS_FORBIDDEN_IN_PAYLOAD", "ONLY_TYPED_VORLIX_BATCH_LOCAL_REFERENCES_ALLOWED"],
  },
  allowedCapabilityTuples: DATA_OBJECTS.flatMap(([module, type]) => ACTIONS.map((action) => `DATA_OPERATION.${action}.${module}.${type}`)),
  minResults: MIN_RESULTS,
  maxResults: MAX_RESULTS,
  contextRequestContract: "VORLIX_CONTEXT_REQUEST_V1",
} as const;

/** What the parse froze when it started; every proposal is read against it. */
export interface ParseFrozenSource {
  projectId: string;
  /** The provenance every result of the batch carries unchanged. */
  source: Row;
  /** Experiments the parse context selected: the only experiments an update or deletion may name. */
  selectedExperimentIds: readonly string[];
}

export interface ParseIds {
  newId: (prefix: string) => string;
}

const PROPOSAL_PROTOCOL = "vorlix-standard-result-proposal-v1";
const IDENTITY_KEYS = ["projectId", "entityType", "entityId", "module"];
/** Modules whose update or deletion needs a verified record of the parse context, which a chat parse does not carry. */
const NEEDS_VERIFIED_RECORD = new Set(["route", "finding", "resultItem", "outputCandidate", "outputGap", "researchOutput", "literature", "experimentRun"]);

const refuse = (message: string): never => {
  throw new AnswerRefusal({ code: "invalid_response", message, retryable: true });
};

const isRow = (value: unknown): value is Row => typeof value === "object" && value !== null && !Array.isArray(value);
const hasExactKeys = (value: Row, keys: readonly string[]) => {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => own.includes(key));
};
const isIdText = (value: unknown): value is string => typeof value === "string" && value.trim() !== "" && value.trim() === value && [...value].length <= 200;

function readOutcome(text: string): Row[] {
  let value: unknown;
  try {
    value = JSON.parse(text.trim());
  } catch {
    return refuse("The AI answer is not one complete JSON object.");
  }
  if (!isRow(value) || !hasExactKeys(value, ["outcome", "batch"]) || value.outcome !== "STANDARD_RESULT_BATCH") {
    return refuse("The AI answer is not a Standard Result batch.");
  }
  const batch = value.batch;
  if (!isRow(batch) || !hasExactKeys(batch, ["version", "results"]) || batch.version !== 1 || !Array.isArray(batch.results)) {
    return refuse("The Standard Result batch does not have the required shape.");
  }
  if (batch.results.length < MIN_RESULTS || batch.results.length > MAX_RESULTS) {
    return refuse(`A Standard Result batch holds between ${MIN_RESULTS} and ${MAX_RESULTS} proposals.`);
  }
  return batch.results.map((item) => (isRow(item) && hasExactKeys(item, ["category", "action", "target", "payload"]) ? item : refuse("A proposal does not have exactly category, action, target and payload.")));
}

function checkEffects(payload: Row, action: string, entityType: string): void {
  if (!("manuscriptEffects" in payload)) return;
  const effects = payload.manuscriptEffects;
  const allowed: readonly string[] = STANDARD_RESULT_RESPONSE_CONTRACT.resultItemContract.manuscriptEffects.allowedCapabilityTuples;
  if (!Array.isArray(effects) || effects.length === 0 || effects.length > MAX_EFFECTS || action === "DELETE") refuse("A proposal carries manuscript effects it may not carry.");
  for (const effect of effects as unknown[]) {
    const ok = isRow(effect) && hasExactKeys(effect, ["channel", "body"]) && typeof effect.channel === "string" && typeof effect.body === "string" &&
      allowed.includes(`${action}.${entityType}.${entityType}.${effect.channel}`);
    if (!ok) refuse("A proposal carries a manuscript effect outside the allowed effects.");
  }
}

/** The optional proposal envelope: the protocol, a batch-unique reference and the proposal's own position. */
function checkEnvelope(payload: Row, ordinal: number, refs: Set<string>): void {
  if (!("_vorlix" in payload)) return;
  const envelope = payload._vorlix;
  const ok = isRow(envelope) && envelope.protocol === PROPOSAL_PROTOCOL && isIdText(envelope.proposalRef) && !refs.has(envelope.proposalRef) &&
    envelope.originalOrdinal === ordinal && (envelope.parentProposalRef === undefined || (isIdText(envelope.parentProposalRef) && refs.has(envelope.parentProposalRef)));
  if (!ok) refuse("A proposal carries an invalid batch-local reference.");
  refs.add((envelope as Row).proposalRef as string);
}

function readResult(item: Row, ordinal: number, frozen: ParseFrozenSource, refs: Set<string>): Row {
  const { category, action, target, payload } = item;
  if (category !== "DATA_OPERATION" || !ACTIONS.includes(action as never)) refuse("A proposal's category or action is outside the allowed capabilities.");
  const verb = action as (typeof ACTIONS)[number];
  if (!isRow(target) || !hasExactKeys(target, TARGET_KEYS[verb])) refuse("A proposal's target does not have the exact keys of its action.");
  const fixed = target as Row;
  const object = DATA_OBJECTS.find(([, type]) => type === fixed.entityType);
  if (!object || !STANDARD_RESULT_RESPONSE_CONTRACT.allowedCapabilityTuples.includes(`DATA_OPERATION.${verb}.${object[0]}.${object[1]}` as never)) {
    refuse("A proposal names a module outside the allowed capabilities.");
  }
  const [module, entityType] = object!;
  if (fixed.projectId !== frozen.projectId) refuse("A proposal targets another project than the one of this parse.");
  if (verb !== "CREATE") {
    if (!isIdText(fixed.entityId)) refuse("A proposal names no valid record.");
    const known = module === "experiment" ? frozen.selectedExperimentIds.includes(fixed.entityId as string) : !NEEDS_VERIFIED_RECORD.has(module);
    if (!known) refuse("A proposal changes a record that was not part of this parse's context.");
  } else if (module === "experimentRun") {
    refuse("A new experiment run needs its experiment selected in the context.");
  }
  if (!isRow(payload) || IDENTITY_KEYS.some((key) => key in payload)) refuse("A proposal's payload is not one module-local object without target identity fields.");
  checkEffects(payload as Row, verb, entityType);
  // Manuscript texts are admitted with LF line ends: the store fingerprints them exactly as stored.
  const body: Row = Array.isArray((payload as Row).manuscriptEffects)
    ? { ...(payload as Row), manuscriptEffects: ((payload as Row).manuscriptEffects as Row[]).map((effect) => ({ ...effect, body: String(effect.body).replace(/\r\n/g, "\n") })) }
    : (payload as Row);
  checkEnvelope(body, ordinal, refs);
  const { _vorlix: _envelope, ...visible } = body;
  return {
    id: "", ordinal, category: "DATA_OPERATION", action: verb === "DELETE" ? "DELETE_SUGGESTION" : verb,
    target: {
      module, entityType, projectId: frozen.projectId,
      ...(verb === "CREATE" ? {} : { entityId: fixed.entityId }),
      // A new literature record belongs to no project yet; the project is only where it was proposed.
      ...(module === "literature" ? { primaryProjectId: null } : {}),
    },
    source: frozen.source, originalPayload: body, visiblePayload: visible, visiblePayloadFingerprint: payloadFingerprint(visible),
    targetSnapshotFingerprint: null, validationIssues: [],
  };
}

/** The model's answer as the settlement's batch, or an `AnswerRefusal` naming the first broken rule. */
export function readStandardResultAnswer(text: string, frozen: ParseFrozenSource, createdAt: string, ids: ParseIds): Row {
  const refs = new Set<string>();
  const results = readOutcome(text).map((item, index) => ({ ...readResult(item, index + 1, frozen, refs), id: ids.newId("ai-standard-result") }));
  return { id: ids.newId("ai-standard-result-batch"), results, createdAt };
}
