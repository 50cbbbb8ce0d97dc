// Where an output object came from: source links per owner, validated, unique per source and read
// back after every write, plus the owner's source summary with live titles.
import type { Row } from "../data/row";
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository, type EntityRecord } from "../data/collections/repository";
import { listMatchingTogether } from "../data/collections/matchingTogether";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback } from "../data/writeFeedback";
import { cleanOutputText } from "./outputLayers";

export const SOURCE_OWNER_TYPES = ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"] as const;
export const SOURCE_TYPES = ["experiment", "experimentRun", "literature", "review", "other", "resultItem", "finding", "outputCandidate"] as const;
export const SOURCE_RELATION_TYPES = ["primary", "supporting", "manual", "context"] as const;

export const ALLOWED_SOURCES: Readonly<Record<string, readonly string[]>> = {
  resultItem: ["experiment", "experimentRun", "literature", "review", "other"],
  finding: ["resultItem", "other"],
  outputCandidate: ["finding", "resultItem", "other"],
  outputGap: ["outputCandidate", "finding"],
  researchOutput: ["outputCandidate", "other"],
};

export interface OutputSourceLink extends EntityRecord {
  projectId: string;
  ownerType: string;
  ownerId: string;
  sourceType: string;
  sourceId: string | null;
  sourceTitleSnapshot: string;
  sourceSummarySnapshot: string | null;
  sourceNote: string | null;
  relationType: string;
  orderIndex: number;
  schemaVersion: 1;
}

export interface SourceLinkQuery {
  projectId?: string;
  ownerType?: string;
  ownerId?: string;
  sourceType?: string;
  sourceId?: string;
  relationType?: string;
  includeDeleted?: boolean;
}

const links = () => collectionRepository<OutputSourceLink>("outputSourceLinks");

const optionalText = (value: unknown): string | null => {
  const text = cleanOutputText(value);
  return text === "" ? null : text;
};

/** The stored form of a link's fields: texts cleaned, blank optional texts null. */
function cleanLink(input: Row): Row {
  const sourceType = String(input.sourceType ?? "");
  return {
    projectId: trimWhiteSpace(String(input.projectId ?? "")),
    ownerType: String(input.ownerType ?? ""),
    ownerId: trimWhiteSpace(String(input.ownerId ?? "")),
    sourceType,
    sourceId: sourceType === "other" ? null : optionalText(input.sourceId),
    sourceTitleSnapshot: cleanOutputText(input.sourceTitleSnapshot),
    sourceSummarySnapshot: optionalText(input.sourceSummarySnapshot),
    sourceNote: optionalText(input.sourceNote),
    relationType: input.relationType === undefined || input.relationType === null ? "supporting" : String(input.relationType),
    orderIndex: input.orderIndex,
    schemaVersion: 1,
  };
}

/** The first rule the cleaned link breaks, or undefined. */
export function validateSourceLink(link: Row): string | undefined {
  if (!link.projectId) return "projectId is required.";
  if (!link.ownerId) return "ownerId is required.";
  const ownerType = String(link.ownerType);
  const sourceType = String(link.sourceType);
  if (!(SOURCE_OWNER_TYPES as readonly string[]).includes(ownerType)) return `Unsupported output source owner type: ${ownerType}.`;
  if (!(SOURCE_TYPES as readonly string[]).includes(sourceType)) return `Unsupported output source type: ${sourceType}.`;
  if (!(SOURCE_RELATION_TYPES as readonly string[]).includes(String(link.relationType))) return `Unsupported output source relation type: ${String(link.relationType)}.`;
  if (!ALLOWED_SOURCES[ownerType]?.includes(sourceType)) return `Unsupported output source relation: ${ownerType} cannot use ${sourceType}.`;
  if (sourceType === "other" && !link.sourceTitleSnapshot) return "sourceTitleSnapshot is required for other output sources.";
  if (sourceType !== "other" && !link.sourceId) return "sourceId is required for non-other output sources.";
  if (sourceType === ownerType && link.sourceId === link.ownerId) return "Output source link cannot point to itself.";
  if (link.orderIndex !== undefined && (typeof link.orderIndex !== "number" || !Number.isInteger(link.orderIndex) || link.orderIndex < 0)) {
    return "orderIndex must be a non-negative integer.";
  }
  return undefined;
}

