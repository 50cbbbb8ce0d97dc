// How literature context texts are cleaned before they are shown or handed to AI: local paths
// redacted by the shared redaction, trimmed, bounded; and the order of important links.
import { cutText, trimWhiteSpace } from "../data/paths/text";
import { redactLocalPaths } from "./localPathRedaction";
import { textOf } from "./literatureRecords";
import type { Row } from "../data/row";

export const CONTEXT_PATH_PLACEHOLDER = "[local path redacted]";

/** The cleaned text, or undefined when nothing is left. */
export function cleanContextText(value: unknown, limit?: number): string | undefined {
  const text = trimWhiteSpace(redactLocalPaths(textOf(value), CONTEXT_PATH_PLACEHOLDER));
  if (text === "") return undefined;
  return limit === undefined ? text : cutText(text, limit);
}

/** A path shown only by its last name, or "[local path hidden]" when it has none. */
export function pathByName(path: unknown): string {
  const last = textOf(path).split(/[\\/]/).filter((part) => part !== "").pop();
  return cleanContextText(last) ?? "[local path hidden]";
}

const STRENGTH_ORDER = ["strong", "medium", "weak", "uncertain"];
const CONFIDENCE_ORDER = ["confirmed", "probable", "tentative", "ai_suggested"];
const rank = (order: readonly string[], value: unknown): number => {
  const index = order.indexOf(textOf(value));
  return index < 0 ? order.length : index;
};

/** Links by strength, then confidence, then link id; the first `count`. */
export function importantLinks<T extends Row>(links: readonly T[], count = 5): T[] {
  return [...links]
    .sort((a, b) => rank(STRENGTH_ORDER, a.strength) - rank(STRENGTH_ORDER, b.strength) || rank(CONFIDENCE_ORDER, a.confidence) - rank(CONFIDENCE_ORDER, b.confidence)
      || textOf(a.linkId).localeCompare(textOf(b.linkId)))
    .slice(0, count);
}

/** The missing-reference warning of a link summary. */
export function missingReferenceWarning(reference: { sourceType?: string; sourceId?: string; targetType: string; targetId: string; reason: string; message?: string }): string {
  const source = reference.sourceType ? `${reference.sourceType}:${reference.sourceId ?? ""} -> ` : "";
  return `Missing literature link reference: ${source}${reference.targetType}:${reference.targetId} | reason=${reference.reason}${reference.message ? ` | ${reference.message}` : ""}`;
}
