// Read-only summaries of any entity and of the entity links and literature links around it, over
// one reader of the planning snapshot and the record collections. Nothing here writes.
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import { isLive } from "../data/planning/snapshotCommit";
import type { Row } from "../data/row";

// ---- records

export type ContextCollection =
  | "experiments" | "experimentRuns" | "resultMetrics" | "fileRefs" | "literatures" | "literatureLinks"
  | "resultItems" | "findings" | "outputCandidates" | "outputGaps" | "outputs" | "outputConversionRelations";

/** Where the context services read: the planning snapshot, and the live records of a collection. */
export interface ContextRecordReader {
  planning(): Promise<PlanningSnapshot>;
  list(collection: ContextCollection): Promise<Row[]>;
}

type PlanningList = "researchDirections" | "projects" | "routeNodes" | "tasks" | "reviews" | "experimentSummaries";

const PLANNING_SOURCES: Record<string, PlanningList> = {
  researchDirection: "researchDirections", project: "projects", route: "routeNodes", routeNode: "routeNodes", task: "tasks",
  review: "reviews", experimentSummary: "experimentSummaries",
};

const COLLECTION_SOURCES: Record<string, ContextCollection> = {
  experiment: "experiments", experimentRun: "experimentRuns", resultMetric: "resultMetrics", fileRef: "fileRefs",
  literature: "literatures", literatureLink: "literatureLinks", resultItem: "resultItems", finding: "findings",
  outputCandidate: "outputCandidates", outputGap: "outputGaps", output: "outputs",
};

const MODULES: Record<string, string> = {
  researchDirection: "planning", project: "planning", route: "planning", routeNode: "planning", task: "planning", review: "planning",
  experimentSummary: "planning", aiContext: "planning", experiment: "experiment", experimentRun: "experiment", resultMetric: "experiment",
  fileRef: "experiment", literature: "literature", literatureLink: "literature", resultItem: "outputConversion", finding: "outputConversion",
  outputCandidate: "outputConversion", outputGap: "outputConversion", output: "output",
};

export const sourceModuleOf = (type: string): string => MODULES[type] ?? "unknown";

// Stored statuses of the five output layers read as their current vocabulary, as the layer reads do.
const LAYER_STATUSES: Record<ContextCollection | string, { statuses: readonly string[]; aliases: Record<string, string>; fallback: string }> = {
  resultItems: { statuses: ["pending_review", "marked", "ignored"], aliases: {}, fallback: "pending_review" },
  findings: {
    statuses: ["pending_confirmation", "confirmed", "needs_evidence", "abandoned"],
    aliases: { validated: "confirmed", ready_for_output: "confirmed", ignored: "abandoned" }, fallback: "pending_confirmation",
  },
  outputCandidates: { statuses: ["pending_evaluation", "needs_gap_resolution", "ready_for_formal", "converted"], aliases: { ready: "ready_for_formal" }, fallback: "pending_evaluation" },
  outputGaps: {
    statuses: ["pending", "task_created", "route_feedback_created", "resolved", "abandoned"],
    aliases: { linked_to_task: "task_created", linked_to_route: "route_feedback_created", ignored: "abandoned" }, fallback: "pending",
  },
  outputs: { statuses: ["draft", "organizing", "archived"], aliases: {}, fallback: "draft" },
};

