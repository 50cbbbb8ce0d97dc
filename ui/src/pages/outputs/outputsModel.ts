// The Outputs page without rendering: layer tables, the object form and its records, list
// filtering, deposition prefill, error texts and the context structure offered to editors.
import type { TextKey } from "../../i18n/types";
import { trimWhiteSpace } from "../../data/paths/text";
import type { OutputListRow, OutputEntityView } from "../../services/outputEntityQueries";
import { cleanOutputText, outlineFields, OUTPUT_LAYER_SPECS, type OutputLayer } from "../../services/outputLayers";
import { optionalFields, touchedFields } from "../../data/editPatch";
import type { Row } from "../../data/row";
import { refusalOf, type RefusalOptions } from "../../shell/refusal";

export const LAYER_TITLE: Record<OutputLayer, TextKey> = {
  resultItem: "outputAssetLibrary", finding: "outputFinding", outputCandidate: "outputCandidate", outputGap: "outputGap", researchOutput: "outputLayerResearchOutput",
};
export const LAYER_PILL: Record<OutputLayer, TextKey> = { ...LAYER_TITLE, resultItem: "outputResultItems" };
export const LAYER_SELECT_HINT: Record<OutputLayer, TextKey> = {
  resultItem: "outputSelectAsset", finding: "outputSelectFinding", outputCandidate: "outputSelectCandidate", outputGap: "outputSelectGap", researchOutput: "outputSelectFormalOutput",
};
/** The dictionary label of each outline key, per layer (both layers' "outputType" and "other" share one). */
const OUTLINE_LABEL_KEYS: Record<OutputLayer, Record<string, TextKey>> = {
  resultItem: {
    summary: "outputOutlineResultSummary", keyPhenomenon: "outputOutlineKeyPhenomenon", conditionBrief: "outputOutlineConditionBrief",
    initialJudgement: "outputOutlineInitialJudgement", conversionValue: "outputOutlineConversionValue", other: "outputOutlineOther",
  },
  finding: {
    content: "outputOutlineFindingContent", supportingEvidence: "outputOutlineSupportingEvidence", noveltyDifference: "outputOutlineNoveltyDifference",
    reliabilityJudgement: "outputOutlineReliability", boundaryOrMissingEvidence: "outputOutlineBoundaryEvidence", other: "outputOutlineOther",
  },
  outputCandidate: {
    coreClaim: "outputOutlineCoreClaim", outputType: "outputOutlineOutputType", innovationContribution: "outputOutlineInnovationContribution",
    evidenceSummary: "outputOutlineEvidenceSummary", risksAndGaps: "outputOutlineRisksAndGaps", other: "outputOutlineOther",
  },
  outputGap: {
    gapDescription: "outputOutlineGapDescription", gapType: "outputOutlineGapType", affectedObject: "outputOutlineAffectedObject",
    strengtheningPlan: "outputOutlineStrengtheningPlan", completionCriteria: "outputOutlineCompletionCriteria", other: "outputOutlineOther",
  },
  researchOutput: {
    summary: "outputOutlineFormalSummary", outputType: "outputOutlineOutputType", coreContribution: "outputOutlineCoreContribution",
    sourceChainSummary: "outputOutlineSourceChainSummary", archiveUsage: "outputOutlineArchiveUsage", other: "outputOutlineOther",
  },
};

/** The label of an outline key in the page's language; a key the layer lacks shows the stored label. */
export const outlineLabel = (t: (key: TextKey) => string, layer: OutputLayer, key: string, stored: string): string => {
  const label = OUTLINE_LABEL_KEYS[layer][key];
  return label ? t(label) : stored;
};

export const LAYER_NOUN: Record<OutputLayer, TextKey> = {
  resultItem: "outputsNounResultItem", finding: "outputsNounFinding", outputCandidate: "outputsNounCandidate", outputGap: "outputsNounGap", researchOutput: "outputsNounResearchOutput",
};

