// What a chat call offers the model to ask for: the project's refs it may request (the requestable
// index), what the call already carries, and the source snapshot a request will be stored with.
// The offer is frozen into the attempt's context sources, so a retry repeats it exactly and the
// answer is read against the index the model actually saw.
import { fnv1a64Hex, utf8Bytes } from "../../data/hashes";
import type { Row } from "../../data/row";

export const CONTEXT_REQUEST_CONTRACT = "VORLIX_CONTEXT_REQUEST_V1";
export const CONTEXT_REQUEST_WRAPPER_START = "<vorlix_context_request>";
export const CONTEXT_REQUEST_WRAPPER_END = "</vorlix_context_request>";
export const CONTEXT_REQUEST_OFFER_FIELD = "contextRequestOffer";

export type RefKind = "AI_RESEARCH_OBJECT" | "FILE_REF";
export type ContributionKind = "IDENTITY_METADATA" | "BODY_CONTENT";

export interface RequestableRef {
  refKind: RefKind;
  refId: string;
  projectId: string;
  label: string;
  allowedContributionKinds: ContributionKind[];
  /** The research object's type, kept for the reviewed candidates; not shown to the model. */
  entityType?: string;
}

export interface SuppliedRef {
  refKind: RefKind;
  refId: string;
  projectId: string;
  contributionKind: ContributionKind;
}

export interface ContextRequestOffer {
  projectId: string;
  contextMode: string;
  researchObjects: { objectType: string; objectId: string }[];
  requestableRefs: RequestableRef[];
  alreadySuppliedRefs: SuppliedRef[];
  fingerprint: string;
}

export interface OfferObject {
  type: string;
  id: string;
  label: string;
}

export interface OfferInput {
  projectId: string | null | undefined;
  contextDetail: string;
  selectedObjects: readonly OfferObject[];
  /** Every research object of the project, in the order the researcher sees them. */
  projectObjects: readonly OfferObject[];
  /** Files whose bodies this call already carries. */
  authorizedFileRefIds: readonly string[];
  /** How each object type is named to the model ("实验" for experiment). */
  typeLabel?: (type: string) => string;
}

// The stored request keeps at most 24 requestable refs and 8 research objects; the contract allows 64.
const REQUESTABLE_LIMIT = 24;
const SUPPLIED_LIMIT = 64;
const RESEARCH_OBJECT_LIMIT = 8;
const CONTEXT_MODES = new Set(["BRIEF", "LIGHT", "MINIMAL", "STANDARD", "DETAILED", "STANDARD_CONTEXT", "MINIMUM_BACKGROUND", "PROJECT_BACKGROUND"]);

/** Not blank, no surrounding white space, no NUL, at most `limit` characters: the backend's canonical identity text. */
export function isCanonicalText(value: unknown, limit: number): value is string {
  return typeof value === "string" && value !== "" && value.trim() === value && !value.includes("\0") && [...value].length <= limit;
}

function boundedLabel(text: string): string {
  const trimmed = text.replace(/\0/g, "").trim();
  const characters = [...trimmed];
  return characters.length <= 160 ? trimmed : characters.slice(0, 159).join("").trimEnd() + "…";
}

const key = (...parts: string[]) => parts.join("\0");

/** The offer for one call, or null when there is nothing the model could ask for. */
export function buildContextRequestOffer(input: OfferInput): ContextRequestOffer | null {
  const projectId = input.projectId;
  if (!isCanonicalText(projectId, 200)) return null;
  const supplied: SuppliedRef[] = [];
  const seenSupplied = new Set<string>();
  const supply = (refKind: RefKind, refId: string, contributionKind: ContributionKind) => {
    if (!isCanonicalText(refId, 200) || supplied.length >= SUPPLIED_LIMIT || seenSupplied.has(key(refKind, refId, contributionKind))) return;
    seenSupplied.add(key(refKind, refId, contributionKind));
    supplied.push({ refKind, refId, projectId, contributionKind });
  };
  for (const object of input.selectedObjects) supply("AI_RESEARCH_OBJECT", object.id, "IDENTITY_METADATA");
  for (const id of [...input.authorizedFileRefIds].sort()) supply("FILE_REF", id, "BODY_CONTENT");

  const requestable: RequestableRef[] = [];
  const seen = new Set<string>();
  for (const object of input.projectObjects) {
    if (requestable.length >= REQUESTABLE_LIMIT) break;
    const id = object.id;
    if (!isCanonicalText(id, 200) || seen.has(id) || seenSupplied.has(key("AI_RESEARCH_OBJECT", id, "IDENTITY_METADATA"))) continue;
    const name = object.label.trim() || id;
    const label = boundedLabel(input.typeLabel ? `${input.typeLabel(object.type)}：${name}` : name);
    if (!isCanonicalText(label, 160)) continue;
    seen.add(id);
    requestable.push({ refKind: "AI_RESEARCH_OBJECT", refId: id, projectId, label, allowedContributionKinds: ["IDENTITY_METADATA"], entityType: object.type });
  }
  if (requestable.length === 0) return null;

  const selected = input.selectedObjects.filter((object) => isCanonicalText(object.id, 200)).slice(0, RESEARCH_OBJECT_LIMIT);
  // Without a selection the project itself is the context the answer was given in.
  const researchObjects = selected.length > 0 ? selected.map((object) => ({ objectType: object.type, objectId: object.id })) : [{ objectType: "project", objectId: projectId }];
  const contextMode = CONTEXT_MODES.has(input.contextDetail) ? input.contextDetail : "STANDARD";
  const fingerprint = `ctxreq-v1:${fnv1a64Hex(utf8Bytes(JSON.stringify([projectId, contextMode, researchObjects, requestable, supplied])))}`;
  return { projectId, contextMode, researchObjects, requestableRefs: requestable, alreadySuppliedRefs: supplied, fingerprint };
}

