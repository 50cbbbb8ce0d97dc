// The route Gantt of one project: which routes get a bar, their order, the adaptive time ticks,
// bar geometry in percent of the track and where today falls.
import type { PlanningRecord } from "../../data/planning/envelope";
import { addDays, addMonths, dayNumber, isoWeekday, isValidDay } from "../../services/planningDates";
import { textField } from "../../data/row";

export type GanttStatus = "completed" | "active" | "planned" | "idea";
export type Granularity = "day" | "week" | "month" | "quarter" | "year";

export interface GanttItem {
  routeId: string; projectId: string; title: string; status: GanttStatus; statusLabel: string; startDate?: string; endDate?: string;
  dateCompleteness: "complete" | "startOnly" | "endOnly"; displayMode: "solid" | "fadeRight" | "fadeLeft"; timeLabel: string;
  orderIndex: number; originalStatus: string; captureState: string;
}

export interface GanttTick { id: string; date: string; label: string; granularity: Granularity }

export interface GanttWarning { routeId?: string; code: string; message: string }

export interface ProjectRouteGantt {
  projectId: string; projectTitle: string; rangeStart?: string; rangeEnd?: string; timeTicks: GanttTick[]; tickGranularity?: Granularity;
  defaultVerticalAnchorRouteId?: string; visibleItems: GanttItem[];
  hiddenSummary: { hiddenByDisplaySwitch: number; hiddenIdeaWithoutDate: number; hiddenNoDate: number; hiddenInvalidDateRange: number };
  warnings: GanttWarning[];
}

const STATUS_LABELS: Record<GanttStatus, string> = { completed: "已完成", active: "正在执行", planned: "计划中", idea: "构想" };
const IDEA_STATES = new Set(["idea", "pending", "someday"]);

const isArchivedOrDeleted = (route: PlanningRecord): boolean =>
  route.status === "archived" || route.captureState === "archived" || !!route.archivedAt || !!route.deletedAt;

function ganttStatus(route: PlanningRecord, warnings: GanttWarning[]): GanttStatus {
  if (IDEA_STATES.has(textField(route.captureState))) return "idea";
  const status = textField(route.status);
  if (status === "completed" || status === "active" || status === "planned") return status;
  const mapped: GanttStatus = status === "paused" ? "active" : "planned";
  warnings.push({ routeId: route.id, code: "unknownStatus", message: `Route status ${status} is mapped to ${mapped} for the first Project route gantt DTO.` });
  return mapped;
}

export function buildProjectRouteGantt(projectId: string, project: PlanningRecord | undefined, routes: readonly PlanningRecord[]): ProjectRouteGantt {
  const model: ProjectRouteGantt = {
    projectId, projectTitle: textField(project?.title), timeTicks: [], visibleItems: [],
    hiddenSummary: { hiddenByDisplaySwitch: 0, hiddenIdeaWithoutDate: 0, hiddenNoDate: 0, hiddenInvalidDateRange: 0 }, warnings: [],
  };
  if (!project) model.warnings.push({ code: "missingProject", message: `Project was not found: ${projectId}.` });
  for (const route of routes) {
    if (route.projectId !== projectId || isArchivedOrDeleted(route)) continue;
    if (route.showInGantt === false) {
      model.hiddenSummary.hiddenByDisplaySwitch += 1;
      continue;
    }
    const start = isValidDay(route.startDate) ? route.startDate : undefined;
    const end = isValidDay(route.endDate) ? route.endDate : undefined;
    if (start && end && start > end) {
      model.hiddenSummary.hiddenInvalidDateRange += 1;
      model.warnings.push({ routeId: route.id, code: "invalidDateRange", message: `Route startDate ${start} is later than endDate ${end}.` });
      continue;
    }
    if (!start && !end) {
      if (IDEA_STATES.has(textField(route.captureState))) model.hiddenSummary.hiddenIdeaWithoutDate += 1;
      else model.hiddenSummary.hiddenNoDate += 1;
      continue;
    }
    const status = ganttStatus(route, model.warnings);
    const completeness = start && end ? "complete" : start ? "startOnly" : "endOnly";
    const item: GanttItem = {
      routeId: route.id, projectId, title: textField(route.title), status, statusLabel: STATUS_LABELS[status],
      dateCompleteness: completeness, displayMode: completeness === "complete" ? "solid" : completeness === "startOnly" ? "fadeRight" : "fadeLeft",
      timeLabel: completeness === "complete" ? `${start} 至 ${end}` : completeness === "startOnly" ? `${start} 起` : `截至 ${end}`,
      orderIndex: typeof route.orderIndex === "number" ? route.orderIndex : 0, originalStatus: textField(route.status), captureState: textField(route.captureState),
    };
    if (start) item.startDate = start;
    if (end) item.endDate = end;
    model.visibleItems.push(item);
  }
  model.visibleItems.sort(compareItems);
  const dates = model.visibleItems.flatMap((item) => [item.startDate, item.endDate]).filter((d): d is string => !!d).sort();
  if (dates.length > 0) {
    model.rangeStart = dates[0];
    model.rangeEnd = dates[dates.length - 1];
    model.timeTicks = ganttTicks(model.rangeStart as string, model.rangeEnd as string);
    if (model.timeTicks[0]) model.tickGranularity = model.timeTicks[0].granularity;
  }
  const anchor = model.visibleItems.find((item) => item.status === "active");
  if (anchor) model.defaultVerticalAnchorRouteId = anchor.routeId;
  return model;
}

