// The Experiments page's rules without rendering: filters and time ranges, the forms and the
// records they send, the form link rules, the path-record panels, the delete previews and the
// query focus.
import { parseIsoInstant } from "../../data/clock";
import { type FormMode, optionalFields } from "../../data/editPatch";
import { editedRecord, type RecordFieldsOfForm } from "../planning-kit/formEdit";
import { fileNameOf } from "../../data/paths/display";
import { trimWhiteSpace } from "../../data/paths/text";
import type { OperationPreview } from "../../shell/operationConfirmation";
import { leadingCode } from "../../shell/refusal";
import { isKeyResult, withKeyResult } from "../../services/experimentRecords";
import { pageText, type PageTextKey } from "./experimentTexts";
import { type Row, textField } from "../../data/row";

export type TimeRange = "" | "today" | "week" | "month";
const RANGE_MS: Record<Exclude<TimeRange, "">, number> = { today: 86_400_000, week: 7 * 86_400_000, month: 30 * 86_400_000 };

export const splitTags = (text: string): string[] => text.split(/[,，]/).map((tag) => trimWhiteSpace(tag)).filter((tag) => tag !== "");
export const joinTags = (tags: unknown): string => (Array.isArray(tags) ? tags.filter((tag) => typeof tag === "string").join(", ") : "");

const trimmed = (value: unknown): string => trimWhiteSpace(textField(value));

/** Whether the first readable date of the fields lies within the range; no readable date passes. */
export function withinTimeRange(record: Row, fields: readonly string[], range: TimeRange, nowMs: number): boolean {
  if (!range) return true;
  const stamp = fields.map((field) => record[field]).find((value) => typeof value === "string" && value !== "");
  const at = typeof stamp === "string" ? parseIsoInstant(stamp) : undefined;
  if (at === undefined) return true;
  return nowMs - at <= RANGE_MS[range];
}

export interface ExperimentFilters {
  keyword: string;
  projectId: string;
  routeId: string;
  status: string;
  tags: string;
  timeRange: TimeRange;
}

export const EMPTY_FILTERS: ExperimentFilters = { keyword: "", projectId: "", routeId: "", status: "", tags: "", timeRange: "" };

/** The query the list sends: keyword trimmed or omitted, tags split. */
export function experimentQueryOf(filters: ExperimentFilters): Row {
  const query: Row = {};
  const keyword = trimmed(filters.keyword);
  if (keyword) query.keyword = keyword;
  if (filters.projectId) query.projectId = filters.projectId;
  if (filters.routeId) query.routeId = filters.routeId;
  if (filters.status) query.status = filters.status;
  const tags = splitTags(filters.tags);
  if (tags.length > 0) query.tags = tags;
  return query;
}

/** Which empty-list text applies after a good load with no experiments. */
export function emptyListTextKey(filters: ExperimentFilters): PageTextKey | "experimentEmpty" {
  const others = trimmed(filters.keyword) || filters.routeId || filters.status || trimmed(filters.tags) || filters.timeRange;
  if (others) return "listEmptyFilters";
  return filters.projectId ? "listEmptyProject" : "experimentEmpty";
}

export interface RunFilters {
  timeRange: TimeRange;
  status: string;
  keyword: string;
}

export const EMPTY_RUN_FILTERS: RunFilters = { timeRange: "", status: "", keyword: "" };

export function filterRuns(runs: readonly Row[], filters: RunFilters, nowMs: number): Row[] {
  const keyword = trimmed(filters.keyword).toLowerCase();
  return runs.filter((run) => {
    if (filters.status && run.status !== filters.status) return false;
    if (!withinTimeRange(run, ["completedAt", "startedAt", "updatedAt", "createdAt"], filters.timeRange, nowMs)) return false;
    if (!keyword) return true;
    const parts = [run.title, run.runLabel, run.conditionSummary, run.methodSummary, run.resultSummary, run.conclusion, joinTags(run.tags)]
      .filter((part): part is string => typeof part === "string" && part !== "");
    return parts.join(" ").toLowerCase().includes(keyword);
  });
}

export const OUTLINE_FIELDS = ["purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"] as const;
export const RUN_SUMMARY_FIELDS = ["conditionSummary", "variableParameterSummary", "methodSummary", "resultSummary", "conclusion", "summaryOther"] as const;

