// The project research trace: which records become events, the bounded selection, the segmented
// time axis with its ticks, and the placement of cards and markers.
import type { TextKey } from "../../i18n/types";
import { addDays, dayNumber, isValidDay, parseIsoDateTime } from "../../services/planningDates";
import { alignedTicks, granularityOf, type Granularity, tickLabel } from "./ganttModel";
import { type Row, textField } from "../../data/row";

const firstText = (...values: unknown[]): string => (values.find((v) => typeof v === "string" && v.trim() !== "") as string | undefined) ?? "";

export type Lane = "axis" | "upperOutcome" | "upperInsight" | "lowerProgress" | "lowerWork";
export type TraceVisibility = "pinned" | "hidden";
export const TRACE_TARGET_TYPES = [
  "review", "finding", "outputCandidate", "outputGap", "researchOutput", "route", "task", "experiment", "experimentRun", "literature", "resultItem",
] as const;
export type TraceTargetType = (typeof TRACE_TARGET_TYPES)[number];

interface Kind { lane: Lane; priority: string; display: number; label: TextKey }
export const EVENT_KINDS: Record<string, Kind> = {
  projectCreated: { lane: "axis", priority: "normal", display: 120, label: "projectResearchTraceEventProjectCreated" },
  researchOutputCreated: { lane: "upperOutcome", priority: "researchOutput", display: 110, label: "projectResearchTraceEventResearchOutputCreated" },
  candidateCreated: { lane: "upperOutcome", priority: "outputCandidate", display: 100, label: "projectResearchTraceEventCandidateCreated" },
  stageReviewRecorded: { lane: "upperInsight", priority: "normal", display: 90, label: "projectResearchTraceEventReviewRecorded" },
  findingCreated: { lane: "upperInsight", priority: "finding", display: 80, label: "projectResearchTraceEventFindingCreated" },
  routeStarted: { lane: "lowerProgress", priority: "normal", display: 70, label: "projectResearchTraceEventRouteStarted" },
  gapCreated: { lane: "upperInsight", priority: "normal", display: 60, label: "projectResearchTraceEventGapCreated" },
  resultItemCreated: { lane: "lowerWork", priority: "normal", display: 50, label: "projectResearchTraceEventResultItemCreated" },
  taskRecorded: { lane: "lowerProgress", priority: "normal", display: 40, label: "projectResearchTraceEventTaskRecorded" },
  reviewRecorded: { lane: "upperInsight", priority: "normal", display: 30, label: "projectResearchTraceEventReviewRecorded" },
  experimentRecorded: { lane: "lowerWork", priority: "normal", display: 20, label: "projectResearchTraceEventExperimentRecorded" },
  experimentRunRecorded: { lane: "lowerWork", priority: "normal", display: 20, label: "projectResearchTraceEventExperimentRunRecorded" },
  literatureRecorded: { lane: "lowerWork", priority: "normal", display: 10, label: "projectResearchTraceEventLiteratureRecorded" },
};

export interface ResearchTraceEvent {
  id: string; projectId: string; eventType: string; targetType: string; targetId: string; title: string; description: string;
  occurredAt: string; occurredAtPrecision: "day"; sourcePolicy: "pinned" | "auto"; displayState: "pinned" | "auto"; canBePinned: true;
  sourceModule: string; lane: Lane; priority: string; traceDisplayPriority: number; labelKey: TextKey; renderOrder: number;
  markerStackIndex: number; markerStackOffset: number; statusLabel: string; warning?: "futureDate";
}

export interface TraceWarning { code: string; message: string; eventType?: string; targetType?: string; targetId?: string }

export interface HiddenSummary {
  hiddenMissingDate: number; hiddenInvalidDate: number; hiddenFutureDate: number; hiddenArchivedOrDeleted: number; hiddenByProject: number;
  hiddenByDefaultPolicy: number; hiddenByPreference: number; overLimit: number;
}

