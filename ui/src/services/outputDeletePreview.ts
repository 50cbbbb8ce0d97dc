// The impact of soft-deleting one output object, read fresh each time, and the hash that ties a
// user's confirmation to exactly what was shown.
import type { Row } from "../data/row";
import { collectionRepository } from "../data/collections/repository";
import { FNV1A32_STANDARD_OFFSET, fnv1a32Text } from "../data/hashes";
import { planningRepository } from "./authority";
import { queryOutputConversionRelations } from "./outputConversionRelationService";
import { readPrimaryBinding } from "./outputEntityQueries";
import { OUTPUT_LAYER_SPECS, outputTitleOf, structuredSummaryList, type OutputLayer } from "./outputLayers";

export const LOCAL_FILE_SAFETY_NOTICE = "Deleting Marlune metadata does not delete, read, upload, move, or modify referenced local files.";

export type DeleteSeverity = "blocked" | "high" | "medium" | "low";

export interface AffectedCounts {
  internalRelations: number;
  downstreamEntities: number;
  upstreamSources: number;
  entityLinks: number;
  fileRefs: number;
  manuscriptBindings: number;
  manuscripts: number;
  manuscriptCandidates: number;
  attachments: number;
  feedbackCards: number;
  structuredSummaries: number;
}

export interface AffectedItem {
  type: string;
  id: string;
  title?: string;
  relation?: string;
  action: "keepMetadata" | "metadataOnly";
  summary: string;
}

export interface OutputDeletePreview {
  layer: OutputLayer;
  id: string;
  title: string;
  mode: "softDelete";
  recycleBinId: null;
  canDelete: boolean;
  severity: DeleteSeverity;
  affectedCounts: AffectedCounts;
  affectedItems: AffectedItem[];
  fileRefWarnings: string[];
  localFileSafetyNotice: string;
  warnings: string[];
  previewHash: string;
}

/** What the preview reads besides the owner's collections. */
export interface DeletePreviewPorts {
  readEntityLinks: () => Promise<Row[]>;
  readBinding: (layer: OutputLayer, id: string) => Promise<Row | undefined>;
}

export const defaultDeletePreviewPorts: DeletePreviewPorts = {
  readEntityLinks: async () => (await planningRepository.getPlanningFirstLayerData()).entityLinks as Row[],
  readBinding: (layer, id) => readPrimaryBinding(layer, id),
};

const isLive = (record: Row): boolean => record.deletedAt === undefined || record.deletedAt === null || record.deletedAt === "";
const versionOf = (record: Row): [string, string] => [String(record.id), String(record.updatedAt ?? "")];
/** Entity links name research outputs either way. */
const linkTypes = (layer: OutputLayer): string[] => (layer === "researchOutput" ? ["researchOutput", "output"] : [layer]);

/** "output-delete-" and the 32-bit FNV-1a of the fingerprint's JSON text. */
export const outputDeletePreviewHash = (fingerprint: unknown): string =>
  `output-delete-${fnv1a32Text(JSON.stringify(fingerprint), FNV1A32_STANDARD_OFFSET)}`;

export function deleteSeverity(canDelete: boolean, linked: number, liveFileRefs: number): DeleteSeverity {
  if (!canDelete) return "blocked";
  if (linked >= 4 || liveFileRefs > 0) return "high";
  return linked > 0 ? "medium" : "low";
}

