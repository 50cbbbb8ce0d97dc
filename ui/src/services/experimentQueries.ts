// Reading experiments together with what hangs off them: the query that filters the list, the
// detail and run contexts, and the run record text shown beside a run.
import { fileNameOf, shortPathDisplay } from "../data/paths/display";
import { trimWhiteSpace } from "../data/paths/text";
import type { EntityRecord } from "../data/collections/repository";
import { normalizeMetric, normalizeRun, tagsOf } from "./experimentRecords";
import type { Row } from "../data/row";

export interface ExperimentQuery {
  projectId?: string;
  taskId?: string;
  routeId?: string;
  outputId?: string;
  status?: string | string[];
  rating?: string | string[];
  tags?: string[];
  tagMatch?: string;
  keyword?: string;
  usableForPaper?: boolean;
  usableForReport?: boolean;
  usableForPatent?: boolean;
}

const KEYWORD_FIELDS = [
  "title", "experimentName", "purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other",
  "machineObject", "sensorConfig", "problemNotes", "nextAction", "dataPath",
];

const asList = (value: string | string[] | undefined): string[] | undefined => (value === undefined ? undefined : Array.isArray(value) ? value : [value]);

/** Whether an experiment passes every given member of the query; keywords match as plain text. */
export function matchesExperimentQuery(experiment: Row, query: ExperimentQuery): boolean {
  for (const key of ["projectId", "taskId", "routeId"] as const) {
    if (query[key] !== undefined && query[key] !== "" && experiment[key] !== query[key]) return false;
  }
  const statuses = asList(query.status);
  if (statuses && statuses.length > 0 && !statuses.includes(String(experiment.status))) return false;
  const ratings = asList(query.rating);
  if (ratings && ratings.length > 0 && !ratings.includes(String(experiment.rating ?? "\u0000"))) return false;
  const wanted = (query.tags ?? []).map((tag) => tag.toLowerCase());
  if (wanted.length > 0) {
    const own = new Set(tagsOf(experiment.tags).map((tag) => tag.toLowerCase()));
    if (query.tagMatch === "all" ? !wanted.every((tag) => own.has(tag)) : !wanted.some((tag) => own.has(tag))) return false;
  }
  const keyword = trimWhiteSpace(query.keyword ?? "").toLowerCase();
  if (keyword) {
    const fields = Array.isArray(experiment.customFields) ? (experiment.customFields as Row[]) : [];
    const haystack = [
      ...KEYWORD_FIELDS.map((field) => experiment[field]).filter((value): value is string => typeof value === "string"),
      ...fields.map((field) => `${String(field?.name ?? "")} ${typeof field?.value === "object" ? JSON.stringify(field.value) : String(field?.value ?? "")}`),
    ];
    if (!haystack.some((text) => text.toLowerCase().includes(keyword))) return false;
  }
  for (const flag of ["usableForPaper", "usableForReport", "usableForPatent"] as const) {
    if (query[flag] !== undefined && (experiment[flag] === true) !== query[flag]) return false;
  }
  return true;
}

export interface ExperimentDetailContext {
  experiment: EntityRecord;
  project: Row | null;
  route: Row | null;
  task: Row | null;
  outputs: Row[];
  runs: EntityRecord[];
  metricsByRunId: Record<string, EntityRecord[]>;
  fileRefsByRunId: Record<string, EntityRecord[]>;
  experimentFileRefs: EntityRecord[];
  manuscriptBinding: Row | null;
  relatedFileRefs: EntityRecord[];
  summaryInfo: Row;
}

export interface ExperimentRunContext {
  run: EntityRecord;
  experiment: EntityRecord;
  project: Row | null;
  route: Row | null;
  task: Row | null;
  metrics: EntityRecord[];
  fileRefs: EntityRecord[];
  parentExperimentFileRefs: EntityRecord[];
}

