// The editor does not edit a session's text directly but a projection of its baseline bytes: the
// whole file as one editable region. Every projection carries the generation of the session and of
// itself, so an edit, snapshot or save made against an older one is refused instead of applied.
import { newId } from "../data/ids";
import { sha256Hex, utf8Bytes } from "../data/hashes";
import { byteDigest, CONTROL_FINGERPRINT } from "./byteDigest";
import { applySplice, spliceBetween, type Splice } from "./editor/rawEditing";
import type { BaselineSnapshot } from "./explicitGateway";
import { MANUSCRIPT_CODES as CODES, type WriteApplied } from "./manuscriptCodes";
import { presentSaveOutcome, type SavePresentation } from "./saveOutcome";
import type { Decision, ManuscriptSessionRuntime, Revalidate, SessionState } from "./sessionRuntime";

export const RAW_SEGMENT_ID = "session-raw-draft";
const BOM_BYTES = [0xef, 0xbb, 0xbf];

export const SEGMENT_CODES = {
  sessionUnavailable: "MANUSCRIPT_SEGMENT_SESSION_UNAVAILABLE",
  sessionNotReady: "MANUSCRIPT_SEGMENT_SESSION_NOT_READY",
  identityDrift: "MANUSCRIPT_SEGMENT_SESSION_IDENTITY_DRIFT",
  failClosed: "MANUSCRIPT_SEGMENT_PROJECTION_FAIL_CLOSED",
  generationStale: "MANUSCRIPT_SEGMENT_PROJECTION_GENERATION_STALE",
  saveDisabled: "MANUSCRIPT_SEGMENT_PROJECTION_SAVE_DISABLED",
  draftRejected: "MANUSCRIPT_SEGMENT_RUNTIME_DRAFT_REJECTED",
  saveFailed: "MANUSCRIPT_SEGMENT_SAVE_FAILED",
  readbackUnconfirmed: "MANUSCRIPT_SEGMENT_READBACK_UNCONFIRMED",
  snapshotInvalid: "MANUSCRIPT_SEGMENT_DRAFT_SNAPSHOT_INVALID",
  snapshotIdentityInvalid: "MANUSCRIPT_SEGMENT_DRAFT_SNAPSHOT_IDENTITY_INVALID",
  snapshotEncodingInvalid: "MANUSCRIPT_SEGMENT_DRAFT_SNAPSHOT_ENCODING_INVALID",
} as const;

export interface DescriptorLookupIdentity { ownerType: string; channel: string; reviewType?: string }

export interface BaselineIdentity {
  ownerType: string; ownerId: string; channel: string; fileRefId: string; sessionKey: string; sessionGeneration: number; projectionGeneration: number;
  baselineRevisionEvidence: string; baselinePhysicalIdentity: string; rawByteLength: number; rawSliceHash: string; controlFingerprint: string; encoding: string;
}

export interface SourceRange { startByte: number; endByte: number }

export type Projection =
  | {
    classification: "PROJECTABLE"; writableProjection: "AVAILABLE"; status: "ACTIVE"; baselineIdentity: BaselineIdentity; descriptorLookupIdentity: DescriptorLookupIdentity;
    authoritativeRawBytes: Uint8Array; decodedRawMarkdown: string; hasUtf8Bom: boolean;
    sourceSegments: { segmentId: string; sourceKind: "UNMANAGED_RAW_SOURCE"; sourceRange: SourceRange; rawSliceHash: string; baselineIdentityEvidence: string; editable: true; decodedText: string }[];
    projectionNodes: { nodeId: string; nodeKind: "EDITABLE_SOURCE_REGION"; segmentId: string; sourceKind: "UNMANAGED_RAW_SOURCE"; text: string; sourceRange: SourceRange }[];
    insertionAnchors: []; editableRegionCount: 1; physicalWriteCount: 0; protocolOwnedControlSpanRenderedInEditableRegionCount: 0; userOwnedMarkerLikeTextRenderedCount: number;
  }
  | {
    classification: "NON_PROJECTABLE_FAIL_CLOSED"; writableProjection: null; status: "FAIL_CLOSED"; baselineIdentity: BaselineIdentity;
    authoritativeRawBytes: Uint8Array; diagnostics: string[]; editableRegionCount: 0; physicalWriteCount: 0;
  };