export async function buildOutputDeletePreview(layer: OutputLayer, id: string, ports: DeletePreviewPorts = defaultDeletePreviewPorts): Promise<OutputDeletePreview> {
  const mode = "softDelete" as const;
  const owner = await collectionRepository(OUTPUT_LAYER_SPECS[layer].collection).getById(id);
  const empty = async <T,>(): Promise<T[]> => [];
  const [outgoing, incoming, links, refs, binding, cards] = owner
    ? await Promise.all([
        queryOutputConversionRelations({ sourceType: layer, sourceId: id }),
        queryOutputConversionRelations({ targetType: layer, targetId: id }),
        ports.readEntityLinks().then((all) => all.filter((link) =>
          isLive(link) && ((linkTypes(layer).includes(String(link.sourceType)) && link.sourceId === id) || (linkTypes(layer).includes(String(link.targetType)) && link.targetId === id)))),
        (async () => {
          const store = collectionRepository("fileRefs");
          return [...(await store.list()), ...(await store.listDeleted())].filter((ref) => ref.ownerType === layer && ref.ownerId === id);
        })(),
        ports.readBinding(layer, id),
        layer === "outputGap" ? collectionRepository("outputGapFeedbackCards").list().then((all) => all.filter((card) => card.outputGapId === id)) : empty<Row>(),
      ])
    : [[], [], [], [], undefined, []] as const;
  const seen = new Set<string>();
  const relations = [...outgoing.map((r) => [r, "Downstream"] as const), ...incoming.map((r) => [r, "Upstream"] as const)].filter(([relation]) => {
    if (seen.has(relation.id)) return false;
    seen.add(relation.id);
    return true;
  });
  const liveRefs = refs.filter(isLive);
  const structuredExists = owner ? structuredSummaryList(layer, owner).some((entry) => entry.value.trim() !== "") : false;
  const items: AffectedItem[] = [
    ...relations.map(([relation, direction]): AffectedItem => {
      const outgoingEdge = direction === "Downstream";
      return {
        type: outgoingEdge ? relation.targetType : relation.sourceType, id: outgoingEdge ? relation.targetId : relation.sourceId, relation: relation.relationType,
        action: "keepMetadata", summary: `${direction} ${relation.relationType} relation remains Marlune metadata and is not cascaded.`,
      };
    }),
    ...links.map((link): AffectedItem => {
      const mineIsSource = link.sourceId === id && linkTypes(layer).includes(String(link.sourceType));
      return {
        type: String(mineIsSource ? link.targetType : link.sourceType), id: String(mineIsSource ? link.targetId : link.sourceId), relation: String(link.relationType ?? ""),
        action: "keepMetadata", summary: `Cross-module ${String(link.relationType ?? "")} EntityLink remains metadata and is not cascaded.`,
      };
    }),
    ...(binding ? [{ type: "manuscriptBinding", id: String(binding.id ?? `${layer}:${id}:primary`), action: "metadataOnly" as const,
      summary: "Current manuscript Binding metadata is preserved on soft delete and invalidated before permanent delete." }] : []),
    ...liveRefs.map((ref): AffectedItem => ({
      type: "fileRef", id: String(ref.id), ...(typeof ref.title === "string" && ref.title ? { title: ref.title } : {}), action: "metadataOnly",
      summary: `${String(ref.fileRole ?? "")} FileRef metadata is in scope. The referenced local file is not accessed.`,
    })),
    ...cards.map((card): AffectedItem => ({
      type: "outputGapFeedbackCard", id: String(card.id), ...(typeof card.title === "string" ? { title: card.title } : {}), action: "keepMetadata",
      summary: "OutputGap feedback-card metadata remains linked on soft delete and restore.",
    })),
  ];
  const canDelete = !!owner;
  const linked = relations.length + links.length + cards.length;
  const affectedCounts: AffectedCounts = {
    internalRelations: relations.length, downstreamEntities: outgoing.length, upstreamSources: incoming.length, entityLinks: links.length, fileRefs: liveRefs.length,
    manuscriptBindings: binding ? 1 : 0, manuscripts: liveRefs.filter((ref) => ref.fileRole === "manuscript").length,
    manuscriptCandidates: liveRefs.filter((ref) => typeof ref.candidateRequestId === "string" && ref.candidateRequestId !== "").length,
    attachments: liveRefs.filter((ref) => ref.fileRole === "attachment").length, feedbackCards: cards.length, structuredSummaries: structuredExists ? 1 : 0,
  };
  const fingerprint = {
    layer, id, mode, recycleBinId: null, entityUpdatedAt: owner?.updatedAt ?? null, entityDeletedAt: owner?.deletedAt ?? null,
    relationVersions: relations.map(([relation]) => versionOf(relation)), entityLinkVersions: links.map(versionOf), bindingVersion: binding ? versionOf(binding) : null,
    fileRefVersions: refs.map(versionOf), feedbackCardVersions: cards.map(versionOf), structuredSummaryExists: structuredExists,
  };
  const title = outputTitleOf(layer, owner) || id;
  return {
    layer, id, title, mode, recycleBinId: null, canDelete, severity: deleteSeverity(canDelete, linked, liveRefs.length), affectedCounts, affectedItems: items,
    fileRefWarnings: liveRefs.map((ref) => `${String(ref.title || ref.id)}: only the Marlune path record is in scope; the local file is not read or deleted.`),
    localFileSafetyNotice: LOCAL_FILE_SAFETY_NOTICE, warnings: canDelete ? [] : [`${layer} ${id} is not available for ${mode}.`], previewHash: outputDeletePreviewHash(fingerprint),
  };
}

export interface OutputDeleteConfirmation {
  layer: OutputLayer;
  id: string;
  mode: "softDelete";
  confirmedByUser: true;
  confirmedAt: string;
  previewHash: string;
  recycleBinId: null;
  localFileSafetyAcknowledged: true;
}

export function buildOutputDeleteConfirmation(preview: OutputDeletePreview, confirmedAt: string): OutputDeleteConfirmation {
  if (!preview.canDelete) throw new Error("Blocked output delete preview cannot be confirmed.");
  return { layer: preview.layer, id: preview.id, mode: preview.mode, confirmedByUser: true, confirmedAt, previewHash: preview.previewHash, recycleBinId: null, localFileSafetyAcknowledged: true };
}
