// What the Outputs page lists and opens: rows per layer with their outline preview and counts, and
// the detail of one record with its relations, file references and manuscript binding.
import { type Row, textField } from "../data/row";
import { collectionRepository } from "../data/collections/repository";
import { listMatchingTogether } from "../data/collections/matchingTogether";
import { trimWhiteSpace } from "../data/paths/text";
import { errorText } from "../data/writeFeedback";
import { shortPathDisplay } from "../data/paths/display";
import { manuscriptBindingClient } from "./fileRefRepository";
import type { BindingIdentity } from "./manuscriptBindingService";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import { fileRefFileFacts } from "./fileRefService";
import { queryOutputConversionRelations, type OutputConversionRelation } from "./outputConversionRelationService";
import { getOutputRecord, type OutputRecord } from "./outputConversionService";
import { redactLocalPaths } from "./localPathRedaction";
import {
  normalizeOutputStatus, OUTPUT_LAYER_SPECS, OUTPUT_LAYERS, outputTitleOf, structuredSummaryList, structuredSummaryPreview, type OutputLayer, type StructuredSummaryEntry,
} from "./outputLayers";

export interface Boundary {
  missing: boolean;
  partial: boolean;
  sourceBoundary: string[];
  warnings: string[];
}

export interface FileRefSummary {
  id: string;
  ownerType: string;
  ownerId: string;
  fileName: string;
  extension: string;
  fileKind: string;
  fileRole: string;
  mimeType: string | null;
  sizeBytes: number | null;
  path: string;
  pathSummary: string;
  availabilityStatus: string;
  title: string;
  description: string;
  candidateRequestId: string | null;
  createdAt: string;
  updatedAt: string;
}

/** What a list shows of a record. */
export interface OutputListRow {
  layer: OutputLayer;
  id: string;
  projectId: string;
  title: string;
  status: string;
  structuredSummaryPreview?: string;
  createdAt: string;
  updatedAt: string;
  deletedAt?: string;
}

export interface OutputEntityRow extends OutputListRow {
  relationCounts: Record<string, number>;
  fileRefCount: number;
  boundary: Boundary;
}

export interface RelationSummaryEntry {
  id: string;
  relationType: string;
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  direction: "outgoing" | "incoming";
  targetMissing: boolean;
  targetTitle: string;
}

export interface OutputEntityDetail {
  layer: OutputLayer;
  id: string;
  projectId: string;
  entity: OutputRecord | null;
  status: string;
  structuredSummary: StructuredSummaryEntry[];
  relationSummary: RelationSummaryEntry[];
  fileRefs: FileRefSummary[];
  boundary: Boundary;
  manuscript: { identityResolved: boolean; identityStatus: string; availabilityStatus: "not-checked"; currentFilename?: string; workspaceSummary?: string; warnings: string[] };
}

/**
 * Reads several lists may share: all conversion relations, the live file references and, when
 * given, each layer's live records (by id), which then answer a detail's record and its relations'
 * other ends. Without relations a detail reads its own alone; the file references a detail is
 * given hold at least its record's own (see objectFileRefs).
 */
export interface SharedListReads {
  relations?: Promise<OutputConversionRelation[]>;
  fileRefs?: Promise<Row[]>;
  records?: Readonly<Record<OutputLayer, Promise<ReadonlyMap<string, OutputRecord>>>>;
}

export const sharedListReads = (): SharedListReads => ({ relations: queryOutputConversionRelations(), fileRefs: collectionRepository("fileRefs").list() });

/** Each layer's live records read once, by id, for lists and details of the same moment. */
export const sharedLayerRecords = (): NonNullable<SharedListReads["records"]> => Object.fromEntries(OUTPUT_LAYERS.map((layer) => [
  layer, collectionRepository<OutputRecord>(OUTPUT_LAYER_SPECS[layer].collection).list().then((records) => new Map(records.map((record) => [record.id, record]))),
])) as unknown as NonNullable<SharedListReads["records"]>;

export interface ListOutputEntitiesInput {
  layer: OutputLayer;
  projectId: string;
  includeDeleted?: boolean;
  includeArchived?: boolean;
  status?: string | readonly string[];
  keyword?: string;
  offset?: number;
  limit?: number;
}

