// Depositing an object into the next layer: a new target or an existing one gets the object as a
// source and the path's conversion relation, all stored in one transaction or none of it.
import type { Row } from "../data/row";
import { RecordWrites } from "../data/collections/recordWrites";
import { trimWhiteSpace } from "../data/paths/text";
import { findOutputConversionRelation, newOutputConversionRelation, type OutputConversionRelation, type RelationInput } from "./outputConversionRelationService";
import { applyOutputWrites, getOutputRecord, queueNewOutputRecord, type OutputRecord } from "./outputConversionService";
import { cleanOutputText, outputTitleOf, structuredSummaryList, type OutputLayer } from "./outputLayers";
import { newOutputSourceLink, queryOutputSourceLinks, sourceKeyOf, type OutputSourceLink } from "./outputSourceLinkService";

/** source layer → target layer → conversion relation. */
export const DEPOSITION_PATHS: Readonly<Partial<Record<OutputLayer, Partial<Record<OutputLayer, string>>>>> = {
  resultItem: { finding: "evidence_for", outputCandidate: "uses" },
  finding: { outputCandidate: "supports", outputGap: "supports" },
  outputCandidate: { outputGap: "supports", researchOutput: "converted_to" },
};

export const depositionRelationOf = (source: OutputLayer, target: OutputLayer): string | undefined => DEPOSITION_PATHS[source]?.[target];

export interface DepositionInput {
  mode: "createNew" | "addExisting";
  projectId: string;
  sourceLayer: OutputLayer;
  sourceId: string;
  targetLayer: OutputLayer;
  title?: string;
  description?: string;
  entityType?: string;
  structuredSummary?: unknown;
  targetId?: string;
  sourceNote?: string;
  confirmedByUser?: boolean;
}

export interface DepositionResult {
  mode: DepositionInput["mode"];
  target: OutputRecord;
  relation: OutputConversionRelation;
  sourceLink: OutputSourceLink;
  blocksRelation?: OutputConversionRelation;
}

/** A text summary of the source for snapshots and prefilled descriptions. */
export function depositionSourceSummary(layer: OutputLayer, source: Row): string {
  const direct = layer === "resultItem" || layer === "finding" ? source.summary : source.description;
  const text = cleanOutputText(direct);
  if (text !== "") return text;
  return cleanOutputText(structuredSummaryList(layer, source).find((entry) => trimWhiteSpace(entry.value) !== "")?.value ?? "");
}

/** The new target's record as its layer creates it. */
function newTarget(input: DepositionInput, source: OutputRecord, title: string): Row {
  const base = { projectId: input.projectId, title, structuredSummary: input.structuredSummary ?? {} };
  const description = cleanOutputText(input.description);
  switch (input.targetLayer) {
    case "finding":
      return { ...base, summary: description, findingType: input.entityType || "other", status: "pending_confirmation" };
    case "outputCandidate":
      return { ...base, description, candidateType: input.entityType || "paper", status: "pending_evaluation" };
    case "outputGap":
      return { ...base, description, gapType: input.entityType || "analysis", status: "pending" };
    case "researchOutput": {
      const outputType = input.entityType || "other";
      const { title: _t, ...rest } = base;
      return {
        ...rest, outputName: title, description, outputType, status: "draft", usableForPaper: outputType === "paper_draft",
        provenance: { sourceType: "output_candidate", sourceCandidateId: source.id, confirmedByUser: true },
      };
    }
    default:
      throw new Error(`Invalid output deposition path: ${input.sourceLayer} -> ${input.targetLayer}.`);
  }
}

/**
 * Stores the deposition whole: the new target (when asked), the source link with the note typed and
 * every relation it needs, in one transaction. A refusal stores nothing, so the same confirm later
 * makes one whole deposition.
 */