export interface ResearchTraceSelection {
  projectId: string; projectTitle: string; generatedAt: string; rangeStart?: string; rangeEnd?: string; displayLimit: number; maxRenderableCount: number;
  defaultVisibleCount: number; visibleCount: number; totalCount: number; overflowCount: number; collapsedCount: number; isLimited: boolean;
  events: ResearchTraceEvent[]; hiddenSummary: HiddenSummary; warnings: TraceWarning[]; partial: boolean;
}

export interface TraceSources {
  project?: Row;
  routes?: Row[]; reviews?: Row[]; tasks?: Row[]; experiments?: Row[]; experimentRuns?: Row[]; literature?: Row[];
  resultItems?: Row[]; findings?: Row[]; outputCandidates?: Row[]; outputGaps?: Row[]; researchOutputs?: Row[];
  preferences?: { target_type: string; target_id: string; visibility: string; deleted_at?: unknown }[];
}

/** A route's default display: not archived, and its first dated day exists and is not after today. */
export function routeDisplayedByDefault(route: Row, today: string): boolean {
  if (route.status === "archived" || route.captureState === "archived") return false;
  const day = [route.startDate, route.completedAt, route.endDate].find((value) => typeof value === "string" && isValidDay(value)) as string | undefined;
  return day !== undefined && day <= today;
}

/** The preference write a checkbox state needs: reset to the default or store an explicit choice. */
export function checkboxPreferenceAction(defaultDisplayed: boolean, checked: boolean): "reset" | TraceVisibility {
  if (defaultDisplayed) return checked ? "reset" : "hidden";
  return checked ? "pinned" : "reset";
}

export function effectiveTraceDisplay(visibility: string | undefined, defaultDisplayed: boolean): boolean {
  if (visibility === "pinned") return true;
  if (visibility === "hidden") return false;
  return defaultDisplayed;
}

type DayCheck = { ok: true; day: string } | { ok: false; reason: "missing" | "invalid" };

/** The day of a source: the first ten characters when they are a real day followed by the end or "T". */
export function traceDay(source: unknown): DayCheck {
  if (typeof source !== "string" || source.trim() === "") return { ok: false, reason: "missing" };
  const head = source.slice(0, 10);
  if (!isValidDay(head) || (source.length > 10 && source[10] !== "T")) return { ok: false, reason: "invalid" };
  if (source.length > 10 && parseIsoDateTime(source) === undefined) return { ok: false, reason: "invalid" };
  return { ok: true, day: head };
}

export function compareImportance(a: ResearchTraceEvent, b: ResearchTraceEvent): number {
  if (a.traceDisplayPriority !== b.traceDisplayPriority) return b.traceDisplayPriority - a.traceDisplayPriority;
  if (a.occurredAt !== b.occurredAt) return a.occurredAt < b.occurredAt ? 1 : -1;
  if (a.displayState !== b.displayState) return a.displayState === "pinned" ? -1 : 1;
  const key = (e: ResearchTraceEvent) => [e.eventType, e.targetType, e.targetId, e.title].join(":");
  return key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0;
}

export const compareDate = (a: ResearchTraceEvent, b: ResearchTraceEvent): number =>
  a.occurredAt < b.occurredAt ? -1 : a.occurredAt > b.occurredAt ? 1 : compareImportance(a, b);

interface KindRule {
  list: keyof TraceSources; targetType: string; sourceModule: string; projectOf?: (r: Row) => unknown;
  archived: (r: Row) => boolean; include: (r: Row, pinned: boolean, today: string) => boolean;
  eventType: (r: Row) => string; day: (r: Row) => unknown; description: (r: Row) => unknown; title?: (r: Row) => unknown; status?: (r: Row) => unknown;
}

const deleted = (r: Row) => !!r.deletedAt;
const onlyPinned = (_r: Row, pinned: boolean) => pinned;
const always = () => true;

