// Experiment, run and result metric records as every reader and writer sees them: unknown input is
// coerced, legacy fields become condition items, old custom-field objects become field lists.
import { trimWhiteSpace } from "../data/paths/text";
import { type Row, textField } from "../data/row";

export const EXPERIMENT_STATUSES = ["planned", "running", "completed", "paused", "failed", "archived"] as const;
export const RUN_STATUSES = ["planned", "running", "completed", "paused", "failed", "cancelled"] as const;
export const RATINGS = ["excellent", "good", "usable", "inconclusive", "failed"] as const;
const SOURCES = ["user", "ai", "imported", "system"];
const FAULT_TYPES = ["healthy", "unbalance", "misalignment", "bearing_fault", "unknown"];

const trimmedText = (value: unknown): string => trimWhiteSpace(textField(value));
const isObject = (value: unknown): value is Row => !!value && typeof value === "object" && !Array.isArray(value);
const list = (value: unknown): Row[] => (Array.isArray(value) ? value.filter(isObject) : []);
const finite = (value: unknown): number | undefined => (typeof value === "number" && Number.isFinite(value) ? value : undefined);
const scalar = (value: unknown): string | number | boolean => (typeof value === "string" || typeof value === "boolean" || finite(value) !== undefined ? (value as string | number | boolean) : "");
const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);
const nullableId = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
export const tagsOf = (value: unknown): string[] => (Array.isArray(value) ? value.filter((tag): tag is string => typeof tag === "string") : []);

function customValue(value: unknown): unknown {
  if (Array.isArray(value)) {
    const kinds = new Set(value.map((item) => typeof item));
    return kinds.size > 1 ? { items: value } : value;
  }
  if (value === null || value === undefined) return "";
  if (typeof value === "string" || typeof value === "number" || typeof value === "boolean" || isObject(value)) return value;
  return String(value);
}

const valueTypeOf = (value: unknown): string =>
  typeof value === "number" ? "number" : typeof value === "boolean" ? "boolean" : Array.isArray(value) ? "multi_select" : isObject(value) ? "json" : "text";

/** Custom fields from a list or from an old name-to-value object; "generalNotes" is dropped. */
export function normalizeCustomFields(raw: unknown, dropNames: readonly string[] = []): Row[] {
  const fields: Row[] = Array.isArray(raw)
    ? raw.filter(isObject).map((field, index) => ({
        ...field, id: textField(field.id) || `custom-field-${index}`, name: textField(field.name) || `field_${index + 1}`, value: customValue(field.value),
        valueType: textField(field.valueType) || valueTypeOf(field.value), unit: textField(field.unit), group: textField(field.group), description: textField(field.description),
      }))
    : isObject(raw)
      ? Object.entries(raw).map(([name, value]) => ({ id: `legacy-custom-${name}`, name, value: customValue(value), valueType: valueTypeOf(value), unit: "", group: "legacy", description: "" }))
      : [];
  return fields.filter((field) => field.name !== "generalNotes" && !dropNames.includes(String(field.name)));
}

const conditionItem = (item: Row, index: number): Row => ({
  ...item, id: textField(item.id) || `condition-${index}`, name: textField(item.name) || `condition_${index + 1}`, value: scalar(item.value),
  unit: textField(item.unit), role: textField(item.role), description: textField(item.description),
});

function conditionItems(raw: Row): Row[] {
  const items = list(raw.conditionItems).map(conditionItem).filter((item) => !(item.name === "faultType" && item.id === "legacy-fault-type" && item.value === "unknown"));
  const has = (name: string) => items.some((item) => item.name === name);
  const legacy: [string, string, unknown, string, string][] = [
    ["machineObject", "legacy-machine-object", trimmedText(raw.machineObject) || undefined, "", "sample"],
    ["faultType", "legacy-fault-type", raw.faultType !== undefined && raw.faultType !== "unknown" && FAULT_TYPES.includes(String(raw.faultType)) ? raw.faultType : undefined, "", "sample"],
    ["speed", "legacy-speed", finite(raw.speed), "rpm", "independent_variable"],
    ["load", "legacy-load", finite(raw.load), "", "control_variable"],
    ["samplingRate", "legacy-sampling-rate", finite(raw.samplingRate), "Hz", "parameter"],
    ["duration", "legacy-duration", finite(raw.duration), "s", "parameter"],
  ];
  for (const [name, id, value, unit, role] of legacy) {
    if (value !== undefined && !has(name)) items.push({ id, name, value, unit, role, description: "" });
  }
  return items;
}

function structure(raw: Row): Row {
  return {
    conditionItems: conditionItems(raw),
    methodSteps: list(raw.methodSteps).map((step, index) => ({
      ...step, id: textField(step.id) || `method-step-${index}`, order: finite(step.order) ?? index + 1, title: textField(step.title) || `Step ${index + 1}`,
      description: textField(step.description), toolOrMethod: textField(step.toolOrMethod), parameters: isObject(step.parameters) ? step.parameters : {},
    })),
    variables: list(raw.variables).map((item, index) => ({
      ...item, id: textField(item.id) || `variable-${index}`, name: textField(item.name) || `variable_${index + 1}`, value: scalar(item.value),
      unit: textField(item.unit), role: textField(item.role), description: textField(item.description),
    })),
    materials: list(raw.materials).map((item, index) => ({
      ...item, id: textField(item.id) || `material-${index}`, name: textField(item.name) || `material_${index + 1}`, materialType: textField(item.materialType),
      amount: typeof item.amount === "number" || typeof item.amount === "string" ? item.amount : "", unit: textField(item.unit), description: textField(item.description),
    })),
  };
}

