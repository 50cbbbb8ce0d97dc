// Review types, their outline sections and the outline normalisation that carries content between types.

export const REVIEW_TYPES = ["stage", "periodic", "experiment_comparison", "literature_comparison", "custom"] as const;
export type PlanningReviewType = (typeof REVIEW_TYPES)[number];

export const REVIEW_SECTION_KEYS: Readonly<Record<PlanningReviewType, readonly string[]>> = {
  stage: ["stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"],
  periodic: ["period_summary", "period_completed", "period_pending", "major_problems", "cause_analysis", "next_period_plan", "other"],
  experiment_comparison: ["comparison_summary", "comparison_targets", "key_differences", "main_conclusions", "anomalies_and_problems", "next_experiment_plan", "other"],
  literature_comparison: ["literature_overview", "literature_scope", "method_differences", "consensus_and_divergence", "research_gaps_and_references", "next_reading_or_research_plan", "other"],
  custom: ["custom_summary", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"],
};

export const REVIEW_SECTION_LABELS: Readonly<Record<string, string>> = {
  stage_summary: "阶段摘要", key_progress: "关键进展", completed_items: "已完成内容", major_problems: "主要问题",
  cause_analysis: "原因分析", next_plan: "下一步计划", other: "其他", period_summary: "周期摘要", period_completed: "本周期完成",
  period_pending: "本周期未完成 / 延期", next_period_plan: "下周期计划", comparison_summary: "对比摘要", comparison_targets: "对比对象",
  key_differences: "关键差异", main_conclusions: "主要结论", anomalies_and_problems: "异常与问题", next_experiment_plan: "下一步实验计划",
  literature_overview: "综述摘要", literature_scope: "对比文献范围", method_differences: "方法差异", consensus_and_divergence: "结论共识与分歧",
  research_gaps_and_references: "研究空白 / 可借鉴点", next_reading_or_research_plan: "后续阅读或研究计划", custom_summary: "摘要",
};

const SECTION_FAMILIES: readonly (readonly string[])[] = [
  ["stage_summary", "period_summary", "comparison_summary", "literature_overview", "custom_summary"],
  ["completed_items", "period_completed", "main_conclusions", "consensus_and_divergence"],
  ["major_problems", "anomalies_and_problems", "research_gaps_and_references"],
  ["next_plan", "next_period_plan", "next_experiment_plan", "next_reading_or_research_plan"],
];

const ALL_SECTION_KEYS = new Set(Object.values(REVIEW_SECTION_KEYS).flat());

export interface OutlineSection {
  key: string;
  content: string;
}

export const REVIEW_TYPE_UNSUPPORTED = "Review type contract violation: reviewType is unsupported.";

export const isReviewType = (value: unknown): value is PlanningReviewType => REVIEW_TYPES.some((type) => type === value);

/** A missing type is "stage"; an unknown one is a contract violation. */
export function normalizeReviewType(value: unknown): PlanningReviewType {
  if (value === undefined || value === null) return "stage";
  if (isReviewType(value)) return value;
  throw new Error(REVIEW_TYPE_UNSUPPORTED);
}

export const reviewDescriptorIdentity = (type: PlanningReviewType): string => `review/primary/${type}/v1`;

export const createEmptyReviewOutline = (type: PlanningReviewType): OutlineSection[] =>
  REVIEW_SECTION_KEYS[type].map((key) => ({ key, content: "" }));

function mergeContent(a: string, b: string): string {
  if (b.trim() === "") return a;
  if (a.trim() === "") return b;
  return `${a}\n\n${b}`;
}

function sanitize(sections: unknown): OutlineSection[] {
  if (!Array.isArray(sections)) return [];
  const merged = new Map<string, string>();
  for (const section of sections) {
    if (!section || typeof section !== "object" || Array.isArray(section)) continue;
    const { key, content } = section as { key?: unknown; content?: unknown };
    if (typeof key !== "string" || !ALL_SECTION_KEYS.has(key)) continue;
    const text = typeof content === "string" ? content : "";
    merged.set(key, merged.has(key) ? mergeContent(merged.get(key) ?? "", text) : text);
  }
  return [...merged].map(([key, content]) => ({ key, content }));
}

/** The type's sections in order; foreign sections go to their family's slot, or into "other" tagged with their key. */
export function normalizeReviewOutline(type: PlanningReviewType, sections: unknown): OutlineSection[] {
  const keys = REVIEW_SECTION_KEYS[type];
  const contents = new Map<string, string>(keys.map((key) => [key, ""]));
  const add = (key: string, text: string) => contents.set(key, mergeContent(contents.get(key) ?? "", text));
  for (const { key, content } of sanitize(sections)) {
    if (contents.has(key)) {
      add(key, content);
      continue;
    }
    const family = SECTION_FAMILIES.find((members) => members.includes(key));
    const slot = family && keys.find((candidate) => family.includes(candidate));
    if (slot) add(slot, content);
    else if (content !== "") add("other", `[${key}]\n${content}`);
  }
  return keys.map((key) => ({ key, content: contents.get(key) ?? "" }));
}