export interface ExperimentQueryPorts {
  listExperiments(): Promise<EntityRecord[]>;
  getExperiment(id: string): Promise<EntityRecord | undefined>;
  getRun(id: string): Promise<EntityRecord | undefined>;
  /**
   * The live runs of these experiments, metrics of these runs and file references of these
   * owners, as stored and in their lists' order: the whole collections can be large, so a context
   * reads only its own rows and normalises only those.
   */
  runsOf(experimentIds: readonly string[]): Promise<EntityRecord[]>;
  metricsOf(runIds: readonly string[]): Promise<EntityRecord[]>;
  fileRefsOf(ownerIds: readonly string[]): Promise<EntityRecord[]>;
  outputsOf(experimentIds: readonly string[]): Promise<Row[]>;
  planning(): Promise<{ projects: readonly Row[]; routeNodes: readonly Row[]; tasks: readonly Row[] }>;
  outputs(): Promise<Row[]>;
  binding(ownerType: string, ownerId: string): Promise<Row | undefined>;
}

const ownedBy = (refs: readonly EntityRecord[], ownerType: string, ownerId: string): EntityRecord[] => refs.filter((ref) => ref.ownerType === ownerType && ref.ownerId === ownerId);

const find = (rows: readonly Row[], id: unknown): Row | null => (typeof id === "string" && id ? rows.find((row) => row.id === id) ?? null : null);

const byNewestUpdate = (a: Row, b: Row): number => String(b.updatedAt ?? b.createdAt ?? "").localeCompare(String(a.updatedAt ?? a.createdAt ?? ""));

