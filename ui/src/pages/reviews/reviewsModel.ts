// Pure rules of the Reviews page: the record list and its time ranges, display titles, the editor
// form and its pickers, the save checks and how a failed save or delete reads to the user.
import { type FormMode, optionalFields, touchedFields } from "../../data/editPatch";
import type { WriteFeedback } from "../../data/writeFeedback";
import type { TextKey } from "../../i18n/types";
import { refusalOf, type Refusal } from "../../shell/refusal";
import { createEmptyReviewOutline, normalizeReviewOutline, type OutlineSection, type PlanningReviewType } from "../../data/review/reviewTypes";
import { addDays, isValidDay, localDayOfValue, mondayOf, pad2, parseIsoDateTime } from "../../services/planningDates";
import type { RouteDisplay, TaskDisplay } from "../../services/planningSummaries";
import { type Row, textField } from "../../data/row";

const trimmed = (value: unknown): string => textField(value).trim();
const unique = (ids: readonly string[]): string[] => [...new Set(ids.map((id) => id.trim()).filter((id) => id !== ""))];

// ---- list, time ranges and titles

export type ReviewTimeRange = "all" | "this_week" | "this_month" | "last_30_days" | "this_quarter";
export const REVIEW_TIME_RANGES: readonly ReviewTimeRange[] = ["all", "this_week", "this_month", "last_30_days", "this_quarter"];

const quarterStart = (today: string): string => `${today.slice(0, 4)}-${pad2(Math.floor((Number(today.slice(5, 7)) - 1) / 3) * 3 + 1)}-01`;

/** Inclusive local-day bounds of a range ending today; undefined for "all". */
export function reviewRangeBounds(range: ReviewTimeRange, today: string): { from: string; to: string } | undefined {
  switch (range) {
    case "this_week": return { from: mondayOf(today), to: today };
    case "this_month": return { from: `${today.slice(0, 7)}-01`, to: today };
    case "last_30_days": return { from: addDays(today, -29), to: today };
    case "this_quarter": return { from: quarterStart(today), to: today };
    default: return undefined;
  }
}

/** periodEnd, else periodStart, else updatedAt, else createdAt. */
export const reviewDateKey = (review: Row): string =>
  [review.periodEnd, review.periodStart, review.updatedAt, review.createdAt].map(trimmed).find((value) => value !== "") ?? "";

/** A date or date-time as milliseconds; a ten-character date is local midnight. */
function instantOf(value: string): number | undefined {
  if (isValidDay(value)) {
    const [y, m, d] = value.split("-").map(Number) as [number, number, number];
    return new Date(y, m - 1, d).getTime();
  }
  return parseIsoDateTime(value);
}

/** Whether the review's span (period start to end, each falling back to the date key) overlaps the range. */
export function reviewInRange(review: Row, range: ReviewTimeRange, today: string): boolean {
  const bounds = reviewRangeBounds(range, today);
  if (!bounds) return true;
  const key = reviewDateKey(review);
  const start = localDayOfValue(trimmed(review.periodStart) || key);
  const end = localDayOfValue(trimmed(review.periodEnd) || key);
  if (!start || !end) return false;
  return start <= bounds.to && end >= bounds.from;
}

export function filterReviewList<T extends Row>(entries: readonly T[], filter: { projectId?: string; reviewType: string; timeRange: ReviewTimeRange }, today: string): T[] {
  const keyed = entries
    .filter((entry) => entry.projectId === filter.projectId)
    .filter((entry) => filter.reviewType === "all" || entry.reviewType === filter.reviewType)
    .filter((entry) => reviewInRange(entry, filter.timeRange, today))
    .map((entry) => ({ entry, at: instantOf(reviewDateKey(entry)) ?? Number.NEGATIVE_INFINITY }));
  return keyed.sort((a, b) => b.at - a.at).map(({ entry }) => entry);
}

/** The first sentence of a text: up to and with the first "。", ".", "!" or "?", or up to a line break. */
export function firstSentence(value: string): string {
  const content = value.trim();
  const match = /[。.!?]|\r?\n/.exec(content);
  if (!match) return content;
  return (match[0].includes("\n") ? content.slice(0, match.index) : content.slice(0, match.index + 1)).trim();
}