const RULES: KindRule[] = [
  {
    list: "routes", targetType: "route", sourceModule: "planning",
    archived: (r) => !!r.archivedAt || deleted(r) || r.status === "archived" || r.captureState === "archived",
    include: (r, pinned, today) => pinned || routeDisplayedByDefault(r, today),
    eventType: () => "routeStarted", day: (r) => firstText(r.startDate, r.completedAt, r.endDate), description: (r) => firstText(r.objective, r.expectedOutput),
  },
  {
    list: "reviews", targetType: "review", sourceModule: "planning", archived: (r) => !!r.archivedAt || deleted(r),
    include: (r, pinned) => r.reviewType === "stage" || pinned,
    eventType: () => "reviewRecorded", day: (r) => firstText(r.periodEnd, r.createdAt), description: (r) => firstText(r.periodLabel, r.description), status: (r) => r.reviewType,
  },
  {
    list: "tasks", targetType: "task", sourceModule: "planning", archived: (r) => !!r.archivedAt || deleted(r) || r.status === "archived", include: onlyPinned,
    eventType: () => "taskRecorded", day: (r) => firstText(r.completedAt, r.dueDate, r.scheduledDate, r.createdAt), description: (r) => firstText(r.resultNote, r.acceptanceCriteria),
  },
  { list: "findings", targetType: "finding", sourceModule: "outputConversion", archived: deleted, include: onlyPinned, eventType: () => "findingCreated", day: (r) => r.createdAt, description: (r) => r.summary },
  { list: "outputCandidates", targetType: "outputCandidate", sourceModule: "outputConversion", archived: deleted, include: always, eventType: () => "candidateCreated", day: (r) => r.createdAt, description: (r) => r.description },
  { list: "outputGaps", targetType: "outputGap", sourceModule: "outputConversion", archived: deleted, include: onlyPinned, eventType: () => "gapCreated", day: (r) => r.createdAt, description: (r) => r.description },
  {
    list: "researchOutputs", targetType: "researchOutput", sourceModule: "output", archived: (r) => deleted(r) || r.status === "archived", include: always,
    eventType: () => "researchOutputCreated", day: (r) => r.createdAt, description: (r) => r.description, title: (r) => firstText(r.outputName, r.title),
  },
  {
    list: "experiments", targetType: "experiment", sourceModule: "experiment", archived: (r) => deleted(r) || r.status === "archived", include: onlyPinned,
    eventType: () => "experimentRecorded", day: (r) => r.createdAt, description: (r) => firstText(r.resultSummary, r.purposeAndQuestion),
  },
  {
    list: "experimentRuns", targetType: "experimentRun", sourceModule: "experiment", archived: (r) => deleted(r) || r.status === "cancelled", include: onlyPinned,
    eventType: () => "experimentRunRecorded", day: (r) => firstText(r.completedAt, r.startedAt, r.createdAt), description: (r) => firstText(r.resultSummary, r.conditionSummary),
  },
  {
    list: "literature", targetType: "literature", sourceModule: "literature", projectOf: (r) => r.primaryProjectId,
    archived: (r) => deleted(r) || !!r.isArchived || !!r.archivedAt, include: onlyPinned,
    eventType: () => "literatureRecorded", day: (r) => r.createdAt, description: (r) => firstText(r.abstract, r.venue), status: (r) => r.readingStatus,
  },
  { list: "resultItems", targetType: "resultItem", sourceModule: "outputConversion", archived: deleted, include: onlyPinned, eventType: () => "resultItemCreated", day: (r) => r.createdAt, description: (r) => r.summary },
];

export const clipDescription = (value: unknown): string => {
  const trimmed = textField(value).trim();
  return trimmed.length > 160 ? `${trimmed.slice(0, 157)}...` : trimmed;
};

export const DEFAULT_VISIBLE_COUNT = 16;
export const RENDER_LIMIT = 70;