export const TYPE_FIELD: Record<OutputLayer, string> = {
  resultItem: "resultType", finding: "findingType", outputCandidate: "candidateType", outputGap: "gapType", researchOutput: "outputType",
};
export const TYPE_OPTIONS: Record<OutputLayer, readonly string[]> = {
  resultItem: ["data", "figure", "table", "metric", "code", "model", "log", "text", "sample", "case", "document", "other"],
  finding: ["phenomenon", "comparison", "method", "limitation", "evidence", "hypothesis", "negative_result", "other"],
  outputCandidate: ["paper", "patent", "report", "dataset", "software", "method", "model", "caseStudy", "presentation", "futureProject", "other"],
  outputGap: ["data", "analysis", "validation", "figure", "theory", "literature", "writing", "experiment", "code", "other"],
  researchOutput: ["figure", "table", "dataset", "result", "note", "report", "paper_draft", "presentation", "code", "other"],
};
const DEFAULT_TYPE: Record<OutputLayer, string> = { resultItem: "other", finding: "other", outputCandidate: "paper", outputGap: "analysis", researchOutput: "other" };
const CREATE_STATUS: Record<OutputLayer, string> = {
  resultItem: "marked", finding: "pending_confirmation", outputCandidate: "pending_evaluation", outputGap: "pending", researchOutput: "draft",
};
export const LEVELS_FULL = ["", "high", "medium", "low", "uncertain"] as const;
export const LEVELS = ["", "high", "medium", "low"] as const;

/** Research-trace display default: on for candidates and research outputs only. */
export const traceDefaultDisplayed = (layer: OutputLayer): boolean => layer === "outputCandidate" || layer === "researchOutput";

export const statusKey = (status: string): TextKey => `outputsStatus_${status}` as TextKey;
export const typeKey = (type: string): TextKey => `outputsType_${type}` as TextKey;
export const levelKey = (level: string): TextKey => (level === "" ? "notSet" : (`outputsLevel_${level}` as TextKey));

// ---- Lists -------------------------------------------------------------------------------------

export interface ListFilter {
  status: string;
  keyword: string;
}

export function filterRows(rows: readonly OutputListRow[], filter: ListFilter): OutputListRow[] {
  const keyword = trimWhiteSpace(filter.keyword).toLowerCase();
  return rows.filter((row) =>
    (filter.status === "" || row.status === filter.status)
    && (keyword === "" || row.title.toLowerCase().includes(keyword) || (row.structuredSummaryPreview ?? "").toLowerCase().includes(keyword)));
}

/** The detail's description line: a result item's summary, else the first non-blank of the usual fields. */
export function detailDescription(layer: OutputLayer, entity: Row | null | undefined): string {
  if (!entity) return "";
  const fields = layer === "resultItem" ? ["summary"] : ["titleDescription", "description", "summary", "note"];
  for (const field of fields) {
    const value = entity[field];
    if (typeof value === "string" && trimWhiteSpace(value) !== "") return value;
  }
  return "";
}

export const detailTitle = (layer: OutputLayer, detail: OutputEntityView): string => {
  const value = detail.entity?.[OUTPUT_LAYER_SPECS[layer].titleField];
  return typeof value === "string" && value !== "" ? value : detail.id;
};

// ---- The object form ---------------------------------------------------------------------------

export interface ObjectForm {
  layer: OutputLayer;
  mode: "create" | "edit";
  id?: string;
  projectId: string;
  title: string;
  description: string;
  type: string;
  status: string;
  confidence: string;
  maturity: string;
  priority: string;
  value: string;
  unit: string;
  usableForPaper: boolean;
  traceChecked: boolean;
  candidateId: string;
  outline: Record<string, string>;
}

const emptyOutline = (layer: OutputLayer): Record<string, string> => Object.fromEntries(outlineFields(layer).map((field) => [field.stableKey, ""]));

