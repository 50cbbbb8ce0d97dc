// The review core contract: project and period rules, formal targets and the review's
// "summarizes" links.
import type { PlanningReviewType } from "./reviewTypes";
import { textField } from "../row";

export const REVIEW_TARGET_TYPES = ["routeNode", "task", "experiment", "experimentRun", "literature"] as const;
export type ReviewTargetType = (typeof REVIEW_TARGET_TYPES)[number];

export interface ReviewTarget {
  targetType: string;
  targetId: string;
  description?: string;
  relationType?: string;
}

export interface NormalizedReviewTarget {
  targetType: ReviewTargetType;
  targetId: string;
  description?: string;
  relationType: "summarizes";
}

export interface ReviewCoreFields {
  projectId?: unknown;
  periodStart?: unknown;
  periodEnd?: unknown;
  periodLabel?: unknown;
  reviewType?: PlanningReviewType;
}

type LookupRecord = Record<string, unknown>;
/** Per target type, the records by id. */
export type ReviewTargetLookup = Partial<Record<string, Map<string, LookupRecord> | Record<string, LookupRecord>>>;

const isTargetType = (value: string): value is ReviewTargetType => REVIEW_TARGET_TYPES.some((type) => type === value);
const present = (value: unknown): boolean => value !== undefined && value !== null && value !== "";

function lookupRecord(lookup: ReviewTargetLookup, type: string, id: string): LookupRecord | undefined {
  const records = lookup[type];
  if (!records) return undefined;
  return records instanceof Map ? records.get(id) : Object.prototype.hasOwnProperty.call(records, id) ? records[id] : undefined;
}

/** Trimmed, checked and de-duplicated: a repeated target keeps its first position and its last content. */
export function normalizeReviewTargets(targets: readonly ReviewTarget[]): NormalizedReviewTarget[] {
  const byKey = new Map<string, NormalizedReviewTarget>();
  for (const target of targets) {
    const targetType = textField(target.targetType).trim();
    const targetId = textField(target.targetId).trim();
    if (targetType === "project") throw new Error("Review target contract violation: Project target must be expressed by Review.projectId.");
    if (!isTargetType(targetType)) throw new Error(`Review targetType is not supported: ${targetType}.`);
    if (targetId === "") throw new Error(`Review targetId is required for ${targetType}.`);
    if (target.relationType !== undefined && target.relationType !== "summarizes") {
      throw new Error(`Review target relationType must be summarizes: ${target.relationType}.`);
    }
    const normalized: NormalizedReviewTarget = { targetType, targetId, relationType: "summarizes" };
    if (target.description !== undefined) normalized.description = target.description;
    byKey.set(`${targetType}\u0000${targetId}`, normalized);
  }
  return [...byKey.values()];
}

export function validateReviewCore(review: ReviewCoreFields, targets: readonly ReviewTarget[], lookup: ReviewTargetLookup): { normalizedTargets: NormalizedReviewTarget[] } {
  const projectId = textField(review.projectId);
  if (projectId.trim() === "") throw new Error("Review core contract violation: projectId is required.");
  const hasStart = present(review.periodStart);
  const hasEnd = present(review.periodEnd);
  if (hasStart !== hasEnd) throw new Error("Review period contract violation: periodStart and periodEnd must be provided together.");
  if (hasStart && textField(review.periodStart) > textField(review.periodEnd)) {
    throw new Error("Review period contract violation: periodStart must not be later than periodEnd.");
  }
  if (textField(review.periodLabel).trim() !== "" && !hasStart) {
    throw new Error("Review period contract violation: periodLabel is display-only and cannot replace periodStart / periodEnd.");
  }
  const normalizedTargets = normalizeReviewTargets(targets);
  for (const { targetType, targetId } of normalizedTargets) {
    const record = lookupRecord(lookup, targetType, targetId);
    if (!record) throw new Error(`Review target contract violation: ${targetType} target ${targetId} is missing.`);
    const owner = record.projectId ?? record.primaryProjectId;
    if (owner !== projectId) throw new Error(`Review target contract violation: ${targetType} target ${targetId} must belong to project ${projectId}.`);
  }
  const count = (types: readonly string[]) => normalizedTargets.filter((target) => types.includes(target.targetType)).length;
  if (review.reviewType === "experiment_comparison" && count(["experiment", "experimentRun"]) < 2) {
    throw new Error("Review target contract violation: experiment_comparison requires at least 2 Experiment or ExperimentRun targets.");
  }
  if (review.reviewType === "literature_comparison" && count(["literature"]) < 2) {
    throw new Error("Review target contract violation: literature_comparison requires at least 2 Literature targets.");
  }
  return { normalizedTargets };
}