function makeEvent(projectId: string, eventType: string, kindKey: string, targetType: string, targetId: string, title: string, description: unknown, day: string, pinned: boolean, sourceModule: string, status: unknown, today: string): ResearchTraceEvent {
  const kind = EVENT_KINDS[kindKey] as Kind;
  const event: ResearchTraceEvent = {
    id: [eventType, targetType, targetId, day].join(":"), projectId, eventType, targetType, targetId, title, description: clipDescription(description),
    occurredAt: day, occurredAtPrecision: "day", sourcePolicy: pinned ? "pinned" : "auto", displayState: pinned ? "pinned" : "auto", canBePinned: true,
    sourceModule, lane: kind.lane, priority: kind.priority, traceDisplayPriority: kind.display, labelKey: kind.label, renderOrder: 0,
    markerStackIndex: 0, markerStackOffset: 0, statusLabel: textField(status),
  };
  if (day > today) event.warning = "futureDate";
  return event;
}

export function selectResearchTrace(projectId: string, sources: TraceSources, today: string, now: string, renderLimit = RENDER_LIMIT): ResearchTraceSelection {
  const limit = Math.max(renderLimit, DEFAULT_VISIBLE_COUNT);
  const hidden: HiddenSummary = {
    hiddenMissingDate: 0, hiddenInvalidDate: 0, hiddenFutureDate: 0, hiddenArchivedOrDeleted: 0, hiddenByProject: 0, hiddenByDefaultPolicy: 0, hiddenByPreference: 0, overLimit: 0,
  };
  const warnings: TraceWarning[] = [];
  const candidates: ResearchTraceEvent[] = [];
  const preferences = new Map<string, string>();
  for (const pref of sources.preferences ?? []) if (!pref.deleted_at) preferences.set(`${pref.target_type}:${pref.target_id}`, pref.visibility);

  const admit = (event: ResearchTraceEvent, source: unknown) => {
    const check = traceDay(source);
    if (!check.ok) {
      if (check.reason === "missing") {
        hidden.hiddenMissingDate += 1;
        warnings.push({ code: "missingDate", message: `${event.eventType} skipped because date is missing.`, eventType: event.eventType, targetType: event.targetType, targetId: event.targetId });
      } else {
        hidden.hiddenInvalidDate += 1;
        warnings.push({ code: "invalidDate", message: `${event.eventType} skipped because date is invalid: ${String(source)}.`, eventType: event.eventType, targetType: event.targetType, targetId: event.targetId });
      }
      return;
    }
    if (check.day > today) {
      hidden.hiddenFutureDate += 1;
      return;
    }
    const dated = { ...event, occurredAt: check.day, id: [event.eventType, event.targetType, event.targetId, check.day].join(":") };
    candidates.push(dated);
  };

  const project = sources.project;
  if (!project) warnings.push({ code: "missingProject", message: `Project was not found: ${projectId}.` });
  else {
    const event = makeEvent(projectId, "projectCreated", "projectCreated", "project", projectId, textField(project.title), firstText(project.description, project.objective), "", false, "planning", project.status, today);
    admit(event, project.createdAt);
  }

  for (const rule of RULES) {
    for (const record of (sources[rule.list] as Row[] | undefined) ?? []) {
      const owner = rule.projectOf ? rule.projectOf(record) : record.projectId;
      if (owner !== projectId) {
        hidden.hiddenByProject += 1;
        continue;
      }
      if (rule.archived(record)) {
        hidden.hiddenArchivedOrDeleted += 1;
        continue;
      }
      const visibility = preferences.get(`${rule.targetType}:${textField(record.id)}`);
      if (visibility === "hidden") {
        hidden.hiddenByPreference += 1;
        continue;
      }
      const pinned = visibility === "pinned";
      if (!rule.include(record, pinned, today)) {
        hidden.hiddenByDefaultPolicy += 1;
        continue;
      }
      const eventType = rule.eventType(record);
      const kindKey = eventType === "reviewRecorded" && record.reviewType === "stage" ? "stageReviewRecorded" : eventType;
      const event = makeEvent(
        projectId, eventType, kindKey, rule.targetType, textField(record.id), textField(rule.title ? rule.title(record) : record.title), rule.description(record), "",
        pinned, rule.sourceModule, rule.status ? rule.status(record) : record.status, today,
      );
      admit(event, rule.day(record));
    }
  }

  candidates.sort(compareDate);
  let kept = candidates;
  if (candidates.length > limit) {
    const nonCreation = candidates.filter((e) => e.eventType !== "projectCreated");
    const latest = new Set(nonCreation.slice(-DEFAULT_VISIBLE_COUNT));
    const must = candidates.filter((e) => e.eventType === "projectCreated" || latest.has(e) || e.traceDisplayPriority >= 90 || e.displayState === "pinned");
    let chosen: Set<ResearchTraceEvent>;
    if (must.length > limit) chosen = new Set([...must].sort(compareImportance).slice(0, limit));
    else {
      chosen = new Set(must);
      for (const e of candidates.filter((c) => !chosen.has(c)).sort(compareImportance)) {
        if (chosen.size >= limit) break;
        chosen.add(e);
      }
    }
    kept = candidates.filter((e) => chosen.has(e));
  }
  const dropped = candidates.length - kept.length;
  kept.forEach((event, index) => (event.renderOrder = index + 1));
  const stacks = new Map<string, ResearchTraceEvent[]>();
  for (const event of kept) {
    const key = `${event.occurredAt}|${event.lane}`;
    stacks.set(key, [...(stacks.get(key) ?? []), event]);
  }
  for (const stack of stacks.values()) [...stack].sort(compareImportance).forEach((event, index) => (event.markerStackIndex = index));
  if (dropped > 0) {
    hidden.overLimit = dropped;
    warnings.push({ code: "overLimit", message: `${dropped} research trace events were hidden by selector limit.` });
  }
  const firstDated = kept.find((e) => e.eventType !== "projectCreated");
  const selection: ResearchTraceSelection = {
    projectId, projectTitle: textField(project?.title), generatedAt: now, displayLimit: limit, maxRenderableCount: limit, defaultVisibleCount: DEFAULT_VISIBLE_COUNT,
    visibleCount: kept.length, totalCount: candidates.length, overflowCount: dropped, collapsedCount: dropped, isLimited: dropped > 0,
    events: kept, hiddenSummary: hidden, warnings, partial: !project || dropped > 0 || warnings.length > 0,
  };
  if (firstDated) {
    selection.rangeStart = firstDated.occurredAt;
    selection.rangeEnd = today > firstDated.occurredAt ? today : firstDated.occurredAt;
  }
  return selection;
}

