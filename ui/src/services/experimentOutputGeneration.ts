// Result items generated from experiments, runs and metrics: the drafts with cleaned texts, the
// duplicate hint, the items generated per metric, and the creation of an item with its primary
// source link through the output services.
import { cleanLines, cleanText } from "./localPathRedaction";
import { createPrimaryLinkedResultItem, type PrimaryLinkedItemPorts } from "./resultItems/primaryLinkedItem";
import type { Row } from "../data/row";

export const GENERATION_METRIC_FIELD = "experimentOutputGenerationMetricId";

const generatedMetricId = (item: Row): string | undefined => {
  const fields = Array.isArray(item.customFields) ? (item.customFields as Row[]) : [];
  const field = fields.find((entry) => entry?.name === GENERATION_METRIC_FIELD);
  return field && field.value !== undefined && field.value !== null ? String(field.value) : undefined;
};

/** Metric id to the item generated from it; the last item in collection order wins. */
export function generatedResultItemsByMetricIds(items: readonly Row[], metricIds: readonly string[]): Record<string, Row> {
  const wanted = new Set(metricIds.map(String));
  const byMetric: Record<string, Row> = {};
  for (const item of items) {
    const metricId = generatedMetricId(item);
    if (metricId !== undefined && wanted.has(metricId) && !item.deletedAt) byMetric[metricId] = item;
  }
  return byMetric;
}

/** The duplicate hint of a draft: live items linked to the source, or (metric) generated from it. */
export function duplicateHintOf(source: { sourceType: string; sourceId: string; metricId?: string }, items: readonly Row[], links: readonly Row[]): string | undefined {
  const live = new Set(items.filter((item) => !item.deletedAt).map((item) => String(item.id)));
  const linked = new Set(
    links.filter((link) => !link.deletedAt && link.ownerType === "resultItem" && link.sourceType === source.sourceType && link.sourceId === source.sourceId && live.has(String(link.ownerId))).map((link) => String(link.ownerId)),
  );
  const generated = source.metricId ? items.filter((item) => live.has(String(item.id)) && generatedMetricId(item) === source.metricId).length : 0;
  const count = Math.max(linked.size, generated);
  if (count <= 0) return undefined;
  return source.metricId ? `Existing ResultItem records already reference this metric context: ${count}.` : `Existing ResultItem records already use this source: ${count}.`;
}

export interface ResultItemDraft {
  trigger: string;
  triggerId: string;
  sourceType: "experiment" | "experimentRun";
  sourceId: string;
  sourceTitle: string;
  sourceSummarySnapshot: string;
  metricContext?: Row;
  resultItemTitle: string;
  summary: string;
  structuredSummary: Row;
  sourceNote: string;
  resultType: string;
  duplicateHint?: string;
}

const title = (value: unknown) => cleanText(value, { collapse: true });

export function experimentDraft(experiment: Row, runCount: number): ResultItemDraft {
  const sourceTitle = title(experiment.title);
  return {
    trigger: "experiment", triggerId: String(experiment.id), sourceType: "experiment", sourceId: String(experiment.id), sourceTitle,
    sourceSummarySnapshot: cleanLines([experiment.purposeAndQuestion, experiment.conditionSummary, experiment.methodSummary, experiment.resultSummary, experiment.conclusionAndNextSteps, `运行次数：${runCount}`]),
    resultItemTitle: title(`实验结果：${sourceTitle}`), summary: "", structuredSummary: {}, sourceNote: title(`来源于实验：${sourceTitle}`), resultType: "data",
  };
}

export function runDraft(run: Row, experiment: Row | undefined): ResultItemDraft {
  const sourceTitle = title(run.title) || title(run.runLabel) || String(run.id);
  return {
    trigger: "experimentRun", triggerId: String(run.id), sourceType: "experimentRun", sourceId: String(run.id), sourceTitle,
    sourceSummarySnapshot: cleanLines([
      run.runLabel ? `运行标签：${String(run.runLabel)}` : "", experiment ? `所属实验：${String(experiment.title ?? "")}` : "",
      run.conditionSummary, run.methodSummary, run.resultSummary, run.conclusion,
    ]),
    resultItemTitle: title(`实验运行结果：${sourceTitle}`), summary: "", structuredSummary: {}, sourceNote: title(`来源于实验运行：${sourceTitle}`), resultType: "data",
  };
}

/** The experiment draft's snapshot lines without the run count, for a metric whose source is the experiment. */
const experimentLines = (experiment: Row): unknown[] =>
  [experiment.purposeAndQuestion, experiment.conditionSummary, experiment.methodSummary, experiment.resultSummary, experiment.conclusionAndNextSteps];

/** Where a generated item belongs: its project, route, task, experiment and run. */
export interface GenerationContext {
  projectId: string;
  routeId: string | null;
  taskId: string | null;
  experimentId: string | null;
  experimentRunId: string | null;
}