export interface ExperimentForm {
  projectId: string;
  routeId: string;
  taskId: string;
  title: string;
  purposeAndQuestion: string;
  conditionSummary: string;
  methodSummary: string;
  resultSummary: string;
  conclusionAndNextSteps: string;
  other: string;
  rating: string;
  tags: string;
  dataPath: string;
  status: string;
  usableForPaper: boolean;
  usableForReport: boolean;
  usableForPatent: boolean;
  researchTraceDisplayChecked: boolean;
}

export const emptyExperimentForm = (projectId = "", routeId = ""): ExperimentForm => ({
  projectId, routeId, taskId: "", title: "", purposeAndQuestion: "", conditionSummary: "", methodSummary: "", resultSummary: "", conclusionAndNextSteps: "",
  other: "", rating: "", tags: "", dataPath: "", status: "planned", usableForPaper: false, usableForReport: false, usableForPatent: false, researchTraceDisplayChecked: false,
});

export function experimentFormOf(experiment: Row, traceChecked: boolean): ExperimentForm {
  const form = emptyExperimentForm(textField(experiment.projectId), textField(experiment.routeId));
  for (const field of OUTLINE_FIELDS) form[field] = textField(experiment[field]);
  return {
    ...form, taskId: textField(experiment.taskId), title: textField(experiment.title), rating: textField(experiment.rating), tags: joinTags(experiment.tags), dataPath: textField(experiment.dataPath),
    status: textField(experiment.status) || "planned", usableForPaper: experiment.usableForPaper === true, usableForReport: experiment.usableForReport === true,
    usableForPatent: experiment.usableForPatent === true, researchTraceDisplayChecked: traceChecked,
  };
}

/** The clear action: texts, rating, tags and the checkbox emptied; links, status, flags and data path kept. */
export const clearedExperimentForm = (form: ExperimentForm): ExperimentForm => ({
  ...emptyExperimentForm(form.projectId, form.routeId), taskId: form.taskId, status: form.status, usableForPaper: form.usableForPaper,
  usableForReport: form.usableForReport, usableForPatent: form.usableForPatent, dataPath: form.dataPath,
});

export const validExperimentForm = (form: ExperimentForm): boolean => form.projectId !== "" && trimmed(form.title) !== "";

/** The record a saved experiment form sends. */
export function experimentRecordFromForm(form: ExperimentForm, loaded: Row | undefined): Row {
  const mode = loaded ? "edit" : "create";
  const record: Row = { projectId: form.projectId, routeId: form.routeId || null, taskId: form.taskId || null, title: trimmed(form.title) };
  Object.assign(record, optionalFields(Object.fromEntries(OUTLINE_FIELDS.map((field) => [field, form[field]])), mode));
  record.resultSummary = trimmed(form.resultSummary);
  record.status = form.status;
  Object.assign(record, optionalFields({ rating: form.rating }, mode));
  record.tags = splitTags(form.tags);
  record.usableForPaper = form.usableForPaper;
  record.usableForReport = form.usableForReport;
  record.usableForPatent = form.usableForPatent;
  record.dataPath = trimmed(form.dataPath);
  record.customFields = loaded && Array.isArray(loaded.customFields) ? loaded.customFields : [];
  return record;
}

const EXPERIMENT_FIELDS: RecordFieldsOfForm<ExperimentForm> = {
  projectId: ["projectId"], routeId: ["routeId"], taskId: ["taskId"], title: ["title"], purposeAndQuestion: ["purposeAndQuestion"], conditionSummary: ["conditionSummary"],
  methodSummary: ["methodSummary"], resultSummary: ["resultSummary"], conclusionAndNextSteps: ["conclusionAndNextSteps"], other: ["other"], rating: ["rating"], tags: ["tags"],
  dataPath: ["dataPath"], status: ["status"], usableForPaper: ["usableForPaper"], usableForReport: ["usableForReport"], usableForPatent: ["usableForPatent"],
  researchTraceDisplayChecked: [],
};

/**
 * What saving an opened experiment stores: only the fields the person changed, so a stored text the
 * form would trim or a tag list it would split again stays as it is.
 */
export const experimentEditFromForm = (form: ExperimentForm, opened: ExperimentForm, loaded: Row): Row =>
  editedRecord(experimentRecordFromForm(form, loaded), form, opened, EXPERIMENT_FIELDS);

