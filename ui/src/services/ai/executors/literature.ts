// Literature proposed by the assistant, written through the literature service's operation-bound
// create and update: the record carries the suggestion's binding, and the readback is read from it.
import { nowIso } from "../../../data/clock";
import { knowledgeTexts, outlineTexts } from "../../literatureRecords";
import type { ThreadStandardResult } from "../conversationSnapshot";
import { NoEffectError, type StandardResultExecutor } from "../standardResults";
import { failureCode, proposalFields, receiptOf, runCreate, runUpdate, targetOf, writtenRecord, type ExecutorTarget } from "./kit";
import type { Row } from "../../../data/row";

export interface LiteratureWrites {
  getLiteratureById(id: string): Promise<Row | undefined>;
  createLiteratureWithOperation(input: Row, binding: unknown): Promise<{ status: string; literature?: Row; errors?: { message?: string }[] }>;
  updateLiteratureWithExpectedUpdatedAtAndOperation(id: string, patch: Row, expectedUpdatedAt: string, binding: unknown): Promise<Row | undefined>;
}

type Action = "CREATE" | "UPDATE";

/** The binding the literature service stores on the record for this suggestion and claim. */
export function literatureBinding(action: Action, result: ThreadStandardResult, claim: { authorizationId: string; fingerprint: string }, occurredAt: string): Row {
  return {
    version: 1, action, operationKey: `a16-lit-${action.toLowerCase()}:${result.id}:${claim.authorizationId}`, resultId: result.id,
    authorizationId: claim.authorizationId, confirmedPayloadFingerprint: claim.fingerprint, occurredAt,
  };
}

function structuredState(record: Row): Row {
  const outline = outlineTexts(record);
  const notes = knowledgeTexts(record);
  return {
    literature_outline: {
      research_problem: outline.researchProblem ?? null, application_object: outline.applicationObject ?? null, method_overview: outline.methodOverview ?? null,
      main_conclusion: outline.mainConclusion ?? null, limitations: outline.limitations ?? null, other: outline.other ?? null,
    },
    dedicated_notes: {
      summary: notes.projectSummary ?? null, project_relevance: notes.projectRelevance ?? null, related_objects: notes.relatedObjectNotes ?? null,
      reusable_methods: notes.reusableMethods ?? null, comparable_conclusions: notes.comparableConclusions ?? null, other: notes.other ?? null,
    },
  };
}

const authorNames = (authors: unknown): string[] =>
  (Array.isArray(authors) ? authors : []).flatMap((author) => {
    const name = typeof author === "object" && author ? (author as Row).name : author;
    return typeof name === "string" ? [name] : [];
  });

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** The record as the settlement reads it, the binding taken from what the record stores. */
function readback(record: Row & { id: string }, target: ExecutorTarget): Row {
  const metadata = (record.aiMetadata && typeof record.aiMetadata === "object" ? record.aiMetadata : {}) as Row;
  const stored = (metadata.standardResultOperation && typeof metadata.standardResultOperation === "object" ? metadata.standardResultOperation : {}) as Row;
  return {
    id: record.id, projectId: target.projectId, primaryProjectId: record.primaryProjectId ?? null,
    operationKey: stored.operationKey ?? null, resultId: stored.resultId ?? null, authorizationId: stored.authorizationId ?? null,
    confirmedPayloadFingerprint: stored.confirmedPayloadFingerprint ?? null,
    updatedAt: record.updatedAt ?? null, appliedUpdatedAt: stored.action === "UPDATE" ? (stored.appliedUpdatedAt ?? null) : (record.updatedAt ?? null),
    title: record.title ?? null, authorNames: authorNames(record.authors), keywords: list(record.keywords), tags: list(record.tags),
    year: record.year ?? null, venue: record.venue ?? null, publicationType: record.publicationType ?? null, abstract: record.abstract ?? null,
    doi: record.doi ?? null, url: record.url ?? null, readingStatus: record.readingStatus ?? null, structuredState: structuredState(record),
  };
}

export function literatureExecutor(action: Action, literature: LiteratureWrites, now: () => string = nowIso): StandardResultExecutor {
  const service = action === "CREATE" ? "literatureService.createLiteratureWithOperation" : "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation";
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode("literature", action);
    const fields = proposalFields(result, payload, target);
    // The record's project and AI metadata belong to the service, never to the proposal.
    delete fields.primaryProjectId;
    delete fields.aiMetadata;
    delete fields.source;
    const binding = literatureBinding(action, result, claim, now());
    let record: Row | undefined;
    if (action === "CREATE") {
      const answer = await runCreate(code, () => literature.createLiteratureWithOperation(fields, binding));
      record = answer.literature;
      if (!record) throw new NoEffectError(code, answer.errors?.[0]?.message || "The literature could not be created.");
    } else {
      const id = target.entityId!;
      if (!target.expectedUpdatedAt) throw new NoEffectError(code, "The suggestion names no reviewed state of the literature.");
      record = await runUpdate(code, target, () => literature.getLiteratureById(id), () => literature.updateLiteratureWithExpectedUpdatedAtAndOperation(id, fields, target.expectedUpdatedAt!, binding));
    }
    const written = writtenRecord(code, record);
    return receiptOf({ module: "literature", entityType: "literature", operation: action, service }, written.id, readback(written, target));
  };
}
