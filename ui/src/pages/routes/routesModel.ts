// Pure rules of the Routes page: the research progress timeline, route groups, list filtering and
// the fields a saved route gets from the form.
import type { PlanningRecord } from "../../data/planning/envelope";
import { dayNumber, isValidDay, parseIsoDateTime } from "../../services/planningDates";
import { compareLocale, type RouteDisplay } from "../../services/planningSummaries";
import { optionalFields } from "../../data/editPatch";
import { type Row, textField } from "../../data/row";
import { editedRecord, type RecordFieldsOfForm } from "../planning-kit/formEdit";

const IDEA_STATES = new Set(["idea", "pending", "someday"]);

export type ProgressStatus = "active" | "completed" | "planned";
export interface ProgressItem {
  routeId: string; projectId: string; title: string; status: ProgressStatus; startDate?: string; endDate?: string; timeText: string; sortDate: string; colorState: ProgressStatus;
}

const isArchivedOrDeleted = (r: Row) => r.status === "archived" || r.captureState === "archived" || !!r.archivedAt || !!r.deletedAt;

function completionKey(route: Row): number {
  const completed = typeof route.completedAt === "string" ? parseIsoDateTime(route.completedAt) : undefined;
  if (completed !== undefined) return completed;
  if (typeof route.endDate === "string" && isValidDay(route.endDate)) return (dayNumber(route.endDate) as number) * 86_400_000;
  const updated = typeof route.updatedAt === "string" ? parseIsoDateTime(route.updatedAt) : undefined;
  return updated ?? Number.NEGATIVE_INFINITY;
}

const orderOf = (route: Row): number => (typeof route.orderIndex === "number" && Number.isFinite(route.orderIndex) ? route.orderIndex : Number.MAX_SAFE_INTEGER);
// Two missing completion keys (minus infinity each) are equal, not NaN apart.
const compareKeys = (a: number, b: number): number => (a === b ? 0 : a - b);

export function progressTimeText(start: string | undefined, end: string | undefined, language: string): string {
  const english = language.startsWith("en");
  if (start && end) return english ? `${start} to ${end}` : `${start} 至 ${end}`;
  if (start) return english ? `From ${start}` : `${start} 起`;
  return english ? `Until ${end}` : `截至 ${end}`;
}

/** At most five routes: actives first, topped up to three with up to two completed, then planned. */
export function researchProgressItems(projectId: string, routes: readonly PlanningRecord[], language: string): ProgressItem[] {
  type Candidate = { route: PlanningRecord; cls: ProgressStatus; start?: string; end?: string; primary: string };
  const candidates: Candidate[] = [];
  for (const route of routes) {
    if (route.projectId !== projectId || isArchivedOrDeleted(route)) continue;
    let cls: ProgressStatus | undefined;
    if (IDEA_STATES.has(textField(route.captureState))) cls = "planned";
    else if (route.status === "active" || route.status === "paused") cls = "active";
    else if (route.status === "completed") cls = "completed";
    else if (route.status === "planned" || route.status === "adjusted") cls = "planned";
    if (!cls) continue;
    const rawStart = route.startDate;
    const rawEnd = route.endDate;
    const bad = (v: unknown) => v !== undefined && v !== null && v !== "" && !isValidDay(v);
    if (bad(rawStart) || bad(rawEnd)) continue;
    const start = isValidDay(rawStart) ? rawStart : undefined;
    const end = isValidDay(rawEnd) ? rawEnd : undefined;
    if (!start && !end) continue;
    if (start && end && start > end) continue;
    candidates.push({ route, cls, start, end, primary: (start ?? end) as string });
  }
  const order = (a: Candidate, b: Candidate) =>
    a.primary.localeCompare(b.primary) || (a.end ?? "9999-12-31").localeCompare(b.end ?? "9999-12-31") ||
    orderOf(a.route) - orderOf(b.route) ||
    textField(a.route.title).localeCompare(textField(b.route.title)) || a.route.id.localeCompare(b.route.id);
  const completedOrder = (a: Candidate, b: Candidate) =>
    compareKeys(completionKey(b.route), completionKey(a.route)) || orderOf(a.route) - orderOf(b.route) ||
    textField(a.route.title).localeCompare(textField(b.route.title)) || a.route.id.localeCompare(b.route.id);
  const taken = candidates.filter((c) => c.cls === "active").sort(order).slice(0, 5);
  if (taken.length < 3) {
    const completed = candidates.filter((c) => c.cls === "completed").sort(completedOrder);
    taken.push(...completed.slice(0, Math.min(2, 3 - taken.length)));
  }
  if (taken.length < 3) taken.push(...candidates.filter((c) => c.cls === "planned").sort(order).slice(0, 3 - taken.length));
  return taken.sort(order).map((c) => {
    const item: ProgressItem = {
      routeId: c.route.id, projectId, title: textField(c.route.title), status: c.cls, timeText: progressTimeText(c.start, c.end, language), sortDate: c.primary, colorState: c.cls,
    };
    if (c.start) item.startDate = c.start;
    if (c.end) item.endDate = c.end;
    return item;
  });
}