const idText = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The metric's formal source (its run, else its experiment) and the draft built on it. */
export function metricDraft(metric: Row, run: Row | undefined, experiment: Row | undefined): { draft: ResultItemDraft; context: GenerationContext } {
  const unit = title(metric.unit);
  const value = [title(metric.value), unit].filter((part) => part !== "").join(" ");
  const name = title(metric.name);
  const group = title(metric.metricGroup);
  const description = title(metric.description);
  let base: ResultItemDraft;
  let context: GenerationContext;
  if (run) {
    base = runDraft(run, experiment);
    context = {
      projectId: String(idText(run.projectId) ?? idText(experiment?.projectId) ?? ""), routeId: idText(run.routeId) ?? idText(experiment?.routeId),
      taskId: idText(run.taskId) ?? idText(experiment?.taskId), experimentId: idText(experiment?.id) ?? idText(metric.experimentId) ?? idText(run.experimentId), experimentRunId: String(run.id),
    };
  } else if (experiment) {
    base = { ...experimentDraft(experiment, 0), sourceSummarySnapshot: cleanLines(experimentLines(experiment)) };
    context = { projectId: String(idText(experiment.projectId) ?? ""), routeId: idText(experiment.routeId), taskId: idText(experiment.taskId), experimentId: String(experiment.id), experimentRunId: null };
  } else {
    throw new Error("Cannot determine a legal Experiment or ExperimentRun source for this metric.");
  }
  const metricLine = [`指标名称：${name}`, `指标值：${value}`, group ? `指标分组：${group}` : "", description ? `指标说明：${description}` : ""].filter((part) => part !== "").join(" ");
  const sourceKind = base.sourceType === "experimentRun" ? "实验运行" : "实验";
  return {
    context,
    draft: {
      ...base, trigger: "resultMetric", triggerId: String(metric.id),
      metricContext: { metricId: String(metric.id), name, value, unit, description, metricGroup: group, sourceResolution: base.sourceType },
      resultItemTitle: title(`${name}：${value}`), resultType: "metric",
      sourceNote: cleanLines(["来源于指标上下文。", metricLine, `正式来源：${sourceKind} ${base.sourceTitle}`]),
    },
  };
}

export interface GenerationConfirmation {
  confirmedByUser?: boolean;
  resultItemTitle?: string;
  summary?: string;
  sourceNote?: string;
  resultType?: string;
}

export interface GenerationPorts extends PrimaryLinkedItemPorts {
  readExperiment(id: string): Promise<Row | undefined>;
  /** A run the user may read (not one that is read-only under the lifecycle decision). */
  readRun(id: string): Promise<Row | undefined>;
  readMetric(id: string): Promise<Row | undefined>;
  runs(): Promise<Row[]>;
  resultItems(): Promise<Row[]>;
  /** The items whose experiment is one of these, in the whole list's order. */
  resultItemsOfExperiments(experimentIds: readonly string[]): Promise<Row[]>;
  sourceLinks(): Promise<Row[]>;
  sourceSummary(resultItemId: string): Promise<{ cards: Row[] } & Row>;
}

const GENERATION_FIELD_PREFIX = "experiment-output-generation:";

