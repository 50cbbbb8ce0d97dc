// Records of the five output layers: creation and update with normalised status and outline, the
// user-confirmed gap actions and the one-time conversion of a candidate into a research output.
import type { Row } from "../data/row";
import { applyRecordWrites, RecordWrites } from "../data/collections/recordWrites";
import { collectionRepository, type EntityRecord } from "../data/collections/repository";
import { nowIso } from "../data/clock";
import { getEffectiveDataSourceMode } from "../data/dataSourceMode";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { hasBridge } from "../bridge/bridge";
import {
  announceOutputConversionRelationCreated, deleteOutputConversionRelationsByQuery, ensureOutputConversionRelation, newOutputConversionRelation, queryOutputConversionRelations,
  replaceOutputConversionRelationsForTarget, type OutputConversionRelation,
} from "./outputConversionRelationService";
import { announceOutputSourceLinkCreated, type OutputSourceLink } from "./outputSourceLinkService";
import { ensureEntityLink, resolveEntityReference } from "./entityLinkService";
import { StoredItemFailure } from "./resultItems/primaryLinkedItem";
import { ensureOutputManuscript } from "./windowOutputManuscript";
import { directSummaryField, directValueOf, normalizeOutputStatus, OUTPUT_LAYER_SPECS, storedStructuredSummary, type OutputLayer } from "./outputLayers";

export type OutputRecord = EntityRecord & Row;

const store = (layer: OutputLayer) => collectionRepository<OutputRecord>(OUTPUT_LAYER_SPECS[layer].collection);

/** Relations name research outputs "researchOutput"; feedback and recycle use "output". */
const ENTITY_TYPE: Record<OutputLayer, string> = {
  resultItem: "resultItem", finding: "finding", outputCandidate: "outputCandidate", outputGap: "outputGap", researchOutput: "researchOutput",
};

/** A task id the store may keep: the database keeps a foreign key to its own tasks table. */
async function storableTaskId(taskId: unknown): Promise<string | null> {
  if (typeof taskId !== "string" || trimWhiteSpace(taskId) === "") return null;
  if (getEffectiveDataSourceMode() !== "sqlite") return taskId;
  return (await collectionRepository("tasks").getById(taskId)) ? taskId : null;
}

/** Status and outline of a record as the layer stores them; an outline list may carry the direct field. */
async function normalizeRecord(layer: OutputLayer, input: Row, creating: boolean): Promise<Row> {
  const record: Row = { ...input };
  if (creating || "status" in input) record.status = normalizeOutputStatus(layer, input.status);
  if (creating || "structuredSummary" in input) {
    const direct = directValueOf(layer, input.structuredSummary);
    const field = directSummaryField(layer);
    if (direct !== undefined && (record[field] === undefined || record[field] === null || record[field] === "")) record[field] = direct;
    record.structuredSummary = storedStructuredSummary(layer, input.structuredSummary);
  }
  // Texts the stores require even when the caller has none.
  if (creating && layer === "finding" && typeof record.summary !== "string") record.summary = "";
  if (creating && layer === "researchOutput" && typeof record.description !== "string") record.description = "";
  if (creating && layer === "outputGap" && record.resolvedAt === undefined) record.resolvedAt = null;
  // Research outputs keep neither a schema version, custom fields nor tags; gaps keep no tags.
  if (creating && layer !== "researchOutput") {
    record.schemaVersion = 1;
    if (record.customFields === undefined) record.customFields = [];
    if (layer !== "outputGap" && record.tags === undefined) record.tags = [];
  }
  if (layer === "researchOutput" && "taskId" in record) record.taskId = await storableTaskId(record.taskId);
  if (layer === "outputGap" && "relatedTaskId" in record) record.relatedTaskId = await storableTaskId(record.relatedTaskId);
  return record;
}

function publish(operation: string, layer: OutputLayer, id: string, relation: string, data: unknown, extra: Partial<Parameters<typeof entityWriteFeedback>[0]> = {}): WriteFeedback {
  const feedback = entityWriteFeedback({ operation, primaryEntity: { type: ENTITY_TYPE[layer], id, relation }, refreshKeys: [OUTPUT_LAYER_SPECS[layer].refreshKey], data, ...extra });
  return publishServiceWrite(feedback) ?? feedback;
}

const CREATE_OPERATION: Record<OutputLayer, string> = {
  resultItem: "outputConversion.createResultItem", finding: "outputConversion.createFinding", outputCandidate: "outputConversion.createOutputCandidate",
  outputGap: "outputConversion.createOutputGap", researchOutput: "output.createResearchOutput",
};
const UPDATE_OPERATION: Record<OutputLayer, string> = {
  resultItem: "outputConversion.updateResultItem", finding: "outputConversion.updateFinding", outputCandidate: "outputConversion.updateOutputCandidate",
  outputGap: "outputConversion.updateOutputGap", researchOutput: "output.updateResearchOutput",
};

async function createRecord(layer: OutputLayer, input: Row): Promise<OutputRecord> {
  return readBackCreated(layer, await storeNewRecord(layer, input));
}

