// What saving a path record answers besides "saved", told the same way on every page that keeps
// path records: the path already had a live record of this owner, which was kept as it is; or a
// record of the path lies in the recycle bin and must be restored there instead of added again.
import type { TextKey } from "../../i18n/types";
import { DeletedFileRefIdentityError } from "../../services/fileRefService";
import type { RefusalOptions } from "../../shell/refusal";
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
 * in the recycle bin. Any other refusal stored nothing, said as the page says it; the page adds its
 * own knowledge of its owner gone.
 */
export function pathSaveRefusal(error: unknown, t: (key: TextKey) => string): RefusalOptions {
  return error instanceof DeletedFileRefIdentityError ? { known: pathRecordFailureText(error, t) } : {};
}
