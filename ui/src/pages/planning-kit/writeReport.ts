// How the planning pages report a write: the feedback area always, and a toast through the
// feedback store (a failure, or the success of a delete, whose record vanishes from view).
import { errorFeedbackFromException, normalizeWriteFeedback, skippedFeedback, type WriteFeedback } from "../../data/writeFeedback";
import type { TextKey } from "../../i18n/types";
import { StoredItemFailure } from "../../services/resultItems/primaryLinkedItem";
import { pushWriteFeedback } from "../../data/feedbackStore";
import { refusalFeedback, refusalOf, type RefusalFeedbackOptions, type RefusalOptions } from "../../shell/refusal";

export function reportWrite(feedback: WriteFeedback, page: string, projectId?: string, dedupeKey?: string): WriteFeedback {
  pushWriteFeedback(feedback, page, projectId, undefined, dedupeKey);
  return feedback;
}

export function reportFailure(error: unknown, operation: string, page: string, projectId?: string): WriteFeedback {
  return reportWrite(errorFeedbackFromException(error, operation), page, projectId);
}

export interface OutcomeTexts {
  /** Shown on a write that went through. */
  success?: string;
  /** Shown first when the write changed nothing. */
  skipped?: string;
  /** Further notices that leave a success a success (for example that a delete cannot be undone). */
  notes?: string[];
}

/** A service result with the page's own texts for its outcome. */
export function withOutcomeTexts(feedback: WriteFeedback, texts: OutcomeTexts): WriteFeedback {
  if (feedback.status === "skipped" && texts.skipped) {
    return normalizeWriteFeedback({ ...feedback, warnings: [texts.skipped, ...feedback.warnings], messages: [{ severity: "warning", message: texts.skipped }, ...feedback.messages] });
  }
  if ((feedback.status === "success" || feedback.status === "partial") && (texts.success || texts.notes?.length)) {
    const own = [
      ...(texts.success ? [{ severity: "success" as const, message: texts.success }] : []),
      ...(texts.notes ?? []).map((message) => ({ severity: "warning" as const, message })),
    ];
    return { ...feedback, messages: [...own, ...feedback.messages] };
  }
  return feedback;
}

/** How a write run by `runWrite` says its refusal: in the page's language, with the page's own words for its record. */
export interface RefusedWrite extends RefusalOptions, RefusalFeedbackOptions {
  t: (key: TextKey) => string;
  /** Further options that only the failure can tell (a read of whether its record is still there). */
  optionsOf?: (error: unknown) => Promise<RefusalOptions>;
  /** Gets the sentence, for a form to say inside itself. */
  onRefused?: (text: string, error: unknown) => void;
}

/**
 * Runs a write and reports it with the page's texts; the result is undefined when the write threw,
 * whose refusal is then reported in the page's words (the store's words in the entry's details).
 */
export async function runWrite<T extends { feedback: WriteFeedback }>(
  operation: string, page: string, projectId: string | undefined, write: () => Promise<T>, texts: OutcomeTexts, refused: RefusedWrite,
): Promise<T | undefined> {
  try {
    const result = await write();
    reportWrite(withOutcomeTexts(result.feedback, texts), page, projectId);
    return result;
  } catch (error) {
    const { t, optionsOf, onRefused, ...options } = refused;
    const text = reportRefusal(error, operation, page, projectId, t, { ...options, ...(await optionsOf?.(error)) });
    onRefused?.(text, error);
    return undefined;
  }
}

/**
 * Why a write failed, for a line that puts its own words before it: a known cause in the page's
 * language (busy, cannot be written, gone), any other reason in the store's words.
 */
export const failureReason = (error: unknown, t: (key: TextKey) => string, options?: RefusalOptions): string => refusalOf(error, t, options).reason;

/** What a form says inside itself when its save failed: what was (not) saved, and why. */
export const planningSaveFailureText = (error: unknown, t: (key: TextKey) => string, options?: RefusalOptions): string => refusalOf(error, t, options).text;

/**
 * Reports a refused write in the page's words (the feedback entry keeps the code and the store's own
 * words) and returns the sentence for the form's line. With a dedupe key, the write's later success
 * can take the entry away.
 */
export function reportRefusal(
  error: unknown, operation: string, page: string, projectId: string | undefined, t: (key: TextKey) => string,
  options: RefusalOptions & RefusalFeedbackOptions & { dedupeKey?: string } = {},
): string {
  const refusal = refusalOf(error, t, options);
  reportWrite(refusalFeedback(refusal, operation, options), page, projectId, options.dedupeKey);
  return refusal.text;
}

/** The result of a delete the user cancelled in the confirmation: shown, never a failure toast. */
export const cancelledFeedback = (operation: string, message: string): WriteFeedback =>
  skippedFeedback({ operation, skipped: ["user_cancelled"], messages: [{ severity: "info", message, code: "user_cancelled" }] });

/**
 * What a result-item create says in the page's language when the item was stored with its source
 * link but what follows outside them (its relation to its experiment) was refused: the item stays,
 * so the dialog's work is done. Nothing for any other failure, which stored nothing.
 */
export function storedItemFailureText(error: unknown, t: (key: TextKey) => string): { text: string; kept: true } | undefined {
  if (!(error instanceof StoredItemFailure)) return undefined;
  return { kept: true, text: refusalOf(error.refusal, t, { stored: t("generatedItemRelationUnsaved").replace("{title}", error.title) }).text };
}