/** A new record of the layer as it is stored: its title required, status and outline normalised; nothing is written. */
async function newRecordOf(layer: OutputLayer, input: Row): Promise<Row> {
  const title = input[OUTPUT_LAYER_SPECS[layer].titleField];
  if (typeof title !== "string" || trimWhiteSpace(title) === "") throw new Error(`${OUTPUT_LAYER_SPECS[layer].titleField} is required.`);
  return normalizeRecord(layer, input, true);
}

/** Validates and stores a new record; nothing is stored when this fails. */
async function storeNewRecord(layer: OutputLayer, input: Row): Promise<OutputRecord> {
  return store(layer).create(await newRecordOf(layer, input));
}

/** Announces a stored record and gives it its manuscript. */
async function announceCreated(layer: OutputLayer, stored: OutputRecord): Promise<void> {
  publish(CREATE_OPERATION[layer], layer, stored.id, "created", stored);
  // Its manuscript follows at once in the desktop window; the answer is published, never thrown.
  if (hasBridge()) await ensureOutputManuscript(layer, stored.id);
}

/** Reads a just-stored record back, announces it and gives it its manuscript. */
async function readBackCreated(layer: OutputLayer, created: OutputRecord): Promise<OutputRecord> {
  const stored = await store(layer).getById(created.id);
  if (!stored) throw new Error(`${ENTITY_TYPE[layer]} was submitted but is not readable from the current persistence source.`);
  await announceCreated(layer, stored);
  return stored;
}

async function updateRecord(layer: OutputLayer, id: string, patch: Row): Promise<OutputRecord | undefined> {
  const { id: _id, createdAt: _created, deletedAt: _deleted, ...rest } = patch;
  const updated = await store(layer).update(id, await normalizeRecord(layer, rest, false));
  if (updated) publish(UPDATE_OPERATION[layer], layer, id, "updated", updated);
  return updated;
}

/** Adds a new record of the layer to the list; answers it as it will be stored. */
export const queueNewOutputRecord = async (writes: RecordWrites, layer: OutputLayer, input: Row): Promise<OutputRecord> =>
  writes.create<OutputRecord>(OUTPUT_LAYER_SPECS[layer].collection, await newRecordOf(layer, input));

const LAYER_OF_COLLECTION = new Map(Object.entries(OUTPUT_LAYER_SPECS).map(([layer, spec]) => [spec.collection, layer as OutputLayer]));

/**
 * Stores the list of one action in one transaction (all of it or nothing), then announces the
 * records, source links and relations it created, and gives each new output record its manuscript,
 * a step of its own after the transaction. Answers each write's record as stored.
 */
export async function applyOutputWrites(writes: RecordWrites): Promise<(EntityRecord | null)[]> {
  const stored = await applyRecordWrites(writes);
  const created: [OutputLayer, OutputRecord][] = [];
  writes.queued.forEach((write, index) => {
    const record = stored[index];
    if (write.op !== "save" || !record) return;
    if (write.name === "outputSourceLinks") announceOutputSourceLinkCreated(record as OutputSourceLink);
    else if (write.name === "outputConversionRelations") announceOutputConversionRelationCreated(record as OutputConversionRelation);
    const layer = LAYER_OF_COLLECTION.get(write.name);
    if (layer) created.push([layer, record as OutputRecord]);
  });
  for (const [layer, record] of created) await announceCreated(layer, record);
  return stored;
}

/** A new record with the sources it rests on, stored together: each source layer's ids become edges of its relation type to it. */
async function createWithSources(layer: OutputLayer, input: Row, sources: readonly (readonly [OutputLayer, readonly string[], string])[]): Promise<OutputRecord> {
  const writes = new RecordWrites();
  const record = await queueNewOutputRecord(writes, layer, input);
  for (const [sourceLayer, ids, relationType] of sources) {
    for (const id of ids) {
      writes.create("outputConversionRelations", newOutputConversionRelation({
        projectId: (record.projectId as string) ?? null, sourceType: sourceLayer, sourceId: id, targetType: layer, targetId: record.id, relationType,
      }));
    }
  }
  const [stored] = await applyOutputWrites(writes);
  return stored as OutputRecord;
}

const cleanId = (value: unknown): string => (typeof value === "string" ? trimWhiteSpace(value) : "");

/** A new result item as it is stored: its source checked, its fields normalised; nothing is written. */
export async function newResultItem(input: Row): Promise<Row> {
  if (input.sourceType === "resultMetric") {
    throw new Error("ResultMetric cannot be used as a ResultItem source. Use experimentOutputGenerationService so the canonical source resolves to ExperimentRun or Experiment.");
  }
  if (input.sourceType === "experiment") {
    const resolved = await resolveEntityReference({ targetType: "experiment", targetId: String(input.sourceId ?? "") });
    if (!resolved.valid) throw new Error(`ResultItem experiment source link target is invalid: ${resolved.missingReference?.reason ?? resolved.status}`);
  }
  return newRecordOf("resultItem", { summary: "", isAsset: false, fileRefId: null, assetMarkedAt: null, usableFor: [], ...input });
}