// ---- display model

export type Density = "compact" | "standard" | "relaxed";
export const DENSITY_LIMIT: Record<Density, number> = { compact: 10, standard: 16, relaxed: 20 };
export type SegmentId = "history" | "middle" | "recent";

export interface TraceSegment { id: SegmentId; start: string; end: string; xFrom: number; xTo: number; limit: number; tickLimit: number }
export interface PlacedEvent { event: ResearchTraceEvent; segment: SegmentId; xRatioInSegment: number; xRatioOverall: number }
export interface TraceTick { id: string; segment: SegmentId; granularity: Granularity; day: string; x: number; label: string }

export interface TraceDisplayModel {
  rangeStart: string; rangeEnd: string; segments: TraceSegment[]; events: PlacedEvent[]; creation?: PlacedEvent; collapsedCount: number;
  datedCount: number; ticks: TraceTick[]; breaks: { id: string; x: number }[];
}

const FINER: Record<Granularity, Granularity> = { year: "quarter", quarter: "month", month: "week", week: "day", day: "day" };

const dayAt = (start: string, offsetDays: number): string => addDays(start, Math.floor(offsetDays));

function placeIn(segment: TraceSegment, day: string): number {
  const s = dayNumber(segment.start) as number;
  const e = dayNumber(segment.end) as number;
  if (e === s) return 0.5;
  return Math.min(1, Math.max(0, ((dayNumber(day) as number) - s) / (e - s)));
}