function withLayerStatus(collection: ContextCollection, rows: Row[]): Row[] {
  const rule = LAYER_STATUSES[collection];
  if (!rule) return rows;
  return rows.map((row) => {
    const stored = typeof row.status === "string" ? row.status : "";
    const status = rule.statuses.includes(stored) ? stored : rule.aliases[stored] ?? rule.fallback;
    return status === row.status ? row : { ...row, status };
  });
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
const keyOf = (type: string, id: string): string => `${type}\u0000${id}`;

function pushTo<K, V>(map: Map<K, V[]>, key: K, value: V): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

/**
 * One read of everything a context answer needs: each list is read at most once and indexed on
 * first use, so a page model that summarises thousands of records reads each collection once.
 */
export class ContextView {
  private planningData?: Promise<PlanningSnapshot>;
  private readonly lists = new Map<ContextCollection, Promise<Row[]>>();
  private readonly byId = new Map<string, Promise<Map<string, Row>>>();
  private readonly groups = new Map<string, Promise<Map<string, Row[]>>>();
  private readonly summaries = new Map<string, Promise<EntitySummary>>();
  private links?: Promise<{ bySource: Map<string, PlanningRecord[]>; byTarget: Map<string, PlanningRecord[]> }>;

  constructor(private readonly reader: ContextRecordReader, snapshot?: PlanningSnapshot) {
    if (snapshot) this.planningData = Promise.resolve(snapshot);
  }

  planning(): Promise<PlanningSnapshot> {
    this.planningData ??= this.reader.planning();
    return this.planningData;
  }

  list(collection: ContextCollection): Promise<Row[]> {
    let rows = this.lists.get(collection);
    if (!rows) {
      rows = this.reader.list(collection).then((read) => withLayerStatus(collection, read.filter((row) => isLive(row as PlanningRecord))));
      this.lists.set(collection, rows);
    }
    return rows;
  }

  private rowsOf(source: PlanningList | ContextCollection, planning: boolean): Promise<Row[]> {
    return planning ? this.planning().then((data) => data[source as PlanningList].filter(isLive)) : this.list(source as ContextCollection);
  }

  private index(source: PlanningList | ContextCollection, planning: boolean): Promise<Map<string, Row>> {
    const name = `${planning ? "p" : "c"}:${source}`;
    let map = this.byId.get(name);
    if (!map) {
      map = this.rowsOf(source, planning).then((rows) => {
        const ids = new Map<string, Row>();
        for (const row of rows) if (typeof row.id === "string" && !ids.has(row.id)) ids.set(row.id, row);
        return ids;
      });
      this.byId.set(name, map);
    }
    return map;
  }

  /** The live records of a collection grouped by the text value of one field. */
  groupBy(collection: ContextCollection, field: string): Promise<Map<string, Row[]>> {
    const name = `${collection}:${field}`;
    let map = this.groups.get(name);
    if (!map) {
      map = this.list(collection).then((rows) => {
        const grouped = new Map<string, Row[]>();
        for (const row of rows) {
          const value = text(row[field]);
          if (value !== undefined) pushTo(grouped, value, row);
        }
        return grouped;
      });
      this.groups.set(name, map);
    }
    return map;
  }

  /** The live record of a type, or undefined; types without a source read nothing. */
  async record(type: string, id: string): Promise<Row | undefined> {
    const planningList = PLANNING_SOURCES[type];
    if (planningList) return (await this.index(planningList, true)).get(id);
    const collection = COLLECTION_SOURCES[type];
    if (collection) return this.collectionRecord(collection, id);
    return undefined;
  }

  /** The live record of a collection, or undefined. */
  async collectionRecord(collection: ContextCollection, id: string): Promise<Row | undefined> {
    return (await this.index(collection, false)).get(id);
  }

  summary(type: string, id: string, fallbackTitle?: string): Promise<EntitySummary> {
    const key = `${keyOf(type, id)}\u0000${fallbackTitle ?? ""}`;
    let summary = this.summaries.get(key);
    if (!summary) {
      summary = resolveSummary(this, type, id, fallbackTitle);
      this.summaries.set(key, summary);
    }
    return summary;
  }

  private entityLinks() {
    this.links ??= this.planning().then((data) => {
      const bySource = new Map<string, PlanningRecord[]>();
      const byTarget = new Map<string, PlanningRecord[]>();
      for (const link of data.entityLinks) {
        if (!isLive(link)) continue;
        pushTo(bySource, keyOf(String(link.sourceType ?? ""), String(link.sourceId ?? "")), link);
        pushTo(byTarget, keyOf(String(link.targetType ?? ""), String(link.targetId ?? "")), link);
      }
      return { bySource, byTarget };
    });
    return this.links;
  }

  async entityLinksFrom(type: string, id: string): Promise<PlanningRecord[]> {
    return (await this.entityLinks()).bySource.get(keyOf(type, id)) ?? [];
  }

  async entityLinksTo(type: string, id: string): Promise<PlanningRecord[]> {
    return (await this.entityLinks()).byTarget.get(keyOf(type, id)) ?? [];
  }

  async literatureLinksOf(literatureId: string): Promise<Row[]> {
    return (await this.groupBy("literatureLinks", "literatureId")).get(literatureId) ?? [];
  }

  async literatureLinksTo(targetType: string, targetId: string): Promise<Row[]> {
    return ((await this.groupBy("literatureLinks", "targetId")).get(targetId) ?? []).filter((link) => link.targetType === targetType);
  }
}

// ---- summaries

export interface EntitySummary {
  entityType: string; entityId: string; title: string; subtitle?: string; status?: string; tags?: unknown[];
  createdAt?: string; updatedAt?: string; sourceModule: string; sourceAvailable: boolean; missingReason?: string;
}

export interface RelationSummary {
  linkId?: string; source: EntitySummary; target: EntitySummary; relationType: string; description?: string;
  linkSource: "entityLink" | "literatureLink" | "fallbackField"; createdAt?: string; updatedAt?: string;
  note?: string; confidence?: string; evidenceRole?: string;
}

export interface EvidenceSummary {
  evidenceType: string; evidenceId: string; title: string; contentSummary?: string; relationType: string;
  evidenceRole?: string; confidence?: string; sourceModule: string; source: EntitySummary;
}

export interface MissingReference {
  sourceType?: string; sourceId?: string; targetType: string; targetId: string; relationType?: string;
  reason: "unsupported_target_type" | "target_not_found"; message?: string;
}

export interface EntityCrossModuleContext {
  entity: EntitySummary; outgoingLinks: RelationSummary[]; incomingLinks: RelationSummary[]; linkedEntities: RelationSummary[];
  backReferences: RelationSummary[]; evidenceSummaries: EvidenceSummary[]; warnings: string[]; missingReferences: MissingReference[]; partial: boolean;
}

export const TARGET_NOT_FOUND = "Target entity was not found.";
export const NO_RESOLVER = "No read-only summary resolver is available for this entity type yet.";

/** Drops the members whose value is undefined, so absent fields stay absent. */
export function compact<T extends object>(value: T): T {
  for (const key of Object.keys(value) as (keyof T)[]) if (value[key] === undefined) delete value[key];
  return value;
}

/** The summary of a record already in hand. */
export function summarizeRecord(type: string, record: Row, fallbackTitle?: string): EntitySummary {
  const id = String(record.id ?? "");
  return compact<EntitySummary>({
    entityType: type, entityId: id,
    title: text(record.title) ?? text(record.name) ?? text(record.outputName) ?? text(fallbackTitle) ?? `${type}:${id}`,
    subtitle: text(record.summary) ?? text(record.description),
    status: text(record.status) ?? text(record.readingStatus),
    tags: type === "fileRef" ? undefined : Array.isArray(record.tags) ? record.tags : undefined,
    createdAt: text(record.createdAt), updatedAt: text(record.updatedAt),
    sourceModule: sourceModuleOf(type), sourceAvailable: true,
  });
}

const missingSummary = (type: string, id: string, reason: string): EntitySummary => ({
  entityType: type, entityId: id, title: `${type}:${id}`, sourceModule: sourceModuleOf(type), sourceAvailable: false, missingReason: reason,
});

async function resolveSummary(view: ContextView, type: string, id: string, fallbackTitle?: string): Promise<EntitySummary> {
  if (!PLANNING_SOURCES[type] && !COLLECTION_SOURCES[type]) return missingSummary(type, id, NO_RESOLVER);
  const record = await view.record(type, id);
  return record ? summarizeRecord(type, record, fallbackTitle) : missingSummary(type, id, TARGET_NOT_FOUND);
}

// ---- relations

const LITERATURE_TARGET_TYPES = new Set([
  "project", "route", "task", "experiment", "experimentRun", "resultMetric", "fileRef", "resultItem", "finding", "outputCandidate",
  "outputGap", "output", "review", "aiContext", "other",
]);

/** One link seen from an entity, before its ends are summarised. */
export interface RawRelation {
  linkSource: "entityLink" | "literatureLink"; link: Row; sourceType: string; sourceId: string; targetType: string; targetId: string;
}

export const rawEntityLink = (link: Row): RawRelation => ({
  linkSource: "entityLink", link, sourceType: String(link.sourceType ?? ""), sourceId: String(link.sourceId ?? ""),
  targetType: String(link.targetType ?? ""), targetId: String(link.targetId ?? ""),
});

/** The links with this entity as source: its entity links, and for a literature entry its literature links. */
export async function outgoingRelations(view: ContextView, type: string, id: string): Promise<RawRelation[]> {
  const relations = (await view.entityLinksFrom(type, id)).map(rawEntityLink);
  if (type === "literature") {
    for (const link of await view.literatureLinksOf(id)) {
      const targetType = String(link.targetType ?? "");
      relations.push({
        linkSource: "literatureLink", link, sourceType: "literature", sourceId: id,
        targetType: LITERATURE_TARGET_TYPES.has(targetType) ? targetType : "other", targetId: String(link.targetId ?? ""),
      });
    }
  }
  return relations;
}

/** The links with this entity as target: entity links, and the literature links that name its type. */
export async function incomingRelations(view: ContextView, type: string, id: string, withLiterature = true): Promise<RawRelation[]> {
  const relations = (await view.entityLinksTo(type, id)).map(rawEntityLink);
  const literatureType = type === "routeNode" ? "route" : type;
  if (withLiterature && LITERATURE_TARGET_TYPES.has(literatureType)) {
    for (const link of await view.literatureLinksTo(literatureType, id)) {
      relations.push({ linkSource: "literatureLink", link, sourceType: "literature", sourceId: String(link.literatureId ?? ""), targetType: type, targetId: id });
    }
  }
  return relations;
}

export async function summarizeRelation(view: ContextView, relation: RawRelation): Promise<RelationSummary> {
  const { link } = relation;
  const [source, target] = await Promise.all([view.summary(relation.sourceType, relation.sourceId), view.summary(relation.targetType, relation.targetId)]);
  const summary: RelationSummary = {
    linkId: text(link.id), source, target, relationType: String(link.relationType ?? ""), description: text(link.description),
    linkSource: relation.linkSource, createdAt: text(link.createdAt), updatedAt: text(link.updatedAt),
  };
  if (relation.linkSource === "literatureLink") {
    summary.note = text(link.note);
    summary.confidence = text(link.confidence);
    summary.evidenceRole = text(link.role);
  }
  return compact(summary);
}

const summarizeAll = (view: ContextView, relations: RawRelation[]) => Promise.all(relations.map((relation) => summarizeRelation(view, relation)));

const EVIDENCE_RELATIONS = new Set([
  "supports", "supported_by", "evidence_for", "derived_from", "references", "cites", "requires", "supplements", "generates_finding",
  "supports_output", "needs_followup_task", "background_support", "core_related_work", "method_reference", "theory_support", "problem_source",
  "baseline", "parameter_reference", "data_processing_reference", "evaluation_metric_reference", "experiment_comparison",
  "result_interpretation", "writing_support", "patent_background",
]);

function evidenceOf(outgoing: RelationSummary[], incoming: RelationSummary[]): EvidenceSummary[] {
  const pick = (relation: RelationSummary, other: EntitySummary): EvidenceSummary =>
    compact<EvidenceSummary>({
      evidenceType: other.entityType, evidenceId: other.entityId, title: other.title, contentSummary: other.subtitle,
      relationType: relation.relationType, evidenceRole: relation.evidenceRole, confidence: relation.confidence,
      sourceModule: other.sourceModule, source: other,
    });
  return [
    ...outgoing.filter((r) => EVIDENCE_RELATIONS.has(r.relationType)).map((r) => pick(r, r.target)),
    ...incoming.filter((r) => EVIDENCE_RELATIONS.has(r.relationType)).map((r) => pick(r, r.source)),
  ];
}

export function missingReferenceWarning(reference: MissingReference): string {
  const source = reference.sourceType !== undefined ? `${reference.sourceType}:${reference.sourceId ?? ""} -> ` : "";
  const message = reference.message ? ` | ${reference.message}` : "";
  return `Missing reference: ${source}${reference.targetType}:${reference.targetId} | reason=${reference.reason}${message}`;
}

type ReferenceIdentity = Pick<MissingReference, "sourceType" | "sourceId" | "targetType" | "targetId" | "relationType"> & { reason: string };

/** Two missing references are the same one when source, target, relation type and reason agree. */
export const missingReferenceKey = (reference: ReferenceIdentity): string =>
  [reference.sourceType, reference.sourceId, reference.targetType, reference.targetId, reference.relationType, reference.reason].map((v) => v ?? "").join("\u0000");

/** Missing references without duplicates. */
class MissingReferences {
  readonly list: MissingReference[] = [];
  private readonly seen = new Set<string>();

  add(target: EntitySummary, source?: EntitySummary, relationType?: string): void {
    const reference = compact<MissingReference>({
      sourceType: source?.entityType, sourceId: source?.entityId, targetType: target.entityType, targetId: target.entityId, relationType,
      reason: target.missingReason === NO_RESOLVER ? "unsupported_target_type" : "target_not_found", message: target.missingReason,
    });
    const key = missingReferenceKey(reference);
    if (this.seen.has(key)) return;
    this.seen.add(key);
    this.list.push(reference);
  }
}

export async function crossModuleContext(view: ContextView, type: string, id: string): Promise<EntityCrossModuleContext> {
  const [entity, outgoingLinks, incomingLinks] = await Promise.all([
    view.summary(type, id),
    outgoingRelations(view, type, id).then((relations) => summarizeAll(view, relations)),
    incomingRelations(view, type, id).then((relations) => summarizeAll(view, relations)),
  ]);
  const missing = new MissingReferences();
  if (!entity.sourceAvailable) missing.add(entity);
  for (const relation of [...outgoingLinks, ...incomingLinks]) {
    if (!relation.source.sourceAvailable) missing.add(relation.source, relation.target, relation.relationType);
    if (!relation.target.sourceAvailable) missing.add(relation.target, relation.source, relation.relationType);
  }
  return {
    entity, outgoingLinks, incomingLinks, linkedEntities: outgoingLinks, backReferences: incomingLinks,
    evidenceSummaries: evidenceOf(outgoingLinks, incomingLinks), warnings: missing.list.map(missingReferenceWarning),
    missingReferences: missing.list, partial: missing.list.length > 0,
  };
}

// ---- the service

export class EntityContextService {
  constructor(private readonly reader: ContextRecordReader) {}

  private view(): ContextView {
    return new ContextView(this.reader);
  }

  getEntityTargetSummary(type: string, id: string, fallbackTitle?: string): Promise<EntitySummary> {
    return this.view().summary(type, id, fallbackTitle);
  }

  async getLinkedEntitySummaries(type: string, id: string): Promise<RelationSummary[]> {
    const view = this.view();
    return summarizeAll(view, await outgoingRelations(view, type, id));
  }

  async getBackReferenceSummaries(type: string, id: string): Promise<RelationSummary[]> {
    const view = this.view();
    return summarizeAll(view, await incomingRelations(view, type, id));
  }

  async getEvidenceSummariesForEntity(type: string, id: string): Promise<EvidenceSummary[]> {
    const view = this.view();
    const [outgoing, incoming] = await Promise.all([
      outgoingRelations(view, type, id).then((relations) => summarizeAll(view, relations)),
      incomingRelations(view, type, id).then((relations) => summarizeAll(view, relations)),
    ]);
    return evidenceOf(outgoing, incoming);
  }

  getEntityCrossModuleContext(type: string, id: string): Promise<EntityCrossModuleContext> {
    return crossModuleContext(this.view(), type, id);
  }
}