/**
 * A stored result item made from an experiment gets its "derived_from" link to it, kept in the
 * planning store, a step of its own after the item's transaction. That link refused leaves the item
 * stored, and says so (StoredItemFailure).
 */
export async function relateToSourceExperiment(item: OutputRecord): Promise<void> {
  if (item.sourceType !== "experiment") return;
  try {
    await ensureEntityLink({ sourceType: "resultItem", sourceId: item.id, targetType: "experiment", targetId: String(item.sourceId), relationType: "derived_from", description: "ResultItem source: experiment" });
  } catch (refusal) {
    throw new StoredItemFailure(refusal, String(item.title ?? ""));
  }
}

export async function createResultItem(input: Row): Promise<OutputRecord> {
  const writes = new RecordWrites();
  writes.create("resultItems", await newResultItem(input));
  // The list answers the item as the store read it back in its transaction.
  const [stored] = (await applyOutputWrites(writes)) as [OutputRecord];
  await relateToSourceExperiment(stored);
  return stored;
}

/** A new candidate; the finding and result item ids it names become its "supports" and "uses" links. */
export async function createOutputCandidateRecord(input: Row & { findingIds?: readonly unknown[]; resultItemIds?: readonly unknown[] }): Promise<OutputRecord> {
  const { findingIds, resultItemIds, ...record } = input;
  const findings = await checkedIds("finding", "findingIds", findingIds, "Finding");
  const items = await checkedIds("resultItem", "resultItemIds", resultItemIds, "ResultItem");
  return createWithSources("outputCandidate", record, [["finding", findings, "supports"], ["resultItem", items, "uses"]]);
}

/** A gap must block an existing candidate of its own project; the gap and its "blocks" edge are stored together. */
export async function createOutputGap(input: Row): Promise<OutputRecord> {
  if (input.confirmedByUser !== true) throw new Error("createOutputGap requires explicit user confirmation.");
  const candidateId = cleanId(input.outputCandidateId);
  const candidate = candidateId ? await store("outputCandidate").getById(candidateId) : undefined;
  if (!candidate) throw new Error(`OutputGap target OutputCandidate not found: ${candidateId}`);
  if (candidate.projectId !== input.projectId) throw new Error(`OutputGap target OutputCandidate belongs to another project: ${candidateId}`);
  const { outputCandidateId: _c, confirmedByUser: _u, ...record } = input;
  const writes = new RecordWrites();
  const gap = await queueNewOutputRecord(writes, "outputGap", record);
  writes.create("outputConversionRelations", newOutputConversionRelation({
    projectId: (gap.projectId as string) ?? null, sourceType: "outputGap", sourceId: gap.id, targetType: "outputCandidate", targetId: candidate.id, relationType: "blocks",
  }));
  const [stored] = await applyOutputWrites(writes);
  return stored as OutputRecord;
}

/** A gap on its own (the AI's suggestion): confirmation only; a deposition stores its gap with the gap's source. */
export async function createOutputGapForDeposition(input: Row): Promise<OutputRecord> {
  if (input.confirmedByUser !== true) throw new Error("createOutputGap requires explicit user confirmation.");
  const { confirmedByUser: _u, ...record } = input;
  return createRecord("outputGap", record);
}

// ---- Evidence links ----------------------------------------------------------------------------

/** De-duplicated ids that all name live records of the layer, else the field's exact complaint. */
async function checkedIds(layer: OutputLayer, field: string, ids: readonly unknown[] | undefined, noun: string): Promise<string[]> {
  const unique: string[] = [];
  (ids ?? []).forEach((value, index) => {
    const id = cleanId(value);
    if (id === "") throw new Error(`${field} contains an empty id at index ${index}.`);
    if (!unique.includes(id)) unique.push(id);
  });
  const found = await Promise.all(unique.map((id) => store(layer).getById(id)));
  const missing = unique.filter((_id, index) => !found[index]);
  if (missing.length > 0) throw new Error(`${field} contains missing ${noun} ids: ${missing.join(", ")}`);
  return unique;
}

async function replaceSources(target: OutputRecord, targetLayer: OutputLayer, sourceLayer: OutputLayer, relationType: string, ids: readonly string[]): Promise<void> {
  await replaceOutputConversionRelationsForTarget(
    { projectId: (target.projectId as string) ?? null, targetType: targetLayer, targetId: target.id, relationType, sourceType: sourceLayer },
    ids.map((id) => ({ type: sourceLayer, id })),
  );
}

/** Makes the finding's evidence exactly these result items. */
export async function linkFindingToResultItems(findingId: string, resultItemIds: readonly string[]): Promise<string[]> {
  const finding = await store("finding").getById(findingId);
  if (!finding) throw new Error(`Finding not found: ${findingId}`);
  const ids = await checkedIds("resultItem", "resultItemIds", resultItemIds, "ResultItem");
  await replaceSources(finding, "finding", "resultItem", "evidence_for", ids);
  return ids;
}