function withOptional(record: Row, key: string, value: unknown): void {
  if (value !== undefined) record[key] = value;
}

export function normalizeExperiment(raw: Row): Row {
  const title = trimmedText(raw.title) || trimmedText(raw.experimentName) || "Untitled Experiment";
  const record: Row = {
    ...raw,
    id: textField(raw.id) || `experiment-${Date.now()}`,
    deletedAt: raw.deletedAt ?? null,
    schemaVersion: 2,
    source: oneOf(raw.source, SOURCES, "user"),
    projectId: textField(raw.projectId),
    routeId: nullableId(raw.routeId),
    taskId: nullableId(raw.taskId),
    tags: tagsOf(raw.tags),
    title,
    purposeAndQuestion: textField(raw.purposeAndQuestion),
    conditionSummary: textField(raw.conditionSummary),
    methodSummary: textField(raw.methodSummary),
    resultSummary: textField(raw.resultSummary),
    conclusionAndNextSteps: textField(raw.conclusionAndNextSteps),
    status: oneOf(raw.status, EXPERIMENT_STATUSES, "planned"),
    usableForPaper: raw.usableForPaper === true,
    usableForReport: raw.usableForReport === true,
    usableForPatent: raw.usableForPatent === true,
    ...structure(raw),
    customFields: normalizeCustomFields(raw.customFields),
    experimentName: trimmedText(raw.experimentName) || title,
    machineObject: textField(raw.machineObject),
    faultType: oneOf(raw.faultType, FAULT_TYPES, "unknown"),
    sensorConfig: textField(raw.sensorConfig),
    dataPath: textField(raw.dataPath),
  };
  const other = trimmedText(raw.other);
  if (other) record.other = other;
  else delete record.other;
  if (!RATINGS.includes(raw.rating as never)) delete record.rating;
  for (const key of ["speed", "load", "samplingRate", "duration"]) {
    delete record[key];
    withOptional(record, key, finite(raw[key]));
  }
  return record;
}

const RUN_FIELD_CUSTOM_NAMES = ["summaryOther", "variableParameterSummary", "runVariableParameterSummary", "runSummaryOther"];

export function normalizeRun(raw: Row): Row {
  const record: Row = {
    ...raw,
    deletedAt: raw.deletedAt ?? null,
    experimentId: textField(raw.experimentId),
    projectId: textField(raw.projectId),
    routeId: nullableId(raw.routeId),
    taskId: nullableId(raw.taskId),
    title: trimmedText(raw.title) || trimmedText(raw.runLabel) || "Untitled run",
    runLabel: textField(raw.runLabel),
    status: oneOf(raw.status, RUN_STATUSES, "planned"),
    conditionSummary: textField(raw.conditionSummary),
    variableParameterSummary: textField(raw.variableParameterSummary),
    methodSummary: textField(raw.methodSummary),
    resultSummary: textField(raw.resultSummary),
    conclusion: textField(raw.conclusion),
    tags: tagsOf(raw.tags),
    schemaVersion: 2,
    source: oneOf(raw.source, SOURCES, "user"),
    ...structure(raw),
    customFields: normalizeCustomFields(raw.customFields, RUN_FIELD_CUSTOM_NAMES),
  };
  const other = trimmedText(raw.summaryOther);
  if (other) record.summaryOther = other;
  else delete record.summaryOther;
  if (!RATINGS.includes(raw.rating as never)) delete record.rating;
  return record;
}

export const KEY_RESULT_FIELD = "isKeyResult";

export function keyResultField(flag: boolean): Row {
  return { id: `resultMetric:${KEY_RESULT_FIELD}`, name: KEY_RESULT_FIELD, value: flag, valueType: "boolean", group: "result", description: "Marks this metric as a user-confirmed key result." };
}

export const isKeyResult = (metric: Row): boolean =>
  Array.isArray(metric.customFields) && (metric.customFields as Row[]).some((field) => field?.name === KEY_RESULT_FIELD && field.value === true);

/** The custom fields with the key-result mark replaced by one carrying `flag`. */
export const withKeyResult = (fields: unknown, flag: boolean): Row[] =>
  [...(Array.isArray(fields) ? (fields as Row[]).filter((field) => field?.name !== KEY_RESULT_FIELD) : []), keyResultField(flag)];

export function normalizeMetric(raw: Row): Row {
  const value = raw.value;
  return {
    ...raw,
    deletedAt: raw.deletedAt ?? null,
    runId: textField(raw.runId),
    experimentId: textField(raw.experimentId),
    name: textField(raw.name),
    value: typeof value === "string" || finite(value) !== undefined || typeof value === "boolean" ? value : "",
    unit: textField(raw.unit),
    description: textField(raw.description),
    metricGroup: textField(raw.metricGroup),
    valueType: textField(raw.valueType),
    tags: tagsOf(raw.tags),
    schemaVersion: 2,
    source: oneOf(raw.source, SOURCES, "user"),
    customFields: Array.isArray(raw.customFields) ? raw.customFields : [],
  };
}