export const timelineLayoutClass = (count: number): string => (count >= 4 ? "four-capacity" : count >= 1 ? "sparse" : "empty");

export type RouteGroup = "completed" | "active" | "idea" | "planned";
export const ROUTE_GROUPS: readonly RouteGroup[] = ["completed", "active", "idea", "planned"];

export function routeGroupOf(route: Pick<RouteDisplay, "status" | "captureState">): RouteGroup {
  if (route.status === "completed" || route.status === "archived") return "completed";
  if (route.status === "in_progress" || route.status === "blocked") return "active";
  if (IDEA_STATES.has(route.captureState)) return "idea";
  return "planned";
}

/** The time label a route without dates shows, which its card leaves out (in any case). */
export const isUndatedPlaceholder = (label: string): boolean => label.trim().toLowerCase() === "unscheduled";

export function filterRoutes(routes: readonly RouteDisplay[], status: "all" | RouteGroup, keyword: string): RouteDisplay[] {
  const needle = keyword.trim().toLowerCase();
  const sortKey = (r: RouteDisplay) => r.startDate || r.endDate || r.timeLabel;
  return [...routes]
    .sort((a, b) => compareLocale(sortKey(a), sortKey(b)) || compareLocale(a.title, b.title))
    .filter((r) => status === "all" || routeGroupOf(r) === status)
    .filter((r) => !needle || [r.title, r.description, r.expectedOutput, r.timeLabel].some((f) => f.toLowerCase().includes(needle)));
}

export type RouteDeleteImpactKey = "routeDeleteImpactCheckpoints" | "routeDeleteImpactTasks" | "routeDeleteImpactGaps";

/** The impact lines of a route delete: only the related records that exist, each with its count. */
export function routeDeleteImpacts(counts: { checkpoints: number; tasks: number; gaps: number }): [RouteDeleteImpactKey, number][] {
  return ([["routeDeleteImpactCheckpoints", counts.checkpoints], ["routeDeleteImpactTasks", counts.tasks], ["routeDeleteImpactGaps", counts.gaps]] as [RouteDeleteImpactKey, number][])
    .filter(([, count]) => count > 0);
}

/** Precision from the span of both dates: 300+ days phase, 70+ quarter, 21+ month, else week. */
export function timePrecisionOf(start: string, end: string): "phase" | "quarter" | "month" | "week" {
  const s = dayNumber(start);
  const e = dayNumber(end);
  if (s === undefined || e === undefined) return "week";
  const span = e - s;
  return span >= 300 ? "phase" : span >= 70 ? "quarter" : span >= 21 ? "month" : "week";
}

export type RouteFormStatus = "planned" | "in_progress" | "blocked" | "completed";
export const STORED_ROUTE_STATUS: Record<RouteFormStatus, string> = { in_progress: "active", blocked: "paused", completed: "completed", planned: "planned" };