export async function unlinkFindingFromResultItem(findingId: string, resultItemId: string): Promise<number> {
  return deleteOutputConversionRelationsByQuery({ sourceType: "resultItem", sourceId: resultItemId, targetType: "finding", targetId: findingId, relationType: "evidence_for" });
}

/** A new finding; the result item (and asset) ids it names become its "evidence_for" links. */
export async function createFinding(input: Row & { resultItemIds?: readonly unknown[]; assetIds?: readonly unknown[] }): Promise<OutputRecord> {
  const { resultItemIds, assetIds, ...record } = input;
  const ids = [...await checkedIds("resultItem", "resultItemIds", resultItemIds, "ResultItem"), ...await checkedIds("resultItem", "assetIds", assetIds, "ResultItem")];
  return createWithSources("finding", record, [["resultItem", [...new Set(ids)], "evidence_for"]]);
}

export async function createFindingFromResultItems(input: Row & { resultItemIds?: string[]; assetIds?: string[]; confirmedByUser?: boolean }): Promise<OutputRecord> {
  if (input.confirmedByUser !== true) throw new Error("createFindingFromResultItems requires explicit user confirmation.");
  const { confirmedByUser: _u, ...record } = input;
  return createFinding(record);
}

async function linkCandidate(candidateId: string, sourceLayer: "finding" | "resultItem", ids: readonly string[]): Promise<string[]> {
  const candidate = await store("outputCandidate").getById(candidateId);
  if (!candidate) throw new Error(`OutputCandidate not found: ${candidateId}`);
  const relationType = sourceLayer === "finding" ? "supports" : "uses";
  const field = sourceLayer === "finding" ? "findingIds" : "resultItemIds";
  const all = await checkedIds(sourceLayer, field, ids, sourceLayer === "finding" ? "Finding" : "ResultItem");
  await replaceSources(candidate, "outputCandidate", sourceLayer, relationType, all);
  return all;
}

export const linkCandidateToFindings = (candidateId: string, findingIds: readonly string[]) => linkCandidate(candidateId, "finding", findingIds);
export const linkCandidateToResultItems = (candidateId: string, resultItemIds: readonly string[]) => linkCandidate(candidateId, "resultItem", resultItemIds);

async function unlinkCandidate(candidateId: string, sourceLayer: "finding" | "resultItem", sourceId: string): Promise<number> {
  return deleteOutputConversionRelationsByQuery({
    sourceType: sourceLayer, sourceId, targetType: "outputCandidate", targetId: candidateId, relationType: sourceLayer === "finding" ? "supports" : "uses",
  });
}

export async function createOutputCandidateFromFindings(input: Row & { findingIds?: string[]; resultItemIds?: string[]; confirmedByUser?: boolean }): Promise<OutputRecord> {
  if (input.confirmedByUser !== true) throw new Error("createOutputCandidateFromFindings requires explicit user confirmation.");
  const { confirmedByUser: _u, ...record } = input;
  return createOutputCandidateRecord(record);
}

// ---- Result items by source and as assets ------------------------------------------------------

export async function getResultItemBySource(sourceType: string, sourceId: string): Promise<OutputRecord | undefined> {
  return (await store("resultItem").list()).find((item) => item.sourceType === sourceType && item.sourceId === sourceId);
}

export async function getResultItemsBySourceIds(sourceIds: readonly string[], sourceType?: string): Promise<OutputRecord[]> {
  const wanted = new Set(sourceIds);
  return (await store("resultItem").list()).filter((item) => wanted.has(String(item.sourceId)) && (sourceType === undefined || item.sourceType === sourceType));
}

/** The live item of the same source, else a new one. */
export async function ensureResultItemForSource(input: Row): Promise<OutputRecord> {
  const existing = await getResultItemBySource(String(input.sourceType ?? ""), String(input.sourceId ?? ""));
  return existing ?? createResultItem(input);
}

export const markResultItemAsAsset = (id: string, input: { assetReason?: string; assetQuality?: string; usableFor?: string[] } = {}) =>
  updateRecord("resultItem", id, { isAsset: true, status: "marked", assetMarkedAt: nowIso(), assetReason: input.assetReason ?? null, assetQuality: input.assetQuality ?? null, usableFor: input.usableFor ?? [] });

/** Takes back the asset mark; a "marked" status goes back to pending review, any other stays. */
export async function unmarkResultItemAsAsset(id: string): Promise<OutputRecord | undefined> {
  const item = await store("resultItem").getById(id);
  if (!item) return undefined;
  const status = normalizeOutputStatus("resultItem", item.status) === "marked" ? { status: "pending_review" } : {};
  return updateRecord("resultItem", id, { isAsset: false, assetMarkedAt: null, usableFor: [], ...status });
}

// ---- Gap actions -------------------------------------------------------------------------------

export interface GapActionResult {
  status: "success" | "partial" | "skipped";
  warnings: string[];
  skipped: string[];
  linksCreated: string[];
  linksSkipped: string[];
  updatedGap?: OutputRecord;
  feedback: WriteFeedback;
}

