// The Chinese and English label of each experiment rating.
export const RATING_LABELS: Record<string, readonly [string, string]> = {
  excellent: ["优秀", "Excellent"], good: ["良好", "Good"], usable: ["可用", "Usable"], inconclusive: ["结论不明确", "Inconclusive"], failed: ["失败", "Failed"],
};
