// What an output gap fed back into planning: the tasks and route nodes it is linked to (entity links,
// or its related task / route node fields when those name a target), one entry per target, with the
// counts, warnings and pending feedback cards the manuscript snapshot and the planning pages show.
import { compact, missingReferenceWarning, NO_RESOLVER, type ContextView, type EntitySummary } from "./entityContextService";
import {
  outputGapRouteNodeSummaries, outputGapTaskSummary, RELATED_TASK_FALLBACK_WARNING, ROUTE_NODE_FALLBACK_RELATION,
} from "./researchContextService";

export type FeedbackTargetType = "task" | "routeNode";
export type FeedbackRelationSource = "entityLink" | "fallbackField" | "mixed";

export interface OutputGapFeedbackTarget {
  targetType: FeedbackTargetType;
  targetId: string;
  target: EntitySummary;
  relationSource: FeedbackRelationSource;
  relationTypes: string[];
  missing: boolean;
}

export interface OutputGapFeedbackSummary {
  outputGapId: string;
  tasks: OutputGapFeedbackTarget[];
  routeNodes: OutputGapFeedbackTarget[];
  counts: { total: number; tasks: number; routeNodes: number; entityLinks: number; fallbackFields: number; missingTargets: number; pendingFeedbackCards: number };
  warnings: string[];
  hasFeedback: boolean;
}

export const ROUTE_NODE_FALLBACK_WARNING = "No EntityLink found; relatedRouteNodeId was used as a read-only fallback.";
const TASK_FALLBACK_RELATION = "needs_followup_task";

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

/** Targets of one kind merged by id: a target reached both by a link and by the gap's field is "mixed". */
class Targets {
  private readonly byId = new Map<string, OutputGapFeedbackTarget>();

  constructor(private readonly type: FeedbackTargetType) {}

  add(target: EntitySummary, source: "entityLink" | "fallbackField", relationType: string): void {
    const found = this.byId.get(target.entityId);
    if (!found) {
      this.byId.set(target.entityId, { targetType: this.type, targetId: target.entityId, target, relationSource: source, relationTypes: [relationType], missing: !target.sourceAvailable });
      return;
    }
    if (found.relationSource !== source) found.relationSource = "mixed";
    if (!found.relationTypes.includes(relationType)) found.relationTypes.push(relationType);
  }

  has = (id: string): boolean => this.byId.has(id);
  list = (): OutputGapFeedbackTarget[] => [...this.byId.values()];
}

type CardState = { status?: unknown; archivedAt?: unknown; deletedAt?: unknown };

const isPendingCard = (card: CardState): boolean => card.status === "pending" && !card.archivedAt && !card.deletedAt;

/** The gap's feedback summary; `cards` are the gap's feedback cards. Null when the gap does not exist. */
export async function outputGapFeedbackSummary(view: ContextView, gapId: string, cards: readonly CardState[] = []): Promise<OutputGapFeedbackSummary | null> {
  const [gap, taskSummary, routeSummary] = await Promise.all([
    view.record("outputGap", gapId), outputGapTaskSummary(view, gapId), outputGapRouteNodeSummaries(view, gapId),
  ]);
  if (!gap || !taskSummary || !routeSummary) return null;

  const tasks = new Targets("task");
  for (const relation of taskSummary.relationSummaries) {
    if (relation.linkSource !== "entityLink") continue;
    const own = relation.source.entityType === "outputGap" && relation.source.entityId === gapId;
    tasks.add(own ? relation.target : relation.source, "entityLink", relation.relationType);
  }
  const relatedTaskId = text(gap.relatedTaskId);
  if (relatedTaskId !== undefined) tasks.add(await view.summary("task", relatedTaskId), "fallbackField", TASK_FALLBACK_RELATION);

  const routeNodes = new Targets("routeNode");
  for (const entry of routeSummary.routeNodes) {
    // Entries without a link are the related field's node, merged below.
    if (entry.relationSummary) routeNodes.add({ ...entry.routeNode, entityType: "routeNode", entityId: entry.routeNodeId }, "entityLink", entry.relationType);
  }
  const relatedRouteNodeId = text(gap.relatedRouteNodeId);
  if (relatedRouteNodeId !== undefined) routeNodes.add(await view.summary("routeNode", relatedRouteNodeId), "fallbackField", ROUTE_NODE_FALLBACK_RELATION);

  const all = [...tasks.list(), ...routeNodes.list()];
  const warnings = new Set<string>();
  for (const entry of all) {
    if (entry.relationSource === "fallbackField") warnings.add(entry.targetType === "task" ? RELATED_TASK_FALLBACK_WARNING : ROUTE_NODE_FALLBACK_WARNING);
    if (entry.missing) {
      warnings.add(missingReferenceWarning(compact({
        sourceType: "outputGap", sourceId: gapId, targetType: entry.targetType, targetId: entry.targetId,
        reason: entry.target.missingReason === NO_RESOLVER ? "unsupported_target_type" as const : "target_not_found" as const, message: entry.target.missingReason,
      })));
    }
  }
  const pendingFeedbackCards = cards.filter(isPendingCard).length;
  const counts = {
    total: all.length, tasks: tasks.list().length, routeNodes: routeNodes.list().length,
    entityLinks: all.filter((entry) => entry.relationSource !== "fallbackField").length,
    fallbackFields: all.filter((entry) => entry.relationSource !== "entityLink").length,
    missingTargets: all.filter((entry) => entry.missing).length, pendingFeedbackCards,
  };
  return {
    outputGapId: gapId, tasks: tasks.list(), routeNodes: routeNodes.list(), counts, warnings: [...warnings],
    hasFeedback: counts.total > 0 || pendingFeedbackCards > 0,
  };
}