const FINAL_GAP = ["resolved", "abandoned"];
/** A stored gap status as it reads: a legacy "ignored" is abandoned, "linked_to_task" task_created. */
const gapStatusOf = (gap: Row): string => normalizeOutputStatus("outputGap", gap.status);

function actionFields(gap: Row, action: string, note: string | undefined): Row[] {
  const kept = (Array.isArray(gap.customFields) ? (gap.customFields as Row[]) : []).filter((field) => field?.group !== "outputGapAction");
  const now = nowIso();
  const fields: Row[] = [
    ...kept,
    { id: "output-gap-action-last-action", name: "lastAction", value: action, valueType: "text", group: "outputGapAction" },
    { id: "output-gap-action-updated-at", name: "actionUpdatedAt", value: now, valueType: "date", group: "outputGapAction" },
  ];
  if (note) fields.push({ id: "output-gap-action-note", name: "actionNote", value: note, valueType: "text", group: "outputGapAction" });
  return fields;
}

function gapResult(operation: string, gap: Row | undefined, parts: Omit<GapActionResult, "status" | "feedback">, changed: boolean): GapActionResult {
  const status = !changed ? "skipped" : parts.warnings.length > 0 || parts.skipped.length > 0 || parts.linksSkipped.length > 0 ? "partial" : "success";
  const refreshKeys = ["output.gap.changed", "reviewContext.changed", "aiContext.changed"];
  if (gap?.relatedTaskId) refreshKeys.push("task.changed", "project.changed");
  if (gap?.relatedRouteNodeId) refreshKeys.push("route.changed", "project.changed");
  if (parts.linksCreated.length > 0 || parts.linksSkipped.length > 0) refreshKeys.push("entityLink.changed");
  const feedback = entityWriteFeedback({
    operation, status, refreshKeys, warnings: parts.warnings, skipped: parts.skipped, data: parts.updatedGap,
    ...(gap?.id ? { primaryEntity: { type: "outputGap", id: String(gap.id), relation: changed ? "updated" : "unchanged" } } : {}),
  });
  return { status, ...parts, feedback: publishServiceWrite(feedback) ?? feedback };
}

const emptyParts = () => ({ warnings: [] as string[], skipped: [] as string[], linksCreated: [] as string[], linksSkipped: [] as string[] });

export async function setOutputGapStatus(input: { gapId: string; status: string; confirmedByUser?: boolean; note?: string }): Promise<GapActionResult> {
  const operation = "outputConversion.setOutputGapStatus";
  const parts = emptyParts();
  const skip = (warning: string, code: string, gap?: Row) => gapResult(operation, gap, { ...parts, warnings: [warning], skipped: [code] }, false);
  if (!cleanId(input.gapId) || !input.status) return skip("OutputGap status update requires gapId and status.", "invalid_status_input");
  if (FINAL_GAP.includes(normalizeOutputStatus("outputGap", input.status))) return skip("Final OutputGap statuses must use manual resolve or ignore services.", "final_status_requires_dedicated_service");
  if (input.confirmedByUser !== true) return skip("OutputGap status update requires explicit user confirmation.", "user_confirmation_required");
  const gap = await store("outputGap").getById(input.gapId);
  if (!gap) return skip(`OutputGap not found: ${input.gapId}`, "gap_not_found");
  if (FINAL_GAP.includes(gapStatusOf(gap))) return skip(`Final OutputGap status cannot be overwritten by setOutputGapStatus: ${gapStatusOf(gap)}`, "final_gap_status", gap);
  const updatedGap = await store("outputGap").update(gap.id, { status: normalizeOutputStatus("outputGap", input.status), customFields: actionFields(gap, `status:${input.status}`, input.note) });
  return gapResult(operation, gap, { ...parts, ...(updatedGap ? { updatedGap } : {}) }, !!updatedGap);
}

export const updateOutputGapStatus = (gapId: string, status: string, note?: string): Promise<GapActionResult> =>
  setOutputGapStatus({ gapId, status, confirmedByUser: true, ...(note ? { note } : {}) });