/** The trimmed title, else the period label, the first outline sentence, the id, createdAt; undefined when none. */
export function reviewDisplayTitle(review: Row): string | undefined {
  const sections = Array.isArray(review.outlineSections) ? (review.outlineSections as OutlineSection[]) : [];
  const firstContent = sections.map((section) => trimmed(section?.content)).find((content) => content !== "");
  return [trimmed(review.title), trimmed(review.periodLabel), firstContent ? firstSentence(firstContent) : "", trimmed(review.id), trimmed(review.createdAt)].find((value) => value !== "");
}

/** The first ten characters of updatedAt, else createdAt. */
export const reviewListDate = (review: Row): string => (trimmed(review.updatedAt) || trimmed(review.createdAt)).slice(0, 10);

/** The selected review when listed, else the first listed review with a structured state. */
export function chooseSelectedReview(list: readonly Row[], selectedId: string | undefined): string | undefined {
  if (selectedId && list.some((entry) => entry.id === selectedId)) return selectedId;
  return list.find((entry) => entry.structuredStateStatus === "available")?.id as string | undefined;
}

/** The review a freshly loaded catalog will select under these filters, when that changes the selection; else undefined. */
export function selectionAfterLoad<T extends Row>(
  entries: readonly T[], filter: { projectId?: string; reviewType: string; timeRange: ReviewTimeRange }, today: string, selectedId: string | undefined,
): string | undefined {
  const next = chooseSelectedReview(filterReviewList(entries, filter, today), selectedId);
  return next === selectedId ? undefined : next;
}

// ---- the editor form

export interface ReviewForm {
  title: string;
  description: string;
  projectId: string;
  reviewType: PlanningReviewType;
  periodStart: string;
  periodEnd: string;
  periodLabel: string;
  researchTraceDisplayChecked: boolean;
  outlineSections: OutlineSection[];
  routeNodeIds: string[];
  taskIds: string[];
  experimentIds: string[];
  experimentRunIds: string[];
  literatureIds: string[];
}

export type SelectionField = "routeNodeIds" | "taskIds" | "experimentIds" | "experimentRunIds" | "literatureIds";
export const SELECTION_TARGETS: readonly [SelectionField, string][] = [
  ["routeNodeIds", "routeNode"], ["taskIds", "task"], ["experimentIds", "experiment"], ["experimentRunIds", "experimentRun"], ["literatureIds", "literature"],
];

export const newReviewForm = (projectId: string): ReviewForm => ({
  title: "", description: "", projectId, reviewType: "stage", periodStart: "", periodEnd: "", periodLabel: "", researchTraceDisplayChecked: true,
  outlineSections: createEmptyReviewOutline("stage"), routeNodeIds: [], taskIds: [], experimentIds: [], experimentRunIds: [], literatureIds: [],
});

/** The form of a stored review and its target summaries (missing targets left out). */
export function formFromReview(review: Row, targets: readonly { targetType: string; targetId: string; missing?: boolean }[]): ReviewForm {
  const type = (review.reviewType as PlanningReviewType | undefined) ?? "stage";
  const ids = (kind: string) => unique(targets.filter((target) => target.targetType === kind && !target.missing).map((target) => target.targetId));
  const form: ReviewForm = {
    title: textField(review.title), description: textField(review.description), projectId: textField(review.projectId), reviewType: type,
    periodStart: textField(review.periodStart).slice(0, 10), periodEnd: textField(review.periodEnd).slice(0, 10), periodLabel: textField(review.periodLabel),
    researchTraceDisplayChecked: type === "stage", outlineSections: normalizeReviewOutline(type, review.outlineSections),
    routeNodeIds: [], taskIds: [], experimentIds: [], experimentRunIds: [], literatureIds: [],
  };
  for (const [field, kind] of SELECTION_TARGETS) form[field] = ids(kind);
  return form;
}

/** Another type's sections, keeping the contents of keys both types have; the trace box follows the type. */
export function changeReviewType(form: ReviewForm, type: PlanningReviewType): ReviewForm {
  const contents = new Map(form.outlineSections.map((section) => [section.key, section.content]));
  const outlineSections = createEmptyReviewOutline(type).map((section) => ({ key: section.key, content: contents.get(section.key) ?? "" }));
  return { ...form, reviewType: type, outlineSections, researchTraceDisplayChecked: type === "stage" };
}