export interface EntityLinkFields {
  id?: unknown;
  sourceType?: unknown;
  sourceId?: unknown;
  targetType?: unknown;
  targetId?: unknown;
  relationType?: unknown;
}

export const isReviewSummarizesLink = (link: EntityLinkFields, reviewId: string): boolean =>
  link.sourceType === "review" && link.sourceId === reviewId && link.relationType === "summarizes" &&
  (link.targetType === "project" || isTargetType(textField(link.targetType)));

const idSafe = (value: string): string => value.replace(/[^A-Za-z0-9_-]/g, "_");

export const reviewTargetLinkId = (reviewId: string, targetType: string, targetId: string): string =>
  `review-target-${idSafe(reviewId)}-${targetType}-${idSafe(targetId)}`;

/** The description a target's link carries: the target's own, else one naming the review and the target. */
export const reviewTargetLinkDescription = (reviewId: string, target: NormalizedReviewTarget): string =>
  target.description ?? `Review ${reviewId} summarizes ${target.targetType}:${target.targetId}.`;

/** True when the review's links hold exactly these targets, in this order, with these descriptions. */
export function summarizesLinksMatch(reviewId: string, links: readonly (EntityLinkFields & { description?: unknown })[], targets: readonly NormalizedReviewTarget[]): boolean {
  const current = links.filter((link) => isReviewSummarizesLink(link, reviewId) && link.targetType !== "project");
  return current.length === targets.length && targets.every((target, index) => {
    const link = current[index];
    return link?.targetType === target.targetType && link.targetId === target.targetId && link.description === reviewTargetLinkDescription(reviewId, target);
  });
}

export interface ReviewTargetView {
  targetType: string;
  targetId: string;
  title?: unknown;
  status?: unknown;
  summary?: unknown;
  sourceBoundary: "directTarget";
  missing: boolean;
  warning?: string;
  linkId?: string;
  relationType?: string;
}

export function listReviewTargets(review: { id: string; projectId?: unknown }, links: readonly EntityLinkFields[], lookup: ReviewTargetLookup): ReviewTargetView[] {
  const views: ReviewTargetView[] = [];
  const seen = new Set<string>();
  const add = (targetType: string, targetId: string, link?: EntityLinkFields) => {
    const key = `${targetType}\u0000${targetId}`;
    if (seen.has(key)) return;
    seen.add(key);
    const record = lookupRecord(lookup, targetType, targetId);
    const view: ReviewTargetView = {
      targetType, targetId, title: record?.title, status: record?.status, summary: record?.summary, sourceBoundary: "directTarget", missing: !record,
    };
    if (!record) view.warning = `${targetType} target is missing: ${targetId}`;
    if (link) {
      view.linkId = textField(link.id);
      view.relationType = textField(link.relationType);
    }
    views.push(view);
  };
  add("project", textField(review.projectId));
  for (const link of links) {
    if (!isReviewSummarizesLink(link, review.id) || !isTargetType(textField(link.targetType))) continue;
    add(textField(link.targetType), textField(link.targetId), link);
  }
  return views;
}
