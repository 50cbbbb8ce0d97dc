// The experiment's context summary that the editor inserts at the caret: title, project, rating
// and tags, then every outline field of the experiment. Local paths never leave as written.
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { trimWhiteSpace } from "../../data/paths/text";
import { redactLocalPaths } from "../../services/localPathRedaction";
import type { ExperimentDetailContext } from "../../services/experimentQueries";

export const MISSING = "未填写";

export class ContextSummaryError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "ContextSummaryError";
  }
}

/** Trimmed, blank-line runs folded into one, local paths replaced; undefined when empty. */
export function clean(value: unknown): string | undefined {
  const raw = typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
  const folded = redactLocalPaths(raw.replace(/\r\n?/g, "\n")).replace(/\n[^\S\n]*(?:\n[^\S\n]*)+/g, "\n\n");
  const text = trimWhiteSpace(folded);
  return text === "" ? undefined : text;
}

function tagsOf(value: unknown): string[] {
  let list: unknown = value;
  if (typeof value === "string") {
    try {
      list = JSON.parse(value);
    } catch {
      list = value.split(/[,，、]/);
    }
  }
  return Array.isArray(list) ? list.map(clean).filter((tag): tag is string => tag !== undefined) : [];
}

/**
 * The summary's Markdown (LF lines, trimmed). `ratingLabel` gives the page's label of a stored
 * rating; it is shown only when it says something other than the stored value.
 */
export function experimentContextSummary(context: ExperimentDetailContext | null, ratingLabel: (rating: string) => string | undefined): string {
  if (!context) throw new ContextSummaryError("EXPERIMENT_CONTEXT_SUMMARY_NOT_FOUND");
  if (!context.project) throw new ContextSummaryError("EXPERIMENT_CONTEXT_SUMMARY_PROJECT_MISSING");
  const { experiment, project } = context;
  const rating = clean(experiment.rating);
  const label = rating ? clean(ratingLabel(rating)) : undefined;
  const tags = tagsOf(experiment.tags);
  const lines = [
    "## 实验上下文摘要", "",
    `- 实验：${clean(experiment.title) ?? MISSING}`,
    `- 课题：${clean(project.title) ?? MISSING}`,
    `- 评级：${label && label !== rating ? label : rating ?? MISSING}`,
    `- 标签：${tags.length ? tags.join("、") : MISSING}`,
    "",
  ];
  const fields = findOutlineDescriptor({ ownerType: "experiment", channel: "primary" }).fields;
  fields.forEach((field, index) => {
    if (index > 0) lines.push("");
    lines.push(`### ${field.displayLabel}`, "", clean(experiment[field.stableKey]) ?? MISSING);
  });
  return trimWhiteSpace(lines.join("\n"));
}
