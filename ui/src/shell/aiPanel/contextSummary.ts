// The chat workspace's line about the context: what is selected before building, and once built a
// short summary of the objects and materials it holds.
import { cutText } from "../../data/paths/text";
import { categoryLabel } from "./objectSelection";
import type { AiBuiltContext, AiContextDetail } from "./slotContract";

const LABEL_LIMIT = 24;
const SUMMARY_LIMIT = 150;

export const contextModeLabel = (detail: AiContextDetail): string => (detail === "MINIMAL" ? "精简" : detail === "DETAILED" ? "详细" : "标准");

/** One part of the summary: the heading, a colon, the first two usable labels and the count when there are more. */
function summaryPart(heading: string, labels: readonly string[]): string {
  const usable = labels.map((label) => label.trim()).filter((label) => label !== "");
  if (usable.length === 0) return `${heading}：${labels.length} 项`;
  const shown = usable.slice(0, 2).map((label) => cutText(label, LABEL_LIMIT)).join("、");
  return labels.length > 2 ? `${heading}：${shown} 等 ${labels.length} 项` : `${heading}：${shown}`;
}

/** Objects grouped by type in the order they were selected, then the materials. */
export function builtContextSummary(context: Pick<AiBuiltContext, "objects">, materialLabels: readonly string[]): string {
  const byType = new Map<string, string[]>();
  for (const object of context.objects) {
    const labels = byType.get(object.type) ?? [];
    labels.push(object.label);
    byType.set(object.type, labels);
  }
  const parts = [...byType].map(([type, labels]) => summaryPart(categoryLabel(type), labels));
  if (materialLabels.length > 0) parts.push(summaryPart("材料", materialLabels));
  return parts.length === 0 ? "未包含研究对象或材料" : cutText(parts.join("；"), SUMMARY_LIMIT);
}

/** The context entry's title and detail in the chat workspace. */
export function contextEntryText(selectedCount: number, built: AiBuiltContext | null, materialLabels: readonly string[]): { title: string; detail: string } {
  if (built) return { title: `上下文内容（${contextModeLabel(built.contextDetail)}）`, detail: builtContextSummary(built, materialLabels) };
  return { title: "构建上下文", detail: selectedCount > 0 ? `已选择 ${selectedCount} 个对象，尚未构建内容` : "尚未构建，点击选择上下文对象" };
}

/** "<n> 个待执行操作，<m> 个操作建议": pending data operations, and pending deletion suggestions apart. */
export function operationsEntryText(standardResults: readonly Record<string, unknown>[]): string {
  const pending = standardResults.filter((result) => result.disposition === "PENDING");
  const suggestions = pending.filter((result) => result.action === "DELETE_SUGGESTION").length;
  const operations = pending.filter((result) => result.action !== "DELETE_SUGGESTION" && result.action !== "NEW_MANUSCRIPT").length;
  return `${operations} 个待执行操作，${suggestions} 个操作建议`;
}