/** Two links name the same source: "other" ones by their title ignoring case and spacing. */
export const sourceKeyOf = (link: Row): string =>
  link.sourceType === "other" ? `other:${cleanOutputText(link.sourceTitleSnapshot).toLowerCase()}` : `${String(link.sourceType)}:${String(link.sourceId)}`;

// One owner's links, read for it alone (with the owners asked for at the same moment).
const ownerLinks = async (ownerType: string, ownerId: string): Promise<OutputSourceLink[]> =>
  (await listMatchingTogether(links(), "ownerId", ownerId)).filter((link) => link.ownerType === ownerType);

async function assertUnique(link: Row, exceptId?: string): Promise<OutputSourceLink[]> {
  const siblings = await ownerLinks(String(link.ownerType), String(link.ownerId));
  const key = sourceKeyOf(link);
  if (siblings.some((other) => other.id !== exceptId && sourceKeyOf(other) === key)) throw new Error("Active output source link already exists for this owner and source.");
  return siblings;
}

/** Every change names the link and its owner, whose source summary it changes. */
function publishLinkWrite(operation: string, link: OutputSourceLink, change: "created" | "updated" | "deleted"): void {
  publishServiceWrite(entityWriteFeedback({
    operation, data: link,
    primaryEntity: { type: "outputSourceLink", id: link.id, relation: change },
    affectedEntities: [{ type: link.ownerType, id: link.ownerId, relation: "owner" }],
  }));
}

/** A new link as it is stored: cleaned, checked, the only one of its source on its owner, numbered after the owner's others. Nothing is written. */
export async function newOutputSourceLink(input: Row): Promise<Row> {
  const link = cleanLink(input);
  const problem = validateSourceLink(link);
  if (problem) throw new Error(problem);
  const siblings = await assertUnique(link);
  if (link.orderIndex === undefined || link.orderIndex === null) link.orderIndex = siblings.reduce((max, other) => Math.max(max, Number(other.orderIndex) + 1), 0);
  return link;
}

/** Tells the owner's watchers that a list of writes stored this link. */
export const announceOutputSourceLinkCreated = (link: OutputSourceLink): void => publishLinkWrite("outputSourceLink.create", link, "created");

export async function createOutputSourceLink(input: Row): Promise<OutputSourceLink> {
  const store = links();
  const created = await store.create(await newOutputSourceLink(input));
  const stored = await store.getById(created.id);
  if (!stored) throw new Error("Output source link was not persisted after create.");
  announceOutputSourceLinkCreated(stored);
  return stored;
}

export async function updateOutputSourceLink(id: string, patch: Row): Promise<OutputSourceLink | undefined> {
  const store = links();
  const current = await store.getById(id);
  if (!current) return undefined;
  const link = cleanLink({ ...current, ...patch });
  const problem = validateSourceLink(link);
  if (problem) throw new Error(problem);
  await assertUnique(link, id);
  const updated = await store.update(id, link);
  if (!updated) throw new Error("Output source link update failed.");
  const stored = await store.getById(id);
  if (!stored) throw new Error("Output source link was not persisted after update.");
  publishLinkWrite("outputSourceLink.update", stored, "updated");
  return stored;
}

export async function removeOutputSourceLink(id: string): Promise<boolean> {
  const store = links();
  const link = await store.getById(id);
  if (!link || !(await store.softDelete(id))) return false;
  publishLinkWrite("outputSourceLink.remove", link, "deleted");
  return true;
}

/** Every live source link, for callers that summarise several owners at once. */
export const listLiveOutputSourceLinks = (): Promise<OutputSourceLink[]> => links().list();

const QUERY_KEYS = ["projectId", "ownerType", "ownerId", "sourceType", "sourceId", "relationType"] as const;

export async function queryOutputSourceLinks(query: SourceLinkQuery = {}): Promise<OutputSourceLink[]> {
  const store = links();
  const listed = query.includeDeleted ? [...(await store.list()), ...(await store.listDeleted())] : await store.list();
  return listed
    .filter((link) => QUERY_KEYS.every((key) => query[key] === undefined || link[key] === query[key]))
    .sort((a, b) => Number(a.orderIndex) - Number(b.orderIndex) || a.createdAt.localeCompare(b.createdAt));
}

const SOURCE_COLLECTIONS: Readonly<Record<string, CollectionName>> = {
  experiment: "experiments", experimentRun: "experimentRuns", literature: "literatures",
  resultItem: "resultItems", finding: "findings", outputCandidate: "outputCandidates",
};

export type SourceReader = (sourceType: string, sourceId: string) => Promise<Row | undefined>;

