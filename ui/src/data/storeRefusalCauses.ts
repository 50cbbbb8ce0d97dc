// Why the database refused a write, read from SQLite's own words as the backend passes them
// through (the planning store's full disk with them): busy, read-only, full or failing.
import { errorText } from "./writeFeedback";

export type StoreRefusalCause = "busy" | "readOnly" | "full" | "unwritable";

const BUSY = /\bdatabase is (locked|busy)\b|\bSQLITE_BUSY\b/i;
export const STORE_REFUSAL_CAUSES: readonly (readonly [StoreRefusalCause, RegExp])[] = [
  ["busy", BUSY],
  ["readOnly", /\battempt to write a readonly database\b|\bSQLITE_READONLY\b/i],
  ["full", /\bdatabase or disk is full\b|\bSQLITE_FULL\b|\bno space left on device\b|\bPLANNING_REPOSITORY_DISK_FULL\b/i],
  ["unwritable", /\bdisk I\/O error\b|\bSQLITE_IOERR\b|\bunable to open database file\b/i],
];

/** Whether a failure is only the database being busy: a retry may pass. */
export const isStoreBusy = (failure: unknown): boolean => BUSY.test(errorText(failure));

/** Whether a failure is the database that cannot be written now (busy, read-only, full, failing): a later retry may pass. */
export const isStoreUnwritable = (failure: unknown): boolean => STORE_REFUSAL_CAUSES.some(([, pattern]) => pattern.test(errorText(failure)));
