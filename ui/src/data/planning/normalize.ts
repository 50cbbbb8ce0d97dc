// Normalisation of planning snapshots: the common record fields and the per-list defaults, and the
// persistence form that never holds a review's second layer (that lives in the backend).
import { isCalendarDay, nowIso } from "../clock";
import { normalizeReviewOutline, normalizeReviewType } from "../review/reviewTypes";
import {
  defaultResearchDirection, PLANNING_LISTS, PLANNING_SCHEMA_VERSION, type PlanningRecord, type PlanningSnapshot,
} from "./envelope";
import type { Row } from "../row";

export type PlanningListName = (typeof PLANNING_LISTS)[number];

export const REVIEW_SECOND_LAYER_FIELDS = [
  "reviewType", "outlineSections", "structuredRevision", "descriptorIdentity", "structuredLifecycleEvidence", "structuredLifecycleStatus",
] as const;

const REVIEW_FIELDS = [
  "id", "title", "description", "projectId", "periodStart", "periodEnd", "periodLabel", "customFields", "aiMetadata", "archivedAt",
  "deletedAt", "source", "createdAt", "updatedAt", "reviewType", "outlineSections", "tags",
] as const;
const LINK_FIELDS = ["id", "sourceType", "sourceId", "targetType", "targetId", "relationType", "description", "createdAt", "updatedAt", "schemaVersion"] as const;
const CHANGE_FIELDS = ["id", "entityType", "entityId", "action", "note", "createdBy", "createdAt", "schemaVersion"] as const;

const missing = (value: unknown): boolean => value === undefined || value === null;
const setDefault = (record: Row, field: string, value: unknown): void => {
  if (missing(record[field])) record[field] = value;
};
const pick = (record: Row, fields: readonly string[]): Row => {
  const kept: Row = {};
  for (const field of fields) if (Object.prototype.hasOwnProperty.call(record, field)) kept[field] = record[field];
  return kept;
};

/** A trimmed "YYYY-MM-DD" naming a real day, or undefined. */
export function normalizeRouteDate(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match || !isCalendarDay(Number(match[1]), Number(match[2]), Number(match[3]))) return undefined;
  return text;
}

function setRouteDate(record: Row, field: string): void {
  const date = normalizeRouteDate(record[field]);
  if (date === undefined) delete record[field];
  else record[field] = date;
}

/** The route-node fields a record or patch names: dates checked, showInGantt true unless false. */
export function normalizeRouteNodeFields(record: Row): void {
  if ("startDate" in record) setRouteDate(record, "startDate");
  if ("endDate" in record) setRouteDate(record, "endDate");
  if ("showInGantt" in record) record.showInGantt = record.showInGantt !== false;
}

function commonFields(record: Row, now: string, schemaVersion: number): void {
  record.id = typeof record.id === "string" ? record.id : String(record.id ?? "");
  setDefault(record, "title", "");
  if (typeof record.title !== "string") record.title = String(record.title);
  record.tags = Array.isArray(record.tags) ? record.tags.filter((tag): tag is string => typeof tag === "string" && tag.trim() !== "") : [];
  setDefault(record, "createdAt", now);
  setDefault(record, "updatedAt", record.createdAt);
  setDefault(record, "source", "user");
  setDefault(record, "schemaVersion", schemaVersion);
}

const ORDERED: Partial<Record<PlanningListName, Row>> = {
  researchDirections: { status: "active" },
  projects: { directionId: "direction-default-research-planning", status: "planning", priority: "medium" },
  routeNodes: { nodeType: "other", status: "planned", captureState: "unscheduled" },
  routeCheckpoints: { status: "planned" },
  taskCheckpoints: { status: "planned" },
  researchRoutines: { frequency: "daily", targetType: "count", isActive: true },
  tasks: { taskType: "other", status: "todo", priority: "medium", timeBucket: "none", captureState: "unscheduled" },
};

function normalizeReview(input: Row, now: string): Row {
  const review = pick(input, REVIEW_FIELDS);
  commonFields(review, now, 3);
  review.schemaVersion = 3;
  const type = normalizeReviewType(review.reviewType);
  review.reviewType = type;
  review.outlineSections = normalizeReviewOutline(type, review.outlineSections);
  return review;
}

/** One record of a list with the common fields and the list's defaults; `index` is its position. */
export function normalizePlanningRecord(list: PlanningListName, input: Row, index: number, now: string): Row {
  if (list === "reviews") return normalizeReview(input, now);
  if (list === "entityLinks") {
    const link = pick(input, LINK_FIELDS);
    setDefault(link, "relationType", "related_to");
    setDefault(link, "createdAt", now);
    setDefault(link, "updatedAt", link.createdAt);
    setDefault(link, "schemaVersion", 1);
    return link;
  }
  if (list === "changeLogs") {
    const entry = pick(input, CHANGE_FIELDS);
    setDefault(entry, "createdBy", "system");
    setDefault(entry, "createdAt", now);
    setDefault(entry, "schemaVersion", 1);
    return entry;
  }
  const record: Row = { ...input };
  if (list === "routineCheckIns") setDefault(record, "title", "Routine check-in");
  commonFields(record, now, 1);
  const defaults = ORDERED[list];
  if (defaults) {
    for (const [field, value] of Object.entries(defaults)) setDefault(record, field, value);
    setDefault(record, "orderIndex", index);
  }
  if (list === "routeNodes") {
    record.showInGantt = record.showInGantt !== false;
    normalizeRouteNodeFields(record);
  }
  if (list === "routineCheckIns") {
    setDefault(record, "checkedAt", now);
    setDefault(record, "periodKey", "");
    setDefault(record, "count", 1);
  }
  if (list === "experimentSummaries") setDefault(record, "fileRefs", []);
  return record;
}

/** Fills the snapshot's members, the default direction and every record's fields. */
export function normalizePlanningData(data: Partial<PlanningSnapshot> | Row, now: string = nowIso()): PlanningSnapshot {
  const source = data as Row;
  const snapshot = {
    ...source,
    schemaVersion: typeof source.schemaVersion === "number" ? source.schemaVersion : PLANNING_SCHEMA_VERSION,
    app: "Vorlix",
    exportedAt: typeof source.exportedAt === "string" ? source.exportedAt : now,
  } as Row;
  for (const list of PLANNING_LISTS) {
    const records = Array.isArray(source[list]) ? (source[list] as unknown[]) : [];
    snapshot[list] = records
      .filter((record): record is Row => !!record && typeof record === "object" && !Array.isArray(record))
      .map((record, index) => normalizePlanningRecord(list, record, index, now));
  }
  if ((snapshot.researchDirections as Row[]).length === 0) (snapshot.researchDirections as Row[]).push(defaultResearchDirection(now));
  return snapshot as PlanningSnapshot;
}

export function stripReviewSecondLayerFields<T extends Row>(review: T): T {
  const stripped = { ...review };
  for (const field of REVIEW_SECOND_LAYER_FIELDS) delete stripped[field];
  return stripped;
}

export const stripReviewSecondLayerPatch = <T extends Row>(patch: T): T => stripReviewSecondLayerFields(patch);

export const hasReviewSecondLayerFields = (review: Row): boolean =>
  REVIEW_SECOND_LAYER_FIELDS.some((field) => Object.prototype.hasOwnProperty.call(review, field));

export function normalizePlanningPersistenceData(data: Partial<PlanningSnapshot> | Row, now: string = nowIso()): PlanningSnapshot {
  const snapshot = normalizePlanningData(data, now);
  snapshot.reviews = snapshot.reviews.map((review) => stripReviewSecondLayerFields(review) as PlanningRecord);
  return snapshot;
}