/** Reads a live source; reviews come from the planning store through the given reader. */
export function collectionSourceReader(readReview: (id: string) => Promise<Row | undefined>): SourceReader {
  return async (sourceType, sourceId) => {
    if (sourceType === "review") return readReview(sourceId);
    const collection = SOURCE_COLLECTIONS[sourceType];
    return collection ? collectionRepository(collection).getById(sourceId) : undefined;
  };
}

const liveTitleOf = (sourceType: string, source: Row): string => {
  const candidates = sourceType === "experimentRun" ? [source.title, source.runLabel] : [source.title, source.outputName, source.name];
  const found = candidates.find((value) => typeof value === "string" && trimWhiteSpace(value) !== "");
  return typeof found === "string" ? found : "";
};

export interface OutputSourceCard {
  id: string;
  ownerType: string;
  ownerId: string;
  sourceType: string;
  sourceId: string | null;
  sourceTitle: string;
  sourceTitleSnapshot: string;
  sourceSummarySnapshot: string | null;
  sourceNote: string | null;
  relationType: string;
  orderIndex: number;
  sourceStatus: "active" | "missing";
  warning?: string;
  createdAt: string;
  updatedAt: string;
}

export interface OutputSourceSummary {
  ownerType: string;
  ownerId: string;
  countsBySourceType: Record<string, number>;
  total: number;
  hasMissingSources: boolean;
  cards: OutputSourceCard[];
}

export async function getOutputSourceSummary(ownerType: string, ownerId: string, readSource: SourceReader, allLinks?: Promise<OutputSourceLink[]>): Promise<OutputSourceSummary> {
  const listed = allLinks ? (await allLinks).filter((link) => link.ownerType === ownerType && link.ownerId === ownerId) : await ownerLinks(ownerType, ownerId);
  const owned = listed.sort(
    (a, b) => Number(a.orderIndex) - Number(b.orderIndex) || a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id),
  );
  const cards = await Promise.all(owned.map(async (link): Promise<OutputSourceCard> => {
    const snapshot = cleanOutputText(link.sourceTitleSnapshot) || `${link.sourceType}:${link.sourceId ?? "manual"}`;
    const card: OutputSourceCard = {
      id: link.id, ownerType: link.ownerType, ownerId: link.ownerId, sourceType: link.sourceType, sourceId: link.sourceId ?? null,
      sourceTitle: snapshot, sourceTitleSnapshot: snapshot, sourceSummarySnapshot: link.sourceSummarySnapshot ?? null, sourceNote: link.sourceNote ?? null,
      relationType: link.relationType, orderIndex: Number(link.orderIndex), sourceStatus: "active", createdAt: link.createdAt, updatedAt: link.updatedAt,
    };
    if (link.sourceType === "other") return card;
    const missing = (reason: string): OutputSourceCard => ({
      ...card, sourceStatus: "missing", warning: `Output source ${link.sourceType}:${link.sourceId ?? link.sourceTitleSnapshot} ${reason}.`,
    });
    if (!link.sourceId) return missing("is missing sourceId");
    try {
      const source = await readSource(link.sourceType, link.sourceId);
      if (!source) return missing("could not be resolved");
      return { ...card, sourceTitle: liveTitleOf(link.sourceType, source) || snapshot };
    } catch (error) {
      return missing(`failed to resolve: ${error instanceof Error && error.message ? error.message : "unknown error"}`);
    }
  }));
  const countsBySourceType: Record<string, number> = {};
  for (const card of cards) countsBySourceType[card.sourceType] = (countsBySourceType[card.sourceType] ?? 0) + 1;
  return { ownerType, ownerId, countsBySourceType, total: cards.length, hasMissingSources: cards.some((card) => card.sourceStatus === "missing"), cards };
}

/** How many live result items name the given source through their links. */
export async function countResultItemsUsingSource(sourceType: string, sourceId: string): Promise<number> {
  const owners = new Set((await links().list()).filter((link) => link.ownerType === "resultItem" && link.sourceType === sourceType && link.sourceId === sourceId).map((link) => link.ownerId));
  const live = await collectionRepository("resultItems").list();
  return live.filter((item) => owners.has(item.id)).length;
}

export const outputSourceLinkService = {
  create: createOutputSourceLink,
  update: updateOutputSourceLink,
  remove: removeOutputSourceLink,
  query: queryOutputSourceLinks,
  getSummary: getOutputSourceSummary,
  countResultItemsUsingSource,
};
