// How a planning dialog's own answers land: a save that keeps the dialog while a form inside it
// holds text, an answer named by its record once the person has left its dialog, and a
// research-trace choice refused beside a save that went through.
import type { TextKey } from "../../i18n/types";
import { answerFor, type Turn } from "../../shell/currentRecord";
import { refusalFeedback, refusalOf } from "../../shell/refusal";
import { reportWrite } from "./writeReport";

/** A dialog whose inner form (a checkpoint being typed) may hold text of its own. */
export interface HoldsDraft { turn: Turn; draft?: boolean }

/**
 * The dialog `own` opened, after its save went through: closed, unless a form inside it holds text
 * the person typed (opened before or during the save); then it stays, changed by `kept`. A dialog
 * opened since is left as it is.
 */
export const closingOwnUnlessDraft = <T extends HoldsDraft>(own: Turn | undefined, kept: (open: T) => T) => (open: T | undefined): T | undefined =>
  (open && open.turn === own ? (open.draft ? kept(open) : undefined) : open);

/** An answer's sentence, named by its record's title once the dialog it came from is no longer open. */
export const namedUnlessOpen = (t: (key: TextKey) => string, open: boolean, title: string) => (text: string): string =>
  answerFor(t, { is: () => open }, { recordId: title, title }, text);

/**
 * Reports that the research-trace choice of a record whose save went through was not stored: beside
 * the save's success, the choice refused in the page's words (the store's words in the details), as
 * `said` words it (naming the record once the person has left it). Returns the sentence.
 */
export function reportTraceChoiceRefused(failure: unknown, page: string, projectId: string | undefined, t: (key: TextKey) => string, said: (text: string) => string): string {
  const refusal = refusalOf(failure, t, { stored: t("researchTraceChoiceUnchanged") });
  const text = t("researchTraceChoiceNotStored").replace("{reason}", refusal.reason);
  reportWrite(refusalFeedback({ ...refusal, text }, "researchTrace.preference.save", { said }), page, projectId);
  return text;
}