interface Planning {
  routeNodes: readonly Row[];
  tasks: readonly Row[];
}

const routeOf = (planning: Planning, id: string) => planning.routeNodes.find((route) => route.id === id);
const taskOf = (planning: Planning, id: string) => planning.tasks.find((task) => task.id === id);

/** A new project keeps the route and task only where they still belong. */
export function withFormProject(form: ExperimentForm, projectId: string, planning: Planning): ExperimentForm {
  const route = routeOf(planning, form.routeId);
  const routeId = route && route.projectId === projectId ? form.routeId : "";
  const task = taskOf(planning, form.taskId);
  const taskRoute = textField(task?.routeNodeId);
  const taskId = task && task.projectId === projectId && (!taskRoute || taskRoute === routeId) ? form.taskId : "";
  return { ...form, projectId, routeId, taskId };
}

/** Choosing a task takes its route node when that node belongs to the form's project. */
export function withFormTask(form: ExperimentForm, taskId: string, planning: Planning): ExperimentForm {
  const task = taskOf(planning, taskId);
  const node = task ? routeOf(planning, textField(task.routeNodeId)) : undefined;
  return { ...form, taskId, routeId: node && node.projectId === form.projectId ? String(node.id) : form.routeId };
}

/** The route and task options of the form: ids not among them are still offered, labelled by id. */
export function formOptions(form: ExperimentForm, planning: Planning): { routes: { id: string; label: string }[]; tasks: { id: string; label: string }[] } {
  const routes = (form.projectId ? planning.routeNodes.filter((route) => route.projectId === form.projectId) : planning.routeNodes).map((route) => ({ id: String(route.id), label: textField(route.title) || String(route.id) }));
  const tasks = planning.tasks
    .filter((task) => task.projectId === form.projectId && (!textField(task.routeNodeId) || task.routeNodeId === form.routeId))
    .map((task) => ({ id: String(task.id), label: textField(task.title) || String(task.id) }));
  if (form.routeId && !routes.some((route) => route.id === form.routeId)) routes.push({ id: form.routeId, label: form.routeId });
  if (form.taskId && !tasks.some((task) => task.id === form.taskId)) tasks.push({ id: form.taskId, label: form.taskId });
  return { routes, tasks };
}

export interface RunForm {
  title: string;
  runLabel: string;
  rating: string;
  conditionSummary: string;
  variableParameterSummary: string;
  methodSummary: string;
  resultSummary: string;
  conclusion: string;
  summaryOther: string;
  tags: string;
  status: string;
  researchTraceDisplayChecked: boolean;
}

export const emptyRunForm = (): RunForm => ({
  title: "", runLabel: "", rating: "", conditionSummary: "", variableParameterSummary: "", methodSummary: "", resultSummary: "", conclusion: "",
  summaryOther: "", tags: "", status: "planned", researchTraceDisplayChecked: false,
});

export function runFormOf(run: Row, traceChecked: boolean): RunForm {
  const form = emptyRunForm();
  for (const field of RUN_SUMMARY_FIELDS) form[field] = textField(run[field]);
  return { ...form, title: textField(run.title), runLabel: textField(run.runLabel), rating: textField(run.rating), tags: joinTags(run.tags), status: textField(run.status) || "planned", researchTraceDisplayChecked: traceChecked };
}

export const clearedRunForm = (form: RunForm): RunForm => ({ ...emptyRunForm(), status: form.status });

/** The record a saved run form sends: `experimentId` is given when creating, never when editing. */
export function runRecordFromForm(form: RunForm, experimentId: string | undefined): Row {
  const fields = ["runLabel", ...RUN_SUMMARY_FIELDS, "rating"] as const;
  const record: Row = { title: trimmed(form.title), ...optionalFields(Object.fromEntries(fields.map((field) => [field, form[field]])), experimentId ? "create" : "edit") };
  record.status = form.status;
  record.tags = splitTags(form.tags);
  if (experimentId) record.experimentId = experimentId;
  return record;
}