export function fileRefSummaryOf(ref: Row): FileRefSummary {
  const facts = fileRefFileFacts(ref);
  return {
    id: String(ref.id), ownerType: textField(ref.ownerType), ownerId: textField(ref.ownerId), fileName: facts.fileName || textField(ref.title), extension: facts.extension,
    fileKind: textField(ref.resourceKind) || textField(ref.fileType), fileRole: textField(ref.fileRole), mimeType: facts.mimeType ?? null, sizeBytes: facts.sizeBytes ?? null,
    path: facts.path, pathSummary: shortPathDisplay(facts.path), availabilityStatus: "not-checked", title: textField(ref.title), description: textField(ref.description),
    candidateRequestId: textField(ref.candidateRequestId) || null, createdAt: textField(ref.createdAt), updatedAt: textField(ref.updatedAt),
  };
}

const fileRefOwnerType = (layer: OutputLayer): string => layer;

/** The live references a record owns (a result item's own fileRefId included), from one read of the live references. */
function ownedRefs(layer: OutputLayer, record: Row, refs: readonly Row[], byOwner?: ReadonlyMap<string, Row[]>): { owned: Row[]; warnings: string[] } {
  const warnings: string[] = [];
  const mine = byOwner ? (byOwner.get(`${fileRefOwnerType(layer)}:${String(record.id)}`) ?? []) : refs.filter((ref) => ref.ownerType === fileRefOwnerType(layer) && ref.ownerId === record.id);
  const ownId = layer === "resultItem" ? textField(record.fileRefId) : "";
  if (!ownId || mine.some((ref) => String(ref.id) === ownId)) return { owned: mine, warnings };
  const own = refs.find((ref) => ref.id === ownId);
  if (!own) warnings.push(`FileRef metadata missing for resultItem/${String(record.id)}.`);
  return { owned: own ? [...mine, own] : mine, warnings };
}

/** File references of a record as summaries, from one read of the live references. */
function fileRefsAmong(layer: OutputLayer, record: Row, refs: readonly Row[], byOwner?: ReadonlyMap<string, Row[]>): { fileRefs: FileRefSummary[]; warnings: string[] } {
  const { owned, warnings } = ownedRefs(layer, record, refs, byOwner);
  return { fileRefs: owned.map(fileRefSummaryOf), warnings };
}

const fileRefSummaryFailure = (error: unknown) => ({ fileRefs: [] as FileRefSummary[], warnings: [`FileRef metadata summary unavailable: ${redactLocalPaths(errorText(error))}`] });

/**
 * The live file references one object's detail looks at, read for it alone: those it owns and a
 * result item's own reference (`record`, when it is live).
 */
export async function objectFileRefs(layer: OutputLayer, id: string, record?: Row): Promise<Row[]> {
  const store = collectionRepository("fileRefs");
  const owned = (await listMatchingTogether(store, "ownerId", id)).filter((ref) => ref.ownerType === fileRefOwnerType(layer));
  const ownId = layer === "resultItem" && record ? textField(record.fileRefId) : "";
  if (!ownId || owned.some((ref) => String(ref.id) === ownId)) return owned;
  const own = await store.getById(ownId);
  return own ? [...owned, own] : owned;
}

/** The owner's live file references and what went wrong reading them. */
export async function outputFileRefs(layer: OutputLayer, record: Row): Promise<{ fileRefs: FileRefSummary[]; warnings: string[] }> {
  try {
    return fileRefsAmong(layer, record, await objectFileRefs(layer, String(record.id), record));
  } catch (error) {
    return fileRefSummaryFailure(error);
  }
}

const byNewest = (a: Row, b: Row): number =>
  textField(b.updatedAt).localeCompare(textField(a.updatedAt)) || textField(b.createdAt).localeCompare(textField(a.createdAt)) || textField(a.id).localeCompare(textField(b.id));

