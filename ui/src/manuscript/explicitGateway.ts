// Reads and writes a manuscript file through the explicit read and compare-revision save commands.
// The byte-order mark is taken off the text and put back on save; the newline profile is measured
// but never changed, so the file keeps its line breaks exactly as the user typed them.
import { assertFile, type ManuscriptFile } from "./manuscriptIdentity";
import { MANUSCRIPT_CODES as CODES, ManuscriptIdentityError, operationError, type OperationError, type OperationResult, type WriteApplied } from "./manuscriptCodes";
import { bridgePort, type NativePort } from "./nativePort";
import { newId } from "../data/ids";

export const MANUSCRIPT_SIZE_LIMIT = 1_048_576;
const BOM = "\uFEFF";

export type NewlineKind = "lf" | "crlf";
export interface NewlineProfile { newline: "none" | NewlineKind | "mixed"; dominantNewline?: NewlineKind }

export interface BaselineSnapshot extends NewlineProfile {
  rawText: string;
  revision: string;
  physicalIdentity: string;
  encoding: "utf-8" | "utf-8-bom";
  byteLength: number;
}

interface NativeSnapshot {
  status?: string;
  content?: string | null;
  fileName?: string | null;
  pathIdentity?: string | null;
  physicalIdentity?: string | null;
  revision?: string | null;
  byteLength?: number | null;
  writeApplied?: boolean | null;
  recoveryRequired?: boolean | null;
  errorCode?: string | null;
}

const SAME_CODE = new Set<string>([
  CODES.fileNotFound, CODES.targetIsDirectory, CODES.pathOutsideRoot, CODES.symlinkEscape, CODES.fileTooLarge, CODES.permissionDenied,
  CODES.revisionConflict, CODES.temporaryWriteFailed, CODES.atomicReplaceFailed, CODES.atomicWriteFailed,
]);
const RENAMED: Record<string, string> = {
  MANUSCRIPT_ENCODING_INVALID: CODES.encodingUnsupported,
  MANUSCRIPT_FILE_PATH_MISMATCH: CODES.pathIdentityMismatch,
  MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS: CODES.pathIdentityMismatch,
  MANUSCRIPT_PHYSICAL_REREAD_FAILED: CODES.readbackFailed,
  MANUSCRIPT_PHYSICAL_VERIFY_FAILED: CODES.verificationFailed,
};

/** The interface error of a native error reply. */
export function mapNativeError(reply: NativeSnapshot): OperationError {
  const causeCode = reply.errorCode ?? "";
  const code = SAME_CODE.has(causeCode) ? causeCode : (RENAMED[causeCode] ?? CODES.fileUnreadable);
  const writeApplied: WriteApplied = typeof reply.writeApplied === "boolean" ? reply.writeApplied : false;
  return operationError(code, "file", {
    causeCode, writeApplied,
    retryable: code === CODES.revisionConflict || code === CODES.fileUnreadable,
    recoveryRequired: reply.recoveryRequired === true || writeApplied === true,
  });
}

export function newlineProfile(text: string): NewlineProfile {
  let crlf = 0;
  let lf = 0;
  let first: NewlineKind | undefined;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) {
    const kind: NewlineKind = i > 0 && text.charCodeAt(i - 1) === 13 ? "crlf" : "lf";
    if (kind === "crlf") crlf += 1;
    else lf += 1;
    first ??= kind;
  }
  if (!crlf && !lf) return { newline: "none" };
  if (!crlf || !lf) return { newline: first!, dominantNewline: first! };
  return { newline: "mixed", dominantNewline: crlf === lf ? first! : crlf > lf ? "crlf" : "lf" };
}

export function snapshotOf(content: string, reply: NativeSnapshot): BaselineSnapshot {
  const bom = content.startsWith(BOM);
  const rawText = bom ? content.slice(1) : content;
  return {
    rawText, revision: reply.revision ?? "", physicalIdentity: reply.physicalIdentity ?? "", encoding: bom ? "utf-8-bom" : "utf-8",
    byteLength: reply.byteLength ?? new TextEncoder().encode(content).length, ...newlineProfile(rawText),
  };
}

/** The UTF-8 size of text as it goes to disk, the byte-order mark counted. */
export const diskByteLength = (rawText: string, encoding: BaselineSnapshot["encoding"]): number =>
  new TextEncoder().encode(rawText).length + (encoding === "utf-8-bom" ? 3 : 0);

const nativeTarget = (file: ManuscriptFile) => ({
  filePath: file.absolutePath, expectedPathIdentity: file.pathIdentity, expectedFileName: file.fileName, locationMode: file.locationMode, configuredRoot: file.configuredRoot ?? null,
});