export async function manualResolveOutputGap(input: { gapId: string; confirmedByUser?: boolean; note?: string; resolvedByResultItemId?: string }): Promise<GapActionResult> {
  const operation = "outputConversion.manualResolveOutputGap";
  const parts = emptyParts();
  if (input.confirmedByUser !== true) return gapResult(operation, undefined, { ...parts, warnings: ["Manual OutputGap resolution requires explicit user confirmation."], skipped: ["user_confirmation_required"] }, false);
  const gap = await store("outputGap").getById(input.gapId);
  if (!gap) return gapResult(operation, undefined, { ...parts, warnings: [`OutputGap not found: ${input.gapId}`], skipped: ["gap_not_found"] }, false);
  if (gapStatusOf(gap) === "resolved") return gapResult(operation, gap, { ...parts, skipped: ["already_resolved"] }, false);
  if (gapStatusOf(gap) === "abandoned") return gapResult(operation, gap, { ...parts, warnings: ["Abandoned OutputGap cannot be resolved without first reopening it."], skipped: ["gap_abandoned"] }, false);
  const updatedGap = await store("outputGap").update(gap.id, {
    status: "resolved", resolvedAt: nowIso(), customFields: actionFields(gap, "manual_resolve", input.note ?? "Manual OutputGap resolution confirmed by user."),
  });
  const resultItemId = cleanId(input.resolvedByResultItemId);
  if (updatedGap && resultItemId) {
    if (await store("resultItem").getById(resultItemId)) {
      const relation = await ensureOutputConversionRelation({ projectId: (gap.projectId as string) ?? null, sourceType: "resultItem", sourceId: resultItemId, targetType: "outputGap", targetId: gap.id, relationType: "resolves" });
      parts.linksCreated.push(relation.id);
    } else {
      parts.warnings.push(`Resolved-by ResultItem not found: ${resultItemId}`);
      parts.linksSkipped.push("resolved_by_result_item_missing");
    }
  }
  return gapResult(operation, gap, { ...parts, ...(updatedGap ? { updatedGap } : {}) }, !!updatedGap);
}

export const resolveOutputGap = (gapId: string, resolvedByResultItemId?: string): Promise<GapActionResult> =>
  manualResolveOutputGap({ gapId, confirmedByUser: true, ...(resolvedByResultItemId ? { resolvedByResultItemId } : {}) });

export async function ignoreOutputGap(input: { gapId: string; confirmedByUser?: boolean; note?: string }): Promise<GapActionResult> {
  const operation = "outputConversion.ignoreOutputGap";
  const parts = emptyParts();
  if (input.confirmedByUser !== true) return gapResult(operation, undefined, { ...parts, warnings: ["Ignoring an OutputGap requires explicit user confirmation."], skipped: ["user_confirmation_required"] }, false);
  const gap = await store("outputGap").getById(input.gapId);
  if (!gap) return gapResult(operation, undefined, { ...parts, warnings: [`OutputGap not found: ${input.gapId}`], skipped: ["gap_not_found"] }, false);
  if (gapStatusOf(gap) === "resolved") return gapResult(operation, gap, { ...parts, warnings: ["Resolved OutputGap cannot be ignored."], skipped: ["gap_resolved"] }, false);
  if (gapStatusOf(gap) === "abandoned") return gapResult(operation, gap, { ...parts, skipped: ["already_abandoned"] }, false);
  const updatedGap = await store("outputGap").update(gap.id, { status: "abandoned", customFields: actionFields(gap, "ignore", input.note) });
  return gapResult(operation, gap, { ...parts, ...(updatedGap ? { updatedGap } : {}) }, !!updatedGap);
}

// ---- Candidate conversion ----------------------------------------------------------------------

export interface ConversionInput {
  candidateId: string;
  confirmedByUser?: boolean;
  allowUnresolvedGaps?: boolean;
  outputName?: string;
  description?: string;
  outputType?: string;
  usableForPaper?: boolean;
  conversionNote?: string;
}

export interface ConversionResult {
  status: "success" | "partial" | "skipped";
  output?: OutputRecord;
  reused: boolean;
  warnings: string[];
  skipped: string[];
  feedback: WriteFeedback;
}

const OUTPUT_TYPE_OF_CANDIDATE: Record<string, string> = {
  paper: "paper_draft", report: "report", dataset: "dataset", software: "code", model: "result", presentation: "presentation", method: "note",
};
const OPEN_GAP = ["pending", "task_created", "route_feedback_created"];

function conversionResult(
  candidateId: string, output: OutputRecord | undefined, reused: boolean, warnings: string[], skipped: string[], changed: boolean, link?: OutputConversionRelation,
): ConversionResult {
  const status = !changed ? "skipped" : warnings.length > 0 || skipped.length > 0 ? "partial" : "success";
  const entities = [
    { type: "outputCandidate", id: candidateId, relation: "source" },
    ...(output ? [{ type: "researchOutput", id: output.id, relation: reused ? "reused" : "created" }] : []),
    ...(link ? [{ type: "outputConversionRelation", id: link.id, relation: link.relationType }] : []),
  ];
  const feedback = entityWriteFeedback({
    operation: "outputConversion.convertOutputCandidateToResearchOutput", status, affectedEntities: entities, warnings, skipped, data: output,
    refreshKeys: ["output.candidate.changed", "output.researchOutput.changed", "entityLink.changed", "reviewContext.changed", "aiContext.changed"],
  });
  return { status, reused, warnings, skipped, feedback: publishServiceWrite(feedback) ?? feedback, ...(output ? { output } : {}) };
}