export type ProjectionStatus = "FAIL_CLOSED" | "DIRTY" | "ACTIVE" | "STALE_DRAFT" | "SAVE_COMMITTED_READBACK_UNCONFIRMED";

export interface EditEvent {
  eventId: string; operationOrder: number; targetId: string; inputType: string;
  draftLocalRangeBefore: { startUtf16: number; endUtf16: number }; replacementText: string; resultingDraftUtf16Length: number;
}

export interface DraftRegion {
  targetId: string; targetKind: "UNMANAGED_RAW_SOURCE"; segmentId: string; baselineText: string; currentText: string; dirty: boolean; lineage: EditEvent[]; effectivePatches: [];
}

export interface ProjectionState {
  runtimeHandle: string; sessionKey: string; sessionGeneration: number; projectionGeneration: number; descriptorLookupIdentity: DescriptorLookupIdentity;
  projection: Projection; status: ProjectionStatus; regionDrafts: DraftRegion[]; normalizedEffectivePatches: []; dirty: boolean; saveDisabled: boolean; lastFailureCode?: string;
}

export type ProjectionSaveStatus = "SUCCESS_CHANGED" | "SUCCESS_NO_OP" | "STALE_DRAFT" | "FAILURE_EXPECTED" | "SAVE_COMMITTED_READBACK_UNCONFIRMED";

export interface ProjectionSaveResult {
  operationId: string; status: ProjectionSaveStatus; gatewaySaveInvocationCount: 0 | 1; physicalReplaceCount: 0 | 1 | "UNKNOWN"; preflightReadCount: 0;
  durableReadbackConfirmed: boolean; draftRetained: boolean; patchCount: 0 | 1; businessWriteCount: 0; bindingMutationCount: 0; formalSwitchInvocationCount: 0;
  projectionState?: ProjectionState; error?: { code: string; retryable: boolean; recoveryRequired: boolean; writeApplied: WriteApplied };
}

export interface DraftSnapshot {
  snapshotToken: string; runtimeHandle: string; ownerType: string; ownerId: string; channel: string; windowRole: string; fileRefId: string; pathIdentityKey: string;
  sessionKey: string; sessionGeneration: number; projectionGeneration: number; baselineRevisionEvidence: string; baselinePhysicalIdentity: string;
  baselineRawFingerprint: string; controlFingerprint: string; mergedRawText: string; markerFreePreviewMarkdown: string; snapshotByteLength: number;
  snapshotSha256: string; effectivePatchCount: 0 | 1; encoding: string; newline: string;
}

export type ApplyAnswer =
  | { accepted: true; draft: string; dirty: boolean; projectionState: ProjectionState }
  | { accepted: false; reason: string; projectionState?: ProjectionState };

/** The bytes of a baseline as they lie on disk. */
export function encodeBaselineBytes(baseline: Pick<BaselineSnapshot, "rawText" | "encoding">): Uint8Array {
  const text = utf8Bytes(baseline.rawText);
  if (baseline.encoding !== "utf-8-bom") return text;
  const bytes = new Uint8Array(text.length + 3);
  bytes.set(BOM_BYTES);
  bytes.set(text, 3);
  return bytes;
}

const sameBytes = (a: Uint8Array, b: Uint8Array): boolean => a.length === b.length && a.every((byte, i) => byte === b[i]);
const markerLikeCount = (text: string): number => (text.match(/<!--[\s\S]*?-->/g) ?? []).filter((comment) => comment.includes("vorlix:")).length;
// The engine's own scan for an unpaired surrogate: a pattern over the whole draft at every
// keystroke cost tens of milliseconds in a large manuscript.
const hasUnpairedSurrogate = (text: string): boolean => !(text as string & { isWellFormed(): boolean }).isWellFormed();

export interface ProjectionInput {
  rawBytes: Uint8Array; ownerType: string; ownerId: string; channel: string; fileRefId: string; sessionKey: string; sessionGeneration: number; projectionGeneration: number;
  baseline: BaselineSnapshot; descriptorLookupIdentity: DescriptorLookupIdentity;
}