export function buildTraceDisplayModel(events: readonly ResearchTraceEvent[], density: Density, today: string): TraceDisplayModel {
  const creationEvent = events.find((e) => e.eventType === "projectCreated");
  const dated = events.filter((e) => e.eventType !== "projectCreated" && isValidDay(e.occurredAt)).sort(compareDate);
  const firstPast = dated.find((e) => e.occurredAt <= today);
  const rangeStart = firstPast ? firstPast.occurredAt : creationEvent && creationEvent.occurredAt <= today ? creationEvent.occurredAt : today;
  const rangeEnd = today;
  const startNo = dayNumber(rangeStart) as number;
  const length = (dayNumber(rangeEnd) as number) - startNo;
  const base = DENSITY_LIMIT[density];
  const historyEnd = dayAt(rangeStart, 0.55 * length);
  const middleEnd = dayAt(rangeStart, 0.85 * length);
  const segments: TraceSegment[] = [
    { id: "history", start: rangeStart, end: historyEnd, xFrom: 0, xTo: 2 / 7, limit: base, tickLimit: 3 },
    { id: "middle", start: historyEnd, end: middleEnd, xFrom: 2 / 7, xTo: 4 / 7, limit: base, tickLimit: 3 },
    { id: "recent", start: middleEnd, end: rangeEnd, xFrom: 4 / 7, xTo: 1, limit: Math.floor(base * 1.5), tickLimit: 5 },
  ];
  const segmentOf = (day: string): TraceSegment => (day <= historyEnd ? segments[0] : day <= middleEnd ? segments[1] : segments[2]) as TraceSegment;
  const place = (event: ResearchTraceEvent): PlacedEvent => {
    const segment = segmentOf(event.occurredAt);
    const ratio = placeIn(segment, event.occurredAt);
    return { event, segment: segment.id, xRatioInSegment: ratio, xRatioOverall: segment.xFrom + ratio * (segment.xTo - segment.xFrom) };
  };
  let collapsedCount = 0;
  const placed: PlacedEvent[] = [];
  for (const segment of segments) {
    const members = dated.filter((e) => segmentOf(e.occurredAt).id === segment.id).sort(compareImportance);
    collapsedCount += Math.max(0, members.length - segment.limit);
    const keptIds = new Set(members.slice(0, segment.limit));
    placed.push(...dated.filter((e) => keptIds.has(e)).map(place));
  }
  placed.sort((a, b) => compareDate(a.event, b.event));
  const model: TraceDisplayModel = {
    rangeStart, rangeEnd, segments, events: placed, collapsedCount, datedCount: dated.length,
    ticks: traceTicks(segments, placed, rangeStart, creationEvent?.occurredAt, today),
    breaks: [{ id: "history-middle", x: 2 / 7 }, { id: "middle-recent", x: 4 / 7 }],
  };
  if (creationEvent && isValidDay(creationEvent.occurredAt)) model.creation = place(creationEvent);
  return model;
}

function thin(days: string[], limit: number): string[] {
  if (days.length <= limit) return days;
  if (limit === 1) return [days[Math.floor((days.length - 1) / 2)] as string];
  return [...new Set(Array.from({ length: limit }, (_, i) => days[Math.round((i * (days.length - 1)) / (limit - 1))] as string))];
}

const SEGMENT_RANK: Record<SegmentId, number> = { history: 0, middle: 1, recent: 2 };
const wins = (a: TraceTick, b: TraceTick): boolean => SEGMENT_RANK[a.segment] > SEGMENT_RANK[b.segment] || (a.segment === b.segment && a.x > b.x);

