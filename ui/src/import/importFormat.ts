// The Import v1 file format as data: entity kinds, enumerations, relation types and summary keys.
// The preflight, the execution and the instruction document's test all read these tables.

import { REVIEW_SECTION_KEYS } from "../data/review/reviewTypes";

export const IMPORT_SCHEMA = "marlune.project-import";
export const IMPORT_VERSION = 1;
export const IMPORT_MAX_BYTES = 2_097_152;
export const TEMP_REF_PATTERN = "^[A-Za-z][A-Za-z0-9._-]{0,63}$";
export const TEMP_REF = new RegExp(TEMP_REF_PATTERN);

export type ImportEntityKind =
  | "project" | "route" | "task" | "experiment" | "experimentRun" | "literature" | "review"
  | "resultItem" | "finding" | "outputCandidate" | "outputGap" | "researchOutput";

export interface ImportEntityDescriptor {
  type: ImportEntityKind;
  /** The key under `objects`; "project" for the root's own project. */
  collection: string;
  requiredFields: readonly string[];
  optionalFields: readonly string[];
}

const kind = (type: ImportEntityKind, collection: string, required: string, optional: string): ImportEntityDescriptor =>
  Object.freeze({ type, collection, requiredFields: Object.freeze(required.split(", ")), optionalFields: Object.freeze(optional.split(", ")) });

/** Fixed order: preview counts, registration of refs, kind labels and the demo inventory follow it. */
export const IMPORT_ENTITY_DESCRIPTORS: readonly ImportEntityDescriptor[] = Object.freeze([
  kind("project", "project", "ref, title", "description, background, objective, scope, researchQuestion, status, priority, startDate, targetDate, tags"),
  kind("route", "routes", "ref, title", "parentRef, description, objective, expectedOutput, nodeType, status, startDate, endDate, timeLabel, timePrecision, showInGantt, captureState, resultNote, tags"),
  kind("task", "tasks", "ref, title", "routeRef, description, taskType, status, priority, dueDate, scheduledDate, timeLabel, timeBucket, timePrecision, captureState, acceptanceCriteria, resultNote, blockedReason, tags"),
  kind("experiment", "experiments", "ref, title", "purposeAndQuestion, conditionSummary, methodSummary, resultSummary, conclusionAndNextSteps, other, status, rating, usableForPaper, usableForReport, usableForPatent, tags"),
  kind("experimentRun", "experimentRuns", "ref, experimentRef, title", "runLabel, status, startedAt, completedAt, conditionSummary, variableParameterSummary, methodSummary, resultSummary, conclusion, summaryOther, rating, tags"),
  kind("literature", "literature", "ref, title", "authors, year, venue, publicationType, abstract, keywords, doi, url, readingStatus, importance, tags"),
  kind("review", "reviews", "ref, title", "description, reviewType, periodStart, periodEnd, periodLabel, outlineSections, targets, tags"),
  kind("resultItem", "resultItems", "ref, title, resultType, source", "experimentRef, experimentRunRef, status, structuredSummary, summary, value, unit, tags, isAsset, assetReason, assetQuality, usableFor"),
  kind("finding", "findings", "ref, title", "experimentRef, summary, status, structuredSummary, findingType, confidence, maturity, tags, resultItemRefs"),
  kind("outputCandidate", "outputCandidates", "ref, title, candidateType", "description, status, structuredSummary, maturity, priority, tags, findingRefs, resultItemRefs"),
  kind("outputGap", "outputGaps", "ref, title, gapType, outputCandidateRef", "description, status, structuredSummary, priority"),
  kind("researchOutput", "researchOutputs", "ref, outputName, outputType", "status, structuredSummary, usableForPaper, description, experimentRef"),
]);

export const IMPORT_ENTITY_KINDS: readonly ImportEntityKind[] = IMPORT_ENTITY_DESCRIPTORS.map((d) => d.type);
/** The eleven collections under `objects`, in table order. */
export const IMPORT_COLLECTIONS: readonly ImportEntityDescriptor[] = IMPORT_ENTITY_DESCRIPTORS.slice(1);

/** Names that belong to the services; a file may use them only where a kind declares them. */
export const IMPORT_SYSTEM_FIELDS: ReadonlySet<string> = new Set(
  ("id projectId parentNodeId routeId routeNodeId taskId experimentId experimentRunId runId sourceId targetId outputCandidateId " +
    "relatedTaskId relatedRouteNodeId fileRefId createdAt updatedAt deletedAt archivedAt completedAt resolvedAt schemaVersion source " +
    "aiMetadata customFields workspaceTitleIdentity createdLocalDate createdLocalTime orderIndex directionId externalIds pdfPath " +
    "localFilePath dataPath path pathIdentityKey fileRefs attachments manuscriptBody body archiveBlocks bindingId defaultFileRefId " +
    "currentFileRefId operationId importId").split(" "),
);

const words = (text: string): readonly string[] => Object.freeze(text.split(" "));