const FAR = "9999-12-31";
function compareItems(a: GanttItem, b: GanttItem): number {
  const primary = (item: GanttItem) => item.startDate ?? item.endDate ?? FAR;
  return (
    primary(a).localeCompare(primary(b)) ||
    Number(!a.startDate) - Number(!b.startDate) ||
    (a.endDate ?? FAR).localeCompare(b.endDate ?? FAR) ||
    a.orderIndex - b.orderIndex ||
    a.title.localeCompare(b.title) ||
    a.routeId.localeCompare(b.routeId)
  );
}

/** Granularity of a span: under 14 days day; under 2 months week; 18 months month; 4 years quarter; else year. */
export function granularityOf(start: string, end: string): Granularity {
  if (end < addDays(start, 14)) return "day";
  if (end < addMonths(start, 2)) return "week";
  if (end < addMonths(start, 18)) return "month";
  if (end < addMonths(start, 48)) return "quarter";
  return "year";
}

/** The first tick on or after the day for the granularity, and the step to the next one. */
export function alignedTicks(granularity: Granularity, from: string, toExclusive: (day: string) => boolean): string[] {
  const step = (day: string): string =>
    granularity === "day" ? addDays(day, 1) : granularity === "week" ? addDays(day, 7) : granularity === "month" ? addMonths(day, 1) : granularity === "quarter" ? addMonths(day, 3) : addMonths(day, 12);
  let first: string;
  if (granularity === "day") first = from;
  else if (granularity === "week") first = addDays(from, (8 - isoWeekday(from)) % 7);
  else {
    const [y, m] = from.split("-").map(Number) as [number, number];
    const month = granularity === "month" ? m : granularity === "quarter" ? Math.floor((m - 1) / 3) * 3 + 1 : 1;
    first = `${String(y).padStart(4, "0")}-${String(month).padStart(2, "0")}-01`;
    if (first < from) first = step(first);
  }
  const ticks: string[] = [];
  for (let day = first; !toExclusive(day); day = step(day)) ticks.push(day);
  return ticks;
}

export function tickLabel(day: string, granularity: Granularity, spansYears: boolean): string {
  if (granularity === "day" || granularity === "week") return spansYears ? day : day.slice(5);
  if (granularity === "month") return day.slice(0, 7);
  if (granularity === "quarter") return `${day.slice(0, 4)} Q${Math.floor((Number(day.slice(5, 7)) - 1) / 3) + 1}`;
  return day.slice(0, 4);
}

export function ganttTicks(start: string, end: string): GanttTick[] {
  if (!isValidDay(start) || !isValidDay(end) || start > end) return [];
  const granularity = granularityOf(start, end);
  let days = alignedTicks(granularity, start, (day) => day > end);
  if (days.length === 0) days = [start];
  days = [...new Set(days)];
  if (days.length > 12) {
    const kept: string[] = [];
    for (let i = 0; i < 12; i++) {
      const day = days[Math.round((i * (days.length - 1)) / 11)] as string;
      if (kept[kept.length - 1] !== day) kept.push(day);
    }
    days = kept;
  }
  const spansYears = start.slice(0, 4) !== end.slice(0, 4);
  return days.map((date) => ({ id: `gantt-tick:${granularity}:${date}`, date, label: tickLabel(date, granularity, spansYears), granularity }));
}

/** Share 0..1 of a day inside the range. */
export function positionInRange(date: string, start: string, end: string): number {
  const d = dayNumber(date) as number;
  const s = dayNumber(start) as number;
  const e = dayNumber(end) as number;
  if (e <= s) return d > s ? 1 : 0;
  return Math.min(1, Math.max(0, (d - s) / Math.max(1, e - s)));
}

export interface GanttBar { left: number; width: number; text: string; tooltip: string; className: string }

export function ganttBar(item: GanttItem, start: string, end: string): GanttBar {
  let left: number;
  let width: number;
  let label: string;
  if (item.startDate && item.endDate) {
    left = positionInRange(item.startDate, start, end) * 100;
    width = Math.min(100, Math.max(6, positionInRange(item.endDate, start, end) * 100 - left));
    label = `${item.startDate}...${item.endDate}`;
  } else if (item.endDate) {
    left = 0;
    width = Math.max(8, positionInRange(item.endDate, start, end) * 100);
    label = `...${item.endDate}`;
  } else {
    left = positionInRange(item.startDate as string, start, end) * 100;
    width = Math.max(8, 100 - left);
    label = `${item.startDate}...`;
  }
  return {
    left, width, text: label, tooltip: `${item.title} · ${item.statusLabel} · ${item.timeLabel}`,
    className: `project-route-gantt__bar project-route-gantt__bar--${item.displayMode} project-route-gantt__bar--${item.status}`,
  };
}

export type TodayPosition = { state: "beforeRange" | "afterRange" | "unavailable" } | { state: "inRange"; position: number };

export function todayPosition(today: string, start: string | undefined, end: string | undefined): TodayPosition {
  if (!isValidDay(today) || !start || !end || !isValidDay(start) || !isValidDay(end) || start > end) return { state: "unavailable" };
  if (today < start) return { state: "beforeRange" };
  if (today > end) return { state: "afterRange" };
  return { state: "inRange", position: positionInRange(today, start, end) };
}

/** The one-time horizontal scroll of a project's first render. */
export function initialGanttScroll(today: TodayPosition, canvasWidth: number, visibleWidth: number): number {
  const max = Math.max(0, canvasWidth - visibleWidth);
  if (today.state === "afterRange") return max;
  if (today.state === "inRange") return Math.min(max, Math.max(0, today.position * canvasWidth - visibleWidth / 2));
  return 0;
}

/** The one-time vertical scroll: the anchor row just below the header with 8 px to spare, clamped. */
export function initialGanttVerticalScroll(rowTop: number, headerHeight: number, maxScroll: number): number {
  return Math.min(Math.max(0, maxScroll), Math.max(0, rowTop - headerHeight - 8));
}