function matchesKeyword(layer: OutputLayer, record: Row, keyword: string): boolean {
  if (keyword === "") return true;
  const haystack = [outputTitleOf(layer, record), textField(record.status), textField(record.description), textField(record.summary)];
  for (const entry of structuredSummaryList(layer, record)) haystack.push(entry.key, entry.label, entry.value);
  if (Array.isArray(record.tags)) for (const tag of record.tags) haystack.push(textField(tag));
  return haystack.some((text) => text.toLowerCase().includes(keyword));
}

const wholeNonNegative = (value: unknown): number | undefined => (typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : undefined);

// The five lists of one load share their reads; what is derived from a read is worked out once for all of them.
const byOwnerOf = new WeakMap<readonly Row[], ReadonlyMap<string, Row[]>>();
const countsOf = new WeakMap<readonly OutputConversionRelation[], ReadonlyMap<string, Readonly<Record<string, number>>>>();

/** File references by "ownerType:ownerId". */
function refsByOwner(refs: readonly Row[]): ReadonlyMap<string, Row[]> {
  let byOwner = byOwnerOf.get(refs);
  if (byOwner) return byOwner;
  const built = new Map<string, Row[]>();
  for (const ref of refs) {
    const ownerKey = `${textField(ref.ownerType)}:${textField(ref.ownerId)}`;
    const owned = built.get(ownerKey);
    if (owned) owned.push(ref);
    else built.set(ownerKey, [ref]);
  }
  byOwnerOf.set(refs, (byOwner = built));
  return byOwner;
}

/** Relation counts by type of each relation end, by "layer:id" (a relation from a record to itself counts twice). */
function relationCountsByEnd(relations: readonly OutputConversionRelation[]): ReadonlyMap<string, Readonly<Record<string, number>>> {
  let counts = countsOf.get(relations);
  if (counts) return counts;
  const built = new Map<string, Record<string, number>>();
  for (const relation of relations) {
    for (const end of [`${relation.sourceType}:${relation.sourceId}`, `${relation.targetType}:${relation.targetId}`]) {
      const byType = built.get(end) ?? {};
      byType[relation.relationType] = (byType[relation.relationType] ?? 0) + 1;
      built.set(end, byType);
    }
  }
  countsOf.set(relations, (counts = built));
  return counts;
}

/** The layer's records the input asks for, newest first, from the shared reads when they hold the layer. */
async function keptRecords(input: ListOutputEntitiesInput, records?: SharedListReads["records"]): Promise<OutputRecord[]> {
  if (typeof input.projectId !== "string" || trimWhiteSpace(input.projectId) === "") throw new Error("listOutputEntities requires projectId.");
  const { layer } = input;
  const store = collectionRepository<OutputRecord>(OUTPUT_LAYER_SPECS[layer].collection);
  const held = records?.[layer];
  const live = held ? [...(await held).values()] : await store.list();
  const all = [...live, ...(input.includeDeleted ? await store.listDeleted() : [])];
  const statuses = input.status === undefined ? undefined : typeof input.status === "string" ? [input.status] : [...input.status];
  const keyword = trimWhiteSpace(input.keyword ?? "").toLowerCase();
  // Filtered before sorting: the sort is stable, so the order is the same, and it sorts only what is kept.
  const kept = all
    .filter((record) => record.projectId === input.projectId)
    .filter((record) => !statuses || statuses.length === 0 || statuses.includes(normalizeOutputStatus(layer, record.status)))
    .filter((record) => layer !== "researchOutput" || input.includeArchived === true || normalizeOutputStatus(layer, record.status) !== "archived")
    .filter((record) => matchesKeyword(layer, record, keyword))
    .sort(byNewest);
  const offset = wholeNonNegative(input.offset) ?? 0;
  const limit = wholeNonNegative(input.limit);
  return kept.slice(offset, limit === undefined ? undefined : offset + limit);
}

const outlinePreview = (layer: OutputLayer, record: Row): string | undefined => structuredSummaryPreview(structuredSummaryList(layer, record));