/** "<kind>.<field>" → accepted values, in the order error messages list them. */
export const IMPORT_ENUMERATIONS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  "project.status": words("planning active paused completed archived"),
  "project.priority": words("high medium low"),
  "route.nodeType": words("literature experiment algorithm analysis writing output review other"),
  "route.status": words("planned active completed paused adjusted archived"),
  "route.timePrecision": words("day week month quarter phase free"),
  "route.captureState": words("scheduled unscheduled idea pending someday archived"),
  "task.taskType": words("reading experiment coding writing analysis meeting idea review other"),
  "task.status": words("todo doing done delayed blocked cancelled archived"),
  "task.priority": words("high medium low"),
  "task.timeBucket": words("today this_week this_month long_term none"),
  "task.timePrecision": words("day week month free"),
  "task.captureState": words("scheduled unscheduled idea pending someday archived"),
  "experiment.status": words("planned running completed paused failed archived"),
  "experiment.rating": words("excellent good usable inconclusive failed"),
  "experimentRun.status": words("planned running completed paused failed cancelled"),
  "experimentRun.rating": words("excellent good usable inconclusive failed"),
  "literature.publicationType": words("journal_article conference_paper review book book_chapter thesis patent standard technical_report preprint dataset software webpage other"),
  "literature.readingStatus": words("unread skimmed reading intensive_read summarized reused discarded archived"),
  "literature.importance": words("core important useful background low uncertain"),
  "review.reviewType": words("stage periodic experiment_comparison literature_comparison custom"),
  "resultItem.resultType": words("data figure table metric code model log text sample case document other"),
  "resultItem.status": words("pending_review marked ignored"),
  "resultItem.assetQuality": words("high medium low uncertain"),
  "finding.status": words("pending_confirmation confirmed needs_evidence abandoned"),
  "finding.findingType": words("phenomenon comparison method limitation evidence hypothesis negative_result other"),
  "finding.confidence": words("high medium low uncertain"),
  "finding.maturity": words("high medium low uncertain"),
  "outputCandidate.candidateType": words("paper patent report dataset software method model caseStudy presentation futureProject other"),
  "outputCandidate.status": words("pending_evaluation needs_gap_resolution ready_for_formal converted"),
  "outputCandidate.maturity": words("low medium high"),
  "outputCandidate.priority": words("high medium low"),
  "outputGap.gapType": words("data analysis validation figure theory literature writing experiment code other"),
  "outputGap.status": words("pending task_created route_feedback_created resolved abandoned"),
  "outputGap.priority": words("high medium low"),
  "researchOutput.outputType": words("figure table dataset result note report paper_draft presentation code other"),
  "researchOutput.status": words("draft organizing archived"),
});

export const RESULT_ITEM_USABLE_FOR = words("paper patent report dataset software presentation futureProject other");

export const IMPORT_RELATION_TYPES = words(
  "belongs_to depends_on blocks supports supported_by produces references cites derived_from evidence_for contradicts uses " +
    "requires supplements extends converted_to generates_finding supports_output needs_followup_task adjusts summarizes related_to",
);

export const REVIEW_TARGET_TYPES = words("route task experiment experimentRun literature");
export const RESULT_ITEM_SOURCE_TYPES = words("experiment experimentRun review literature");

/** Review outline keys per review type: the planning store's own lists. */
export const IMPORT_OUTLINE_KEYS: Readonly<Record<string, readonly string[]>> = REVIEW_SECTION_KEYS;

/** Structured summary keys per kind, in order. */
export const IMPORT_SUMMARY_KEYS: Readonly<Partial<Record<ImportEntityKind, readonly string[]>>> = Object.freeze({
  resultItem: words("keyPhenomenon conditionBrief initialJudgement conversionValue other"),
  finding: words("supportingEvidence noveltyDifference reliabilityJudgement boundaryOrMissingEvidence other"),
  outputCandidate: words("outputType innovationContribution evidenceSummary risksAndGaps other"),
  outputGap: words("gapType affectedObject strengtheningPlan completionCriteria other"),
  researchOutput: words("outputType coreContribution sourceChainSummary archiveUsage other"),
});

export const IMPORT_DATE_FIELDS = words("startDate targetDate endDate dueDate scheduledDate periodStart periodEnd");
export const IMPORT_DATE_TIME_FIELDS = words("startedAt completedAt");
export const IMPORT_BOOLEAN_FIELDS = words("showInGantt usableForPaper usableForReport usableForPatent isAsset");
/** Single reference fields and the kind each must resolve to. */
export const IMPORT_REF_FIELDS = words("parentRef routeRef experimentRef experimentRunRef outputCandidateRef");
/** Fields tested to be text when present; the reference fields also, before they are tested as refs. */
export const IMPORT_TEXT_FIELDS: readonly string[] = Object.freeze([
  ...words(
    "description background objective scope researchQuestion purposeAndQuestion conditionSummary methodSummary resultSummary " +
      "conclusionAndNextSteps other runLabel variableParameterSummary conclusion summaryOther venue abstract doi url periodLabel " +
      "summary unit assetReason",
  ),
  ...IMPORT_REF_FIELDS,
]);
