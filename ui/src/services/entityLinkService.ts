// Links between any two entities of the interface, kept in the planning store: both ends must
// resolve to live records, identical links are reused, and experiment ends are locked while written.
import type { Row } from "../data/row";
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository } from "../data/collections/repository";
import { acquireOwnerLock } from "../data/ownerLocks";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback, errorText, type WriteFeedback } from "../data/writeFeedback";
import { planningRepository } from "./authority";

export const ENTITY_LINK_RELATION_TYPES = [
  "belongs_to", "depends_on", "blocks", "supports", "supported_by", "produces", "references", "cites", "derived_from", "evidence_for", "contradicts", "uses",
  "requires", "supplements", "extends", "converted_to", "generates_finding", "supports_output", "needs_followup_task", "adjusts", "summarizes", "related_to",
] as const;

type Module = "planning" | "experiment" | "literature" | "outputConversion" | "output";
interface TargetKind {
  module: Module;
  canonical: string;
  planningList?: string;
  collection?: CollectionName;
}

const P = (list: string, canonical: string): TargetKind => ({ module: "planning", canonical, planningList: list });
const C = (module: Module, collection: CollectionName, canonical: string): TargetKind => ({ module, canonical, collection });

export const ENTITY_REFERENCE_TARGETS: Readonly<Record<string, TargetKind>> = {
  researchDirection: P("researchDirections", "researchDirection"), project: P("projects", "project"), route: P("routeNodes", "routeNode"),
  routeNode: P("routeNodes", "routeNode"), task: P("tasks", "task"), review: P("reviews", "review"), experimentSummary: P("experimentSummaries", "experimentSummary"),
  experiment: C("experiment", "experiments", "experiment"), experimentRun: C("experiment", "experimentRuns", "experimentRun"),
  resultMetric: C("experiment", "resultMetrics", "resultMetric"), fileRef: C("experiment", "fileRefs", "fileRef"),
  literature: C("literature", "literatures", "literature"), literatureLink: C("literature", "literatureLinks", "literatureLink"),
  resultItem: C("outputConversion", "resultItems", "resultItem"), finding: C("outputConversion", "findings", "finding"),
  outputCandidate: C("outputConversion", "outputCandidates", "outputCandidate"), outputGap: C("outputConversion", "outputGaps", "outputGap"),
  output: C("output", "outputs", "output"), researchOutput: C("output", "outputs", "output"),
};

export interface ResolvedReference {
  id: string;
  type: string;
  module: Module;
  title: string;
  label: string;
  status: string;
}

export interface ReferenceResolution {
  valid: boolean;
  status: "valid" | "missing" | "invalid_id" | "unsupported_type" | "error";
  resolution?: ResolvedReference;
  missingReference?: { reason: string; message: string; targetType: string; targetId: string };
  warnings: string[];
}

export interface EntityLinkPorts {
  readPlanning: () => Promise<Record<string, unknown>>;
  readCollection: (name: CollectionName, id: string) => Promise<Row | undefined>;
  createLink: (input: Row) => Promise<Row | undefined>;
  deleteLink: (id: string) => Promise<unknown>;
}

export const defaultEntityLinkPorts: EntityLinkPorts = {
  readPlanning: async () => (await planningRepository.getPlanningFirstLayerData()) as unknown as Record<string, unknown>,
  readCollection: (name, id) => collectionRepository(name).getById(id),
  createLink: (input) => planningRepository.createEntityLink(input) as Promise<Row | undefined>,
  deleteLink: (id) => planningRepository.deleteEntityLink(id),
};

const firstText = (record: Row, fields: readonly string[]): string => {
  for (const field of fields) if (typeof record[field] === "string" && trimWhiteSpace(record[field] as string) !== "") return record[field] as string;
  return "";
};
const isLive = (record: Row | undefined): record is Row => !!record && (record.deletedAt === undefined || record.deletedAt === null || record.deletedAt === "");

/** The reads a reference resolution needs. */
export type ReferenceReadPorts = Pick<EntityLinkPorts, "readPlanning" | "readCollection">;

