// Typed edges between the five output layers, checked against the allowed pairs before any write.
import type { Row } from "../data/row";
import { collectionRepository, type EntityRecord } from "../data/collections/repository";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback } from "../data/writeFeedback";

export interface OutputConversionRelation extends EntityRecord {
  projectId: string | null;
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  relationType: string;
  note: string | null;
  schemaVersion: 1;
}

export interface RelationInput {
  projectId?: string | null;
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  relationType: string;
  note?: string | null;
}

export interface RelationFilter {
  includeDeleted?: boolean;
  projectId?: string;
  sourceType?: string;
  sourceId?: string;
  targetType?: string;
  targetId?: string;
  relationType?: string;
}

/** relation type → the allowed "source>target" pairs. */
export const RELATION_PAIRS: Readonly<Record<string, readonly string[]>> = {
  evidence_for: ["resultItem>finding"],
  supports: ["finding>outputCandidate", "finding>outputGap", "outputCandidate>outputGap"],
  uses: ["resultItem>outputCandidate"],
  blocks: ["outputGap>outputCandidate"],
  converted_to: ["outputCandidate>researchOutput"],
  resolves: ["resultItem>outputGap"],
  extends: ["finding>finding", "outputCandidate>outputCandidate"],
  contradicts: ["finding>finding", "outputCandidate>outputCandidate"],
};

const relations = () => collectionRepository<OutputConversionRelation>("outputConversionRelations");

/** The reason an edge may not be stored, or undefined when it may. */
export function validateOutputConversionRelation(input: RelationInput): string | undefined {
  const sourceId = trimWhiteSpace(input.sourceId ?? "");
  const targetId = trimWhiteSpace(input.targetId ?? "");
  if (sourceId === "" || targetId === "") return "OutputConversionRelation sourceId and targetId are required.";
  if (input.sourceType === input.targetType && sourceId === targetId) return "OutputConversionRelation cannot point to the same entity.";
  if (!(RELATION_PAIRS[input.relationType] ?? []).includes(`${input.sourceType}>${input.targetType}`)) {
    return `Invalid ${input.relationType} relation: ${input.sourceType} -> ${input.targetType}.`;
  }
  return undefined;
}

const FILTER_KEYS = ["projectId", "sourceType", "sourceId", "targetType", "targetId", "relationType"] as const;

const matches = (relation: Row, filter: RelationFilter): boolean => FILTER_KEYS.every((key) => filter[key] === undefined || relation[key] === filter[key]);

export async function queryOutputConversionRelations(filter: RelationFilter = {}): Promise<OutputConversionRelation[]> {
  const store = relations();
  const listed = filter.includeDeleted ? [...(await store.list()), ...(await store.listDeleted())] : await store.list();
  return listed.filter((relation) => matches(relation, filter));
}

/** Every change names the edge and both ends, so pages showing either end reload. */
function publishRelationWrite(operation: string, relation: OutputConversionRelation, change: "created" | "updated" | "deleted"): void {
  publishServiceWrite(entityWriteFeedback({
    operation, data: relation,
    primaryEntity: { type: "outputConversionRelation", id: relation.id, relation: change },
    affectedEntities: [{ type: relation.sourceType, id: relation.sourceId, relation: "source" }, { type: relation.targetType, id: relation.targetId, relation: "target" }],
  }));
}

const cleanNote = (note: unknown): string | null => {
  const text = typeof note === "string" ? trimWhiteSpace(note) : "";
  return text === "" ? null : text;
};

const keyOf = (input: RelationInput) => ({
  sourceType: input.sourceType, sourceId: trimWhiteSpace(input.sourceId), targetType: input.targetType, targetId: trimWhiteSpace(input.targetId), relationType: input.relationType,
});

/** A new edge as it is stored, checked against the allowed pairs; nothing is written. */
export function newOutputConversionRelation(input: RelationInput): Row {
  const problem = validateOutputConversionRelation(input);
  if (problem) throw new Error(problem);
  return { projectId: input.projectId ?? null, ...keyOf(input), note: cleanNote(input.note), schemaVersion: 1 };
}

/** The live edge with the same five fields, if one is stored. */
export async function findOutputConversionRelation(input: RelationInput): Promise<OutputConversionRelation | undefined> {
  return (await queryOutputConversionRelations(keyOf(input)))[0];
}

/** Tells the pages showing either end of an edge that a list of writes stored it. */
export const announceOutputConversionRelationCreated = (relation: OutputConversionRelation): void =>
  publishRelationWrite("outputConversion.ensureOutputConversionRelation", relation, "created");