export function traceTicks(segments: readonly TraceSegment[], placed: readonly PlacedEvent[], rangeStart: string, creationDay: string | undefined, today: string): TraceTick[] {
  const end = rangeStart && segments[2] && segments[2].end < today ? segments[2].end : today;
  const displayed = placed.map((p) => p.event.occurredAt).filter((d) => d <= end).sort();
  const start = displayed[0] ?? (rangeStart <= end ? rangeStart : creationDay && creationDay <= end ? creationDay : end);
  const coarse = granularityOf(start, end);
  const spansYears = start.slice(0, 4) !== end.slice(0, 4);
  const all: TraceTick[] = [];
  for (const segment of segments) {
    const g = segment.id === "recent" ? FINER[coarse] : coarse;
    const from = segment.start < start ? start : segment.start > end ? end : segment.start;
    const to = segment.end > end ? end : segment.end < start ? start : segment.end;
    let days: string[];
    if (g === "day" || g === "week") {
      days = [from];
      for (let d = addDays(from, g === "day" ? 1 : 7); d < to; d = addDays(d, g === "day" ? 1 : 7)) days.push(d);
    } else days = [from, ...alignedTicks(g, from, (d) => d >= to)];
    days.push(to);
    days = thin([...new Set(days)].sort(), segment.tickLimit);
    for (const day of days) {
      const x = segment.xFrom + placeIn(segment, day) * (segment.xTo - segment.xFrom);
      all.push({ id: `${segment.id}:${g}:${day}`, segment: segment.id, granularity: g, day, x, label: tickLabel(day, g, spansYears) });
    }
  }
  const byDay = new Map<string, TraceTick>();
  for (const tick of all) {
    const held = byDay.get(tick.day);
    if (!held || wins(tick, held)) byDay.set(tick.day, tick);
  }
  const byLabel = new Map<string, TraceTick>();
  for (const tick of byDay.values()) {
    const held = byLabel.get(tick.label);
    if (!held || wins(tick, held)) byLabel.set(tick.label, tick);
  }
  const sorted = [...byLabel.values()].sort((a, b) => a.x - b.x || (a.day < b.day ? -1 : 1));
  const kept: TraceTick[] = [];
  for (const tick of sorted) {
    const last = kept[kept.length - 1];
    if (last && tick.x - last.x < 0.018) {
      if (wins(tick, last)) kept[kept.length - 1] = tick;
      continue;
    }
    kept.push(tick);
  }
  return kept;
}

// ---- card layout

export const CARD_WIDTH = 190;
export const SLOT_PITCH = 222;
const CONTENT_WIDTH = 3000;
const LEFT_PADDING = 96;
const HALF_GAP = 12;
const MARKER_BUCKET = 24;
const MARKER_SPREAD = 15;
export const LANE_TOP: Record<Lane, number> = { upperOutcome: 8, upperInsight: 86, axis: 160, lowerProgress: 244, lowerWork: 318 };
const PARTNER: Partial<Record<Lane, Lane>> = { upperOutcome: "upperInsight", upperInsight: "upperOutcome", lowerProgress: "lowerWork", lowerWork: "lowerProgress" };
const SHARES: Record<SegmentId, number> = { history: 2 / 7, middle: 2 / 7, recent: 3 / 7 };

export interface LayoutSegment { id: SegmentId; left: number; width: number; usableStart: number; usableEnd: number; slotCount: number }
export interface LayoutCard { eventId: string; lane: Lane; left: number; top: number; center: number }
export interface LayoutMarker { eventId: string; x: number; z: number }
export interface ResearchTraceLayout { width: number; segments: LayoutSegment[]; cards: LayoutCard[]; markers: LayoutMarker[]; overflowCount: number; ticks: { tick: TraceTick; x: number }[]; breaks: number[] }