export interface PlanningOptions {
  routes: readonly Pick<RouteDisplay, "id" | "projectId">[];
  tasks: readonly Pick<TaskDisplay, "id" | "projectId" | "routeNodeId">[];
}

/** Only routes and tasks of the new project stay ticked; experiment, run and literature ticks go. */
export function changeReviewProject(form: ReviewForm, projectId: string, options: PlanningOptions): ReviewForm {
  if (projectId === form.projectId) return form;
  const routesOf = new Set(options.routes.filter((route) => route.projectId === projectId).map((route) => route.id));
  const tasksOf = new Set(options.tasks.filter((task) => task.projectId === projectId).map((task) => task.id));
  return {
    ...form, projectId, routeNodeIds: form.routeNodeIds.filter((id) => routesOf.has(id)), taskIds: form.taskIds.filter((id) => tasksOf.has(id)),
    experimentIds: [], experimentRunIds: [], literatureIds: [],
  };
}

const toggled = (ids: readonly string[], id: string, on: boolean): string[] => (on ? unique([...ids, id]) : ids.filter((other) => other !== id));

/** Ticking a route or task moves the form to its project first. */
export function tickPlanningTarget(form: ReviewForm, kind: "routeNodeIds" | "taskIds", item: { id: string; projectId: string }, on: boolean, options: PlanningOptions): ReviewForm {
  const moved = on && item.projectId && item.projectId !== form.projectId ? changeReviewProject(form, item.projectId, options) : form;
  return { ...moved, [kind]: toggled(moved[kind], item.id, on) };
}

export const tickTarget = (form: ReviewForm, field: SelectionField, id: string, on: boolean): ReviewForm => ({ ...form, [field]: toggled(form[field], id, on) });

/** Clear empties the texts and periods and resets the trace box; selections stay. */
export const clearReviewForm = (form: ReviewForm): ReviewForm => ({
  ...form, title: "", description: "", periodStart: "", periodEnd: "", periodLabel: "", researchTraceDisplayChecked: form.reviewType === "stage",
  outlineSections: form.outlineSections.map((section) => ({ ...section, content: "" })),
});

// ---- pickers

const isLive = (record: Row): boolean => !record.deletedAt;

export const pickerRoutes = <T extends Pick<RouteDisplay, "projectId">>(routes: readonly T[], projectId: string): T[] => routes.filter((route) => route.projectId === projectId);

export function pickerTasks<T extends Pick<TaskDisplay, "id" | "projectId" | "routeNodeId">>(tasks: readonly T[], projectId: string, routeIds: readonly string[], taskIds: readonly string[]): T[] {
  const own = tasks.filter((task) => task.projectId === projectId);
  if (routeIds.length === 0) return own;
  return own.filter((task) => routeIds.includes(task.routeNodeId) || taskIds.includes(task.id));
}

export const pickerExperiments = (experiments: readonly Row[], projectId: string): Row[] =>
  experiments.filter((experiment) => isLive(experiment) && experiment.projectId === projectId);

export function pickerRuns(runs: readonly Row[], experiments: readonly Row[], projectId: string): Row[] {
  const parents = new Set(experiments.map((experiment) => textField(experiment.id)));
  return runs.filter((run) => isLive(run) && parents.has(textField(run.experimentId)) && (!trimmed(run.projectId) || run.projectId === projectId));
}

export const pickerLiterature = (literature: readonly Row[], projectId: string): Row[] =>
  literature.filter((entry) => isLive(entry) && (!trimmed(entry.primaryProjectId) || entry.primaryProjectId === projectId));

export type PickerTime = "all" | "this_month" | "this_quarter" | "unscheduled";
export type PickerKind = "routes" | "tasks" | "experiments" | "runs" | "literature";

export interface PickerFilter {
  status: string;
  time: PickerTime;
  keyword: string;
  priority: string;
  rating: string;
  tag: string;
  readingStatus: string;
  importance: string;
  selectedOnly: boolean;
}

export const DEFAULT_PICKER_FILTER: PickerFilter = { status: "", time: "all", keyword: "", priority: "", rating: "", tag: "", readingStatus: "", importance: "", selectedOnly: false };

export const isDefaultFilter = (filter: PickerFilter): boolean =>
  (Object.keys(DEFAULT_PICKER_FILTER) as (keyof PickerFilter)[]).every((key) => filter[key] === DEFAULT_PICKER_FILTER[key]);

