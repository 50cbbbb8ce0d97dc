// Structured outline descriptors: the fixed, ordered sections of every manuscript owner's outline,
// the record field or column each one is stored in, and the registry that finds them.
import { REVIEW_SECTION_KEYS, REVIEW_SECTION_LABELS, REVIEW_TYPES, type PlanningReviewType } from "../review/reviewTypes";

export const OUTLINE_HEADING = "结构化纲要";

export interface FieldDescriptor {
  ownerType: string;
  channel: string;
  stableKey: string;
  displayLabel: string;
  databaseField?: string;
  persistenceProjectorIdentity: string;
  order: number;
  setClearRule: "set-non-empty-clear-empty";
}

export interface OutlineDescriptor {
  ownerType: string;
  channel: string;
  reviewType?: PlanningReviewType;
  outlineHeading: string;
  fields: readonly FieldDescriptor[];
}

export interface DirectSummaryField {
  ownerType: string;
  stableKey: string;
  directEntityField: string;
  directPersistenceIdentity: string;
  directDatabaseColumn: string;
  nestedDuplicateKey: string;
  clearValue: "";
}

type FieldSpec = readonly [stableKey: string, label: string, projector: string, databaseField?: string];

function descriptor(ownerType: string, channel: string, specs: readonly FieldSpec[], reviewType?: PlanningReviewType): OutlineDescriptor {
  const fields = specs.map(([stableKey, displayLabel, persistenceProjectorIdentity, databaseField], order) =>
    Object.freeze({ ownerType, channel, stableKey, displayLabel, persistenceProjectorIdentity, order, setClearRule: "set-non-empty-clear-empty" as const, ...(databaseField ? { databaseField } : {}) }),
  );
  return Object.freeze({ ownerType, channel, outlineHeading: OUTLINE_HEADING, fields: Object.freeze(fields), ...(reviewType ? { reviewType } : {}) });
}

const DIRECT: Record<string, readonly [stableKey: string, directEntityField: string]> = {
  resultItem: ["summary", "summary"],
  finding: ["content", "summary"],
  outputCandidate: ["coreClaim", "description"],
  outputGap: ["gapDescription", "description"],
  researchOutput: ["summary", "description"],
};

const STRUCTURED_SUMMARY_FIELDS: Record<string, readonly (readonly [string, string])[]> = {
  resultItem: [["summary", "结果摘要"], ["keyPhenomenon", "关键指标或现象"], ["conditionBrief", "实验条件简述"], ["initialJudgement", "初步判断"], ["conversionValue", "可转化价值"], ["other", "其他"]],
  finding: [["content", "发现内容"], ["supportingEvidence", "支撑证据"], ["noveltyDifference", "新颖性或差异"], ["reliabilityJudgement", "可靠性判断"], ["boundaryOrMissingEvidence", "边界或缺失证据"], ["other", "其他"]],
  outputCandidate: [["coreClaim", "核心主张"], ["outputType", "成果类型"], ["innovationContribution", "创新贡献"], ["evidenceSummary", "证据摘要"], ["risksAndGaps", "风险与缺口"], ["other", "其他"]],
  outputGap: [["gapDescription", "缺口说明"], ["gapType", "缺口类型"], ["affectedObject", "影响对象"], ["strengtheningPlan", "补强计划"], ["completionCriteria", "完成标准"], ["other", "其他"]],
  researchOutput: [["summary", "成果摘要"], ["outputType", "成果类型"], ["coreContribution", "核心贡献"], ["sourceChainSummary", "来源链摘要"], ["archiveUsage", "归档用途"], ["other", "其他"]],
};

export const DIRECT_SUMMARY_FIELDS: Readonly<Record<string, DirectSummaryField>> = Object.freeze(
  Object.fromEntries(
    Object.entries(DIRECT).map(([ownerType, [stableKey, directEntityField]]) => [
      ownerType,
      Object.freeze({
        ownerType, stableKey, directEntityField, directPersistenceIdentity: `${ownerType}.${directEntityField}`,
        directDatabaseColumn: directEntityField, nestedDuplicateKey: stableKey, clearValue: "" as const,
      }),
    ]),
  ),
);

