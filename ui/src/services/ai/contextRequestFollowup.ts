// What every approved follow-up carries in place of the offer: the exhausted round, the source's
// constraint without the request policy, and the approved refs told to the model.
import { CONTEXT_REQUEST_OFFER_FIELD } from "./contextRequestOffer";
import type { ThreadContextRequest } from "./conversationSnapshot";
import { descriptorSourceEntry, type ConstraintDescriptor } from "./promptEnvelope";
import type { Row } from "../../data/row";

/** The exhausted one-round state every approved follow-up carries instead of a contract. */
export const APPROVED_FOLLOWUP_STATE = { scope: "SAME_CONVERSATION_APPROVED_FOLLOWUP", limit: 1, remaining: 0, state: "CONTEXT_EXHAUSTED" } as const;

/** The source's context sources for the follow-up: its constraint without the request policy, and no offer. */
export function followupSources(sources: unknown, descriptor: ConstraintDescriptor): unknown[] {
  const entries = Array.isArray(sources) ? sources : [];
  return entries
    .filter((entry) => !(entry && typeof entry === "object" && (entry as Row).field === CONTEXT_REQUEST_OFFER_FIELD))
    .map((entry) => (entry && typeof entry === "object" && (entry as Row).field === "constraintDescriptor" ? descriptorSourceEntry(descriptor) : entry));
}

/** The approved identities and metadata, told to the model beside the research context. */
export function approvedContextSection(request: ThreadContextRequest): string {
  const lines = (Array.isArray(request.reviewedCandidates) ? (request.reviewedCandidates as Row[]) : []).filter((row) => row && typeof row === "object").map((row) => {
    const label = typeof row.label === "string" ? row.label : String(row.refId ?? "");
    if (row.contributionKind === "BODY_CONTENT") return `- ${label}（文件 ${String(row.refId)}，正文见授权材料）`;
    const type = typeof row.entityType === "string" ? `类型 ${row.entityType}，` : "";
    return `- ${label}（${type}标识 ${String(row.refId)}，所属课题 ${String(row.projectId ?? "")}）`;
  });
  return lines.length ? ["## 研究者批准补充的上下文", ...lines].join("\n") : "";
}
