// What the editor shows beside an output object's manuscript: its identity, outline, conversion
// relations, sources, provenance and warnings, built fresh from what the page read of the owner.
import { OUTPUT_LAYER_SPECS, type OutputLayer } from "../../services/outputLayers";
import type { OutputEntityDetail } from "../../services/outputEntityQueries";
import type { OutputGapFeedbackSummary } from "../../services/outputGapFeedbackSummary";
import type { OutputSourceSummary } from "../../services/outputSourceLinkService";
import type { Row } from "../../data/row";

export interface SnapshotRelation { direction: "incoming" | "outgoing"; relationType: string; counterpartType: string; counterpartId: string; note: string }
export interface SnapshotSource { sourceType: string; sourceId: string; title: string; summary: string; relationType: string; status: string }

export interface OutputDocumentSnapshot {
  ownerType: OutputLayer;
  ownerId: string;
  channel: "primary";
  projectId: string;
  projectTitle: string;
  entityKind: OutputLayer;
  displayTitle: string;
  briefDescription: string;
  status: string;
  type: string;
  createdAt: string;
  updatedAt: string;
  tags: string[];
  currentFilename: string;
  structuredSummary: { key: string; label: string; value: string }[];
  relations: SnapshotRelation[];
  sources: SnapshotSource[];
  provenance: string[];
  warnings: string[];
  sectionOrder: readonly string[];
  layer: Row;
}

export const SNAPSHOT_SECTION_ORDER = ["identity", "summary", "layer", "relations", "sources", "provenance", "warnings"] as const;
export const SOURCE_MISSING_WARNING = "OUTPUT_MANUSCRIPT_SOURCE_MISSING";

const text = (value: unknown): string => (typeof value === "string" ? value : value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value));
const byKeys = <T>(keys: (item: T) => string[]) => (a: T, b: T): number => {
  const left = keys(a);
  const right = keys(b);
  for (let i = 0; i < left.length; i++) {
    const order = (left[i] ?? "").localeCompare(right[i] ?? "");
    if (order !== 0) return order;
  }
  return 0;
};

const TYPE_FIELD: Record<OutputLayer, string> = { resultItem: "resultType", finding: "findingType", outputCandidate: "candidateType", outputGap: "gapType", researchOutput: "outputType" };

function layerPart(layer: OutputLayer, entity: Row, hasFile: boolean, gap?: OutputGapFeedbackSummary | null): Row {
  switch (layer) {
    case "resultItem":
      return {
        resultType: text(entity.resultType), sourceType: text(entity.sourceType), sourceId: text(entity.sourceId), value: text(entity.value), unit: text(entity.unit),
        isAsset: entity.isAsset === true, assetQuality: text(entity.assetQuality), experimentId: text(entity.experimentId), experimentRunId: text(entity.experimentRunId),
        ...(entity.sourceType === "resultMetric" ? { resultMetricId: text(entity.sourceId) } : {}), ...(hasFile ? { pathSummary: "linked file reference" } : {}),
      };
    case "finding":
      return { findingType: text(entity.findingType) || "finding", confidence: text(entity.confidence), maturity: text(entity.maturity) };
    case "outputCandidate":
      return { businessEntity: "OutputCandidate", candidateType: text(entity.candidateType), maturity: text(entity.maturity), priority: text(entity.priority) };
    case "outputGap":
      return {
        gapType: text(entity.gapType), priority: text(entity.priority), resolvedAt: text(entity.resolvedAt), relatedTaskId: text(entity.relatedTaskId),
        relatedRouteNodeId: text(entity.relatedRouteNodeId), feedbackSummary: `${gap?.counts.total ?? 0} feedback target(s), ${gap?.counts.pendingFeedbackCards ?? 0} pending card(s)`,
      };
    case "researchOutput":
      return {
        canonicalOwnerType: "researchOutput", outputType: text(entity.outputType), description: text(entity.description), usableForPaper: entity.usableForPaper === true,
        sourceOutputCandidateId: text(entity.sourceOutputCandidateId), taskId: text(entity.taskId), experimentId: text(entity.experimentId),
      };
  }
}

export interface SnapshotInput {
  detail: OutputEntityDetail;
  projectTitle: string;
  sources?: OutputSourceSummary;
  gap?: OutputGapFeedbackSummary | null;
}

/** The owner's document snapshot; throws the snapshot errors' texts when the owner cannot be shown. */
export function buildOutputDocumentSnapshot({ detail, projectTitle, sources, gap }: SnapshotInput): OutputDocumentSnapshot {
  const layer = detail.layer;
  const entity = detail.entity as Row | null;
  if (!entity) throw new Error(`OUTPUT_MANUSCRIPT_FILE_OWNER_NOT_FOUND: ${layer}/${detail.id}.`);
  if (text(entity.deletedAt)) throw new Error(`OUTPUT_MANUSCRIPT_FILE_OWNER_DELETED: ${layer}/${detail.id}.`);
  const relations = detail.relationSummary.map((relation): SnapshotRelation => ({
    direction: relation.direction, relationType: relation.relationType,
    counterpartType: relation.direction === "outgoing" ? relation.targetType : relation.sourceType,
    counterpartId: relation.direction === "outgoing" ? relation.targetId : relation.sourceId, note: "",
  })).sort(byKeys((r) => [r.direction, r.relationType, r.counterpartType, r.counterpartId]));
  const sourceRows = (sources?.cards ?? []).map((card): SnapshotSource => ({
    sourceType: card.sourceType, sourceId: card.sourceId ?? "", title: card.sourceStatus === "missing" ? card.sourceTitleSnapshot : card.sourceTitle,
    summary: card.sourceSummarySnapshot ?? "", relationType: card.relationType, status: card.sourceStatus,
  })).sort(byKeys((s) => [s.sourceType, s.sourceId, s.title]));
  const currentFile = detail.manuscript.currentFilename ?? "";
  const hasFile = detail.fileRefs.some((ref) => ref.fileRole !== "manuscript" && ref.fileRole !== "defaultFolder");
  return {
    ownerType: layer, ownerId: detail.id, channel: "primary", projectId: detail.projectId, projectTitle, entityKind: layer,
    displayTitle: text(entity[OUTPUT_LAYER_SPECS[layer].titleField]) || detail.id,
    briefDescription: text(layer === "resultItem" || layer === "finding" ? entity.summary : entity.description),
    status: detail.status, type: text(entity[TYPE_FIELD[layer]]) || (layer === "finding" ? "finding" : ""),
    createdAt: text(entity.createdAt), updatedAt: text(entity.updatedAt), tags: Array.isArray(entity.tags) ? entity.tags.map(text) : [],
    currentFilename: currentFile,
    structuredSummary: detail.structuredSummary.map((entry) => ({ key: entry.key, label: entry.label, value: entry.value })),
    relations, sources: sourceRows,
    provenance: [`owner:${layer}`, ...sourceRows.map((source) => `source:${source.sourceType}:${source.status}`)],
    warnings: [...(sourceRows.some((source) => source.status === "missing") ? [SOURCE_MISSING_WARNING] : []), ...(gap?.warnings ?? [])],
    sectionOrder: SNAPSHOT_SECTION_ORDER,
    layer: layerPart(layer, entity, hasFile, gap),
  };
}