/** Turns a candidate into one research output; a second call reports the first output. */
export async function convertOutputCandidateToResearchOutput(input: ConversionInput): Promise<ConversionResult> {
  const candidateId = cleanId(input.candidateId);
  if (!candidateId) return conversionResult("", undefined, false, ["Conversion skipped because candidateId is empty."], ["empty_candidate_id"], false);
  if (input.confirmedByUser !== true) return conversionResult(candidateId, undefined, false, ["Conversion requires explicit user confirmation."], ["user_confirmation_required"], false);
  const candidates = store("outputCandidate");
  const candidate = await candidates.getById(candidateId);
  if (!candidate) return conversionResult(candidateId, undefined, false, [`OutputCandidate not found: ${candidateId}`], ["candidate_not_found"], false);
  const [existing] = await queryOutputConversionRelations({ sourceType: "outputCandidate", sourceId: candidateId, relationType: "converted_to" });
  if (existing) {
    const output = await store("researchOutput").getById(existing.targetId);
    const warnings = ["Existing ResearchOutput already has a converted_to relation from this OutputCandidate; duplicate conversion skipped."];
    if (candidate.status !== "converted" && !(await candidates.update(candidateId, { status: "converted" }))) warnings.push("OutputCandidate status repair update failed.");
    return conversionResult(candidateId, output, true, warnings, ["existing_output_for_candidate_relation"], false, existing);
  }
  if (candidate.status === "converted") {
    return conversionResult(candidateId, undefined, false, ["OutputCandidate status is converted but converted_to relation is missing; manual repair is required."], ["converted_candidate_missing_relation"], false);
  }
  const warnings: string[] = [];
  const gapIds = (await queryOutputConversionRelations({ targetType: "outputCandidate", targetId: candidateId, relationType: "blocks", sourceType: "outputGap" })).map((relation) => relation.sourceId);
  const gaps = (await Promise.all(gapIds.map((id) => store("outputGap").getById(id)))).filter((gap): gap is OutputRecord => !!gap);
  const open = gaps.filter((gap) => OPEN_GAP.includes(gapStatusOf(gap)));
  if (open.length > 0) {
    warnings.push(`OutputCandidate has ${open.length} unresolved OutputGap(s); conversion does not close them.`);
    if (input.allowUnresolvedGaps !== true) return conversionResult(candidateId, undefined, false, warnings, ["unresolved_gaps"], false);
  }
  const findingIds = (await queryOutputConversionRelations({ targetType: "outputCandidate", targetId: candidateId, relationType: "supports", sourceType: "finding" })).map((relation) => relation.sourceId);
  const usedItems = (await queryOutputConversionRelations({ targetType: "outputCandidate", targetId: candidateId, relationType: "uses" })).map((relation) => relation.sourceId);
  const evidence = (await Promise.all(findingIds.map((id) => queryOutputConversionRelations({ targetType: "finding", targetId: id, relationType: "evidence_for" })))).flat().map((relation) => relation.sourceId);
  const resultItemIds = [...new Set([...usedItems, ...evidence])];
  const items = (await Promise.all(resultItemIds.map((id) => store("resultItem").getById(id)))).filter((item): item is OutputRecord => !!item);
  const assetIds = items.filter((item) => item.isAsset === true).map((item) => item.id);
  const candidateType = String(candidate.candidateType ?? "");
  const outputType = input.outputType ?? OUTPUT_TYPE_OF_CANDIDATE[candidateType] ?? "other";
  const provenance = {
    sourceType: "output_candidate", sourceCandidateId: candidateId, sourceCandidateTitle: candidate.title, sourceCandidateType: candidateType,
    linkedFindingIds: findingIds, linkedResultItemIds: resultItemIds, linkedAssetIds: assetIds, outputGapIds: gapIds, convertedAt: nowIso(), confirmedByUser: true,
    evidenceSummary: [
      `Converted from OutputCandidate ${candidateId}.`,
      `Evidence refs: ${findingIds.length} finding(s), ${resultItemIds.length} result item(s), ${assetIds.length} asset ref(s).`,
      `OutputGap refs: ${gapIds.length}.`,
    ].join(" "),
    note: input.conversionNote ?? null,
  };
  const output = await createRecord("researchOutput", {
    projectId: candidate.projectId ?? null, taskId: candidate.taskId ?? null,
    experimentId: items.find((item) => typeof item.experimentId === "string" && item.experimentId !== "")?.experimentId ?? null,
    outputName: input.outputName ?? candidate.title, description: input.description ?? `Converted from OutputCandidate: ${String(candidate.title)}`,
    outputType, usableForPaper: input.usableForPaper ?? outputType === "paper_draft", status: "draft", provenance,
  });
  const skipped: string[] = [];
  if (!(await candidates.update(candidateId, { status: "converted" }))) {
    warnings.push("ResearchOutput was created, but OutputCandidate update failed; manual repair is required.");
    skipped.push("candidate_update_failed");
  }
  const link = await ensureOutputConversionRelation({
    projectId: (candidate.projectId as string) ?? null, sourceType: "outputCandidate", sourceId: candidateId,
    targetType: "researchOutput", targetId: output.id, relationType: "converted_to", note: "OutputCandidate converted to ResearchOutput",
  });
  return conversionResult(candidateId, output, false, warnings, skipped, true, link);
}

// ---- Lists, reads and the service objects ------------------------------------------------------