export const PICKER_OPTIONS = {
  routeStatus: ["planned", "in_progress", "blocked", "completed", "archived"],
  taskStatus: ["todo", "doing", "delayed", "blocked", "done", "cancelled", "archived"],
  experimentStatus: ["planned", "running", "completed", "paused", "failed", "archived"],
  rating: ["excellent", "good", "usable", "inconclusive", "failed", "unrated"],
  runStatus: ["planned", "running", "completed", "paused", "failed", "cancelled"],
  readingStatus: ["unread", "skimmed", "reading", "intensive_read", "summarized", "reused", "discarded", "archived"],
  importance: ["core", "important", "useful", "background", "low", "uncertain", "unset"],
  time: ["all", "this_month", "this_quarter", "unscheduled"],
} as const;

/** Whether an item dated from start to end matches the time filter (ten-character dates are local days). */
export function timeFilterMatches(start: unknown, end: unknown, time: PickerTime, today: string): boolean {
  if (time === "all") return true;
  const from = trimmed(start);
  const to = trimmed(end);
  if (time === "unscheduled") return !from && !to;
  if (!from && !to) return false;
  const startDay = localDayOfValue(from || to);
  const endDay = localDayOfValue(to || from);
  if (!startDay || !endDay) return false;
  const rangeStart = time === "this_month" ? `${today.slice(0, 7)}-01` : quarterStart(today);
  const [y, m] = rangeStart.split("-").map(Number) as [number, number];
  const months = time === "this_month" ? 1 : 3;
  const rangeEnd = addDays(`${String(y + Math.floor((m - 1 + months) / 12)).padStart(4, "0")}-${pad2(((m - 1 + months) % 12) + 1)}-01`, -1);
  return startDay <= rangeEnd && endDay >= rangeStart;
}

const listOf = (value: unknown): string[] =>
  Array.isArray(value) ? value.flatMap((item) => (typeof item === "string" ? [item] : item && typeof item === "object" ? [textField((item as Row).name)] : [])) : typeof value === "string" ? [value] : [];

const keywordMatches = (needle: string, fields: readonly unknown[]): boolean => {
  const wanted = needle.trim().toLowerCase();
  return !wanted || fields.flatMap(listOf).some((field) => field.toLowerCase().includes(wanted));
};

const tagMatches = (tag: string, tags: unknown): boolean => !tag || listOf(tags).some((item) => item.toLowerCase() === tag.toLowerCase());

/** The distinct tags of the records ignoring case, sorted. */
export function tagOptions(records: readonly Row[]): string[] {
  const seen = new Map<string, string>();
  for (const tag of records.flatMap((record) => listOf(record.tags))) if (!seen.has(tag.toLowerCase())) seen.set(tag.toLowerCase(), tag);
  return [...seen.values()].sort((a, b) => a.localeCompare(b));
}

/** The items of a picker that pass its filter. */
export function filterPicker(kind: PickerKind, items: readonly Row[], filter: PickerFilter, selected: readonly string[], today: string): Row[] {
  return items.filter((item) => {
    if (filter.selectedOnly && !selected.includes(textField(item.id))) return false;
    switch (kind) {
      case "routes":
        return (!filter.status || item.status === filter.status) && timeFilterMatches(item.startDate, item.endDate, filter.time, today) &&
          keywordMatches(filter.keyword, [item.title, item.description, item.expectedOutput]);
      case "tasks":
        return (!filter.status || item.planningStatus === filter.status || item.status === filter.status) && (!filter.priority || item.priority === filter.priority) &&
          timeFilterMatches(item.startDate, item.endDate, filter.time, today);
      case "experiments":
        return (!filter.status || item.status === filter.status) && tagMatches(filter.tag, item.tags) &&
          (!filter.rating || (filter.rating === "unrated" ? !trimmed(item.rating) : item.rating === filter.rating));
      case "runs":
        return (!filter.status || item.status === filter.status) && tagMatches(filter.tag, item.tags) && timeFilterMatches(item.startedAt, item.completedAt, filter.time, today);
      case "literature":
        return (!filter.readingStatus || item.readingStatus === filter.readingStatus) &&
          (!filter.importance || (filter.importance === "unset" ? !trimmed(item.importance) : item.importance === filter.importance)) &&
          keywordMatches(filter.keyword, [item.title, item.authors, item.keywords, item.tags, item.venue, item.doi]);
      default:
        return true;
    }
  });
}