const sameIdentity = (file: ManuscriptFile, reply: NativeSnapshot): boolean =>
  reply.pathIdentity === file.pathIdentity && (reply.fileName ?? "").normalize("NFC") === file.fileName;

export interface GatewaySaveData { snapshot: BaselineSnapshot; savedRawText: string; writeApplied: boolean }

export class ExplicitFileGateway {
  constructor(private readonly port: NativePort = bridgePort) {}

  async read({ file }: { file: ManuscriptFile }): Promise<OperationResult<{ snapshot: BaselineSnapshot }>> {
    const result = (status: OperationResult["status"], extra: Partial<OperationResult<{ snapshot: BaselineSnapshot }>>) =>
      ({ operation: "open" as const, status, operationId: newId("manuscript"), ...extra });
    const checked = this.check(file);
    if ("code" in checked) return result("error", { error: operationError(checked.code, "identity") });
    const reply = await this.port.invoke<NativeSnapshot>("read_explicit_manuscript_file", nativeTarget(checked));
    if (reply.kind !== "ok") return result("error", { error: operationError(CODES.fileUnreadable, "file", { retryable: true, causeCode: "NATIVE_PORT_REJECTED" }) });
    const value = reply.value ?? {};
    if (value.status !== "success" || typeof value.content !== "string") {
      const error = mapNativeError(value);
      return result(error.recoveryRequired ? "recovery-required" : "error", { error });
    }
    if (!sameIdentity(checked, value)) return result("error", { error: operationError(CODES.pathIdentityMismatch, "identity") });
    return result("success", { data: { snapshot: snapshotOf(value.content, value) } });
  }

  async save({ file, baseline, draftRawText }: { file: ManuscriptFile; baseline: BaselineSnapshot; draftRawText: string }): Promise<OperationResult<GatewaySaveData>> {
    const result = (status: OperationResult["status"], extra: Partial<OperationResult<GatewaySaveData>>) =>
      ({ operation: "save" as const, status, operationId: newId("manuscript"), ...extra });
    const checked = this.check(file);
    if ("code" in checked) return result("error", { error: operationError(checked.code, "identity") });
    const content = baseline.encoding === "utf-8-bom" ? BOM + draftRawText : draftRawText;
    if (new TextEncoder().encode(content).length > MANUSCRIPT_SIZE_LIMIT) return result("error", { error: operationError(CODES.fileTooLarge, "file") });
    const reply = await this.port.invoke<NativeSnapshot>("save_explicit_manuscript_file_atomic", { ...nativeTarget(checked), expectedRevision: baseline.revision, content });
    if (reply.kind !== "ok") {
      return result("write-applied-readback-failed", {
        error: operationError(CODES.readbackFailed, "file", { retryable: true, writeApplied: "unknown", recoveryRequired: true, causeCode: "NATIVE_PORT_REJECTED" }),
      });
    }
    const value = reply.value ?? {};
    if (value.status !== "success" || typeof value.content !== "string") {
      const error = mapNativeError(value);
      const status = error.writeApplied !== false ? "write-applied-readback-failed" : error.code === CODES.revisionConflict ? "conflict" : "error";
      return result(status, { error });
    }
    const applied = value.writeApplied !== false;
    const unconfirmed = (category: OperationError["category"], causeCode: string, otherwise: string) => (applied
      ? result("write-applied-readback-failed", { error: operationError(CODES.verificationFailed, category, { recoveryRequired: true, writeApplied: true, causeCode }) })
      : result("error", { error: operationError(otherwise, category) }));
    if (!sameIdentity(checked, value)) return unconfirmed("identity", "READBACK_IDENTITY_MISMATCH", CODES.pathIdentityMismatch);
    const snapshot = snapshotOf(value.content, value);
    if (snapshot.rawText !== draftRawText || snapshot.encoding !== baseline.encoding) return unconfirmed("file", "READBACK_CONTENT_MISMATCH", CODES.verificationFailed);
    return result(applied ? "success" : "no-op", { data: { snapshot, savedRawText: draftRawText, writeApplied: applied } });
  }

  private check(file: ManuscriptFile): ManuscriptFile | { code: string } {
    try {
      const checked = assertFile(file);
      return checked.locationMode === "pending" ? { code: CODES.locationModeUnconfirmed } : checked;
    } catch (error) {
      return { code: error instanceof ManuscriptIdentityError ? error.code : CODES.invalidFileIdentity };
    }
  }
}