const RUN_FIELDS: RecordFieldsOfForm<RunForm> = {
  title: ["title"], runLabel: ["runLabel"], rating: ["rating"], conditionSummary: ["conditionSummary"], variableParameterSummary: ["variableParameterSummary"],
  methodSummary: ["methodSummary"], resultSummary: ["resultSummary"], conclusion: ["conclusion"], summaryOther: ["summaryOther"], tags: ["tags"], status: ["status"],
  researchTraceDisplayChecked: [],
};

/** What saving an opened run stores: only the fields the person changed. */
export const runEditFromForm = (form: RunForm, opened: RunForm): Row => editedRecord(runRecordFromForm(form, undefined), form, opened, RUN_FIELDS);

export interface MetricForm {
  name: string;
  value: string;
  unit: string;
  metricGroup: string;
  description: string;
  valueType: string;
  isKeyResult: boolean;
}

export const emptyMetricForm = (): MetricForm => ({ name: "", value: "", unit: "", metricGroup: "", description: "", valueType: "text", isKeyResult: false });

export function metricFormOf(metric: Row): MetricForm {
  const value = metric.value;
  const stored = textField(metric.valueType);
  return {
    name: textField(metric.name), value: value === undefined || value === null ? "" : String(value), unit: textField(metric.unit), metricGroup: textField(metric.metricGroup),
    description: textField(metric.description), valueType: stored || (typeof value === "number" ? "number" : "text"), isKeyResult: isKeyResult(metric),
  };
}

export type MetricCheck = { ok: true; record: Row } | { ok: false; problem: "metricNameRequired" | "metricNumberInvalid" };

/** The record a metric form sends, or why it cannot be sent. */
export function metricRecordFromForm(form: MetricForm, existingCustomFields: unknown, mode: FormMode): MetricCheck {
  const name = trimmed(form.name);
  if (!name) return { ok: false, problem: "metricNameRequired" };
  let value: string | number = form.value;
  if (form.valueType === "number" || form.valueType === "percentage") {
    const raw = trimmed(form.value);
    if (raw === "") value = "";
    else {
      const parsed = Number(raw);
      if (!Number.isFinite(parsed)) return { ok: false, problem: "metricNumberInvalid" };
      value = parsed;
    }
  }
  const optional = optionalFields({ unit: form.unit, metricGroup: form.metricGroup, description: form.description }, mode);
  const record: Row = { name, value, valueType: form.valueType, customFields: withKeyResult(existingCustomFields, form.isKeyResult), ...optional };
  return { ok: true, record };
}

// A changed value type reads the value again (a number type stores a number).
const METRIC_FIELDS: RecordFieldsOfForm<MetricForm> = {
  name: ["name"], value: ["value"], unit: ["unit"], metricGroup: ["metricGroup"], description: ["description"], valueType: ["valueType", "value"], isKeyResult: ["customFields"],
};

/**
 * What saving an opened metric stores, or why it cannot be saved: only the fields the person
 * changed, so an untouched value keeps its stored form and type (8.4 stays a number) and the key
 * result mark is written only when it was clicked.
 */
export function metricEditFromForm(form: MetricForm, opened: MetricForm, existingCustomFields: unknown): MetricCheck {
  const check = metricRecordFromForm(form, existingCustomFields, "edit");
  return check.ok ? { ok: true, record: editedRecord(check.record, form, opened, METRIC_FIELDS) } : check;
}

export interface PathForm {
  fileType: string;
  path: string;
  title: string;
  description: string;
}

export const emptyPathForm = (): PathForm => ({ fileType: "other", path: "", title: "", description: "" });

export function pathRecordFromForm(form: PathForm, mode: FormMode): Row {
  const path = trimmed(form.path);
  return { fileType: form.fileType || "other", path, title: trimmed(form.title) || fileNameOf(path), ...optionalFields({ description: form.description }, mode) };
}

const live = (ref: Row): boolean => ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "";

const isWorkspaceFolder = (ref: Row, ownerType: string, ownerId: string): boolean =>
  live(ref) && ref.ownerType === ownerType && ref.ownerId === ownerId && (ref.manuscriptChannel || "primary") === "primary" && ref.resourceKind === "folder" &&
  ref.fileRole === "defaultFolder" && ref.locationMode === "managed" && ref.pathIdentityKey === ref.path;