// ---- save checks and the record sent

export type ReviewFormProblem =
  | "projectRequired" | "optionsLoading" | "optionsFailed" | "periodPair" | "periodOrder" | "periodicPeriod" | "experimentComparison" | "literatureComparison" | "invalidTargets";

export interface SaveContext {
  projectIds: ReadonlySet<string>;
  optionsLoading: boolean;
  optionsFailed: boolean;
  /** Every loaded item by kind, of any project. */
  known: Readonly<Record<SelectionField, ReadonlySet<string>>>;
  /** The items of the form's project that may be targets, by kind. */
  valid: Readonly<Record<SelectionField, ReadonlySet<string>>>;
}

/** The form with its selections reduced to loaded items, or the first problem in the page's order. */
export function checkReviewForm(form: ReviewForm, context: SaveContext): { form: ReviewForm } | { problem: ReviewFormProblem } {
  const reduced = { ...form };
  for (const [field] of SELECTION_TARGETS) reduced[field] = unique(form[field]).filter((id) => context.known[field].has(id));
  if (!reduced.projectId || !context.projectIds.has(reduced.projectId)) return { problem: "projectRequired" };
  if (context.optionsLoading) return { problem: "optionsLoading" };
  if (context.optionsFailed) return { problem: "optionsFailed" };
  const start = reduced.periodStart.trim();
  const end = reduced.periodEnd.trim();
  if (!!start !== !!end || (reduced.periodLabel.trim() && !start)) return { problem: "periodPair" };
  if (start && end && start > end) return { problem: "periodOrder" };
  if (reduced.reviewType === "periodic" && (!start || !end)) return { problem: "periodicPeriod" };
  if (reduced.reviewType === "experiment_comparison" && reduced.experimentIds.length + reduced.experimentRunIds.length < 2) return { problem: "experimentComparison" };
  if (reduced.reviewType === "literature_comparison" && reduced.literatureIds.length < 2) return { problem: "literatureComparison" };
  if (SELECTION_TARGETS.some(([field]) => reduced[field].some((id) => !context.valid[field].has(id)))) return { problem: "invalidTargets" };
  return { form: reduced };
}

/** The object sections a comparison problem opens. */
export const sectionsOfProblem = (problem: ReviewFormProblem): SelectionField[] =>
  problem === "experimentComparison" ? ["experimentIds", "experimentRunIds"] : problem === "literatureComparison" ? ["literatureIds"] : [];

// The period's two dates are checked against each other, so a change to either sends both.
const PERIOD: readonly (keyof ReviewForm)[] = ["periodStart", "periodEnd"];

/**
 * The record a save sends: optional texts absent when empty, targets in kind order. Editing sends an
 * emptied description or period field as cleared, and of the other fields only those changed since
 * the form was filled (`opened`), so a stored date the form shows cut to its day stays as stored.
 */
export function reviewRecordOfForm(form: ReviewForm, mode: FormMode, opened?: ReviewForm): Row {
  const record: Row = { title: form.title.trim(), projectId: form.projectId, reviewType: form.reviewType, outlineSections: form.outlineSections };
  Object.assign(record, optionalFields({ description: form.description, periodStart: form.periodStart, periodEnd: form.periodEnd, periodLabel: form.periodLabel }, mode));
  record.targets = SELECTION_TARGETS.flatMap(([field, targetType]) => form[field].map((targetId) => ({ targetType, targetId })));
  return touchedFields(record, form, mode === "edit" ? opened : undefined, { periodStart: PERIOD, periodEnd: PERIOD });
}

// ---- failures

export type SaveFailureText =
  | "experimentComparison" | "literatureComparison" | "invalidTargets" | "periodOrder" | "projectUnavailable" | "projectRequired" | "dataChanged"
  | "targetsNotSaved" | "manuscriptIncomplete" | "creationUnavailable" | "invalidObjects" | "saveFailed";