export function createForm(layer: OutputLayer, projectId: string, candidateId: string): ObjectForm {
  return {
    layer, mode: "create", projectId, title: "", description: "", type: DEFAULT_TYPE[layer], status: CREATE_STATUS[layer], confidence: "", maturity: "", priority: "",
    value: "", unit: "", usableForPaper: false, traceChecked: traceDefaultDisplayed(layer), candidateId, outline: emptyOutline(layer),
  };
}

const textOf = (value: unknown): string => (typeof value === "string" ? value : value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value));

/** The edit form of a detail; a gap's candidate comes from its first relation with a candidate. */
export function editForm(layer: OutputLayer, detail: OutputEntityView, traceChecked: boolean): ObjectForm {
  const entity: Row = detail.entity ?? {};
  const outline = emptyOutline(layer);
  for (const entry of detail.structuredSummary) outline[entry.key] = entry.value;
  const candidate = detail.relationSummary.find((relation) => relation.sourceType === "outputCandidate" || relation.targetType === "outputCandidate");
  return {
    layer, mode: "edit", id: detail.id, projectId: detail.projectId, title: textOf(entity[OUTPUT_LAYER_SPECS[layer].titleField]),
    description: textOf(layer === "resultItem" || layer === "finding" ? entity.summary : entity.description), type: textOf(entity[TYPE_FIELD[layer]]) || DEFAULT_TYPE[layer],
    status: detail.status, confidence: textOf(entity.confidence), maturity: textOf(entity.maturity), priority: textOf(entity.priority), value: textOf(entity.value),
    unit: textOf(entity.unit), usableForPaper: entity.usableForPaper === true, traceChecked,
    candidateId: candidate ? (candidate.sourceType === "outputCandidate" ? candidate.sourceId : candidate.targetId) : "", outline,
  };
}

const directKey = (layer: OutputLayer): string | undefined => outlineFields(layer)[0]?.stableKey;

/**
 * The description field and the outline's first area are one stored value, so the form holds them
 * as one: an edit in either shows in both and is what a save sends.
 */
export function withFormField(form: ObjectForm, patch: Partial<ObjectForm>): ObjectForm {
  const next = { ...form, ...patch };
  const key = directKey(form.layer);
  if (key === undefined) return next;
  if (patch.description !== undefined) return { ...next, outline: { ...next.outline, [key]: patch.description } };
  const direct = patch.outline?.[key];
  if (direct !== undefined && direct !== form.outline[key]) return { ...next, description: direct };
  return next;
}

/** Clears what the data-clearing region clears; type and status stay. */
export const clearedForm = (form: ObjectForm): ObjectForm => ({
  ...form, title: "", description: "", confidence: "", maturity: "", priority: "", traceChecked: false, outline: emptyOutline(form.layer),
});

export type FormProblem = "outputsProjectTitleRequired" | "outputsGapCandidateRequired";

export function formProblem(form: ObjectForm): FormProblem | undefined {
  if (trimWhiteSpace(form.projectId) === "" || trimWhiteSpace(form.title) === "") return "outputsProjectTitleRequired";
  if (form.layer === "outputGap" && form.mode === "create" && form.candidateId === "") return "outputsGapCandidateRequired";
  return undefined;
}

/** The outline as sent; its first area is the description, the one value both fields edit. */
const outlineList = (form: ObjectForm) =>
  outlineFields(form.layer).map((field, index) => ({ key: field.stableKey, value: index === 0 ? form.description : (form.outline[field.stableKey] ?? "") }));

// The form fields each record field is made from, where the names differ.
const RECORD_SOURCES: Readonly<Record<string, readonly (keyof ObjectForm)[]>> = {
  summary: ["description"], structuredSummary: ["description", "outline"], outputName: ["title"],
  resultType: ["type"], findingType: ["type"], candidateType: ["type"], gapType: ["type"], outputType: ["type"],
};