export async function resolveEntityReference(input: { targetType: string; targetId: string }, ports: ReferenceReadPorts = defaultEntityLinkPorts): Promise<ReferenceResolution> {
  const kind = ENTITY_REFERENCE_TARGETS[input.targetType];
  const targetId = trimWhiteSpace(input.targetId ?? "");
  const miss = (status: ReferenceResolution["status"], reason: string, message: string): ReferenceResolution => ({
    valid: false, status, missingReference: { reason, message, targetType: input.targetType, targetId }, warnings: [message],
  });
  if (!kind) return miss("unsupported_type", "unsupported_target_type", `Unsupported entity reference type: ${input.targetType}`);
  if (targetId === "") return miss("invalid_id", "invalid_target_id", "Entity reference targetId is empty.");
  try {
    let record: Row | undefined;
    if (kind.planningList) {
      const list = (await ports.readPlanning())[kind.planningList];
      record = Array.isArray(list) ? (list as Row[]).find((item) => item.id === targetId) : undefined;
    } else if (kind.collection) {
      record = await ports.readCollection(kind.collection, targetId);
    }
    if (!isLive(record)) return miss("missing", "target_not_found", `Entity reference target not found: ${input.targetType}/${targetId}`);
    const title = firstText(record, ["title", "outputName", "experimentName", "runLabel", "name", "summary", "description"]);
    return {
      valid: true, status: "valid", warnings: [],
      resolution: { id: targetId, type: kind.canonical, module: kind.module, title, label: title || targetId, status: firstText(record, ["status", "readingStatus", "maturity"]) },
    };
  } catch (error) {
    return miss("error", "resolver_error", errorText(error));
  }
}

/** A resolution together with the record it found, for readers that show the target. */
export async function resolveEntityReferenceWithRecord(
  input: { targetType: string; targetId: string }, ports: ReferenceReadPorts = defaultEntityLinkPorts,
): Promise<{ resolution: ReferenceResolution; record?: Row }> {
  let record: Row | undefined;
  const kind = ENTITY_REFERENCE_TARGETS[input.targetType];
  const resolution = await resolveEntityReference(input, {
    readPlanning: async () => {
      const snapshot = await ports.readPlanning();
      const list = kind?.planningList ? snapshot[kind.planningList] : undefined;
      record = Array.isArray(list) ? (list as Row[]).find((item) => item.id === input.targetId) : undefined;
      return snapshot;
    },
    readCollection: async (name, id) => (record = await ports.readCollection(name, id)),
  });
  return { resolution, record };
}

export interface LinkInput {
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  relationType: string;
  description?: string;
}

export interface LinkIssue {
  code: "invalid_source" | "invalid_target" | "invalid_relation_type" | "unsupported_source_type" | "unsupported_target_type";
  message: string;
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  relationType: string;
}

export class LinkWriteValidationError extends Error {
  constructor(readonly issues: LinkIssue[]) {
    super(`EntityLink validation failed: ${issues.map((issue) => `${issue.code}: ${issue.message}`).join("; ")}`);
    this.name = "LinkWriteValidationError";
  }
}

const LOCKED_TYPES = new Set(["experiment", "experimentRun"]);
const SCOPES = [{ module: "global" }, { module: "review" }, { module: "ai" }];
const REFRESH = ["entityLink.changed", "reviewContext.changed", "aiContext.changed"];

/** Runs a write while every experiment end holds its shared lock, taken in sorted order. */
async function withEndLocks<T>(link: LinkInput, work: () => Promise<T>): Promise<T> {
  const ends = [...new Set([[link.sourceType, link.sourceId], [link.targetType, link.targetId]].filter(([type]) => LOCKED_TYPES.has(type as string)).map(([type, id]) => `${type}:${id}`))].sort();
  const releases: (() => void)[] = [];
  try {
    for (const end of ends) {
      const [type, id] = [end.slice(0, end.indexOf(":")), end.slice(end.indexOf(":") + 1)];
      const release = acquireOwnerLock(type, id, "businessDependencyWrite");
      if (!release) throw new Error("LIFECYCLE_SESSION_SAVING: EntityLink owner hard delete is active.");
      releases.push(release);
    }
    return await work();
  } finally {
    for (const release of releases.reverse()) release();
  }
}

const trimmed = (input: LinkInput): LinkInput => ({
  sourceType: trimWhiteSpace(input.sourceType ?? ""), sourceId: trimWhiteSpace(input.sourceId ?? ""), targetType: trimWhiteSpace(input.targetType ?? ""),
  targetId: trimWhiteSpace(input.targetId ?? ""), relationType: trimWhiteSpace(input.relationType ?? ""), ...(input.description !== undefined ? { description: input.description } : {}),
});

async function validateLink(link: LinkInput, ports: EntityLinkPorts): Promise<LinkIssue[]> {
  const issue = (code: LinkIssue["code"], message: string): LinkIssue => ({ code, message, sourceType: link.sourceType, sourceId: link.sourceId, targetType: link.targetType, targetId: link.targetId, relationType: link.relationType });
  const issues: LinkIssue[] = [];
  if (!(ENTITY_LINK_RELATION_TYPES as readonly string[]).includes(link.relationType)) issues.push(issue("invalid_relation_type", `EntityLink relationType is not supported: ${link.relationType}`));
  for (const [end, type, id] of [["source", link.sourceType, link.sourceId], ["target", link.targetType, link.targetId]] as const) {
    const resolved = await resolveEntityReference({ targetType: type, targetId: id }, ports);
    if (resolved.valid) continue;
    const unsupported = resolved.status === "unsupported_type";
    issues.push(issue(unsupported ? (end === "source" ? "unsupported_source_type" : "unsupported_target_type") : end === "source" ? "invalid_source" : "invalid_target", resolved.warnings[0] ?? ""));
  }
  return issues;
}