export function createExperimentQueries(ports: ExperimentQueryPorts) {
  async function queryExperiments(query: ExperimentQuery = {}): Promise<EntityRecord[]> {
    let experiments = await ports.listExperiments();
    if (query.outputId) {
      const output = (await ports.outputs()).find((row) => row.id === query.outputId && !row.deletedAt);
      const experimentId = typeof output?.experimentId === "string" ? output.experimentId : "";
      if (!experimentId) return [];
      experiments = experiments.filter((experiment) => experiment.id === experimentId);
    }
    return experiments.filter((experiment) => matchesExperimentQuery(experiment, query)).sort(byNewestUpdate);
  }

  /** The detail contexts of these experiments, each from the rows read for all of them at once. */
  async function detailContexts(experiments: readonly EntityRecord[]): Promise<ExperimentDetailContext[]> {
    const ids = experiments.map((experiment) => experiment.id);
    const [planning, outputs, allRuns, bindings] = await Promise.all([
      ports.planning(), ports.outputsOf(ids), ports.runsOf(ids), Promise.all(ids.map((id) => ports.binding("experiment", id))),
    ]);
    const allRunIds = allRuns.map((run) => run.id);
    const [metrics, fileRefs] = await Promise.all([ports.metricsOf(allRunIds), ports.fileRefsOf([...ids, ...allRunIds])]);
    return experiments.map((experiment, index) => {
      const experimentId = experiment.id;
      const runs = allRuns.filter((run) => run.experimentId === experimentId).map((run) => normalizeRun(run) as EntityRecord);
      const experimentFileRefs = ownedBy(fileRefs, "experiment", experimentId);
      const runIds = new Set(runs.map((run) => run.id));
      const metricsOf = new Map<string, EntityRecord[]>(runs.map((run) => [run.id, []]));
      for (const metric of metrics) if (runIds.has(metric.runId as string)) metricsOf.get(metric.runId as string)!.push(normalizeMetric(metric) as EntityRecord);
      const perRun = runs.map((run) => [run.id, metricsOf.get(run.id)!, ownedBy(fileRefs, "experimentRun", run.id)] as const);
      const metricsByRunId = Object.fromEntries(perRun.map(([id, metrics]) => [id, metrics]));
      const fileRefsByRunId = Object.fromEntries(perRun.map(([id, , refs]) => [id, refs]));
      const relatedFileRefs = [...experimentFileRefs, ...perRun.flatMap(([, , refs]) => refs)];
      const ownOutputs = outputs.filter((output) => output.experimentId === experimentId && !output.deletedAt);
      return {
        experiment, project: find(planning.projects, experiment.projectId), route: find(planning.routeNodes, experiment.routeId), task: find(planning.tasks, experiment.taskId),
        outputs: ownOutputs, runs, metricsByRunId, fileRefsByRunId, experimentFileRefs, manuscriptBinding: bindings[index] ?? null, relatedFileRefs,
        summaryInfo: {
          title: experiment.title, purposeAndQuestion: experiment.purposeAndQuestion, status: experiment.status, rating: experiment.rating, runCount: runs.length,
          metricCount: perRun.reduce((sum, [, metrics]) => sum + metrics.length, 0), fileRefCount: relatedFileRefs.length, outputCount: ownOutputs.length,
          tags: experiment.tags, usableForPaper: experiment.usableForPaper, usableForReport: experiment.usableForReport, usableForPatent: experiment.usableForPatent,
        },
      };
    });
  }

  async function getExperimentDetailContext(experimentId: string): Promise<ExperimentDetailContext | null> {
    const experiment = await ports.getExperiment(experimentId);
    if (!experiment) return null;
    return (await detailContexts([experiment]))[0] ?? null;
  }

  /**
   * The context of a run; with the detail context of its experiment just read, it is taken from
   * there instead of reading the metrics and file references again.
   */
  async function getExperimentRunContext(runId: string, fresh?: ExperimentDetailContext | null): Promise<ExperimentRunContext | null> {
    const held = fresh?.runs.find((run) => run.id === runId);
    if (fresh && held) {
      const planning = await ports.planning();
      return {
        run: held, experiment: fresh.experiment, project: find(planning.projects, held.projectId), route: find(planning.routeNodes, held.routeId), task: find(planning.tasks, held.taskId),
        metrics: fresh.metricsByRunId[runId] ?? [], fileRefs: fresh.fileRefsByRunId[runId] ?? [], parentExperimentFileRefs: fresh.experimentFileRefs,
      };
    }
    const run = await ports.getRun(runId);
    if (!run) return null;
    const experiment = await ports.getExperiment(String(run.experimentId ?? ""));
    if (!experiment) return null;
    const [planning, metrics, fileRefs] = await Promise.all([ports.planning(), ports.metricsOf([runId]), ports.fileRefsOf([runId, experiment.id])]);
    return {
      run, experiment, project: find(planning.projects, run.projectId), route: find(planning.routeNodes, run.routeId), task: find(planning.tasks, run.taskId),
      metrics: metrics.filter((metric) => metric.runId === runId).map((metric) => normalizeMetric(metric) as EntityRecord), fileRefs: ownedBy(fileRefs, "experimentRun", runId), parentExperimentFileRefs: ownedBy(fileRefs, "experiment", experiment.id),
    };
  }

  async function contextsOf(query: ExperimentQuery): Promise<ExperimentDetailContext[]> {
    return detailContexts(await queryExperiments(query));
  }

  return {
    queryExperiments,
    getExperimentDetailContext,
    getExperimentRunContext,
    getExperimentsByProjectContext: (projectId: string) => contextsOf({ projectId }),
    getExperimentsByTaskContext: (taskId: string) => contextsOf({ taskId }),
    getExperimentsByOutputContext: (outputId: string) => contextsOf({ outputId }),
    renderExperimentRunRecord: async (runId: string) => renderExperimentRunRecord(await getExperimentRunContext(runId)),
  };
}

const NOT_FILLED = "未填写";
const filled = (value: unknown): string => {
  const text = typeof value === "number" || typeof value === "boolean" ? String(value) : typeof value === "string" ? value.trim() : "";
  return text === "" ? NOT_FILLED : text;
};
const bullets = (items: string[]): string[] => {
  const kept = items.filter((item) => item.trim() !== "");
  return kept.length > 0 ? kept.map((item) => `- ${item}`) : ["- 无记录"];
};
const given = (value: unknown): boolean => value !== undefined && value !== null && String(value).trim() !== "";