/** A record's list row; `preview` gives its outline preview (left out when it says nothing). */
function listRowOf<T extends OutputListRow>(layer: OutputLayer, record: OutputRecord, extra: Omit<T, keyof OutputListRow>, preview: string | undefined): T {
  const row = {
    layer, id: record.id, projectId: textField(record.projectId), title: outputTitleOf(layer, record), status: normalizeOutputStatus(layer, record.status),
    ...extra, createdAt: record.createdAt, updatedAt: record.updatedAt,
  } as T;
  if (preview !== undefined) row.structuredSummaryPreview = preview;
  if (record.deletedAt) row.deletedAt = record.deletedAt;
  return row;
}

/**
 * The rows a page's list shows, without relation and file counts, so they wait for the layer's
 * records only. The outline preview (a keyword filter and the source choices read it) is worked
 * out the first time it is read: a list of thousands shows before anyone filters it.
 */
export async function listOutputRows(input: ListOutputEntitiesInput, shared?: Pick<SharedListReads, "records">): Promise<OutputListRow[]> {
  const { layer } = input;
  return (await keptRecords(input, shared?.records)).map((record) => {
    const row = listRowOf<OutputListRow>(layer, record, {}, undefined);
    Object.defineProperty(row, "structuredSummaryPreview", {
      enumerable: true, configurable: true,
      get: () => {
        const value = outlinePreview(layer, record);
        Object.defineProperty(row, "structuredSummaryPreview", { value, enumerable: true, writable: true, configurable: true });
        return value;
      },
    });
    return row;
  });
}

export async function listOutputEntities(input: ListOutputEntitiesInput, shared?: SharedListReads): Promise<OutputEntityRow[]> {
  const { layer } = input;
  const page = await keptRecords(input, shared?.records);
  const listWarnings: string[] = [];
  let relations: OutputConversionRelation[] = [];
  try {
    relations = await (shared?.relations ?? queryOutputConversionRelations());
  } catch (error) {
    listWarnings.push(`Relation counts unavailable: ${redactLocalPaths(errorText(error))}`);
  }
  let refs: Row[] | undefined;
  let refsFailure: unknown;
  try {
    refs = await (shared?.fileRefs ?? collectionRepository("fileRefs").list());
  } catch (error) {
    refsFailure = error;
  }
  const byOwner = refs ? refsByOwner(refs) : new Map<string, Row[]>();
  const relationCountsOf = relationCountsByEnd(relations);
  return page.map((record): OutputEntityRow => {
    const relationCounts = { ...(relationCountsOf.get(`${layer}:${record.id}`) ?? {}) };
    // A list row counts its references; only a detail needs their summaries.
    const files = refs ? ownedRefs(layer, record, refs, byOwner) : { owned: [], warnings: fileRefSummaryFailure(refsFailure).warnings };
    const warnings = [...new Set([...listWarnings, ...files.warnings])];
    return listRowOf<OutputEntityRow>(layer, record, {
      relationCounts, fileRefCount: files.owned.length,
      boundary: { missing: false, partial: warnings.length > 0, sourceBoundary: ["entity", "structuredSummary", "outputConversionRelations", "fileRefSummary"], warnings },
    }, outlinePreview(layer, record));
  });
}

const NOT_FOUND = "Output entity was not found.";

/** The live record of a layer: from the shared reads when they hold the layer, else read alone. */
async function liveRecord(layer: OutputLayer, id: string, shared?: SharedListReads): Promise<OutputRecord | undefined> {
  const held = shared?.records?.[layer];
  return held ? (await held).get(id) : getOutputRecord(layer, id);
}

/** The record at the other end of a relation, by the layer name relations use. */
async function readEnd(type: string, id: string, shared?: SharedListReads): Promise<OutputRecord | undefined> {
  if (!(type in OUTPUT_LAYER_SPECS)) return undefined;
  return liveRecord(type as OutputLayer, id, shared);
}

