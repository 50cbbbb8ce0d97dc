// The context builder's research objects: the categories in their order and the selection of at
// most five objects across all categories.
import type { AiSelectedObject } from "./slotContract";

export const OBJECT_CATEGORIES = [
  { id: "route", label: "研究路线" },
  { id: "task", label: "研究任务" },
  { id: "experiment", label: "实验" },
  { id: "run", label: "实验运行" },
  { id: "literature", label: "文献" },
  { id: "review", label: "复盘" },
  { id: "resultItem", label: "结果资产" },
  { id: "finding", label: "关键发现" },
  { id: "outputCandidate", label: "候选成果" },
  { id: "outputGap", label: "成果缺口" },
  { id: "researchOutput", label: "正式成果" },
] as const;

export type ObjectCategory = (typeof OBJECT_CATEGORIES)[number]["id"];
export const SELECTION_LIMIT = 5;

export const categoryLabel = (type: string): string => OBJECT_CATEGORIES.find((category) => category.id === type)?.label ?? type;

export const isSelected = (selection: readonly AiSelectedObject[], object: Pick<AiSelectedObject, "type" | "id">): boolean =>
  selection.some((entry) => entry.type === object.type && entry.id === object.id);

export type ToggleResult = { kind: "changed"; selection: AiSelectedObject[] } | { kind: "limit" };

/** Removing always works; adding a sixth object is refused and the five stay. */
export function toggleObject(selection: readonly AiSelectedObject[], object: AiSelectedObject): ToggleResult {
  if (isSelected(selection, object)) return { kind: "changed", selection: selection.filter((entry) => !(entry.type === object.type && entry.id === object.id)) };
  if (selection.length >= SELECTION_LIMIT) return { kind: "limit" };
  return { kind: "changed", selection: [...selection, object] };
}

/** The check-box list of one category: by label, then id. */
export function sortObjects<T extends { id: string; label: string }>(objects: readonly T[]): T[] {
  return [...objects].sort((a, b) => a.label.localeCompare(b.label) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