function conditionLine(item: Row): string {
  let line = `${String(item.name ?? "")}: ${String(item.value ?? "")}`;
  if (given(item.unit)) line += ` ${String(item.unit)}`;
  if (given(item.role)) line += ` (${String(item.role)})`;
  if (given(item.description)) line += `；${String(item.description)}`;
  return line;
}

function stepLine(step: Row): string {
  let line = `${String(step.order ?? "")}. ${String(step.title ?? "")}`;
  if (given(step.toolOrMethod)) line += ` [${String(step.toolOrMethod)}]`;
  if (given(step.description)) line += `；${String(step.description)}`;
  return line;
}

function metricLine(metric: Row): string {
  let line = String(metric.name ?? "");
  if (given(metric.metricGroup)) line += ` (${String(metric.metricGroup)})`;
  line += `: ${String(metric.value ?? "")}`;
  if (given(metric.unit)) line += ` ${String(metric.unit)}`;
  if (metric.baselineValue !== undefined && metric.baselineValue !== null) line += `；baseline=${String(metric.baselineValue)}`;
  if (metric.targetValue !== undefined && metric.targetValue !== null) line += `；target=${String(metric.targetValue)}`;
  if (given(metric.description)) line += `；${String(metric.description)}`;
  return line;
}

function fileRefSection(refs: readonly Row[]): string[] {
  if (refs.length === 0) return ["无文件路径引用。"];
  const groups = new Map<string, Row[]>();
  for (const ref of refs) {
    const type = given(ref.fileType) ? String(ref.fileType) : "other";
    groups.set(type, [...(groups.get(type) ?? []), ref]);
  }
  const lines: string[] = [];
  for (const [type, members] of groups) {
    if (lines.length > 0) lines.push("");
    lines.push(`### ${type}`, "");
    for (const ref of members) {
      const path = String(ref.path ?? "");
      const title = given(ref.title) && ref.title !== path ? String(ref.title) : fileNameOf(path);
      lines.push(`- ${title} (${type})${given(ref.description) ? `；${String(ref.description)}` : ""}`, `  - 路径摘要: ${shortPathDisplay(path)}`);
    }
  }
  return lines;
}

/** The Markdown record of a run; pure over its context. */
export function renderExperimentRunRecord(context: ExperimentRunContext | null): string {
  if (!context) return ["# 实验运行记录", "", "未找到实验运行记录。"].join("\n");
  const { run, experiment } = context;
  const list = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);
  return [
    `# ${filled(run.title)}`, "", "## 基本信息", "",
    `- Run ID: ${run.id}`, `- 所属实验: ${filled(experiment.title)}`, `- 所属课题: ${filled(context.project?.title)}`, `- 所属路线: ${filled(context.route?.title)}`,
    `- 所属任务: ${filled(context.task?.title)}`, `- 状态: ${filled(run.status)}`, `- 评级: ${filled(run.rating)}`, "",
    "## 工况条件与参数", "", `- 条件摘要: ${filled(run.conditionSummary)}`, ...bullets(list(run.conditionItems).map(conditionLine)), "",
    "## 方法流程", "", `- 方法摘要: ${filled(run.methodSummary)}`, ...bullets(list(run.methodSteps).map(stepLine)), "",
    "## 指标结果", "", ...bullets(context.metrics.map(metricLine)), "",
    "## 文件引用", "", ...fileRefSection([...context.parentExperimentFileRefs, ...context.fileRefs]), "",
    "## 结论与后续", "", `- 结果摘要: ${filled(run.resultSummary)}`, `- 结论: ${filled(run.conclusion)}`, `- 父实验下一步动作: ${filled(experiment.nextAction)}`,
  ].join("\n");
}
