// What the operation center shows of a log entry and which recycle-bin actions an entry offers.
import { formatDateTime } from "../../i18n/dates";
import type { Language, TextKey } from "../../i18n/types";
import { DELETED_ENTRY_UNMARKED, OUTPUT_LAYER_TYPES, RECYCLE_ENTITY_TABLE, RESTORED_ENTRY_UNMARKED, type DeletedEntitySummary } from "../../services/recycleBinService";
import type { Row } from "../../data/row";
import type { AffectedEntity, WriteFeedback } from "../../data/writeFeedback";
import { refusalFeedback, refusalOf, type RefusedAct } from "../../shell/refusal";
import { withOutcomeTexts } from "../planning-kit/writeReport";

export const RECENT_LOG_LIMIT = 12;

export const STATUS_KEYS: Record<string, TextKey> = {
  success: "operationLogStatusSuccess", partial: "operationLogStatusPartial", skipped: "operationLogStatusSkipped", error: "operationLogStatusError",
};
export const RISK_KEYS: Record<string, TextKey> = {
  low: "operationRiskLow", medium: "operationRiskMedium", high: "operationRiskHigh", critical: "operationRiskCritical",
};

const firstText = (value: unknown): string | undefined => {
  if (typeof value === "string") return value.trim() ? value : undefined;
  return Array.isArray(value) ? value.find((item): item is string => typeof item === "string" && item.trim() !== "") : undefined;
};

/** The detail line: the feedback message, else the first error, warning or skipped reason, else the summary. */
export function operationLogDetailLine(log: Row): string {
  const feedback = (log.feedback && typeof log.feedback === "object" ? log.feedback : {}) as Row;
  return (
    firstText(feedback.message) ?? firstText(log.errors) ?? firstText(feedback.errors) ?? firstText(log.warnings) ?? firstText(feedback.warnings) ??
    firstText(log.skipped) ?? firstText(feedback.skipped) ?? String(log.summary ?? "")
  );
}

/** createdAt as a local date-time in the language, else the stored text. */
export function logTime(value: unknown, language: Language): string {
  const text = typeof value === "string" ? value : "";
  return (/^\d{4}-\d{2}-\d{2}T/.test(text) && formatDateTime(text, language)) || text;
}

export const targetLabel = (log: Row): string => {
  const target = (log.target && typeof log.target === "object" ? log.target : {}) as Row;
  return firstText(target.title) ?? String(target.entityId ?? "");
};

/**
 * Restore and permanent delete for a restorable entry of a known type. The output layers have their
 * own delete-safety flow: the recycle bin only lists them, and says so (`restoredElsewhere`).
 */
export function recycleActions(entry: DeletedEntitySummary): { restore: boolean; permanentDelete: boolean; restoredElsewhere: boolean } {
  const known = !!RECYCLE_ENTITY_TABLE[entry.entityType];
  const outputLayer = OUTPUT_LAYER_TYPES.has(entry.entityType);
  const open = known && entry.canRestore && !outputLayer;
  return { restore: open, permanentDelete: open, restoredElsewhere: entry.canRestore && outputLayer };
}

/** What a line says of an entry whose story is over, instead of that it cannot be restored. */
export const ENDED_KEYS: Record<string, TextKey> = { restored: "operationCenterRestoreSuccess", permanently_deleted: "operationCenterPermanentDeleteSuccess" };

export const recycleKey = (entry: Pick<DeletedEntitySummary, "entityType" | "entityId">): string => `${entry.entityType}:${entry.entityId}`;

/** A restore or a permanent delete from the bin: the line it acted on, where that line stood, and the answer. */
export interface LineOutcome {
  kind: "restore" | "permanentDelete";
  entry: DeletedEntitySummary;
  index: number;
  feedback: WriteFeedback;
}

const restoredOf = (entry: DeletedEntitySummary): DeletedEntitySummary => ({ ...entry, restoreStatus: "restored", canRestore: false });

/**
 * The bin as listed after this visit's restores, applied in their order. A restored line stays where
 * it was and says so: a record without a recycle entry is no longer listed once live, and an entry
 * whose mark could not be written still reads as deleted. Only the same deletion is marked; a later
 * one is listed as it is.
 */
