// The review's context summary that the editor inserts at the caret: title, project, type and
// period, the objects it summarizes by kind, then every outline section of its type. Local paths
// never leave as written.
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import type { ReviewTargetView } from "../../data/review/reviewCore";
import { trimWhiteSpace } from "../../data/paths/text";
import { clean, ContextSummaryError, MISSING } from "../workspace/contextSummary";
import type { Row } from "../../data/row";

export interface ReviewContext {
  review: Row | undefined;
  projectTitle?: string;
  targets: readonly ReviewTargetView[];
}

const TYPE_LABELS: Record<string, string> = {
  stage: "阶段复盘", periodic: "周期复盘", experiment_comparison: "实验对比复盘", literature_comparison: "文献对比复盘", custom: "自定义复盘",
};
const TARGET_KINDS: readonly [string, string][] = [
  ["routeNode", "路线"], ["task", "任务"], ["experiment", "实验"], ["experimentRun", "Run"], ["literature", "文献"],
];

function periodOf(review: Row): string {
  const label = clean(review.periodLabel);
  const start = clean(review.periodStart);
  const end = clean(review.periodEnd);
  const span = start && end ? `${start} 至 ${end}` : undefined;
  if (label && span) return `${label}（${span}）`;
  return label ?? span ?? MISSING;
}

/** The summary's Markdown (LF lines, trimmed); a missing or deleted review has none. */
export function reviewContextSummary(context: ReviewContext): string {
  const { review } = context;
  if (!review || review.deletedAt) throw new ContextSummaryError("REVIEW_CONTEXT_SUMMARY_NOT_FOUND");
  const reviewType = typeof review.reviewType === "string" ? review.reviewType : "";
  let fields;
  try {
    fields = findOutlineDescriptor({ ownerType: "review", channel: "primary", reviewType }).fields;
  } catch {
    throw new ContextSummaryError("REVIEW_CONTEXT_SUMMARY_TYPE_INVALID");
  }
  const lines = [
    "## 复盘上下文摘要", "",
    `- 复盘：${clean(review.title) ?? MISSING}`,
    `- 课题：${clean(context.projectTitle) ?? MISSING}`,
    `- 类型：${TYPE_LABELS[reviewType] ?? reviewType}`,
    `- 周期：${periodOf(review)}`,
  ];
  for (const [kind, label] of TARGET_KINDS) {
    const titles = context.targets.filter((target) => target.targetType === kind && !target.missing).map((target) => clean(target.title) ?? target.targetId);
    lines.push(`- 关联${label}：${titles.length ? titles.join("、") : "无"}`);
  }
  lines.push("");
  const sections = Array.isArray(review.outlineSections) ? (review.outlineSections as { key?: unknown; content?: unknown }[]) : [];
  fields.forEach((field, index) => {
    if (index > 0) lines.push("");
    const content = sections.find((section) => section.key === field.stableKey)?.content;
    lines.push(`### ${field.displayLabel}`, "", clean(content) ?? MISSING);
  });
  return trimWhiteSpace(lines.join("\n"));
}