const listLayer = (layer: OutputLayer) => async (): Promise<OutputRecord[]> =>
  (await store(layer).list()).map((record) => ({ ...record, status: normalizeOutputStatus(layer, record.status) }));

export const getOutputRecord = async (layer: OutputLayer, id: string, includeDeleted = false): Promise<OutputRecord | undefined> => {
  const live = await store(layer).getById(id);
  if (live || !includeDeleted) return live;
  return store(layer).getDeletedById(id);
};

export const createOutputRecord = (layer: OutputLayer, input: Row): Promise<OutputRecord> =>
  layer === "resultItem" ? createResultItem(input) : layer === "outputGap" ? createOutputGap(input) : createRecord(layer, input);

export const updateOutputRecord = updateRecord;

/** Removes a record created by a write that then failed; callers raise their own error after. */
export const discardOutputRecord = (layer: OutputLayer, id: string): Promise<boolean> => store(layer).softDelete(id);

export const outputConversionService = {
  listResultItems: listLayer("resultItem"),
  listDeletedResultItems: () => store("resultItem").listDeleted(),
  getResultItemById: (id: string) => store("resultItem").getById(id),
  getDeletedResultItemById: (id: string) => store("resultItem").getDeletedById(id),
  getResultItemBySource,
  getResultItemsBySourceIds,
  createResultItem,
  ensureResultItemForSource,
  updateResultItemStatus: (id: string, status: string) => updateRecord("resultItem", id, { status }),
  markResultItemAsAsset,
  unmarkResultItemAsAsset,
  createFindingFromResultItems,
  updateResultItem: (id: string, patch: Row) => updateRecord("resultItem", id, patch),
  listFindings: listLayer("finding"),
  listDeletedFindings: () => store("finding").listDeleted(),
  getFindingById: (id: string) => store("finding").getById(id),
  getDeletedFindingById: (id: string) => store("finding").getDeletedById(id),
  createFinding,
  updateFinding: (id: string, patch: Row) => updateRecord("finding", id, patch),
  updateFindingStatus: (id: string, status: string) => updateRecord("finding", id, { status }),
  linkFindingToResultItems,
  unlinkFindingFromResultItem,
  listOutputCandidates: listLayer("outputCandidate"),
  listDeletedOutputCandidates: () => store("outputCandidate").listDeleted(),
  getOutputCandidateById: (id: string) => store("outputCandidate").getById(id),
  getDeletedOutputCandidateById: (id: string) => store("outputCandidate").getDeletedById(id),
  createOutputCandidate: createOutputCandidateRecord,
  createOutputCandidateFromFindings,
  updateOutputCandidate: (id: string, patch: Row) => updateRecord("outputCandidate", id, patch),
  updateOutputCandidateStatus: (id: string, status: string) => updateRecord("outputCandidate", id, { status }),
  linkCandidateToFindings,
  unlinkCandidateFromFinding: (candidateId: string, findingId: string) => unlinkCandidate(candidateId, "finding", findingId),
  linkCandidateToResultItems,
  unlinkCandidateFromResultItem: (candidateId: string, resultItemId: string) => unlinkCandidate(candidateId, "resultItem", resultItemId),
  listOutputGaps: listLayer("outputGap"),
  listDeletedOutputGaps: () => store("outputGap").listDeleted(),
  getOutputGapById: (id: string) => store("outputGap").getById(id),
  getDeletedOutputGapById: (id: string) => store("outputGap").getDeletedById(id),
  createOutputGap,
  createOutputGapForDeposition,
  updateOutputGap: (id: string, patch: Row) => updateRecord("outputGap", id, patch),
  updateOutputGapStatus,
  manualResolveOutputGap,
  resolveOutputGap,
  ignoreOutputGap,
  setOutputGapStatus,
  queryGapsByCandidate: async (candidateId: string) =>
    (await queryOutputConversionRelations({ sourceType: "outputGap", targetType: "outputCandidate", targetId: candidateId, relationType: "blocks" })).map((relation) => relation.sourceId),
  getOutputCandidateIdByGapId: async (gapId: string) =>
    (await queryOutputConversionRelations({ sourceType: "outputGap", sourceId: gapId, targetType: "outputCandidate", relationType: "blocks" }))[0]?.targetId,
  convertOutputCandidateToResearchOutput,
  mapOutputGapActionResultToWriteFeedback: (result: GapActionResult) => result.feedback,
  mapConvertOutputCandidateToResearchOutputResultToWriteFeedback: (result: ConversionResult) => result.feedback,
};

export const outputService = {
  list: listLayer("researchOutput"),
  listOutputs: listLayer("researchOutput"),
  listDeletedOutputs: () => store("researchOutput").listDeleted(),
  getById: (id: string) => store("researchOutput").getById(id),
  getDeletedById: (id: string) => store("researchOutput").getDeletedById(id),
  create: (input: Row) => createRecord("researchOutput", { status: "draft", ...input }),
  update: (id: string, patch: Row) => updateRecord("researchOutput", id, patch),
  updateResearchOutputStatus: (id: string, status: string) => updateRecord("researchOutput", id, { status }),
};