export function projectRawSessionDraft(input: ProjectionInput): Projection {
  const bytes = new Uint8Array(input.rawBytes);
  const rawSliceHash = byteDigest(bytes);
  const baselineIdentity: BaselineIdentity = {
    ownerType: input.ownerType, ownerId: input.ownerId, channel: input.channel, fileRefId: input.fileRefId, sessionKey: input.sessionKey, sessionGeneration: input.sessionGeneration,
    projectionGeneration: input.projectionGeneration, baselineRevisionEvidence: input.baseline.revision, baselinePhysicalIdentity: input.baseline.physicalIdentity,
    rawByteLength: bytes.length, rawSliceHash, controlFingerprint: CONTROL_FINGERPRINT, encoding: input.baseline.encoding,
  };
  const failClosed = (diagnostic: string): Projection => ({
    classification: "NON_PROJECTABLE_FAIL_CLOSED", writableProjection: null, status: "FAIL_CLOSED", baselineIdentity, authoritativeRawBytes: bytes, diagnostics: [diagnostic], editableRegionCount: 0, physicalWriteCount: 0,
  });
  if (!sameBytes(bytes, encodeBaselineBytes(input.baseline))) return failClosed("BASELINE_PHYSICAL_BYTES_MISMATCH");
  const hasUtf8Bom = bytes.length >= 3 && BOM_BYTES.every((byte, i) => bytes[i] === byte);
  const start = hasUtf8Bom ? 3 : 0;
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes.subarray(start));
  } catch {
    return failClosed("INVALID_UTF8");
  }
  const sourceRange = { startByte: start, endByte: bytes.length };
  const evidence = [input.sessionKey, input.sessionGeneration, input.projectionGeneration, input.baseline.revision, input.baseline.physicalIdentity ?? "", rawSliceHash].join("|");
  return {
    classification: "PROJECTABLE", writableProjection: "AVAILABLE", status: "ACTIVE", baselineIdentity, descriptorLookupIdentity: { ...input.descriptorLookupIdentity },
    authoritativeRawBytes: bytes, decodedRawMarkdown: text, hasUtf8Bom,
    sourceSegments: [{ segmentId: RAW_SEGMENT_ID, sourceKind: "UNMANAGED_RAW_SOURCE", sourceRange, rawSliceHash: byteDigest(bytes.subarray(start)), baselineIdentityEvidence: evidence, editable: true, decodedText: text }],
    projectionNodes: [{ nodeId: `editable:${RAW_SEGMENT_ID}`, nodeKind: "EDITABLE_SOURCE_REGION", segmentId: RAW_SEGMENT_ID, sourceKind: "UNMANAGED_RAW_SOURCE", text, sourceRange }],
    insertionAnchors: [], editableRegionCount: 1, physicalWriteCount: 0, protocolOwnedControlSpanRenderedInEditableRegionCount: 0, userOwnedMarkerLikeTextRenderedCount: markerLikeCount(text),
  };
}

/**
 * The edit events of one projection. An event's replacementText is the whole draft after it; the log
 * keeps only the splice each event made and rebuilds that text when it is read, since a copy of a
 * large draft per keystroke would soon hold hundreds of megabytes. A run starts from a whole text
 * wherever the draft changed outside the log.
 */
class EditLineage {
  readonly events: EditEvent[] = [];
  private run: { origin: string; splices: Splice[] } | undefined;
  private last: string | undefined;

  append(event: Omit<EditEvent, "replacementText" | "resultingDraftUtf16Length">, before: string, next: string): void {
    if (!this.run || before !== this.last) this.run = { origin: before, splices: [] };
    const run = this.run;
    const count = run.splices.push(spliceBetween(before, next));
    this.last = next;
    this.events.push({
      ...event,
      get replacementText() {
        return run.splices.slice(0, count).reduce(applySplice, run.origin);
      },
      resultingDraftUtf16Length: next.length,
    });
  }
}