/**
 * The record a form sends; creation-only fields only when creating. An optional field left blank is
 * left out of a create and cleared by an edit (a finding's confidence and maturity back to unset).
 * An edit sends only the fields changed since the form was filled (`opened`): a value shown as text
 * (a number, an object) or a status the form does not list stays as stored.
 */
export function formRecord(form: ObjectForm, newUuid: () => string, opened?: ObjectForm): Row {
  return touchedFields(wholeRecord(form, newUuid), form, form.mode === "edit" ? opened : undefined, RECORD_SOURCES);
}

function wholeRecord(form: ObjectForm, newUuid: () => string): Row {
  const creating = form.mode === "create";
  const title = trimWhiteSpace(form.title);
  const structuredSummary = outlineList(form);
  switch (form.layer) {
    case "resultItem":
      return {
        projectId: form.projectId, ...(creating ? { sourceType: "manual", sourceId: `manual:${newUuid()}`, isAsset: true } : {}),
        title, resultType: form.type, status: form.status, structuredSummary,
        ...optionalFields({ summary: form.description, value: form.value, unit: form.unit }, form.mode),
      };
    case "finding":
      return {
        projectId: form.projectId, title, summary: form.description, findingType: form.type, status: form.status, structuredSummary,
        ...optionalFields({ confidence: form.confidence, maturity: form.maturity }, form.mode),
      };
    case "outputCandidate":
      return {
        projectId: form.projectId, title, candidateType: form.type, status: form.status, maturity: form.maturity, priority: form.priority, structuredSummary,
        ...optionalFields({ description: form.description }, form.mode),
      };
    case "outputGap":
      return {
        projectId: form.projectId, ...(creating ? { outputCandidateId: form.candidateId, confirmedByUser: true } : {}), title, description: form.description,
        gapType: form.type, status: form.status, priority: form.priority, structuredSummary,
      };
    case "researchOutput":
      return {
        projectId: form.projectId, outputName: title, outputType: form.type, status: form.status, usableForPaper: form.usableForPaper, description: form.description,
        structuredSummary, ...(creating ? { provenance: { sourceType: "manual", confirmedByUser: true } } : {}),
      };
  }
}

// ---- Deposition --------------------------------------------------------------------------------

export const DEPOSITION_ACTIONS: Partial<Record<OutputLayer, readonly OutputLayer[]>> = {
  resultItem: ["finding"], finding: ["outputCandidate"], outputCandidate: ["outputGap", "researchOutput"],
};
export const DEPOSITION_TYPES: Partial<Record<OutputLayer, readonly string[]>> = {
  finding: ["phenomenon", "method", "evidence", "other"], outputCandidate: ["paper", "patent", "report", "dataset", "software", "other"],
  outputGap: ["analysis", "validation", "data", "literature", "other"], researchOutput: ["paper_draft", "report", "dataset", "presentation", "other"],
};
export const DEPOSITION_TEXTS: Record<string, { action: TextKey; title: TextKey; target: TextKey; confirmCreate: TextKey; confirmAdd: TextKey }> = {
  finding: { action: "outputMarkAsFinding", title: "outputDepositionMarkFindingTitle", target: "outputDepositionTargetFinding", confirmCreate: "outputDepositionConfirmMarkFinding", confirmAdd: "outputDepositionConfirmAddFinding" },
  outputCandidate: { action: "outputPromoteCandidate", title: "outputDepositionPromoteCandidateTitle", target: "outputDepositionTargetCandidate", confirmCreate: "outputDepositionConfirmPromoteCandidate", confirmAdd: "outputDepositionConfirmAddCandidate" },
  outputGap: { action: "outputCheckGap", title: "outputDepositionCheckGapTitle", target: "outputDepositionTargetGap", confirmCreate: "outputDepositionConfirmCheckGap", confirmAdd: "outputDepositionConfirmAddGap" },
  researchOutput: { action: "outputConvertFormal", title: "outputDepositionConvertFormalTitle", target: "outputDepositionTargetResearchOutput", confirmCreate: "outputDepositionConfirmConvertFormal", confirmAdd: "outputDepositionConfirmAddFormal" },
};
const PREFILL_KEY: Partial<Record<OutputLayer, string>> = { finding: "supportingEvidence", outputCandidate: "evidenceSummary", outputGap: "other" };