export function formStatusOfRoute(status: string): RouteFormStatus {
  return status === "in_progress" || status === "blocked" || status === "completed" ? status : "planned";
}

export interface RouteForm {
  projectId: string; title: string; description: string; timeLabel: string; startDate: string; endDate: string; status: RouteFormStatus;
  showInGantt: boolean; researchTraceDisplayChecked: boolean; captureState: string;
}

const ROUTE_FIELDS: RecordFieldsOfForm<RouteForm> = {
  projectId: ["projectId"], title: ["title"], description: ["description"], timeLabel: ["timeLabel"],
  startDate: ["startDate", "timePrecision"], endDate: ["endDate", "timePrecision"], status: ["status", "customFields"],
  showInGantt: ["showInGantt"], captureState: ["captureState"], researchTraceDisplayChecked: [],
};

/** The form an existing route opens with: its time label field shows the label the card shows. */
export function routeFormOf(route: RouteDisplay, researchTraceDisplayChecked: boolean): RouteForm {
  return {
    projectId: route.projectId, title: route.title, description: route.description, timeLabel: route.timeLabel, startDate: route.startDate, endDate: route.endDate,
    status: formStatusOfRoute(route.status), showInGantt: route.showInGantt, researchTraceDisplayChecked, captureState: route.captureState || "scheduled",
  };
}

/**
 * What saving an opened route stores: only the fields the person changed. A shown time label that was
 * computed from the dates, a status the form can only approximate ("adjusted"), the expected output,
 * progress and time precision are kept unless their form field changed; an emptied field is cleared.
 */
export function routeEditFromForm(form: RouteForm, opened: RouteForm, existing: PlanningRecord | undefined): Row {
  const record = {
    ...routeRecordFromForm(form, existing, 0),
    ...optionalFields({ description: form.description, timeLabel: form.timeLabel, startDate: form.startDate, endDate: form.endDate }, "edit"),
  };
  return editedRecord(record, form, opened, ROUTE_FIELDS);
}

/** The route record a create sends. */
export function routeRecordFromForm(form: RouteForm, existing: PlanningRecord | undefined, listedCount: number): Row {
  const status = STORED_ROUTE_STATUS[form.status];
  const custom = existing?.customFields && typeof existing.customFields === "object" ? (existing.customFields as Row) : {};
  return {
    projectId: form.projectId, title: form.title.trim(), description: form.description,
    timeLabel: form.timeLabel.trim() === "" ? undefined : form.timeLabel,
    timePrecision: form.startDate && form.endDate ? timePrecisionOf(form.startDate, form.endDate) : "week",
    startDate: form.startDate || undefined, endDate: form.endDate || undefined, expectedOutput: form.title.trim(), status,
    nodeType: typeof existing?.nodeType === "string" ? existing.nodeType : "other", showInGantt: form.showInGantt, captureState: form.captureState,
    orderIndex: typeof existing?.orderIndex === "number" ? existing.orderIndex : listedCount,
    customFields: { ...custom, progress: status === "completed" ? 100 : 0 },
  };
}

/** The latest valid updatedAt among the project's live routes, else the project's own. */
export function latestRouteUpdate(projectId: string, routes: readonly PlanningRecord[], projectUpdatedAt: string | undefined): number | undefined {
  let best: number | undefined;
  for (const route of routes) {
    if (route.projectId !== projectId || isArchivedOrDeleted(route)) continue;
    const at = typeof route.updatedAt === "string" ? parseIsoDateTime(route.updatedAt) : undefined;
    if (at !== undefined && (best === undefined || at > best)) best = at;
  }
  if (best !== undefined) return best;
  return typeof projectUpdatedAt === "string" ? parseIsoDateTime(projectUpdatedAt) : undefined;
}

export function clipCheckpointDescription(value: string, length: number, ellipsis: string, collapse: boolean): string {
  const base = collapse ? value.replace(/\s+/g, " ").trim() : value.trim();
  return base.length > length ? `${base.slice(0, length)}${ellipsis}` : base;
}
