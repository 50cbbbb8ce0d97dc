// The five output layers: where each lives, its statuses, its outline and how its stored values are
// normalised for lists, details and previews.
import type { Row } from "../data/row";
import type { CollectionName } from "../data/collections/descriptors";
import { DIRECT_SUMMARY_FIELDS, OUTLINE_DESCRIPTORS, type FieldDescriptor } from "../data/outline/descriptors";
import { WHITE_SPACE_RUN, trimWhiteSpace } from "../data/paths/text";
import { redactLocalPaths } from "./localPathRedaction";

export const OUTPUT_LAYERS = ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"] as const;
export type OutputLayer = (typeof OUTPUT_LAYERS)[number];

export interface OutputLayerSpec {
  collection: CollectionName;
  statuses: readonly string[];
  defaultStatus: string;
  refreshKey: string;
  /** Entity type of the layer's recycle entries. */
  recycleType: string;
  module: "outputConversion" | "output";
  /** The record field that holds the layer's title. */
  titleField: "title" | "outputName";
}

export const OUTPUT_LAYER_SPECS: Readonly<Record<OutputLayer, OutputLayerSpec>> = {
  resultItem: {
    collection: "resultItems", statuses: ["pending_review", "marked", "ignored"], defaultStatus: "pending_review",
    refreshKey: "output.resultItem.changed", recycleType: "resultItem", module: "outputConversion", titleField: "title",
  },
  finding: {
    collection: "findings", statuses: ["pending_confirmation", "confirmed", "needs_evidence", "abandoned"], defaultStatus: "pending_confirmation",
    refreshKey: "output.finding.changed", recycleType: "finding", module: "outputConversion", titleField: "title",
  },
  outputCandidate: {
    collection: "outputCandidates", statuses: ["pending_evaluation", "needs_gap_resolution", "ready_for_formal", "converted"], defaultStatus: "pending_evaluation",
    refreshKey: "output.candidate.changed", recycleType: "outputCandidate", module: "outputConversion", titleField: "title",
  },
  outputGap: {
    collection: "outputGaps", statuses: ["pending", "task_created", "route_feedback_created", "resolved", "abandoned"], defaultStatus: "pending",
    refreshKey: "output.gap.changed", recycleType: "outputGap", module: "outputConversion", titleField: "title",
  },
  researchOutput: {
    collection: "outputs", statuses: ["draft", "organizing", "archived"], defaultStatus: "draft",
    refreshKey: "output.researchOutput.changed", recycleType: "output", module: "output", titleField: "outputName",
  },
};

export const isOutputLayer = (value: unknown): value is OutputLayer => typeof value === "string" && (OUTPUT_LAYERS as readonly string[]).includes(value);

const STATUS_ALIASES: Readonly<Record<OutputLayer, Readonly<Record<string, string>>>> = {
  resultItem: {},
  finding: { validated: "confirmed", ready_for_output: "confirmed", ignored: "abandoned" },
  outputCandidate: { ready: "ready_for_formal" },
  outputGap: { linked_to_task: "task_created", linked_to_route: "route_feedback_created", ignored: "abandoned" },
  researchOutput: {},
};

/** The layer's own status for any stored value: known values stay, aliases map, the rest fall back. */
export function normalizeOutputStatus(layer: OutputLayer, value: unknown): string {
  const spec = OUTPUT_LAYER_SPECS[layer];
  if (typeof value === "string") {
    if (spec.statuses.includes(value)) return value;
    const alias = STATUS_ALIASES[layer][value];
    if (alias) return alias;
  }
  return spec.defaultStatus;
}

/** Outline fields of a layer in descriptor order; the first one lives in a direct record field. */
export function outlineFields(layer: OutputLayer): readonly FieldDescriptor[] {
  return OUTLINE_DESCRIPTORS.find((descriptor) => descriptor.ownerType === layer)?.fields ?? [];
}

export const directSummaryField = (layer: OutputLayer): string => DIRECT_SUMMARY_FIELDS[layer]?.directEntityField ?? "summary";

const textOf = (value: unknown): string =>
  value === null || value === undefined ? "" : typeof value === "string" ? value : typeof value === "number" || typeof value === "boolean" ? String(value) : JSON.stringify(value);

/** Stored sections as a key-to-text map, whether the record holds an object or a list of {key, value}. */
function sectionMap(stored: unknown): Map<string, unknown> {
  const map = new Map<string, unknown>();
  if (Array.isArray(stored)) {
    for (const entry of stored) if (entry && typeof entry === "object" && typeof (entry as Row).key === "string") map.set((entry as Row).key as string, (entry as Row).value);
  } else if (stored && typeof stored === "object") {
    for (const [key, value] of Object.entries(stored as Row)) map.set(key, value);
  }
  return map;
}

/** Exactly the layer's sections after the direct field, in order, each as text. */
export function normalizeStructuredSummary(layer: OutputLayer, stored: unknown): Record<string, string> {
  const map = sectionMap(stored);
  const result: Record<string, string> = {};
  for (const field of outlineFields(layer).slice(1)) result[field.stableKey] = textOf(map.get(field.stableKey));
  return result;
}

export interface StoredSummaryItem {
  key: string;
  value: string;
  order: number;
}

/**
 * The outline as the stores keep it: one {key, value, order} per section after the direct field,
 * in order from 2 (the direct field, order 1, lives in its own column). The switch reads and
 * writes exactly this list, so every writer stores it whatever form it was given.
 */
export function storedStructuredSummary(layer: OutputLayer, stored: unknown): StoredSummaryItem[] {
  const sections = normalizeStructuredSummary(layer, stored);
  return outlineFields(layer).slice(1).map((field, index) => ({ key: field.stableKey, value: sections[field.stableKey] ?? "", order: index + 2 }));
}

/** The direct-field value carried by a page outline list, if it names one. */
export function directValueOf(layer: OutputLayer, stored: unknown): string | undefined {
  const first = outlineFields(layer)[0];
  if (!first) return undefined;
  const map = sectionMap(stored);
  return map.has(first.stableKey) ? textOf(map.get(first.stableKey)) : undefined;
}

export interface StructuredSummaryEntry {
  key: string;
  label: string;
  value: string;
  order: number;
}

/** The record's outline as a list: the direct field first, then the stored sections. */
export function structuredSummaryList(layer: OutputLayer, record: Row): StructuredSummaryEntry[] {
  const sections = normalizeStructuredSummary(layer, record.structuredSummary);
  return outlineFields(layer).map((field, index) => ({
    key: field.stableKey,
    label: field.displayLabel,
    value: index === 0 ? textOf(record[directSummaryField(layer)]) : (sections[field.stableKey] ?? ""),
    order: field.order + 1,
  }));
}

export const PREVIEW_LIMIT = 180;

/** Whitespace folded, trimmed and local paths hidden. */
export function cleanOutputText(value: unknown): string {
  return trimWhiteSpace(redactLocalPaths(textOf(value)).replace(WHITE_SPACE_RUN, " "));
}

/** One line over the outline; undefined when it says nothing. */
export function structuredSummaryPreview(entries: readonly StructuredSummaryEntry[]): string | undefined {
  const text = cleanOutputText(entries.map((entry) => (trimWhiteSpace(entry.value) === "" ? entry.label : `${entry.label}: ${entry.value}`)).join(" | "));
  if (text === "") return undefined;
  return text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT - 1)}…` : text;
}

export function outputTitleOf(layer: OutputLayer, record: Row | undefined): string {
  if (!record) return "";
  const value = record[OUTPUT_LAYER_SPECS[layer].titleField];
  return typeof value === "string" ? value : "";
}
