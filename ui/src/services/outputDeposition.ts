// Depositing an object into the next layer: a new target or an existing one gets the object as a
// source and the path's conversion relation. A failed deposition leaves nothing of itself behind.
import type { Row } from "../data/row";
import { trimWhiteSpace } from "../data/paths/text";
import { ensureOutputConversionRelation, queryOutputConversionRelations, type OutputConversionRelation } from "./outputConversionRelationService";
import {
  createOutputCandidateRecord, createOutputGapForDeposition, discardOutputRecord, getOutputRecord, outputConversionService, outputService, UnfinishedCreate, type OutputRecord,
} from "./outputConversionService";
import { cleanOutputText, outputTitleOf, structuredSummaryList, type OutputLayer } from "./outputLayers";
import { createOutputSourceLink, queryOutputSourceLinks, removeOutputSourceLink, sourceKeyOf, type OutputSourceLink } from "./outputSourceLinkService";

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

async function createTarget(input: DepositionInput, source: OutputRecord, title: string): Promise<OutputRecord> {
  const base = { projectId: input.projectId, title, structuredSummary: input.structuredSummary ?? {} };
  const description = cleanOutputText(input.description);
  switch (input.targetLayer) {
    case "finding":
      return outputConversionService.createFinding({ ...base, summary: description, findingType: input.entityType || "other", status: "pending_confirmation" });
    case "outputCandidate":
      return createOutputCandidateRecord({ ...base, description, candidateType: input.entityType || "paper", status: "pending_evaluation" });
    case "outputGap":
      return createOutputGapForDeposition({ ...base, description, gapType: input.entityType || "analysis", status: "pending", confirmedByUser: true });
    case "researchOutput": {
      const outputType = input.entityType || "other";
      const { title: _t, ...rest } = base;
      return outputService.create({
        ...rest, outputName: title, description, outputType, status: "draft", usableForPaper: outputType === "paper_draft",
        provenance: { sourceType: "output_candidate", sourceCandidateId: source.id, confirmedByUser: true },
      });
    }
    default:
      throw new Error(`Invalid output deposition path: ${input.sourceLayer} -> ${input.targetLayer}.`);
  }
}

export async function executeOutputDeposition(input: DepositionInput): Promise<DepositionResult> {
  if (input.confirmedByUser !== true) throw new Error("Output deposition requires explicit user confirmation.");
  const relationType = depositionRelationOf(input.sourceLayer, input.targetLayer);
  if (!relationType) throw new Error(`Invalid output deposition path: ${input.sourceLayer} -> ${input.targetLayer}.`);
  const source = await getOutputRecord(input.sourceLayer, input.sourceId);
  if (!source) throw new Error("Output deposition source was not found.");
  if (source.projectId !== input.projectId) throw new Error("Output deposition source belongs to another project.");

  let target: OutputRecord;
  let created = false;
  if (input.mode === "createNew") {
    const title = cleanOutputText(input.title);
    if (title === "") throw new Error("Output deposition title is required.");
    target = await createTarget(input, source, title);
    created = true;
  } else {
    const found = input.targetId ? await getOutputRecord(input.targetLayer, input.targetId) : undefined;
    if (!found) throw new Error("Output deposition target was not found.");
    if (found.projectId !== input.projectId) throw new Error("Output deposition target belongs to another project.");
    target = found;
  }
  // Anything this call created goes again when a later step fails, so a retry starts clean; a target
  // that cannot be taken back (the same refusal holds) stays, and the refusal says so.
  const failAfter = async (refusal: unknown): Promise<never> => {
    if (!created) throw refusal;
    const gone = await discardOutputRecord(input.targetLayer, target.id).catch(() => false);
    throw gone ? refusal : new UnfinishedCreate(input.targetLayer, target, refusal);
  };
  try {
    if (input.sourceLayer === input.targetLayer && source.id === target.id) throw new Error("Output deposition cannot point to itself.");
    const [existingRelation] = await queryOutputConversionRelations({
      sourceType: input.sourceLayer, sourceId: source.id, targetType: input.targetLayer, targetId: target.id, relationType,
    });
    const sourceKey = sourceKeyOf({ sourceType: input.sourceLayer, sourceId: source.id });
    const existingLinks = await queryOutputSourceLinks({ ownerType: input.targetLayer, ownerId: target.id });
    if (existingRelation || existingLinks.some((link) => sourceKeyOf(link) === sourceKey)) throw new Error("This output deposition already exists.");
  } catch (error) {
    return failAfter(error);
  }

  let sourceLink: OutputSourceLink;
  try {
    sourceLink = await createOutputSourceLink({
      projectId: input.projectId, ownerType: input.targetLayer, ownerId: target.id, sourceType: input.sourceLayer, sourceId: source.id,
      sourceTitleSnapshot: outputTitleOf(input.sourceLayer, source) || source.id, sourceSummarySnapshot: depositionSourceSummary(input.sourceLayer, source),
      sourceNote: input.sourceNote ?? null, relationType: "supporting",
    });
  } catch (error) {
    return failAfter(error);
  }
  let blocksRelation: OutputConversionRelation | undefined;
  try {
    await ensureOutputConversionRelation({
      projectId: input.projectId, sourceType: input.sourceLayer, sourceId: source.id, targetType: input.targetLayer, targetId: target.id,
      relationType, note: input.sourceNote ?? null,
    });
    if (input.sourceLayer === "outputCandidate" && input.targetLayer === "outputGap") {
      blocksRelation = await ensureOutputConversionRelation({
        projectId: input.projectId, sourceType: "outputGap", sourceId: target.id, targetType: "outputCandidate", targetId: source.id,
        relationType: "blocks", note: "OutputGap blocks its source OutputCandidate",
      });
    }
  } catch (error) {
    await removeOutputSourceLink(sourceLink.id).catch(() => false);
    return failAfter(error);
  }
  const [storedTarget, storedRelation, storedLink] = await Promise.all([
    getOutputRecord(input.targetLayer, target.id),
    queryOutputConversionRelations({ sourceType: input.sourceLayer, sourceId: source.id, targetType: input.targetLayer, targetId: target.id, relationType }).then((list) => list[0]),
    queryOutputSourceLinks({ ownerType: input.targetLayer, ownerId: target.id }).then((list) => list.find((link) => link.id === sourceLink.id)),
  ]);
  if (!storedTarget || !storedRelation || !storedLink) throw new Error("Output deposition was written but failed read-after-write verification.");
  return { mode: input.mode, target: storedTarget, relation: storedRelation, sourceLink: storedLink, ...(blocksRelation ? { blocksRelation } : {}) };
}