async function relationSummaryOf(layer: OutputLayer, id: string, shared?: SharedListReads): Promise<{ entries: RelationSummaryEntry[]; warnings: string[]; missing: boolean }> {
  let outgoing: OutputConversionRelation[];
  let incoming: OutputConversionRelation[];
  try {
    if (shared?.relations) {
      const all = await shared.relations;
      outgoing = all.filter((relation) => relation.sourceType === layer && relation.sourceId === id);
      incoming = all.filter((relation) => relation.targetType === layer && relation.targetId === id);
    } else {
      // Only the record's own relations, each end read alone (in the whole list's order).
      const store = collectionRepository<OutputConversionRelation>("outputConversionRelations");
      [outgoing, incoming] = await Promise.all([
        listMatchingTogether(store, "sourceId", id).then((listed) => listed.filter((relation) => relation.sourceType === layer)),
        listMatchingTogether(store, "targetId", id).then((listed) => listed.filter((relation) => relation.targetType === layer)),
      ]);
    }
  } catch (error) {
    return { entries: [], warnings: [`Relation summary unavailable: ${redactLocalPaths(errorText(error))}`], missing: false };
  }
  const warnings: string[] = [];
  let missing = false;
  const entries = await Promise.all([...outgoing.map((r) => [r, "outgoing"] as const), ...incoming.map((r) => [r, "incoming"] as const)].map(async ([relation, direction]) => {
    const otherType = direction === "outgoing" ? relation.targetType : relation.sourceType;
    const otherId = direction === "outgoing" ? relation.targetId : relation.sourceId;
    let other: OutputRecord | undefined;
    let targetMissing = false;
    try {
      other = await readEnd(otherType, otherId, shared);
      if (!other) {
        targetMissing = true;
        missing = true;
        warnings.push(`Relation target missing for ${relation.relationType}: ${otherType}/${otherId}.`);
      }
    } catch (error) {
      warnings.push(`Relation target lookup failed for ${otherType}/${otherId}: ${redactLocalPaths(errorText(error))}`);
    }
    const title = other ? outputTitleOf(otherType as OutputLayer, other) : "";
    return {
      id: relation.id, relationType: relation.relationType, sourceType: relation.sourceType, sourceId: relation.sourceId,
      targetType: relation.targetType, targetId: relation.targetId, direction, targetMissing, targetTitle: title,
    } satisfies RelationSummaryEntry;
  }));
  return { entries, warnings, missing };
}

interface BindingIdentityReply {
  binding?: Row | null;
  fileRefs?: Row[];
}

/** The primary binding of an owner, or undefined where no backend answers. */
export async function readPrimaryBinding(ownerType: string, ownerId: string): Promise<Row | undefined> {
  try {
    const reply = (await manuscriptBindingClient.readIdentityRecords(ownerType, ownerId, "primary")) as BindingIdentityReply | null;
    return reply?.binding ?? undefined;
  } catch {
    return undefined;
  }
}

/** A detail without its manuscript binding: all the Outputs page shows of an object. */
export type OutputEntityView = Omit<OutputEntityDetail, "manuscript">;

/** The parts of a detail; the binding is read (beside relations and file references) only when asked for. */
async function readDetailParts(input: { layer: OutputLayer; id: string; includeDeleted?: boolean }, shared: SharedListReads | undefined, withBinding: boolean): Promise<{ view: OutputEntityView; identity?: BindingIdentity }> {
  const { layer, id } = input;
  const entity = input.includeDeleted === true ? await getOutputRecord(layer, id, true) : await liveRecord(layer, id, shared);
  if (!entity) {
    return { view: { layer, id, projectId: "", entity: null, status: "", structuredSummary: [], relationSummary: [], fileRefs: [], boundary: { missing: true, partial: false, sourceBoundary: [], warnings: [NOT_FOUND] } } };
  }
  const files = shared?.fileRefs
    ? shared.fileRefs.then((refs) => fileRefsAmong(layer, entity, refs), fileRefSummaryFailure)
    : outputFileRefs(layer, entity);
  const [relations, fileResult, identity] = await Promise.all([
    relationSummaryOf(layer, id, shared), files, withBinding ? manuscriptBindingService.resolveIdentity({ ownerType: layer, ownerId: id, manuscriptChannel: "primary" }) : undefined,
  ]);
  const warnings = [...relations.warnings, ...fileResult.warnings, "Chain aggregation is deferred to VX8-4-B."];
  const sources = ["entity", "structuredSummary", "outputConversionRelations", "fileRefSummary", ...(withBinding ? ["manuscriptBinding"] : [])];
  if (layer === "researchOutput") sources.push("researchOutput");
  if (layer === "outputGap" && (entity.relatedTaskId || entity.relatedRouteNodeId)) {
    sources.push("planningFeedbackReference");
    warnings.push("Cross-module planning feedback references are not expanded.");
  }
  const view: OutputEntityView = {
    layer, id, projectId: textField(entity.projectId), entity: { ...entity, status: normalizeOutputStatus(layer, entity.status) }, status: normalizeOutputStatus(layer, entity.status),
    structuredSummary: structuredSummaryList(layer, entity), relationSummary: relations.entries, fileRefs: fileResult.fileRefs,
    boundary: { missing: false, partial: relations.missing || fileResult.warnings.length > 0, sourceBoundary: sources, warnings: [...new Set(warnings)] },
  };
  return identity ? { view, identity } : { view };
}