const SAVE_FAILURES: readonly [readonly string[], SaveFailureText][] = [
  [["experiment_comparison requires"], "experimentComparison"],
  [["literature_comparison requires"], "literatureComparison"],
  [["must belong to project", "target is missing", "target contract violation"], "invalidTargets"],
  [["periodStart must not be later than periodEnd"], "periodOrder"],
  [["PLANNING_AUTHORITY_PROJECT_", "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH"], "projectUnavailable"],
  [["projectId", "project target"], "projectRequired"],
  [["REPOSITORY_REVISION_STALE", "REPOSITORY_EPOCH_MISMATCH", "PLANNING_SNAPSHOT_REVISION_STALE", "PLANNING_SNAPSHOT_EPOCH_STALE", "PLANNING_AUTHORITY_CHANGED"], "dataChanged"],
  [["PLANNING_REVIEW_TARGET_LINK_", "planning-review-target-links-replace"], "targetsNotSaved"],
  [["PROVISIONING_"], "manuscriptIncomplete"],
  [["PLANNING_AUTHORITY_", "AUTHORITY_LEASE_", "FILE_REF_OWNER_NOT_FOUND"], "creationUnavailable"],
  [["scope contract", "target contract", "period contract"], "invalidObjects"],
];

/** The text a failed save shows, by its message; the first matching row wins. */
export function saveFailureText(message: string): SaveFailureText {
  return SAVE_FAILURES.find(([needles]) => needles.some((needle) => message.includes(needle)))?.[1] ?? "saveFailed";
}

export type DeleteFailureClass = "gone" | "planning_unavailable" | "state_changed" | "authority_unavailable";

const DELETE_FAILURE_TEXTS: Record<DeleteFailureClass, TextKey> = {
  gone: "reviewGoneNothingDeleted", planning_unavailable: "reviewLifecyclePlanningUnavailable", state_changed: "reviewLifecycleStateChanged",
  authority_unavailable: "reviewLifecycleAuthorityUnavailable",
};

/**
 * What the review editor says of a delete that did not go through. A store's refusal is said as it
 * is, in the page's words (the review off the list and its delete unfinished when it was refused
 * after its planning change); otherwise the lifecycle's reason by its class (`byClass`), the
 * refusal's words, if any, beside it.
 */
export function reviewDeleteAnswer(feedback: WriteFeedback, t: (key: TextKey) => string): { text: string; refusal?: Refusal; byClass: boolean } {
  const unfinished = feedback.status === "error" && feedback.partial;
  const data = (feedback.data ?? {}) as { status?: unknown };
  const code = feedback.errors[0] ?? feedback.skipped[0] ?? "";
  const failureClass = deleteFailureClass(textField(data.status), code);
  // The review gone is said as a refusal too: in the page's words, the code in the entry's details.
  const gone = failureClass === "gone" ? { gone: t("reviewGoneNothingDeleted") } : { goneSaid: t("reviewGoneNothingDeleted") };
  const refusal = feedback.status === "error" || failureClass === "gone"
    ? refusalOf(feedback.status === "error" ? feedback.data : code, t, { act: "delete", ...gone, ...(unfinished ? { stored: t("reviewDeletedNotFinished") } : {}) })
    : undefined;
  if (refusal && (refusal.cause !== "other" || unfinished)) return { text: refusal.text, refusal, byClass: false };
  return { text: t(DELETE_FAILURE_TEXTS[failureClass]), ...(refusal ? { refusal } : {}), byClass: true };
}

/** The class of a failed soft delete from its refusal status or code. */
export function deleteFailureClass(status: string, rawCode: string): DeleteFailureClass {
  // The lifecycle's own codes are lower-case; the parts are matched either way.
  const code = rawCode.toUpperCase();
  // The review deleted meanwhile (by another window) or no longer there at all.
  if (status === "Deleted" || status === "NotFound" || ["NOT_FOUND", "ALREADY_DELETED", "OWNER_DELETED"].some((part) => code.includes(part))) return "gone";
  if (status === "InternalFailure" || status === "DataSourceUnsupported" || ["TRANSPORT", "SNAPSHOT", "DATA_SOURCE", "DESKTOP_RUNTIME"].some((part) => code.includes(part))) {
    return "planning_unavailable";
  }
  // A lifecycle conflict is the review or the store found otherwise than the action expected.
  if (status === "AuthorityChanged" || status === "LeaseStale" || ["CHANGED", "STALE", "REVISION", "LEASE", "CONFLICT"].some((part) => code.includes(part))) return "state_changed";
  return "authority_unavailable";
}