/** The experiment's workspace folder: the binding's default folder when it passes the test. */
export function experimentWorkspaceFolder(refs: readonly Row[], binding: Row | null | undefined, experimentId: string): Row | undefined {
  const id = binding?.defaultFolderFileRefId;
  const ref = typeof id === "string" ? refs.find((candidate) => candidate.id === id) : undefined;
  return ref && isWorkspaceFolder(ref, "experiment", experimentId) ? ref : undefined;
}

/** A run's workspace folder: its only reference that passes the test. */
export function runWorkspaceFolder(refs: readonly Row[], runId: string): Row | undefined {
  const passing = refs.filter((ref) => isWorkspaceFolder(ref, "experimentRun", runId));
  return passing.length === 1 ? passing[0] : undefined;
}

export function attachmentsOf(refs: readonly Row[], ownerType: "experiment" | "experimentRun"): Row[] {
  return refs.filter((ref) => live(ref) && ref.fileRole === "attachment" && (ref.resourceKind === "file" || ref.resourceKind === "folder") && (ownerType === "experiment" || ref.source === "user"));
}

/** A run as named to the person: its title, else its label, else its id. */
export const runDisplayTitle = (run: Row): string => textField(run.title) || textField(run.runLabel) || String(run.id);

/** What a path-record card shows as its title. */
export const pathRecordTitle = (ref: Row): string => {
  const path = textField(ref.path);
  const title = trimmed(ref.title);
  return title && title !== path ? title : fileNameOf(path);
};

/** What a refused write found gone: the experiment (a run's own experiment included), or the record it wrote to. */
export type GoneRecord = "experiment" | "record";

// The codes and skipped reasons by which the stores say that the record written to, or its
// experiment, no longer exists or was deleted.
const EXPERIMENT_GONE = new Set(["experiment_not_found", "EXPERIMENT_RUN_PARENT_DELETED", "EXPERIMENT_RUN_PARENT_NOT_FOUND"]);
const RECORD_GONE = new Set(["EXPERIMENT_RUN_DELETED", "EXPERIMENT_RUN_NOT_FOUND", "result_metric_not_found", "FILE_REF_IDENTITY_CONFLICT", "FILE_REF_OWNER_DELETED", "FILE_REF_OWNER_NOT_FOUND"]);
// A new run under an experiment deleted meanwhile is refused without a code, and so is the key-result
// flag of a metric deleted meanwhile.
const PARENT_MISSING = /^ExperimentRun parent experiment does not exist\.$/;
const METRIC_MISSING = /^ResultMetric not found\.$/;

/**
 * Which record a refused write found gone, from the failure's code (or its message's leading one)
 * and a store's skipped reasons; a path record's missing owner is its experiment when it has one.
 */
export function goneRecordOf(failure: unknown, skipped: readonly string[] = [], ownerType?: "experiment" | "experimentRun"): GoneRecord | undefined {
  const message = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
  const own = (failure as { code?: unknown } | undefined)?.code;
  const leading = leadingCode(message);
  const codes = [...(typeof own === "string" ? [own] : []), ...(leading ? [leading] : []), ...skipped];
  if (codes.some((code) => EXPERIMENT_GONE.has(code)) || PARENT_MISSING.test(message)) return "experiment";
  if (ownerType === "experiment" && codes.some((code) => code.startsWith("FILE_REF_OWNER_"))) return "experiment";
  return codes.some((code) => RECORD_GONE.has(code)) || METRIC_MISSING.test(message) ? "record" : undefined;
}

export type DeleteKind = "experiment" | "run" | "metric";

export interface DeletePlan {
  operation: string;
  riskLevel: string;
  preview: OperationPreview;
  impactSummary: string[];
  recycleSummary: string;
  refreshKeys: string[];
  successKey: PageTextKey;
  skippedKey: PageTextKey;
  summary: string;
}

interface DeleteCounts {
  runs?: number;
  metrics?: number;
  fileRefs?: number;
  generated?: number;
  generatedItem?: { id: string; title: string };
}

