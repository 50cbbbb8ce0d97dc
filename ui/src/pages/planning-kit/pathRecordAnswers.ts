// What saving a path record answers besides "saved", told the same way on every page that keeps
// path records: the path already had a live record of this owner, which was kept as it is; a
// record of the path lies in the recycle bin and must be restored there instead of added again; or
// a changed path whose new record was stored while the old one could not be retired.
import type { TextKey } from "../../i18n/types";
import { DeletedFileRefIdentityError, OldFileRefKeptError } from "../../services/fileRefService";
import { refusalOf, type RefusalOptions } from "../../shell/refusal";
import { textField, type Row } from "../../data/row";
import { failureReason } from "./writeReport";

const titleOf = (ref: Row | undefined): string => textField(ref?.title) || textField(ref?.path);

/** The page's text for an add that found the path already recorded, else undefined. */
export function reusedPathRecordText(added: { state?: string; fileRef?: Row } | undefined, t: (key: TextKey) => string): string | undefined {
  return added?.state === "reused" ? t("pathRecordReused").replace("{title}", titleOf(added.fileRef)) : undefined;
}

/** Why a path record could not be saved, in the page's language when the refusal is one it knows. */
export function pathRecordFailureText(error: unknown, t: (key: TextKey) => string): string {
  return error instanceof DeletedFileRefIdentityError ? t("pathRecordInRecycleBin").replace("{title}", titleOf(error.fileRef)) : failureReason(error, t);
}

/**
 * What a refused path record save says, as options for the page's refusal: a path whose record lies
 * in the recycle bin, or a changed path whose new record was stored beside the old one (said as
 * stored, never as "nothing was saved"). The page adds its own knowledge of its owner gone.
 */
export function pathSaveRefusal(error: unknown, t: (key: TextKey) => string): RefusalOptions {
  if (error instanceof DeletedFileRefIdentityError) return { known: pathRecordFailureText(error, t) };
  if (!(error instanceof OldFileRefKeptError)) return {};
  const stored = { stored: t("pathRecordOldKept") };
  // A refusal of no known cause would read "not saved": it names what was stored instead.
  const refusal = refusalOf(error, t, stored);
  return refusal.cause === "other" ? { known: t("pathRecordOldKeptBecause").replace("{reason}", refusal.words) } : stored;
}
