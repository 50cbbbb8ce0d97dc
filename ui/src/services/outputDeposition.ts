// Depositing an object into the next layer: a new target or an existing one gets the object as a
// source and the path's conversion relation. A failed deposition takes back what it wrote; what it
// cannot take back is said, and a retry on that target finishes it.
import type { Row } from "../data/row";
import { trimWhiteSpace } from "../data/paths/text";
import { ensureOutputConversionRelation, queryOutputConversionRelations, type OutputConversionRelation, type RelationInput } from "./outputConversionRelationService";
import { errorText } from "../data/writeFeedback";
import {
  createOutputCandidateRecord, createOutputGapForDeposition, discardOutputRecord, getOutputRecord, outputConversionService, outputService, type OutputRecord,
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
  /** The target holds part of this deposition from an earlier refused try: write only what is missing. */
  finishing?: boolean;
}

/**
 * A deposition refused after part of it was stored and could not be taken back: the target (created by
 * this call or not) stays, with its source link or without it; confirming again on that target with
 * `finishing` writes what is missing. The message is the refusal's own.
 */
export class UnfinishedDeposition extends Error {
  constructor(readonly layer: OutputLayer, readonly record: OutputRecord, readonly created: boolean, readonly sourceAdded: boolean, readonly refusal: unknown) {
    super(errorText(refusal));
    this.name = "UnfinishedDeposition";
  }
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

const relationKey = ({ sourceType, sourceId, targetType, targetId, relationType }: RelationInput) => ({ sourceType, sourceId, targetType, targetId, relationType });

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
  const sourceKey = sourceKeyOf({ sourceType: input.sourceLayer, sourceId: source.id });
  // The relations a finished deposition holds; a candidate deposited into a gap is also blocked by it.
  const wanted: RelationInput[] = [
    { projectId: input.projectId, sourceType: input.sourceLayer, sourceId: source.id, targetType: input.targetLayer, targetId: target.id, relationType, note: input.sourceNote ?? null },
    ...(input.sourceLayer === "outputCandidate" && input.targetLayer === "outputGap"
      ? [{ projectId: input.projectId, sourceType: "outputGap" as const, sourceId: target.id, targetType: "outputCandidate" as const, targetId: source.id, relationType: "blocks", note: "OutputGap blocks its source OutputCandidate" }]
      : []),
  ];
  const storedLink = async () => (await queryOutputSourceLinks({ ownerType: input.targetLayer, ownerId: target.id })).find((link) => sourceKeyOf(link) === sourceKey);
  const storedRelations = () => Promise.all(wanted.map(async (relation) => (await queryOutputConversionRelations(relationKey(relation)))[0]));

  // Anything this call created goes again when a later step fails, so a retry starts clean. What cannot
  // be taken back (the same refusal holds) stays, and the refusal says what is stored.
  let existingLink: OutputSourceLink | undefined;
  let existingRelations: (OutputConversionRelation | undefined)[] | undefined;
  let linkWritten: OutputSourceLink | undefined;
  let relationsTried = false;
  const failAfter = async (refusal: unknown): Promise<never> => {
    if (!created && !linkWritten && !relationsTried) throw refusal;
    const linkGone = linkWritten ? await removeOutputSourceLink(linkWritten.id).catch(() => false) : true;
    if (created && (await discardOutputRecord(input.targetLayer, target.id).catch(() => false))) throw refusal;
    // Read what is there; a read refused too leaves what the take-back said.
    const [link, relations] = await Promise.all([storedLink(), storedRelations()]).catch(() => [linkGone ? undefined : linkWritten, undefined] as const);
    const sourceAdded = link !== undefined;
    // A relation counts as this deposition's when it was not there before it (a gap's own "blocks" may be).
    const relationStored = relations?.some((relation, index) => relation && !existingRelations?.[index]) ?? false;
    if (!created && !sourceAdded && !relationStored) throw refusal;
    throw new UnfinishedDeposition(input.targetLayer, target, created, sourceAdded, refusal);
  };

  try {
    if (input.sourceLayer === input.targetLayer && source.id === target.id) throw new Error("Output deposition cannot point to itself.");
    [existingLink, existingRelations] = await Promise.all([storedLink(), storedRelations()]);
  } catch (error) {
    return failAfter(error);
  }
  // Its link or its relation already stored makes it a duplicate, unless this call finishes one the
  // person was told is unfinished: then only what is missing is written, and one found whole is done.
  if ((existingLink || existingRelations?.[0]) && !input.finishing) return failAfter(new Error("This output deposition already exists."));

  let sourceLink = existingLink;
  try {
    if (!sourceLink) {
      sourceLink = linkWritten = await createOutputSourceLink({
        projectId: input.projectId, ownerType: input.targetLayer, ownerId: target.id, sourceType: input.sourceLayer, sourceId: source.id,
        sourceTitleSnapshot: outputTitleOf(input.sourceLayer, source) || source.id, sourceSummarySnapshot: depositionSourceSummary(input.sourceLayer, source),
        sourceNote: input.sourceNote ?? null, relationType: "supporting",
      });
    }
    relationsTried = true;
    for (const relation of wanted) await ensureOutputConversionRelation(relation);
  } catch (error) {
    return failAfter(error);
  }
  const [storedTarget, relationsNow, linkNow] = await Promise.all([getOutputRecord(input.targetLayer, target.id), storedRelations(), storedLink()]);
  const [storedRelation, blocksRelation] = relationsNow;
  if (!storedTarget || !storedRelation || relationsNow.some((relation) => !relation) || !linkNow || linkNow.id !== sourceLink.id) {
    throw new Error("Output deposition was written but failed read-after-write verification.");
  }
  return { mode: input.mode, target: storedTarget, relation: storedRelation, sourceLink: linkNow, ...(blocksRelation ? { blocksRelation } : {}) };
}