/** The preview and bookkeeping texts of a soft delete. */
export function deletePlan(kind: DeleteKind, target: { id: string; title: string; parentId?: string }, counts: DeleteCounts, language: string): DeletePlan {
  const tx = (key: PageTextKey) => pageText(language, key);
  const item = (entityType: string, title: string, description: string) => ({ entityType, entityId: entityType, title, description, severity: "warning" });
  let plan: Omit<DeletePlan, "preview" | "impactSummary"> & { items: ReturnType<typeof item>[]; warnings: string[] };
  if (kind === "experiment") {
    plan = {
      operation: "experiment.deleteExperiment.safe", riskLevel: "critical", summary: tx("experimentDeleteSummary"),
      items: [item("runs", `${tx("impactRuns")} (${counts.runs ?? 0})`, tx("impactRunsNote")), item("metrics", `${tx("impactMetrics")} (${counts.metrics ?? 0})`, tx("impactMetricsNote")),
        item("fileRefs", `${tx("impactFileRefs")} (${counts.fileRefs ?? 0})`, tx("impactFileRefsNote"))],
      warnings: [tx("noPermanentDelete"), tx("noPromotedDelete"), tx("noLocalFileDelete")],
      recycleSummary: "Experiment metadata soft-deleted from the Experiments page.", refreshKeys: ["experiment.changed", "experimentRun.changed", "resultMetric.changed", "fileRef.changed"],
      successKey: "experimentDeleted", skippedKey: "experimentDeleteSkipped",
    };
  } else if (kind === "run") {
    plan = {
      operation: "experimentRun.deleteExperimentRun.safe", riskLevel: "high", summary: tx("runDeleteSummary"),
      items: [item("metrics", `${tx("impactRunMetrics")} (${counts.metrics ?? 0})`, tx("impactRunMetricsNote")), item("fileRefs", `${tx("impactRunFileRefs")} (${counts.fileRefs ?? 0})`, tx("impactFileRefsNote")),
        item("resultItems", `${tx("impactGenerated")} (${counts.generated ?? 0})`, tx("impactGeneratedNote"))],
      warnings: [tx("noPermanentDelete"), tx("noLocalFileDelete"), tx("noExperimentDelete")],
      recycleSummary: `ExperimentRun metadata for experiment ${target.parentId ?? ""} was soft-deleted.`, refreshKeys: ["experimentRun.changed", "experiment.changed", "resultMetric.changed", "fileRef.changed"],
      successKey: "runDeleted", skippedKey: "runDeleteSkipped",
    };
  } else {
    const generated = counts.generatedItem;
    plan = {
      operation: "resultMetric.deleteResultMetric.safe", riskLevel: generated ? "high" : "medium", summary: tx("metricDeleteSummary"),
      items: generated ? [{ entityType: "resultItem", entityId: generated.id, title: generated.title, description: tx("impactKeptItemNote"), severity: "warning" }] : [],
      warnings: [tx("noPermanentDelete"), tx("noLinkDelete"), tx("noRecalculation")],
      recycleSummary: `ResultMetric metadata for Run ${target.parentId ?? ""} was soft-deleted.`, refreshKeys: ["resultMetric.changed", "experimentRun.changed", "experiment.changed"],
      successKey: "metricDeleted", skippedKey: "metricDeleteSkipped",
    };
  }
  const { items, warnings, ...rest } = plan;
  const preview: OperationPreview = {
    operation: "delete", target: { title: target.title }, summary: plan.summary, affectedEntityCount: items.length, affectedItems: items, warnings,
    canProceed: true, confirmLabel: tx("moveToRecycle"),
  };
  return { ...rest, preview, impactSummary: [plan.summary, ...items.map((entry) => `${entry.title}: ${entry.description}`)] };
}

export type QueryFocus =
  | { kind: "none" }
  | { kind: "run"; id: string }
  | { kind: "experiment"; id: string }
  | { kind: "task"; id: string }
  | { kind: "project"; id: string };

/** The query parameter that decides, in order runId, experimentId (or focus), taskId, projectId. */
export function queryFocusOf(params: { get(name: string): string | null }): { focus: QueryFocus; key: string } {
  const read = (name: string) => trimmed(params.get(name) ?? "");
  const runId = read("runId");
  const experimentId = read("experimentId") || read("focus");
  const taskId = read("taskId");
  const projectId = read("projectId");
  const key = [runId, experimentId, taskId, projectId].join("|");
  const focus: QueryFocus = runId ? { kind: "run", id: runId } : experimentId ? { kind: "experiment", id: experimentId } : taskId ? { kind: "task", id: taskId } : projectId ? { kind: "project", id: projectId } : { kind: "none" };
  return { focus, key };
}
