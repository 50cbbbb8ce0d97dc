// What the owner pages call for "另存为" and the recovery of unfinished ones: a port, so the session
// modules name it without reaching the window's driver.
import type { InvokeAnswer, RecoverAnswer as DriverRecoverAnswer } from "../../services/saveAs/driver";
import type { OwnerKey } from "../../services/saveAs/lifecycle";

/** The SHA-256 (hex) and UTF-8 length of a text, as the editor's draft snapshot took them. */
export interface DraftDigest {
  sha256: string;
  byteLength: number;
}

export interface SessionSaveAsRequest {
  owner: OwnerKey;
  role: "current" | "independent";
  handle: string;
  /** The editor's frozen draft; the session's own text when absent. */
  draft?: string;
  /** The editor snapshot's digest of `draft`. */
  draftDigest?: DraftDigest;
  pickerTitle: string;
  /** The file name proposed when the source has none. */
  fallbackFileName: string;
  ownerWritable: () => boolean;
  /** Shows the copy in the owner's independent editor; false when it could not. */
  present: (handle: string, fileName: string) => boolean;
  /** Refuses a picked target before anything is written (e.g. outside the owner's folder); a code or null. */
  refuseTarget?: (path: string) => string | null;
}

/** What the owner pages call; tests give their own. */
export interface SaveAsPort {
  saveSession(request: SessionSaveAsRequest): Promise<InvokeAnswer>;
  listUnresolved(owner: OwnerKey): Promise<{ operationId: string; phase: string }[]>;
  recover(owner: OwnerKey, operationId: string, present: (handle: string, fileName: string) => boolean): Promise<DriverRecoverAnswer>;
}