export interface DepositionDraft {
  title: string;
  entityType: string;
  description: string;
  outline: Record<string, string>;
}

/** The prefilled create-new tab: target label and source title, the source's text as description and outline. */
export function depositionDraft(target: OutputLayer, targetLabel: string, sourceTitle: string, sourceDescription: string, sourceOutline: readonly { value: string }[]): DepositionDraft {
  const text = cleanOutputText(trimWhiteSpace(sourceDescription) !== "" ? sourceDescription : (sourceOutline.find((entry) => trimWhiteSpace(entry.value) !== "")?.value ?? ""));
  const outline = emptyOutline(target);
  const key = PREFILL_KEY[target];
  if (key && target !== "researchOutput") outline[key] = text;
  return {
    title: cleanOutputText(`${targetLabel}: ${sourceTitle}`), entityType: DEPOSITION_TYPES[target]?.[0] ?? "other",
    description: target === "researchOutput" ? "" : text, outline,
  };
}

/**
 * What a dialog says of a refused write: a cause the store names (busy, cannot be written, gone) in
 * the page's words, as a save, a delete or a restore; any other refusal as what `keyOf` makes of the
 * store's words.
 */
export function refusalText(failure: unknown, t: (key: TextKey) => string, keyOf?: (message: string) => TextKey, options: RefusalOptions = {}): string {
  const refusal = refusalOf(failure, t, options);
  if (!keyOf || refusal.cause !== "other" || options.known) return refusal.text;
  const key = keyOf(refusal.words);
  // The page's words for a reason it does not know say a failed save: a delete or a restore is said as such.
  return SAVE_FAILED.has(key) && (options.act ?? "save") !== "save" ? refusal.text : t(key);
}

// What `keyOf` falls back to for a reason of the store's own.
const SAVE_FAILED: ReadonlySet<TextKey> = new Set(["outputDepositionWriteFailed", "outputSourceWriteFailed", "outputGapFeedbackCardWriteFailed"]);

export function depositionErrorKey(message: string): TextKey {
  if (message.includes("already exists")) return "outputDepositionDuplicate";
  if (message.includes("another project")) return "outputDepositionCrossProject";
  if (message.includes("Invalid output deposition path")) return "outputDepositionInvalidPath";
  if (message.includes("requires explicit user confirmation")) return "outputDepositionConfirmationRequired";
  return "outputDepositionWriteFailed";
}

export function sourceErrorKey(message: string): TextKey {
  if (message.includes("already exists")) return "outputSourceDuplicate";
  if (message.includes("cannot point to itself")) return "outputSourceSelfInvalid";
  if (message.includes("cannot use") || message.includes("Unsupported")) return "outputSourceInvalid";
  if (message.includes("required")) return "outputSourceRequired";
  if (message.includes("could not be removed")) return "outputSourceGone";
  return "outputSourceWriteFailed";
}

export function feedbackCardErrorKey(message: string): TextKey {
  if (message.includes("title is required")) return "outputGapFeedbackCardTitleRequired";
  if (message.includes("OutputGap not found")) return "outputGapFeedbackCardGapMissing";
  return "outputGapFeedbackCardWriteFailed";
}

/** Manual sources are the same when their titles match ignoring case and runs of white space. */
export const sameManualTitle = (a: string, b: string): boolean => cleanOutputText(a).toLowerCase() === cleanOutputText(b).toLowerCase();

// The context structure of the editor windows lives with the services, which the windows use too.
export { cleanContextValue, outputContextStructure } from "../../services/outputContextText";