/** One record's detail without reading its binding; with shared reads (of the same moment) nothing is read again. */
export async function getOutputEntityView(input: { layer: OutputLayer; id: string; includeDeleted?: boolean }, shared?: SharedListReads): Promise<OutputEntityView> {
  return (await readDetailParts(input, shared, false)).view;
}

/** One record's detail; with shared reads (of the same moment) relations and file references are not read again. */
export async function getOutputEntityDetail(input: { layer: OutputLayer; id: string; includeDeleted?: boolean }, shared?: SharedListReads): Promise<OutputEntityDetail> {
  const { view, identity } = await readDetailParts(input, shared, true);
  if (!view.entity || !identity) return { ...view, manuscript: { identityResolved: false, identityStatus: "not-found", availabilityStatus: "not-checked", warnings: [NOT_FOUND] } };
  // A failed or incomplete binding read shows as the identity's own errors.
  const manuscript: OutputEntityDetail["manuscript"] = { identityResolved: identity.identityResolved, identityStatus: identity.status, availabilityStatus: "not-checked", warnings: [...identity.errors] };
  const binding = identity.binding;
  if (binding) {
    const current = view.fileRefs.find((ref) => ref.id === binding.currentFileRefId);
    const folder = view.fileRefs.find((ref) => ref.id === binding.defaultFolderFileRefId);
    if (current) manuscript.currentFilename = current.fileName;
    else if (binding.currentFileRefId) manuscript.warnings.push("Current manuscript display metadata is unavailable.");
    if (folder) manuscript.workspaceSummary = folder.pathSummary;
  }
  return { ...view, manuscript };
}

export const outputEntityQueries = {
  listOutputEntities,
  getOutputEntityDetail,
  listResultItems: (filter: Omit<ListOutputEntitiesInput, "layer">) => listOutputEntities({ ...filter, layer: "resultItem" }),
  listFindings: (filter: Omit<ListOutputEntitiesInput, "layer">) => listOutputEntities({ ...filter, layer: "finding" }),
  listOutputCandidates: (filter: Omit<ListOutputEntitiesInput, "layer">) => listOutputEntities({ ...filter, layer: "outputCandidate" }),
  listOutputGaps: (filter: Omit<ListOutputEntitiesInput, "layer">) => listOutputEntities({ ...filter, layer: "outputGap" }),
  listResearchOutputs: (filter: Omit<ListOutputEntitiesInput, "layer">) => listOutputEntities({ ...filter, layer: "researchOutput" }),
  getResultItemDetail: (id: string, options: { includeDeleted?: boolean } = {}) => getOutputEntityDetail({ layer: "resultItem", id, ...options }),
  getFindingDetail: (id: string, options: { includeDeleted?: boolean } = {}) => getOutputEntityDetail({ layer: "finding", id, ...options }),
  getOutputCandidateDetail: (id: string, options: { includeDeleted?: boolean } = {}) => getOutputEntityDetail({ layer: "outputCandidate", id, ...options }),
  getOutputGapDetail: (id: string, options: { includeDeleted?: boolean } = {}) => getOutputEntityDetail({ layer: "outputGap", id, ...options }),
  getResearchOutputDetail: (id: string, options: { includeDeleted?: boolean } = {}) => getOutputEntityDetail({ layer: "researchOutput", id, ...options }),
};