const contractRow = (ref: RequestableRef) => ({
  refKind: ref.refKind, refId: ref.refId, projectId: ref.projectId, label: ref.label, allowedContributionKinds: [...ref.allowedContributionKinds],
});

/** The envelope's `contextRequestResponseContract`: exactly the keys and bounds the stream accepts. */
export function contextRequestContract(offer: ContextRequestOffer): Record<string, unknown> {
  return {
    contract: CONTEXT_REQUEST_CONTRACT,
    wrapperStart: CONTEXT_REQUEST_WRAPPER_START,
    wrapperEnd: CONTEXT_REQUEST_WRAPPER_END,
    requestableRefs: offer.requestableRefs.map(contractRow),
    alreadySuppliedRefs: offer.alreadySuppliedRefs.map((ref) => ({ ...ref })),
    contributionKinds: ["IDENTITY_METADATA", "BODY_CONTENT"],
  };
}

/** The source snapshot a context request is stored with. */
export function contextRequestSource(offer: ContextRequestOffer): Record<string, unknown> {
  return {
    projectId: offer.projectId,
    contextMode: offer.contextMode,
    contextBudget: { requestableRefs: offer.requestableRefs.length, alreadySuppliedRefs: offer.alreadySuppliedRefs.length },
    contextReviewFingerprint: offer.fingerprint,
    researchObjects: offer.researchObjects.map((object) => ({ ...object })),
    requestableRefs: offer.requestableRefs.map(contractRow),
  };
}

/** The offer among the attempt's context sources. */
export function offerSourceEntry(offer: ContextRequestOffer): Record<string, unknown> {
  return {
    field: CONTEXT_REQUEST_OFFER_FIELD,
    projectId: offer.projectId,
    contextMode: offer.contextMode,
    contextReviewFingerprint: offer.fingerprint,
    researchObjects: offer.researchObjects.map((object) => ({ ...object })),
    requestableRefs: offer.requestableRefs.map((ref) => ({ ...contractRow(ref), ...(ref.entityType ? { entityType: ref.entityType } : {}) })),
    alreadySuppliedRefs: offer.alreadySuppliedRefs.map((ref) => ({ ...ref })),
  };
}

const REF_KINDS = new Set(["AI_RESEARCH_OBJECT", "FILE_REF"]);
const CONTRIBUTIONS = new Set(["IDENTITY_METADATA", "BODY_CONTENT"]);

/** The offer an earlier attempt recorded, or null when it recorded none (or one this version cannot read). */
export function offerFromSources(sources: unknown): ContextRequestOffer | null {
  if (!Array.isArray(sources)) return null;
  const entry = sources.find((item) => item && typeof item === "object" && (item as Row).field === CONTEXT_REQUEST_OFFER_FIELD) as Row | undefined;
  if (!entry || !isCanonicalText(entry.projectId, 200) || typeof entry.contextMode !== "string" || typeof entry.contextReviewFingerprint !== "string") return null;
  const rows = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);
  const requestable = rows(entry.requestableRefs).map((row) => ({
    refKind: row?.refKind as RefKind, refId: row?.refId as string, projectId: row?.projectId as string, label: row?.label as string,
    allowedContributionKinds: (Array.isArray(row?.allowedContributionKinds) ? row.allowedContributionKinds : []) as ContributionKind[],
    ...(typeof row?.entityType === "string" ? { entityType: row.entityType } : {}),
  }));
  const supplied = rows(entry.alreadySuppliedRefs).map((row) => ({
    refKind: row?.refKind as RefKind, refId: row?.refId as string, projectId: row?.projectId as string, contributionKind: row?.contributionKind as ContributionKind,
  }));
  const valid =
    requestable.length > 0 &&
    requestable.every((ref) => REF_KINDS.has(ref.refKind) && isCanonicalText(ref.refId, 200) && isCanonicalText(ref.label, 160) && ref.allowedContributionKinds.every((kind) => CONTRIBUTIONS.has(kind))) &&
    supplied.every((ref) => REF_KINDS.has(ref.refKind) && isCanonicalText(ref.refId, 200) && CONTRIBUTIONS.has(ref.contributionKind));
  if (!valid) return null;
  const researchObjects = rows(entry.researchObjects).map((row) => ({ objectType: String(row?.objectType ?? ""), objectId: String(row?.objectId ?? "") }));
  return { projectId: entry.projectId, contextMode: entry.contextMode, researchObjects, requestableRefs: requestable, alreadySuppliedRefs: supplied, fingerprint: entry.contextReviewFingerprint };
}