export async function executeOutputDeposition(input: DepositionInput): Promise<DepositionResult> {
  if (input.confirmedByUser !== true) throw new Error("Output deposition requires explicit user confirmation.");
  const relationType = depositionRelationOf(input.sourceLayer, input.targetLayer);
  if (!relationType) throw new Error(`Invalid output deposition path: ${input.sourceLayer} -> ${input.targetLayer}.`);
  const source = await getOutputRecord(input.sourceLayer, input.sourceId);
  if (!source) throw new Error("Output deposition source was not found.");
  if (source.projectId !== input.projectId) throw new Error("Output deposition source belongs to another project.");

  const writes = new RecordWrites();
  let target: OutputRecord;
  const creating = input.mode === "createNew";
  if (creating) {
    const title = cleanOutputText(input.title);
    if (title === "") throw new Error("Output deposition title is required.");
    target = await queueNewOutputRecord(writes, input.targetLayer, newTarget(input, source, title));
  } else {
    const found = input.targetId ? await getOutputRecord(input.targetLayer, input.targetId) : undefined;
    if (!found) throw new Error("Output deposition target was not found.");
    if (found.projectId !== input.projectId) throw new Error("Output deposition target belongs to another project.");
    if (input.sourceLayer === input.targetLayer && source.id === found.id) throw new Error("Output deposition cannot point to itself.");
    target = found;
  }
  // The relations a deposition holds; a candidate deposited into a gap is also blocked by it.
  const wanted: RelationInput[] = [
    { projectId: input.projectId, sourceType: input.sourceLayer, sourceId: source.id, targetType: input.targetLayer, targetId: target.id, relationType, note: input.sourceNote ?? null },
    ...(input.sourceLayer === "outputCandidate" && input.targetLayer === "outputGap"
      ? [{ projectId: input.projectId, sourceType: "outputGap" as const, sourceId: target.id, targetType: "outputCandidate" as const, targetId: source.id, relationType: "blocks", note: "OutputGap blocks its source OutputCandidate" }]
      : []),
  ];
  // An existing target holding this source or its relation already has this deposition; a gap's own
  // "blocks" may be there before it and is kept.
  const existing = creating ? wanted.map(() => undefined) : await Promise.all(wanted.map(findOutputConversionRelation));
  if (!creating) {
    const sourceKey = sourceKeyOf({ sourceType: input.sourceLayer, sourceId: source.id });
    const linked = (await queryOutputSourceLinks({ ownerType: input.targetLayer, ownerId: target.id })).some((link) => sourceKeyOf(link) === sourceKey);
    if (linked || existing[0]) throw new Error("This output deposition already exists.");
  }
  const link = writes.create<OutputSourceLink>("outputSourceLinks", await newOutputSourceLink({
    projectId: input.projectId, ownerType: input.targetLayer, ownerId: target.id, sourceType: input.sourceLayer, sourceId: source.id,
    sourceTitleSnapshot: outputTitleOf(input.sourceLayer, source) || source.id, sourceSummarySnapshot: depositionSourceSummary(input.sourceLayer, source),
    sourceNote: input.sourceNote ?? null, relationType: "supporting",
  }));
  const relations = wanted.map((relation, index) => existing[index] ?? writes.create<OutputConversionRelation>("outputConversionRelations", newOutputConversionRelation(relation)));

  const written = new Map((await applyOutputWrites(writes)).flatMap((record) => (record ? [[record.id, record] as const] : [])));
  const storedTarget = creating ? written.get(target.id) : await getOutputRecord(input.targetLayer, target.id);
  const sourceLink = written.get(link.id) as OutputSourceLink | undefined;
  const [relation, blocksRelation] = relations.map((each, index) => (written.get(each.id) as OutputConversionRelation | undefined) ?? existing[index]);
  if (!storedTarget || !sourceLink || !relation || (wanted.length > 1 && !blocksRelation)) throw new Error("Output deposition was written but failed read-after-write verification.");
  return { mode: input.mode, target: storedTarget as OutputRecord, relation, sourceLink, ...(blocksRelation ? { blocksRelation } : {}) };
}