interface ProjectionRecord {
  runtimeHandle: string;
  projection: Projection;
  projectionGeneration: number;
  descriptorLookupIdentity: DescriptorLookupIdentity;
  editSequence: number;
  lineage: EditLineage;
  override?: { status: "STALE_DRAFT" | "SAVE_COMMITTED_READBACK_UNCONFIRMED" | "DIRTY"; saveDisabled: boolean; failureCode: string };
}

const NO_GATEWAY_CALL = new Set<string>([
  CODES.currentChanged, CODES.targetChanged, CODES.readOnly, CODES.externalWriteConfirmationRequired, CODES.operationInProgress, CODES.staleHandle, CODES.sessionNotFound,
]);
const STALE_CODES = new Set<string>([CODES.currentChanged, CODES.targetChanged, CODES.staleHandle, CODES.sessionIdentityMismatch]);

/** One per window, over the window's session runtime. */
export class RawDraftProjectionRuntime {
  private readonly records = new Map<string, ProjectionRecord>();
  private generationCounter = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly sessions: ManuscriptSessionRuntime) {}

  /** Hears every change of the window's sessions, which is every change a projection can see. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    const stop = this.sessions.subscribe(listener);
    return () => {
      this.listeners.delete(listener);
      stop();
    };
  }

  attach(runtimeHandle: string, descriptorLookupIdentity: DescriptorLookupIdentity): { ok: true; state: ProjectionState } | { ok: false; code: string } {
    const session = this.sessions.getSession(runtimeHandle);
    if (!session?.baseline) return { ok: false, code: SEGMENT_CODES.sessionNotReady };
    const projectionGeneration = ++this.generationCounter;
    const projection = projectRawSessionDraft({
      rawBytes: encodeBaselineBytes(session.baseline), ownerType: session.owner.ownerType, ownerId: session.owner.ownerId, channel: session.owner.channel,
      fileRefId: session.logicalIdentity.fileRefId, sessionKey: session.sessionKey, sessionGeneration: session.sessionGeneration, projectionGeneration, baseline: session.baseline, descriptorLookupIdentity,
    });
    this.records.set(runtimeHandle, { runtimeHandle, projection, projectionGeneration, descriptorLookupIdentity: { ...descriptorLookupIdentity }, editSequence: 0, lineage: new EditLineage() });
    for (const listener of [...this.listeners]) listener();
    return { ok: true, state: this.stateOf(this.records.get(runtimeHandle)!, session) };
  }

  read(runtimeHandle: string): ProjectionState | undefined {
    const record = this.records.get(runtimeHandle);
    if (!record) return undefined;
    const session = this.sessions.getSession(runtimeHandle);
    return session ? this.stateOf(record, session) : this.staleState(record, SEGMENT_CODES.sessionUnavailable);
  }

  detach(runtimeHandle: string): void {
    this.records.delete(runtimeHandle);
  }

  applyNextText(input: { runtimeHandle: string; expectedProjectionGeneration: number; targetId: string; nextText: string; compositionActive?: boolean; inputType?: string }): ApplyAnswer {
    const record = this.records.get(input.runtimeHandle);
    if (!record) return { accepted: false, reason: "RAW_DRAFT_NOT_WRITABLE" };
    const session = this.sessions.getSession(input.runtimeHandle);
    const drift = this.drift(record, session);
    if (drift) return { accepted: false, reason: drift, projectionState: this.staleState(record, drift) };
    const state = this.stateOf(record, session!);
    if (state.saveDisabled) return { accepted: false, reason: "RAW_DRAFT_NOT_WRITABLE", projectionState: state };
    if (input.expectedProjectionGeneration !== record.projectionGeneration || input.targetId !== RAW_SEGMENT_ID) return { accepted: false, reason: "STALE_PROJECTION_GENERATION", projectionState: state };
    if (input.compositionActive || typeof input.nextText !== "string" || hasUnpairedSurrogate(input.nextText)) return { accepted: false, reason: "RAW_DRAFT_TEXT_INVALID", projectionState: state };
    const before = session!.draftRawText;
    if (!this.sessions.updateDraft(input.runtimeHandle, input.nextText)) return { accepted: false, reason: "RAW_DRAFT_UPDATE_REJECTED", projectionState: state };
    const after = this.sessions.getSession(input.runtimeHandle);
    if (!after || after.sessionGeneration !== session!.sessionGeneration) return { accepted: false, reason: "RAW_DRAFT_UPDATE_REJECTED" };
    if (before !== input.nextText) {
      record.editSequence += 1;
      record.lineage.append({
        eventId: `raw-draft-edit:${record.editSequence}`, operationOrder: record.editSequence, targetId: RAW_SEGMENT_ID, inputType: input.inputType ?? "insertText",
        draftLocalRangeBefore: { startUtf16: 0, endUtf16: before.length },
      }, before, input.nextText);
    }
    record.override = undefined;
    return { accepted: true, draft: after.draftRawText, dirty: after.dirty, projectionState: this.stateOf(record, after) };
  }

  async buildDraftSnapshot(input: { runtimeHandle: string; expectedProjectionGeneration: number }): Promise<{ ok: true; snapshot: DraftSnapshot } | { ok: false; code: string }> {
    const record = this.records.get(input.runtimeHandle);
    if (!record || input.expectedProjectionGeneration !== record.projectionGeneration) return { ok: false, code: SEGMENT_CODES.generationStale };
    const session = this.sessions.getSession(input.runtimeHandle);
    const drift = this.drift(record, session);
    if (drift) {
      this.markStale(record, drift);
      return { ok: false, code: drift };
    }
    const { projection } = record;
    const identity = projection.baselineIdentity;
    if (projection.classification !== "PROJECTABLE" || !session!.baseline || identity.ownerType !== session!.owner.ownerType || identity.ownerId !== session!.owner.ownerId || identity.channel !== session!.owner.channel) {
      return { ok: false, code: SEGMENT_CODES.snapshotIdentityInvalid };
    }
    if (session!.encoding !== identity.encoding) return { ok: false, code: SEGMENT_CODES.snapshotEncodingInvalid };
    const draft = session!.draftRawText;
    return {
      ok: true,
      snapshot: {
        snapshotToken: newId("segment-draft-snapshot").replace(/^segment-draft-snapshot-(?=[0-9a-f]{8}-)/, ""), runtimeHandle: input.runtimeHandle,
        ownerType: identity.ownerType, ownerId: identity.ownerId, channel: identity.channel, windowRole: session!.windowRole, fileRefId: identity.fileRefId, pathIdentityKey: session!.file.pathIdentity,
        sessionKey: identity.sessionKey, sessionGeneration: identity.sessionGeneration, projectionGeneration: record.projectionGeneration, baselineRevisionEvidence: identity.baselineRevisionEvidence,
        baselinePhysicalIdentity: identity.baselinePhysicalIdentity, baselineRawFingerprint: identity.rawSliceHash, controlFingerprint: CONTROL_FINGERPRINT, mergedRawText: draft, markerFreePreviewMarkdown: draft,
        snapshotByteLength: utf8Bytes(draft).length, snapshotSha256: await sha256Hex(draft), effectivePatchCount: session!.dirty ? 1 : 0, encoding: session!.encoding ?? "utf-8", newline: session!.newline ?? "none",
      },
    };
  }

  async save(input: { runtimeHandle: string; expectedProjectionGeneration: number; revalidate?: Revalidate }): Promise<ProjectionSaveResult> {
    const record = this.records.get(input.runtimeHandle);
    const refused = (status: ProjectionSaveStatus, code: string): ProjectionSaveResult => ({
      ...this.counts(0, 0, false, true, 0), operationId: newId("segment-save"), status, ...(record ? { projectionState: this.read(input.runtimeHandle) } : {}),
      error: { code, retryable: false, recoveryRequired: false, writeApplied: false },
    });
    if (!record || record.projection.classification !== "PROJECTABLE") return refused("FAILURE_EXPECTED", SEGMENT_CODES.failClosed);
    if (input.expectedProjectionGeneration !== record.projectionGeneration) return refused("STALE_DRAFT", SEGMENT_CODES.generationStale);
    const session = this.sessions.getSession(input.runtimeHandle);
    if (session && this.stateOf(record, session).saveDisabled) return refused("FAILURE_EXPECTED", SEGMENT_CODES.saveDisabled);
    const drift = this.drift(record, session);
    if (drift) {
      this.markStale(record, drift);
      return refused("STALE_DRAFT", drift);
    }
    const patchCount = session!.dirty ? 1 : 0;
    const result = await this.sessions.save(input.runtimeHandle, input.revalidate);
    if (this.records.get(input.runtimeHandle) !== record) return refused("STALE_DRAFT", SEGMENT_CODES.generationStale);
    if (result.status === "success" || result.status === "no-op") {
      const attached = this.attach(input.runtimeHandle, record.descriptorLookupIdentity);
      return {
        ...this.counts(1, result.status === "success" ? 1 : 0, true, false, patchCount), operationId: result.operationId,
        status: result.status === "success" ? "SUCCESS_CHANGED" : "SUCCESS_NO_OP", ...(attached.ok ? { projectionState: attached.state } : {}),
      };
    }
    const error = result.error;
    const code = error?.code ?? SEGMENT_CODES.saveFailed;
    const possiblyApplied = result.status === "write-applied-readback-failed" || error?.writeApplied === true || error?.writeApplied === "unknown";
    const stale = result.status === "conflict" || result.status === "stale" || STALE_CODES.has(code);
    record.override = possiblyApplied
      ? { status: "SAVE_COMMITTED_READBACK_UNCONFIRMED", saveDisabled: true, failureCode: code }
      : stale ? { status: "STALE_DRAFT", saveDisabled: true, failureCode: code } : { status: "DIRTY", saveDisabled: false, failureCode: code };
    const noCall = NO_GATEWAY_CALL.has(code) || (code === CODES.admissionProofStale && error?.writeApplied === false);
    return {
      ...this.counts(noCall ? 0 : 1, possiblyApplied ? "UNKNOWN" : 0, false, true, patchCount), operationId: result.operationId,
      status: possiblyApplied ? "SAVE_COMMITTED_READBACK_UNCONFIRMED" : stale ? "STALE_DRAFT" : "FAILURE_EXPECTED", projectionState: this.read(input.runtimeHandle),
      error: { code, retryable: error?.retryable ?? false, recoveryRequired: error?.recoveryRequired ?? possiblyApplied, writeApplied: error?.writeApplied ?? (possiblyApplied ? "unknown" : false) },
    };
  }

  async reload(input: { runtimeHandle: string; decision?: Decision; revalidate?: Revalidate }): Promise<{ status: string; projectionState?: ProjectionState; code?: string }> {
    const record = this.records.get(input.runtimeHandle);
    const session = this.sessions.getSession(input.runtimeHandle);
    if (session?.dirty && !input.decision) return { status: "warning", projectionState: this.read(input.runtimeHandle) };
    if (input.decision === "cancel") return { status: "canceled" };
    const result = await this.sessions.reload(input.runtimeHandle, "discard", input.revalidate);
    return this.reattached(result, record);
  }

  async discard(runtimeHandle: string): Promise<{ status: string; projectionState?: ProjectionState; code?: string }> {
    const result = await this.sessions.discard(runtimeHandle);
    return this.reattached(result, this.records.get(runtimeHandle));
  }

  async close(input: { runtimeHandle: string; decision?: Decision; expectedProjectionGeneration: number }): Promise<{ status: string; saveResult?: ProjectionSaveResult; code?: string }> {
    const session = this.sessions.getSession(input.runtimeHandle);
    if (session?.dirty && !input.decision) return { status: "warning" };
    if (input.decision === "cancel") return { status: "canceled" };
    if (input.decision === "save" && session?.dirty) {
      const saveResult = await this.save({ runtimeHandle: input.runtimeHandle, expectedProjectionGeneration: input.expectedProjectionGeneration });
      if (saveResult.status !== "SUCCESS_CHANGED" && saveResult.status !== "SUCCESS_NO_OP") return { status: "save-not-complete", saveResult };
    }
    const closed = await this.sessions.close(input.runtimeHandle, input.decision === "save" ? undefined : input.decision);
    if (closed.status === "success") this.records.delete(input.runtimeHandle);
    return { status: closed.status, ...(closed.error ? { code: closed.error.code } : {}) };
  }

  presentSaveResult(result: ProjectionSaveResult, ownerContext: Record<string, unknown> = {}): SavePresentation {
    const status = result.status === "SUCCESS_CHANGED" ? "success" : result.status === "SUCCESS_NO_OP" ? "no-op" : result.status === "STALE_DRAFT" ? "stale" : "error";
    return presentSaveOutcome({ status, operationId: result.operationId, ...(result.error ? { error: result.error } : {}) }, ownerContext);
  }

  private reattached(result: { status: string; error?: { code: string } }, record: ProjectionRecord | undefined) {
    if (result.status !== "success" || !record) return { status: result.status, ...(result.error ? { code: result.error.code } : {}) };
    const attached = this.attach(record.runtimeHandle, record.descriptorLookupIdentity);
    return attached.ok ? { status: "success", projectionState: attached.state } : { status: "error", code: attached.code };
  }

  private counts(calls: 0 | 1, replaced: 0 | 1 | "UNKNOWN", confirmed: boolean, retained: boolean, patchCount: 0 | 1) {
    return {
      gatewaySaveInvocationCount: calls, physicalReplaceCount: replaced, preflightReadCount: 0 as const, durableReadbackConfirmed: confirmed, draftRetained: retained,
      patchCount, businessWriteCount: 0 as const, bindingMutationCount: 0 as const, formalSwitchInvocationCount: 0 as const,
    };
  }

  private drift(record: ProjectionRecord, session: SessionState | undefined): string | undefined {
    if (!session) return SEGMENT_CODES.sessionUnavailable;
    const identity = record.projection.baselineIdentity;
    if (session.sessionKey !== identity.sessionKey || session.sessionGeneration !== identity.sessionGeneration || session.logicalIdentity.fileRefId !== identity.fileRefId) return SEGMENT_CODES.identityDrift;
    return undefined;
  }

  private markStale(record: ProjectionRecord, code: string): void {
    record.override = { status: "STALE_DRAFT", saveDisabled: true, failureCode: code };
  }

  private staleState(record: ProjectionRecord, code: string): ProjectionState {
    this.markStale(record, code);
    const identity = record.projection.baselineIdentity;
    return {
      runtimeHandle: record.runtimeHandle, sessionKey: identity.sessionKey, sessionGeneration: identity.sessionGeneration, projectionGeneration: record.projectionGeneration,
      descriptorLookupIdentity: record.descriptorLookupIdentity, projection: record.projection, status: "STALE_DRAFT", regionDrafts: [], normalizedEffectivePatches: [], dirty: false, saveDisabled: true, lastFailureCode: code,
    };
  }

  private stateOf(record: ProjectionRecord, session: SessionState): ProjectionState {
    const projectable = record.projection.classification === "PROJECTABLE";
    const status: ProjectionStatus = record.override && record.override.status !== "DIRTY" ? record.override.status : !projectable ? "FAIL_CLOSED" : session.dirty ? "DIRTY" : "ACTIVE";
    const saveDisabled = record.override?.saveDisabled
      || !projectable || session.accessMode === "read-only" || session.targetSnapshot.readOnly === true || session.stale || session.recoveryRequired;
    return {
      runtimeHandle: record.runtimeHandle, sessionKey: session.sessionKey, sessionGeneration: session.sessionGeneration, projectionGeneration: record.projectionGeneration,
      descriptorLookupIdentity: record.descriptorLookupIdentity, projection: record.projection, status,
      regionDrafts: projectable ? [{
        targetId: RAW_SEGMENT_ID, targetKind: "UNMANAGED_RAW_SOURCE", segmentId: RAW_SEGMENT_ID, baselineText: session.baseline?.rawText ?? "", currentText: session.draftRawText,
        dirty: session.dirty, lineage: [...record.lineage.events], effectivePatches: [],
      }] : [],
      normalizedEffectivePatches: [], dirty: session.dirty, saveDisabled: !!saveDisabled, ...(record.override ? { lastFailureCode: record.override.failureCode } : {}),
    };
  }
}