export interface EntityLinkResult {
  status: WriteFeedback["status"];
  link?: Row;
  relation: "created" | "reused" | "deleted" | "unchanged";
  feedback: WriteFeedback;
}

function linkResult(operation: string, link: LinkInput, relation: EntityLinkResult["relation"], stored: Row | undefined, skipped: string[] = []): EntityLinkResult {
  const feedback = entityWriteFeedback({
    operation, data: stored, skipped, affectedScopes: SCOPES, refreshKeys: REFRESH,
    affectedEntities: [
      ...(stored?.id ? [{ type: "entityLink", id: String(stored.id), relation }] : []),
      { type: link.sourceType, id: link.sourceId, relation: "source" }, { type: link.targetType, id: link.targetId, relation: "target" },
    ],
  });
  const published = publishServiceWrite(feedback) ?? feedback;
  return { status: published.status, relation, feedback: published, ...(stored ? { link: stored } : {}) };
}

async function writeLink(operation: string, input: LinkInput, ports: EntityLinkPorts): Promise<EntityLinkResult> {
  const link = trimmed(input);
  const issues = await validateLink(link, ports);
  if (issues.length > 0) {
    publishServiceWrite(entityWriteFeedback({ operation, errors: [new LinkWriteValidationError(issues).message], affectedEntities: [{ type: link.sourceType, id: link.sourceId }, { type: link.targetType, id: link.targetId }] }));
    throw new LinkWriteValidationError(issues);
  }
  return withEndLocks(link, async () => {
    const existing = ((await ports.readPlanning()).entityLinks as Row[] | undefined ?? []).find((row) => isLive(row)
      && row.sourceType === link.sourceType && row.sourceId === link.sourceId && row.targetType === link.targetType && row.targetId === link.targetId && row.relationType === link.relationType);
    if (existing) return linkResult(operation, link, "reused", existing, ["entity_link_already_exists"]);
    const created = await ports.createLink({ ...link, description: link.description ?? "" });
    return linkResult(operation, link, "created", created);
  });
}

export const createEntityLink = (input: LinkInput, ports: EntityLinkPorts = defaultEntityLinkPorts) => writeLink("entityLink.createEntityLink", input, ports);
export const ensureEntityLink = (input: LinkInput, ports: EntityLinkPorts = defaultEntityLinkPorts) => writeLink("entityLink.ensureEntityLink", input, ports);

export async function removeEntityLink(id: string, ports: EntityLinkPorts = defaultEntityLinkPorts): Promise<EntityLinkResult> {
  const found = ((await ports.readPlanning()).entityLinks as Row[] | undefined ?? []).find((row) => row.id === id && isLive(row));
  if (!found) {
    const feedback = publishServiceWrite(entityWriteFeedback({ operation: "entityLink.removeEntityLink", skipped: ["entity_link_not_found"], refreshKeys: REFRESH })) as WriteFeedback;
    return { status: "skipped", relation: "unchanged", feedback };
  }
  const link = trimmed(found as unknown as LinkInput);
  return withEndLocks(link, async () => {
    await ports.deleteLink(id);
    return linkResult("entityLink.removeEntityLink", link, "deleted", found);
  });
}

export type EntityLinkFilter = Partial<Pick<LinkInput, "sourceType" | "sourceId" | "targetType" | "targetId" | "relationType">>;

export async function queryEntityLinks(filter: EntityLinkFilter = {}, ports: EntityLinkPorts = defaultEntityLinkPorts): Promise<Row[]> {
  const keys = Object.entries(filter).filter(([, value]) => value !== undefined);
  return ((await ports.readPlanning()).entityLinks as Row[] | undefined ?? []).filter((row) => isLive(row) && keys.every(([key, value]) => row[key] === value));
}

export const entityLinkService = {
  createEntityLink,
  ensureEntityLink,
  removeEntityLink,
  queryEntityLinks,
  queryLinksBySource: (sourceType: string, sourceId: string) => queryEntityLinks({ sourceType, sourceId }),
  queryLinksByTarget: (targetType: string, targetId: string) => queryEntityLinks({ targetType, targetId }),
  queryLinksBetween: (sourceType: string, sourceId: string, targetType: string, targetId: string, relationType?: string) =>
    queryEntityLinks({ sourceType, sourceId, targetType, targetId, ...(relationType ? { relationType } : {}) }),
  queryLinkedEntities: async (type: string, id: string) => [
    ...(await queryEntityLinks({ sourceType: type, sourceId: id })),
    ...(await queryEntityLinks({ targetType: type, targetId: id })),
  ],
};
