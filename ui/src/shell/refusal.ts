// How any refused write is said to the person: a command's rejection, a lifecycle reply or a planning
// store exception all become one answer in the page's language (the database busy, the database that
// cannot be written, the record gone, or the store's own reason; for a save, a delete or a restore;
// that nothing was stored, or what was), while the feedback entry keeps the code and the store's
// own words for whoever has to look into it.
import { isPlanningStoreFull } from "../data/planning/envelope";
import { PlanningSnapshotCommitError, type SnapshotCommitStatus } from "../data/planning/snapshotCommit";
import { errorFeedback, errorText, type AffectedEntity, type FeedbackMessage, type WriteFeedback } from "../data/writeFeedback";
import { isStoreBusy, isStoreUnwritable, STORE_REFUSAL_CAUSES } from "../data/storeRefusalCauses";
import type { TextKey } from "../i18n/types";

export type RefusalCause = "busy" | "readOnly" | "full" | "unwritable" | "gone" | "localStore" | "other";
export type RefusedAct = "save" | "delete" | "restore" | "permanentDelete";

export interface Refusal {
  cause: RefusalCause;
  /** The whole sentence for the form's own line and the feedback entry's summary. */
  text: string;
  /** The reason alone, for a line that puts its own words before it: `text` for a known cause, the store's words otherwise. */
  reason: string;
  /** The code the failure carried, when it carried one. */
  code?: string;
  /** The store's own words, code included, kept in the feedback entry's details. */
  words: string;
}

export interface RefusalOptions {
  /** What was refused; a save by default. */
  act?: RefusedAct;
  /** What the write had stored before it was refused, in the page's words; said instead of "nothing was stored". */
  stored?: string;
  /** What was left unstored while the page keeps it, in the page's words; said instead of "nothing was stored". */
  unsaved?: string;
  /** The page knows the record is gone (its own check, a code of its own); its words, or true for the common ones. */
  gone?: string | boolean;
  /** The page's words for its record gone, said when the store finds it gone (the common ones otherwise). */
  goneSaid?: string;
  /** The page's own words for a refusal it recognises (a duplicate, a conflict); they win over the common causes. */
  known?: string;
}


// A record the lifecycle or the planning owner guard, or a list of record writes, found missing or already deleted.
const GONE_CODES = /^(RECORD_WRITE_TARGET_GONE|LIFECYCLE_OWNER_NOT_FOUND|LIFECYCLE_OWNER_ALREADY_DELETED|PLANNING_AUTHORITY_OWNER_DELETED|PLANNING_AUTHORITY_OWNER_NOT_FOUND)$/;
// The planning store's words for a record it no longer holds: the task or route of a new checkpoint,
// the routine of a check-in.
const GONE_WORDS = /^(Task|RouteNode|ResearchRoutine) not found: /;

const LEADING_CODE = /^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)(?::\s*|$)/;

// A refused planning commit carries only its code.
const CHANGED_ELSEWHERE: ReadonlySet<SnapshotCommitStatus> = new Set(["revision_stale", "epoch_mismatch"]);

const NOTHING: Record<RefusedAct, TextKey> = {
  save: "refusalNothingSaved",
  delete: "refusalNothingDeleted",
  restore: "refusalNothingRestored",
  permanentDelete: "refusalNothingDeleted",
};

const NOT_DONE: Record<RefusedAct, TextKey> = {
  save: "planningSaveFailed",
  delete: "refusalNotDeleted",
  restore: "refusalNotRestored",
  permanentDelete: "refusalNotDeleted",
};

const SENTENCE: Record<Exclude<RefusalCause, "localStore" | "other">, TextKey> = {
  busy: "refusalBusy",
  readOnly: "refusalReadOnly",
  full: "refusalFull",
  unwritable: "refusalUnwritable",
  gone: "refusalGone",
};

/** The code a failure's text begins with ("CODE: words"), if any. */
export const leadingCode = (text: string): string | undefined => LEADING_CODE.exec(text)?.[1];