/** Drafts of result items from an experiment, a run or a metric, and their creation with a primary source link. */
export function createExperimentOutputGenerationService(ports: GenerationPorts) {
  const withHint = async (draft: ResultItemDraft, metricId?: string): Promise<ResultItemDraft> => {
    const [items, links] = await Promise.all([ports.resultItems(), ports.sourceLinks()]);
    const hint = duplicateHintOf({ sourceType: draft.sourceType, sourceId: draft.sourceId, ...(metricId ? { metricId } : {}) }, items, links);
    return hint ? { ...draft, duplicateHint: hint } : draft;
  };

  async function experimentSource(experimentId: string): Promise<{ draft: ResultItemDraft; context: GenerationContext }> {
    const experiment = await ports.readExperiment(experimentId);
    if (!experiment) throw new Error("Experiment was not found.");
    const runCount = (await ports.runs()).filter((run) => run.experimentId === experimentId && !run.deletedAt).length;
    return {
      draft: experimentDraft(experiment, runCount),
      context: { projectId: String(idText(experiment.projectId) ?? ""), routeId: idText(experiment.routeId), taskId: idText(experiment.taskId), experimentId, experimentRunId: null },
    };
  }

  async function runSource(runId: string): Promise<{ draft: ResultItemDraft; context: GenerationContext }> {
    const run = await ports.readRun(runId);
    if (!run) throw new Error("ExperimentRun was not found.");
    const experiment = idText(run.experimentId) ? await ports.readExperiment(String(run.experimentId)) : undefined;
    return {
      draft: runDraft(run, experiment),
      context: {
        projectId: String(idText(run.projectId) ?? idText(experiment?.projectId) ?? ""), routeId: idText(run.routeId) ?? idText(experiment?.routeId), taskId: idText(run.taskId) ?? idText(experiment?.taskId),
        experimentId: idText(run.experimentId), experimentRunId: runId,
      },
    };
  }

  async function metricSource(metricId: string): Promise<{ draft: ResultItemDraft; context: GenerationContext }> {
    const metric = await ports.readMetric(metricId);
    if (!metric) throw new Error("ResultMetric was not found.");
    const run = idText(metric.runId) ? await ports.readRun(String(metric.runId)) : undefined;
    const experimentId = idText(run?.experimentId) ?? idText(metric.experimentId);
    const experiment = experimentId ? await ports.readExperiment(experimentId) : undefined;
    return metricDraft(metric, run, experiment);
  }

  /** The draft is built again from the stored records; the dialog contributes only its four texts. */
  async function create(build: () => Promise<{ draft: ResultItemDraft; context: GenerationContext }>, confirmation: GenerationConfirmation, projectMessage: string) {
    if (confirmation?.confirmedByUser !== true) throw new Error("User confirmation is required before creating a ResultItem.");
    const itemTitle = title(confirmation.resultItemTitle);
    if (!itemTitle) throw new Error("结果项标题不能为空。");
    const { draft, context } = await build();
    if (!context.projectId) throw new Error(projectMessage);
    const metricId = draft.metricContext ? String(draft.metricContext.metricId) : undefined;
    const duplicateHint = (await withHint(draft, metricId)).duplicateHint;
    const customFields: Row[] = [{ id: `${GENERATION_FIELD_PREFIX}experimentOutputGenerationTrigger`, name: "experimentOutputGenerationTrigger", value: draft.trigger, valueType: "text", group: "outputGeneration" }];
    if (metricId) {
      customFields.push({
        id: `${GENERATION_FIELD_PREFIX}${GENERATION_METRIC_FIELD}`, name: GENERATION_METRIC_FIELD, value: metricId, valueType: "text", group: "outputGeneration",
        description: "Metric context that triggered ResultItem generation; not an OutputSourceType.",
      });
    }
    const item = {
      ...context, sourceType: draft.sourceType, sourceId: draft.sourceId, title: itemTitle, resultType: title(confirmation.resultType) || draft.resultType,
      status: "pending_review", structuredSummary: {}, summary: cleanText(confirmation.summary ?? ""), tags: [], customFields,
    };
    const linkOf = (itemId: string): Row => ({
      ownerType: "resultItem", ownerId: itemId, projectId: context.projectId, sourceType: draft.sourceType, sourceId: draft.sourceId,
      sourceTitleSnapshot: draft.sourceTitle, sourceSummarySnapshot: draft.sourceSummarySnapshot, sourceNote: cleanText(confirmation.sourceNote ?? "") || draft.sourceNote,
      relationType: "primary",
    });
    const { resultItem } = await createPrimaryLinkedResultItem(ports, item, linkOf);
    return { resultItem, sourceSummary: await ports.sourceSummary(resultItem.id), duplicateHint };
  }

  return {
    buildExperimentResultItemDraft: async (experimentId: string) => withHint((await experimentSource(experimentId)).draft),
    buildRunResultItemDraft: async (runId: string) => withHint((await runSource(runId)).draft),
    buildMetricResultItemDraft: async (metricId: string) => withHint((await metricSource(metricId)).draft, metricId),
    createResultItemFromExperiment: (experimentId: string, confirmation: GenerationConfirmation) =>
      create(() => experimentSource(experimentId), confirmation, "Experiment project does not exist or is unavailable."),
    createResultItemFromExperimentRun: (runId: string, confirmation: GenerationConfirmation) =>
      create(() => runSource(runId), confirmation, "Cannot determine a project for this run-generated ResultItem."),
    createResultItemFromResultMetric: (metricId: string, confirmation: GenerationConfirmation) =>
      create(() => metricSource(metricId), confirmation, "Cannot determine a project for this metric-generated ResultItem."),
    /**
     * The items generated from these metrics. An item made from a metric carries the experiment of
     * the metric's run or of the metric itself, so only those experiments' items are read.
     */
    getGeneratedResultItemsByMetrics: async (metrics: readonly Row[], run?: Row) => {
      if (metrics.length === 0) return {};
      const experimentIds = new Set([run?.experimentId, ...metrics.map((metric) => metric.experimentId)].map(idText).filter((id): id is string => !!id));
      const items = experimentIds.size === 0 ? [] : await ports.resultItemsOfExperiments([...experimentIds]);
      return generatedResultItemsByMetricIds(items, metrics.map((metric) => String(metric.id)));
    },
  };
}