/** The live edge with the same five fields, created (and read back) when there is none. */
export async function ensureOutputConversionRelation(input: RelationInput): Promise<OutputConversionRelation> {
  const record = newOutputConversionRelation(input);
  const existing = await findOutputConversionRelation(input);
  if (existing) return existing;
  const store = relations();
  const created = await store.create(record);
  const stored = await store.getById(created.id);
  if (!stored) throw new Error("OutputConversionRelation was submitted but is not readable from the current persistence source.");
  announceOutputConversionRelationCreated(stored);
  return stored;
}

export async function updateOutputConversionRelation(id: string, patch: { note?: string | null }): Promise<OutputConversionRelation | undefined> {
  const updated = await relations().update(id, { note: cleanNote(patch.note) });
  if (updated) publishRelationWrite("outputConversion.updateOutputConversionRelation", updated, "updated");
  return updated;
}

async function softDeleteRelation(relation: OutputConversionRelation): Promise<boolean> {
  if (!(await relations().softDelete(relation.id))) return false;
  publishRelationWrite("outputConversion.deleteOutputConversionRelation", relation, "deleted");
  return true;
}

export async function deleteOutputConversionRelation(id: string): Promise<boolean> {
  const relation = await relations().getById(id);
  return relation ? softDeleteRelation(relation) : false;
}

export async function deleteOutputConversionRelationsByQuery(filter: RelationFilter): Promise<number> {
  let count = 0;
  for (const relation of await queryOutputConversionRelations({ ...filter, includeDeleted: false })) if (await softDeleteRelation(relation)) count += 1;
  return count;
}

export interface RelationEnd {
  type: string;
  id: string;
  note?: string | null;
}

/** Makes the target's edges of the query exactly the given sources: drops the others, ensures these. */
export async function replaceOutputConversionRelationsForTarget(
  query: { projectId?: string | null; targetType: string; targetId: string; relationType: string; sourceType?: string },
  sources: readonly RelationEnd[],
): Promise<OutputConversionRelation[]> {
  const wanted = new Set(sources.map((source) => `${source.type}:${source.id}:${query.relationType}`));
  const filter: RelationFilter = { targetType: query.targetType, targetId: query.targetId, relationType: query.relationType };
  if (query.sourceType !== undefined) filter.sourceType = query.sourceType;
  for (const relation of await queryOutputConversionRelations(filter)) {
    if (!wanted.has(`${relation.sourceType}:${relation.sourceId}:${relation.relationType}`)) await softDeleteRelation(relation);
  }
  const ensured: OutputConversionRelation[] = [];
  for (const source of sources) {
    ensured.push(await ensureOutputConversionRelation({
      projectId: query.projectId ?? null, sourceType: source.type, sourceId: source.id,
      targetType: query.targetType, targetId: query.targetId, relationType: query.relationType, note: source.note ?? null,
    }));
  }
  return ensured;
}

/** Mirror image of the target replacement, for a source's outgoing edges. */
export async function replaceOutputConversionRelationsForSource(
  query: { projectId?: string | null; sourceType: string; sourceId: string; relationType: string; targetType?: string },
  targets: readonly RelationEnd[],
): Promise<OutputConversionRelation[]> {
  const wanted = new Set(targets.map((target) => `${target.type}:${target.id}:${query.relationType}`));
  const filter: RelationFilter = { sourceType: query.sourceType, sourceId: query.sourceId, relationType: query.relationType };
  if (query.targetType !== undefined) filter.targetType = query.targetType;
  for (const relation of await queryOutputConversionRelations(filter)) {
    if (!wanted.has(`${relation.targetType}:${relation.targetId}:${relation.relationType}`)) await softDeleteRelation(relation);
  }
  const ensured: OutputConversionRelation[] = [];
  for (const target of targets) {
    ensured.push(await ensureOutputConversionRelation({
      projectId: query.projectId ?? null, sourceType: query.sourceType, sourceId: query.sourceId,
      targetType: target.type, targetId: target.id, relationType: query.relationType, note: target.note ?? null,
    }));
  }
  return ensured;
}

export const outputConversionRelationService = {
  queryOutputConversionRelations,
  ensureOutputConversionRelation,
  updateOutputConversionRelation,
  deleteOutputConversionRelation,
  deleteOutputConversionRelationsByQuery,
  replaceOutputConversionRelationsForSource,
  replaceOutputConversionRelationsForTarget,
  validateOutputConversionRelation,
};
