// What the experiment pages know of result items generated from experiments, runs and metrics:
// the items generated per metric, the duplicate hint and the drafts with cleaned texts. Creating the
// item and its source link belongs to the output conversion services.
import { cleanLines, cleanText } from "./localPathRedaction";

type Row = Record<string, unknown>;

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