/** The code and the store's words of a failure: "CODE: words" split, a repeated code dropped. */
function partsOf(failure: unknown): { code?: string; words: string } {
  const explicit = (failure as { code?: unknown } | undefined)?.code;
  const words = errorText(failure).trim();
  const match = LEADING_CODE.exec(words);
  const code = match?.[1] ?? (typeof explicit === "string" && explicit ? explicit : undefined);
  if (!match || code === undefined) return code === undefined ? { words } : { code, words };
  // "CODE: CODE" says the code once.
  const rest = words.slice(match[0].length).trim();
  return { code, words: rest === "" || rest === code ? code : `${code}: ${rest}` };
}

function causeOf(failure: unknown, code: string | undefined, words: string, gone: RefusalOptions["gone"]): RefusalCause {
  for (const [cause, pattern] of STORE_REFUSAL_CAUSES) if (pattern.test(words)) return cause;
  if (gone || (code !== undefined && GONE_CODES.test(code)) || GONE_WORDS.test(words)) return "gone";
  if (isPlanningStoreFull(failure) || words.includes("PLANNING_REPOSITORY_WRITE_FAILED") || failure instanceof PlanningSnapshotCommitError) return "localStore";
  return "other";
}

function localStoreText(failure: unknown, words: string, outcome: string, t: (key: TextKey) => string): string {
  if (isPlanningStoreFull(failure)) return t("planningStoreFull").replace("{outcome}", outcome);
  if (words.includes("PLANNING_REPOSITORY_WRITE_FAILED")) return t("planningStoreWriteFailed").replace("{outcome}", outcome);
  if (failure instanceof PlanningSnapshotCommitError) {
    return t(CHANGED_ELSEWHERE.has(failure.status) ? "planningDataChanged" : "planningSaveRefused").replace("{code}", failure.code).replace("{outcome}", outcome);
  }
  return words;
}

/** What the person is told of a refused write, and what the feedback entry keeps. */
export function refusalOf(failure: unknown, t: (key: TextKey) => string, options: RefusalOptions = {}): Refusal {
  const act = options.act ?? "save";
  const { code, words } = partsOf(failure);
  const cause = causeOf(failure, code, words, options.gone);
  const outcome = options.stored ?? options.unsaved ?? t(NOTHING[act]);
  const base = code === undefined ? { cause, words } : { cause, code, words };
  if (options.known) return { ...base, text: options.known, reason: options.known };
  if (cause === "localStore") {
    const text = localStoreText(failure, words, outcome, t);
    return { ...base, text, reason: text };
  }
  if (cause === "other") {
    // Something was stored: said before the reason, never "not saved".
    const text = options.stored ? t("refusalStoredBecause").replace("{outcome}", options.stored) : t(NOT_DONE[act]);
    return { ...base, text: text.replace("{reason}", words), reason: words };
  }
  const goneWords = typeof options.gone === "string" ? options.gone : options.goneSaid;
  const text = cause === "gone" && goneWords ? goneWords : t(SENTENCE[cause]).replace("{outcome}", outcome);
  return { ...base, text, reason: text };
}

export { isStoreBusy, isStoreUnwritable };

export interface RefusalFeedbackOptions {
  /** The record it concerns, named in the entry. */
  entity?: AffectedEntity;
  /** The sentence as the person reads it, when the page words it further (naming its record). */
  said?: (text: string) => string;
}

/** The feedback entry of a refused write: the person's sentence first, the code and the store's words in the details. */
export function refusalFeedback(refusal: Refusal, operation: string, options: RefusalFeedbackOptions = {}): WriteFeedback {
  const text = (options.said ?? String)(refusal.text);
  const messages: FeedbackMessage[] = [{ severity: "error", message: text, ...(refusal.code ? { code: refusal.code } : {}) }];
  // A code carried beside the words (a lifecycle reply's) is kept with them.
  const words = refusal.code && !refusal.words.includes(refusal.code) ? [refusal.code, refusal.words].filter(Boolean).join(": ") : refusal.words;
  if (words && words !== text) messages.push({ severity: "error", message: words, ...(refusal.code ? { code: refusal.code } : {}) });
  return errorFeedback({ operation, errors: [text], messages, affectedEntities: options.entity ? [options.entity] : [] });
}