export function layoutResearchTrace(model: TraceDisplayModel): ResearchTraceLayout {
  const ids: SegmentId[] = ["history", "middle", "recent"];
  const segments: LayoutSegment[] = [];
  let left = 0;
  ids.forEach((id, index) => {
    const before = (index === 0 ? LEFT_PADDING : HALF_GAP);
    const after = index < ids.length - 1 ? HALF_GAP : 0;
    const usable = Math.max(SLOT_PITCH, CONTENT_WIDTH * SHARES[id] - before - after);
    const slotCount = Math.max(1, Math.round(usable / SLOT_PITCH));
    const width = slotCount * SLOT_PITCH + before + after;
    segments.push({ id, left, width, usableStart: left + before, usableEnd: left + width - after, slotCount });
    left += width;
  });
  const width = left;
  const seg = (id: SegmentId) => segments.find((s) => s.id === id) as LayoutSegment;
  const anchorOf = (p: PlacedEvent) => {
    const s = seg(p.segment);
    return s.usableStart + p.xRatioInSegment * (s.usableEnd - s.usableStart);
  };
  const slotCentres = (s: LayoutSegment): number[] => {
    const first = s.usableStart + 95;
    const last = s.usableEnd - 95;
    if (s.slotCount === 1 || last < first + SLOT_PITCH) return [(s.usableStart + s.usableEnd) / 2];
    const centres: number[] = [];
    for (let c = first; c <= last + 0.0001; c += SLOT_PITCH) centres.push(c);
    return centres;
  };

  const markers: LayoutMarker[] = [];
  const groups = new Map<string, PlacedEvent[]>();
  for (const p of model.events) {
    if (p.event.lane === "axis") continue;
    const key = `${p.segment}|${Math.round((anchorOf(p) / width) * width / MARKER_BUCKET)}`;
    groups.set(key, [...(groups.get(key) ?? []), p]);
  }
  for (const group of groups.values()) {
    const ordered = [...group].sort((a, b) => compareImportance(a.event, b.event));
    ordered.forEach((p, index) => {
      const s = seg(p.segment);
      let offset = 0;
      if (ordered.length === 2) offset = index === 0 ? -7.5 : 7.5;
      else if (ordered.length > 2) offset = -MARKER_SPREAD + (2 * MARKER_SPREAD * index) / (ordered.length - 1);
      const x = Math.min(s.usableEnd, Math.max(s.usableStart, anchorOf(p) + offset));
      markers.push({ eventId: p.event.id, x, z: Math.max(4, 40 - p.event.markerStackIndex) });
    });
  }

  const cards: LayoutCard[] = [];
  let overflowCount = 0;
  for (const s of segments) {
    const centres = slotCentres(s);
    const taken = new Map<Lane, Set<number>>();
    const members = model.events
      .filter((p) => p.segment === s.id && p.event.lane !== "axis")
      .sort((a, b) => compareImportance(a.event, b.event) || a.event.renderOrder - b.event.renderOrder || (a.event.id < b.event.id ? -1 : 1));
    for (const p of members) {
      const anchor = anchorOf(p);
      let placed = false;
      for (const lane of [p.event.lane, PARTNER[p.event.lane]].filter((l): l is Lane => !!l)) {
        const used = taken.get(lane) ?? new Set<number>();
        let best = -1;
        centres.forEach((c, index) => {
          if (used.has(index)) return;
          if (best < 0 || Math.abs(c - anchor) < Math.abs((centres[best] as number) - anchor)) best = index;
        });
        if (best >= 0) {
          used.add(best);
          taken.set(lane, used);
          const center = centres[best] as number;
          cards.push({ eventId: p.event.id, lane, center, left: center - CARD_WIDTH / 2, top: LANE_TOP[lane] });
          placed = true;
          break;
        }
      }
      if (!placed) overflowCount += 1;
    }
  }

  const ticks = model.ticks.map((tick) => {
    const s = seg(tick.segment);
    const modelSegment = model.segments.find((m) => m.id === tick.segment) as TraceSegment;
    const ratio = (tick.x - modelSegment.xFrom) / (modelSegment.xTo - modelSegment.xFrom);
    return { tick, x: s.usableStart + ratio * (s.usableEnd - s.usableStart) };
  });
  return { width, segments, cards, markers, overflowCount, ticks, breaks: [seg("history").left + seg("history").width, seg("middle").left + seg("middle").width] };
}