function structuredSummaryDescriptor(ownerType: string): OutlineDescriptor {
  const direct = DIRECT_SUMMARY_FIELDS[ownerType];
  const specs = (STRUCTURED_SUMMARY_FIELDS[ownerType] ?? []).map(([key, label], index): FieldSpec =>
    index === 0 && direct ? [key, label, direct.directPersistenceIdentity, direct.directDatabaseColumn] : [key, label, `${ownerType}.structuredSummary.${key}`],
  );
  return descriptor(ownerType, "primary", specs);
}

const literatureCustom = (field: string) => `literature.customFields.${field}`;

/** The registry, in its fixed order. */
export const OUTLINE_DESCRIPTORS: readonly OutlineDescriptor[] = Object.freeze([
  descriptor("experiment", "primary", [
    ["purposeAndQuestion", "实验目的与问题", "experiment.purposeAndQuestion", "purpose_and_question"],
    ["conditionSummary", "条件摘要", "experiment.conditionSummary", "condition_summary"],
    ["methodSummary", "方法摘要", "experiment.methodSummary", "method_summary"],
    ["resultSummary", "结果摘要", "experiment.resultSummary", "result_summary"],
    ["conclusionAndNextSteps", "结论与下一步", "experiment.conclusionAndNextSteps", "conclusion_and_next_steps"],
    ["other", "其他", "experiment.other", "other"],
  ]),
  descriptor("experimentRun", "primary", [
    ["conditionSummary", "条件摘要", "experimentRun.conditionSummary", "condition_summary"],
    ["variableParameterSummary", "变量与参数摘要", "experimentRun.variableParameterSummary", "variable_parameter_summary"],
    ["methodSummary", "方法摘要", "experimentRun.methodSummary", "method_summary"],
    ["resultSummary", "结果摘要", "experimentRun.resultSummary", "result_summary"],
    ["conclusionNotes", "结论与下一步", "experimentRun.conclusion", "conclusion"],
    ["other", "其他", "experimentRun.summaryOther", "summary_other"],
  ]),
  descriptor("literature", "literature_outline", [
    ["summary", "摘要", "literature.abstract"],
    ["research_problem", "研究问题", literatureCustom("outlineResearchProblem")],
    ["application_object", "应用对象", literatureCustom("outlineApplicationObject")],
    ["method_overview", "方法概要", literatureCustom("outlineMethodOverview")],
    ["main_conclusion", "主要结论", literatureCustom("outlineMainConclusion")],
    ["limitations", "局限性", literatureCustom("outlineLimitations")],
    ["other", "其他", literatureCustom("outlineOther")],
  ]),
  descriptor("literature", "dedicated_notes", [
    ["summary", "摘要", literatureCustom("knowledgeProjectSummary")],
    ["project_relevance", "课题相关度建议", literatureCustom("knowledgeProjectRelevance")],
    ["related_objects", "关联对象", literatureCustom("knowledgeRelatedObjectNotes")],
    ["reusable_methods", "可借鉴方法", literatureCustom("knowledgeReusableMethods")],
    ["comparable_conclusions", "可对比结论", literatureCustom("knowledgeComparableConclusions")],
    ["other", "其他", literatureCustom("knowledgeOther")],
  ]),
  ...REVIEW_TYPES.map((type) =>
    descriptor("review", "primary", REVIEW_SECTION_KEYS[type].map((key): FieldSpec => [key, REVIEW_SECTION_LABELS[key] ?? key, `review.outlineSections.${key}`]), type),
  ),
  ...Object.keys(DIRECT).map(structuredSummaryDescriptor),
]);

export function findOutlineDescriptor(request: { ownerType: string; channel: string; reviewType?: string }): OutlineDescriptor {
  const found = OUTLINE_DESCRIPTORS.find((candidate) =>
    candidate.ownerType === request.ownerType && candidate.channel === request.channel && (request.ownerType !== "review" || candidate.reviewType === request.reviewType),
  );
  if (!found) throw new Error(`MANUSCRIPT_OUTLINE_DESCRIPTOR_NOT_FOUND: ${request.ownerType}/${request.channel}/${request.reviewType ?? ""}`);
  return found;
}

export const findStructuredSummaryDescriptor = (ownerType: string): OutlineDescriptor | undefined =>
  ownerType in DIRECT ? findOutlineDescriptor({ ownerType, channel: "primary" }) : undefined;

export const findDirectSummaryField = (ownerType: string): DirectSummaryField | undefined => DIRECT_SUMMARY_FIELDS[ownerType];