export function withRestoreOutcomes(listed: readonly DeletedEntitySummary[], outcomes: readonly LineOutcome[]): readonly DeletedEntitySummary[] {
  let shown = listed;
  for (const outcome of outcomes) {
    if (outcome.kind !== "restore" || (outcome.feedback.status !== "success" && outcome.feedback.status !== "partial")) continue;
    const key = recycleKey(outcome.entry);
    const at = shown.findIndex((entry) => recycleKey(entry) === key);
    if (at < 0) {
      shown = [...shown.slice(0, outcome.index), restoredOf(outcome.entry), ...shown.slice(outcome.index)];
      continue;
    }
    const same = shown[at]!.recycleEntryId === outcome.entry.recycleEntryId && shown[at]!.deletedAt === outcome.entry.deletedAt;
    if (same && shown[at]!.restoreStatus !== "restored") shown = shown.map((entry, index) => (index === at ? restoredOf(entry) : entry));
  }
  return shown;
}

/** Why a restore or a permanent delete did not happen, for the line it was asked on; undefined when it happened. */
export function refusalText(feedback: WriteFeedback): string | undefined {
  if (feedback.status === "success" || feedback.status === "partial") return undefined;
  return [...feedback.errors, ...feedback.messages.map((message) => message.message)].find((text) => text.trim() !== "") ?? feedback.skipped[0] ?? feedback.status;
}

/**
 * A review restore or delete refused, as its line says it. Refused past its planning change, the
 * review already reads as restored (or deleted) while its action is unfinished: the line says so,
 * and how to finish it, instead of "nothing".
 */
export function reviewLineRefusal(feedback: WriteFeedback, act: "delete" | "restore", t: (key: TextKey) => string, label?: TextKey) {
  const unfinished = feedback.status === "error" && feedback.partial;
  return lineRefusal(feedback, act, t, {
    ...(label ? { label } : {}),
    ...(unfinished ? { stored: t(act === "restore" ? "operationCenterReviewRestoreUnfinished" : "operationCenterReviewDeleteUnfinished") } : {}),
  });
}

/**
 * A refused action as its line says it, in the page's language (the database busy, read-only or
 * full: that nothing was restored or deleted), after the line's own words when it has them ("Cannot
 * restore"); and the feedback entry to push, which keeps the code and the store's words. Undefined
 * when the action happened. `stored`: what the action had done before it was refused, in the page's
 * words, said instead of "nothing" and without the line's "cannot" words.
 */
export function lineRefusal(
  feedback: WriteFeedback, act: RefusedAct, t: (key: TextKey) => string, options: { label?: TextKey; entity?: AffectedEntity; stored?: string } = {},
): { said: string; feedback: WriteFeedback } | undefined {
  const text = refusalText(feedback);
  if (text === undefined) return undefined;
  // An error message holds the store's words where `errors` may hold only the code.
  const failed = feedback.messages.find((message) => message.severity === "error" && message.message.trim() !== "") ?? feedback.messages.find((message) => message.message === text);
  const words = failed?.message ?? text;
  // Some services put the whole failure text where the code goes.
  const code = failed?.code && !/\s/.test(failed.code) ? failed.code : undefined;
  // A deleted record the bin no longer finds was restored or removed elsewhere meanwhile.
  const gone = feedback.skipped.includes("deleted_entity_not_found") ? { gone: t("recycleEntryGone") } : {};
  const stored = options.stored ? { stored: options.stored } : {};
  const refusal = refusalOf(code ? Object.assign(new Error(words), { code }) : words, t, { act, ...gone, ...stored });
  const said = options.label && !options.stored ? `${t(options.label)}: ${refusal.reason}` : refusal.text;
  // A skipped action keeps its own entry, led by what the line says; a failed one is said as the person reads it.
  if (feedback.status !== "error") return { said, feedback: withOutcomeTexts(feedback, { skipped: said }) };
  return { said, feedback: refusalFeedback(refusal, feedback.operation, { said: () => said, ...(options.entity ? { entity: options.entity } : {}) }) };
}

/**
 * An experiment or a run restored, or deleted for good, by its own lifecycle command while its bin
 * entry's mark after it was refused: the feedback with that said in the page's words instead of the
 * store's. Any other feedback as it is.
 */
export function withEntryUnmarked(feedback: WriteFeedback, t: (key: TextKey) => string): WriteFeedback {
  const unmarked = feedback.messages.find((message) => message.code === RESTORED_ENTRY_UNMARKED || message.code === DELETED_ENTRY_UNMARKED);
  if (!unmarked) return feedback;
  const outcome = t(unmarked.code === RESTORED_ENTRY_UNMARKED ? "operationCenterRestoredEntryUnmarked" : "operationCenterDeletedEntryUnmarked");
  const text = refusalOf(unmarked.message, t, { stored: outcome }).text;
  return {
    ...feedback,
    warnings: feedback.warnings.map((warning) => (warning === unmarked.message ? text : warning)),
    messages: feedback.messages.map((message) => (message === unmarked ? { ...message, message: text } : message)),
  };
}
