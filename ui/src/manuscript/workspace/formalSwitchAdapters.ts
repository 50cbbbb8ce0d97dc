// The experiment's and the run's side of a formal manuscript switch: what the switch driver asks
// of the owner (may it switch, what exactly is switched, is that still so just before writing,
// the evidence it records, and how success and early failure are published). Each adapter is a
// port object over the owner's services; nothing here writes on its own.
import { findOutlineDescriptor, type OutlineDescriptor } from "../../data/outline/descriptors";
import { fnv1a64Hex, utf8Bytes } from "../../data/hashes";
import { newId, randomUuid } from "../../data/ids";
import { openCurrentSession, type CurrentResolution, type ServiceError } from "../experimentCurrentManuscript";
import type { ManuscriptSessionRuntime, SessionState } from "../sessionRuntime";
import { appendedWriteBack, archiveBlock, headerWriteBack, presentOutlineValues } from "./archiveOutline";
import { FormalSwitchReleaseError, releaseForFormalSwitch, type FormalSwitchRelease } from "./formalSwitchRelease";
import { type Row, textField } from "../../data/row";
import { isOutputLayer, OUTPUT_LAYER_SPECS } from "../../services/outputLayers";

export const FORMAL_SWITCH_CODES = {
  ownerUnavailable: "EXPERIMENT_FORMAL_SWITCH_OWNER_UNAVAILABLE",
  projectChanged: "EXPERIMENT_FORMAL_SWITCH_PROJECT_CHANGED",
  bindingInvalid: "EXPERIMENT_FORMAL_SWITCH_BINDING_INVALID",
  targetInvalid: "EXPERIMENT_FORMAL_SWITCH_TARGET_INVALID",
  targetDirty: "EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY",
  currentChanged: "EXPERIMENT_FORMAL_SWITCH_CURRENT_CHANGED",
  currentDirty: "EXPERIMENT_FORMAL_SWITCH_CURRENT_DIRTY",
  defaultChanged: "EXPERIMENT_FORMAL_SWITCH_DEFAULT_CHANGED",
  fileIdentityChanged: "EXPERIMENT_FORMAL_SWITCH_FILE_IDENTITY_CHANGED",
  runtimeIdentityInvalid: "EXPERIMENT_FORMAL_SWITCH_RUNTIME_IDENTITY_INVALID",
  writebackFailed: "EXPERIMENT_FORMAL_SWITCH_OLD_CURRENT_WRITEBACK_FAILED",
  activationFailed: "EXPERIMENT_FORMAL_SWITCH_SESSION_ACTIVATION_FAILED",
  runApplicationTargetInvalid: "RUN_SWITCH_APPLICATION_TARGET_INVALID",
} as const;
type SideFinding = "unavailable" | "replaced" | "dirty" | "reloadFailed" | "baselineMissing" | "revisionChanged";

/**
 * The driver's own outcomes, which an owner reports under its own code with the driver's code as
 * the cause: another switch holds the owner, a recovery is listed, the recovery list could not be
 * read, the backend step failed, the activation could not be confirmed, the session could not be
 * activated, a recovery is not the owner's (or not its channel's), anything unexpected.
 */
export type OutcomeKind = "inProgress" | "recoveryRequired" | "recoveryListFailed" | "transactionFailed" | "postVerifyFailed" | "activationFailed"
  | "recoveryIdentityMismatch" | "recoveryChannelMismatch" | "failed" | "reasonInvalid";

/** An owner kind's codes: what each check reports, by what it found. */
interface Codes extends Record<keyof typeof FORMAL_SWITCH_CODES, string> {
  /** Current or default reference missing or unfit; the target reference missing. */
  fileRefInvalid: string;
  fileRefMissing: string;
  /** The owner gone or changed before writing. */
  ownerChanged: string;
  /** The code every preflight failure is reported under, its own code as cause (none: reported as it is). */
  preflightWrapper?: string;
  /** A target that already is current (none: the preflight answers "no-op"). */
  targetAlreadyCurrent?: string;
  /** The target's outline gives other replacements than the preview showed (none: not checked). */
  replacementChanged?: string;
  outcomes: Partial<Record<OutcomeKind, string>>;
  side(role: "current" | "target", finding: SideFinding): string;
}

const SIDE_SUFFIX: Readonly<Record<SideFinding, string>> = {
  unavailable: "RUNTIME_SESSION_UNAVAILABLE", replaced: "RUNTIME_IDENTITY_REPLACED", dirty: "DIRTY", reloadFailed: "RELOAD_FAILED",
  baselineMissing: "BASELINE_MISSING", revisionChanged: "PHYSICAL_REVISION_CHANGED",
};

/** The experiment's codes; the run has the same. */
const EXPERIMENT_CODES: Codes = {
  ...FORMAL_SWITCH_CODES, fileRefInvalid: FORMAL_SWITCH_CODES.bindingInvalid, fileRefMissing: FORMAL_SWITCH_CODES.bindingInvalid, ownerChanged: FORMAL_SWITCH_CODES.ownerUnavailable,
  side: (role, finding) => `EXPERIMENT_FORMAL_SWITCH_${role.toUpperCase()}_${SIDE_SUFFIX[finding]}`,
  outcomes: {
    inProgress: "EXPERIMENT_FORMAL_SWITCH_IN_PROGRESS", recoveryRequired: "EXPERIMENT_FORMAL_SWITCH_IN_PROGRESS", recoveryListFailed: "EXPERIMENT_FORMAL_SWITCH_RECOVERY_LOG_FAILED",
    transactionFailed: "EXPERIMENT_FORMAL_SWITCH_TRANSACTION_FAILED", postVerifyFailed: "EXPERIMENT_FORMAL_SWITCH_POST_VERIFY_FAILED", activationFailed: FORMAL_SWITCH_CODES.activationFailed,
  },
};

/**
 * A literature channel's, a review's or an output's codes under its prefix: snapshot failures
 * reported under the stale code, and one code per revalidation finding.
 */
function referenceOwnerCodes(prefix: string, owner: { unavailable: string; changed: string }, own: OutcomeKind[]): Codes {
  const code = (suffix: string) => `${prefix}_${suffix}`;
  const runtime = code("RUNTIME_IDENTITY_INVALID");
  const outcomes: Codes["outcomes"] = {
    inProgress: code("IN_PROGRESS"), recoveryRequired: code("RECOVERY_REQUIRED"), transactionFailed: code("TRANSACTION_FAILED"), postVerifyFailed: code("POST_VERIFY_FAILED"),
    activationFailed: code("ACTIVATION_FAILED"),
  };
  const extra: Record<string, string> = {
    recoveryIdentityMismatch: code("RECOVERY_IDENTITY_MISMATCH"), recoveryChannelMismatch: code("RECOVERY_CHANNEL_MISMATCH"), failed: code("FAILED"), reasonInvalid: code("REASON_INVALID"),
  };
  for (const kind of own) outcomes[kind] = extra[kind] ?? outcomes[kind];
  return {
    ownerUnavailable: code(owner.unavailable), projectChanged: code(owner.changed), ownerChanged: code(owner.changed),
    bindingInvalid: code("BINDING_INVALID"), fileRefInvalid: code("FILE_REF_INVALID"), fileRefMissing: code("FILE_REF_MISSING"), targetInvalid: code("FILE_REF_INVALID"),
    targetDirty: runtime, currentChanged: runtime, currentDirty: runtime, runtimeIdentityInvalid: runtime,
    defaultChanged: code("BINDING_CHANGED"), fileIdentityChanged: code("FILE_IDENTITY_CHANGED"),
    writebackFailed: code("SETTLEMENT_FAILED"), activationFailed: code("ACTIVATION_FAILED"), runApplicationTargetInvalid: FORMAL_SWITCH_CODES.runApplicationTargetInvalid,
    preflightWrapper: code("STALE"), targetAlreadyCurrent: code("TARGET_ALREADY_CURRENT"), replacementChanged: code("REPLACEMENT_CHANGED"), outcomes,
    side: (_role, finding) => code(finding === "revisionChanged" ? "PHYSICAL_REVISION_CHANGED" : "RUNTIME_REFRESH_FAILED"),
  };
}
const PREFLIGHT_MESSAGE = "无法准备文稿切换，请检查当前稿和目标稿后重试。";

/** One role's facts the driver holds between preflight and confirm. */
export interface SwitchSide {
  fileRefId: string;
  fileRefUpdatedAt: string;
  pathIdentity: string;
  locationMode: string;
  runtimeHandle: string;
  sessionKey: string;
  sessionGeneration: number;
  physicalRevision: string;
  rawText: string;
}

export interface SwitchSnapshot {
  ownerType: string;
  ownerId: string;
  parentId?: string;
  projectId: string;
  ownerTitle: string;
  projectTitle: string;
  rating: string;
  tags: string[];
  bindingRevision: string;
  defaultFileRefId: string;
  current: SwitchSide;
  target: SwitchSide;
  /** A review's structured state as the preview read it (reviews only). */
  secondLayer?: { expectedStructuredRevision: number; expectedDescriptorIdentity: string; expectedLifecycleEvidence: string };
  /** The owner's present outline values, archived into the old current manuscript. */
  currentValues: Record<string, string>;
  /** The outline values the switch applies, by stable key, in descriptor order. */
  replacements: { stableKey: string; op: "set" | "clear"; value?: string }[];
  /** Codes the outline conversion noted (kept as the success's warnings where the owner says so). */
  replacementDiagnostics: string[];
  applicationDigest: string;
  /** The owner record as the preview saw it, without `updatedAt` (owners checked for any edit). */
  ownerProjection?: string;
}

export interface PreflightError {
  status: "error";
  error: { code: string; message: string; stage: "confirm-revalidate"; causeCode?: string; detail?: string; recoverability: "retry"; operationId: "formal-switch-preflight" };
}

export type Terminal = "CLEAN_SAME_REVISION" | "PHYSICAL_REVISION_CHANGED" | "CURRENT_DIRTY" | "BASELINE_MISSING" | "RELOAD_FAILED" | "UNKNOWN_UNCLASSIFIED";
export interface RevalidationDiagnostic { version: string; role: "current" | "target"; directTerminal: Terminal }

/** Reads and effects an adapter needs; the page's services give them, tests give fakes. */
export interface FormalSwitchOwnerPorts {
  /** The owner, its project and (for a run) its experiment, or undefined when missing. */
  readOwner(ownerId: string): Promise<{ owner: Row; project?: Row; parent?: Row } | undefined>;
  /** The lifecycle decision of the owner's manuscript. */
  lifecycle(ownerId: string): Promise<{ canSwitch: boolean; reasonCode?: string }>;
  resolveCurrent(ownerId: string): Promise<CurrentResolution | ServiceError>;
  getFileRef(id: string): Promise<Row | undefined>;
  /** Parses the target's structured outline for the descriptor; a failure names its stage and code. */
  parseOutline(rawText: string, descriptor: OutlineDescriptor): { ok: true; values: Record<string, string>; diagnostics?: string[] } | { ok: false; stage: string; code: string };
  /**
   * Settles the current draft before its snapshot is taken (outputs: the standard blocks rewritten
   * from the owner, saved and read again); a failure's text refuses the switch, the draft kept.
   */
  settleCurrent?(ownerId: string, handle: string, expectedFileRefId: string): Promise<{ ok: true } | { ok: false; message: string }>;
  sessions: Pick<ManuscriptSessionRuntime, "listSessions" | "open" | "reload" | "getSession" | "updateDraft" | "save" | "closeCleanSessions">;
  consumerId: string;
  publish(result: SwitchPublication): void;
  logFailure(entry: SwitchFailureLog): Promise<void>;
}

/** The refresh a committed switch announces. */
export interface SwitchPublication {
  operation: string;
  refreshKeys: string[];
  operationId: string;
  /** The event's id; a fresh one when none. */
  id?: string;
  /** The owner's entries as the event names them; the owner alone when none. */
  affectedEntities?: { type: string; id: string; relation?: string }[];
  scope?: { module: string; projectId?: string; reason: string };
  reason?: string;
  warnings: string[];
}

/** What a failed switch may have changed; a committed one that was not shown afresh has databaseCommitted. */
export interface SwitchSideEffects { oldCurrentWritten: boolean; targetWritten: boolean; databaseCommitted: boolean; sessionActivated: boolean }

/** A reference owner's record of a failed switch, with the marks of who answered it. */
export interface SwitchErrorRecord {
  code: string;
  errorCode: string;
  message: string;
  stage: string;
  causeCode?: string;
  recoverability: "retry" | "recovery-required";
  recoveryRequired: boolean;
  operationId: string;
  provenance: { frontendProvenance: string; engine: string; schemaProvenance: string };
  sideEffectSummary: SwitchSideEffects;
}

/** An operation log entry for a failure before the backend held the operation. */
export interface SwitchFailureLog {
  operation: string;
  summary: string;
  errorLines: string[];
  feedback: string;
  module: string;
  /** The entry's id (the operation id) where the owner keeps one per operation. */
  id?: string;
  status: "failed" | "error";
  recoverable: boolean;
}

interface OwnerKind {
  ownerType: string;
  channel: string;
  reviewType?: string;
  codes: Codes;
  operationPrefix: string;
  provenance: { transaction: string; schema: string };
  /** The interface provider's, the engine's and the schema's marks of a reference owner's failure log and error records. */
  logMarks?: { frontend: string; engine: string; schema: string };
  /** An error record's operation id when the failure has none: this prefix, "-" and a fresh UUID. */
  recordPrefix?: string;
  /** What a success announces beyond the keys: event id, entries, scope and reasons. */
  publication?: (input: { operationId: string; ownerId: string; projectId: string; targetFileRefId: string }) => Pick<SwitchPublication, "id" | "affectedEntities" | "scope" | "reason">;
  /** Owners whose record must be unchanged between preview and confirmation (not only live). */
  checksProjection?: boolean;
  /** The outline conversion's notes are answered as warnings of the success. */
  diagnosticsAsWarnings?: boolean;
  diagnosticVersion: string;
  /** Experiments and runs need a live project; other owners may have none. */
  requiresProject: boolean;
  /** Where the old current keeps its archive: a context header on top, or a block at the end. */
  writeBack: "header" | "appended";
  operation: string;
  refreshKeys: string[];
  failureSummary: string;
  module: string;
}

export const fnv1aDigest = (value: string): string => `fnv1a64:${fnv1a64Hex(utf8Bytes(value))}`;

/** The owner record's identity as a preview holds it: every member but `updatedAt`. */
export function ownerProjectionIdentity(owner: Row): string {
  const { updatedAt: _updatedAt, ...rest } = owner;
  return fnv1aDigest(JSON.stringify(rest));
}

function preflightFailure(code: string, causeCode?: string): PreflightError {
  return { status: "error", error: { code, message: PREFLIGHT_MESSAGE, stage: "confirm-revalidate", ...(causeCode ? { causeCode } : {}), recoverability: "retry", operationId: "formal-switch-preflight" } };
}

const live = (row: Row | undefined): row is Row => !!row && !textField(row.deletedAt);
/** The binding's default manuscript (the stored binding names it defaultManuscriptFileRefId). */
const defaultOf = (binding: Row): string => textField(binding.defaultManuscriptFileRefId) || textField(binding.defaultFileRefId);
const clean = (s: SessionState | undefined): s is SessionState & { baseline: NonNullable<SessionState["baseline"]> } =>
  !!s && s.loadStatus === "ready" && !!s.baseline && !s.dirty && !s.activeOperation && !s.recoveryRequired;

function validManuscript(row: Row | undefined, ownerType: string, ownerId: string, channel: string): row is Row {
  return live(row) && row.ownerType === ownerType && row.ownerId === ownerId && textField(row.manuscriptChannel || "primary") === channel
    && row.resourceKind === "file" && row.fileRole === "manuscript" && (row.locationMode === "managed" || row.locationMode === "external") && !!textField(row.pathIdentityKey);
}

function side(fileRef: Row, handle: string, session: SessionState & { baseline: NonNullable<SessionState["baseline"]> }): SwitchSide {
  return {
    fileRefId: textField(fileRef.id), fileRefUpdatedAt: textField(fileRef.updatedAt), pathIdentity: session.file.pathIdentity, locationMode: session.file.locationMode, runtimeHandle: handle,
    sessionKey: session.sessionKey, sessionGeneration: session.sessionGeneration, physicalRevision: session.baseline.revision, rawText: session.baseline.rawText,
  };
}

function createAdapter(kind: OwnerKind, ports: FormalSwitchOwnerPorts) {
  const descriptor = findOutlineDescriptor({ ownerType: kind.ownerType, channel: kind.channel, ...(kind.reviewType ? { reviewType: kind.reviewType } : {}) });
  const C = kind.codes;
  // A wrapping kind reports the check's own code as the cause (its detail, when one, is dropped).
  const preflightError = (code: string, causeCode?: string): PreflightError =>
    C.preflightWrapper ? preflightFailure(C.preflightWrapper, causeCode && code === C.targetInvalid && causeCode.startsWith("OUTLINE_") ? causeCode : code) : preflightFailure(code, causeCode);
  const valid = (row: Row | undefined, ownerId: string): row is Row => validManuscript(row, kind.ownerType, ownerId, kind.channel);

  async function eligibility(ownerId: string): Promise<{ canSwitch: boolean; reasonCode: string }> {
    const decision = await ports.lifecycle(ownerId).catch(() => undefined);
    if (!decision) return { canSwitch: false, reasonCode: "UNAVAILABLE" };
    return { canSwitch: decision.canSwitch, reasonCode: decision.canSwitch ? "ALLOWED" : (decision.reasonCode ?? "DENIED") };
  }

  const replacementsOf = (values: Record<string, string>): SwitchSnapshot["replacements"] => descriptor.fields.map((f) => {
    const value = (values[f.stableKey] ?? "").trim();
    return value ? { stableKey: f.stableKey, op: "set" as const, value } : { stableKey: f.stableKey, op: "clear" as const };
  });

  async function resolveSnapshot(ownerId: string, target: { sessionKey: string; handle: string }): Promise<{ status: "ready"; snapshot: SwitchSnapshot } | { status: "no-op" } | PreflightError> {
    const first = await ports.readOwner(ownerId);
    if (!first || !live(first.owner)) return preflightError(C.ownerUnavailable);
    if (kind.requiresProject && !live(first.project)) return preflightError(C.ownerUnavailable, "PROJECT_UNAVAILABLE");
    if (kind.ownerType === "experimentRun" && !live(first.parent)) return preflightError(C.ownerUnavailable, "PARENT_UNAVAILABLE");
    if (kind.reviewType) {
      // The review's outline lives in its structured state, which must be of its type and active.
      if (!textField(first.owner.descriptorIdentity)) return preflightError(C.ownerUnavailable, "SECOND_LAYER_NOT_PROVISIONED");
      if (first.owner.descriptorIdentity !== `review/primary/${kind.reviewType}/v1` || first.owner.lifecycleStatus !== "active") return preflightError(C.ownerUnavailable);
    }
    const resolved = await ports.resolveCurrent(ownerId);
    if (resolved.status !== "success") return preflightError(C.bindingInvalid, resolved.error.code);
    const currentId = resolved.target.file.fileRefId;
    const defaultId = defaultOf(resolved.binding);
    if (!defaultId) return preflightError(C.bindingInvalid);
    const targetSession = ports.sessions.getSession(target.handle);
    if (!targetSession || targetSession.sessionKey !== target.sessionKey) return preflightError(C.targetInvalid, C.runtimeIdentityInvalid);
    if (targetSession.logicalIdentity.fileRefId === currentId) return C.targetAlreadyCurrent ? preflightError(C.targetAlreadyCurrent) : { status: "no-op" };
    const [currentRef, defaultRef, targetRef] = await Promise.all([currentId, defaultId, targetSession.logicalIdentity.fileRefId].map((id) => ports.getFileRef(id)));
    if (!currentRef || !defaultRef || !targetRef) return preflightError(C.fileRefMissing);
    if (!valid(currentRef, ownerId) || !valid(defaultRef, ownerId)) return preflightError(C.fileRefInvalid);
    if (!valid(targetRef, ownerId)) return preflightError(C.targetInvalid);
    if (!clean(targetSession)) return preflightError(targetSession.dirty ? C.targetDirty : C.targetInvalid);
    const opened = await openCurrentSession(ports.sessions, { ownerType: kind.ownerType, ownerId, channel: kind.channel }, resolved, ports.consumerId);
    if (opened.status !== "success") return preflightError(C.currentChanged);
    const current = opened.session;
    if (current.loadStatus !== "ready" || !current.baseline) return preflightError(C.currentChanged);
    if (!clean(current)) return preflightError(C.currentDirty);
    const parsed = ports.parseOutline(targetSession.baseline.rawText, descriptor);
    if (!parsed.ok) return preflightError(C.targetInvalid, `OUTLINE_${parsed.stage}_${parsed.code}`);
    if (kind.ownerType === "experimentRun" && descriptor.fields.some((f) => !f.persistenceProjectorIdentity.startsWith("experimentRun."))) return preflightError(C.runApplicationTargetInvalid);
    let read = first;
    if (ports.settleCurrent) {
      // The settle writes the current file, so the target must still be on disk as it was shown first.
      const rechecked = await recheckSide("target", side(targetRef, target.handle, targetSession));
      if (rechecked.code) return preflightError(rechecked.code);
      const settled = await ports.settleCurrent(ownerId, opened.handle, currentId);
      if (!settled.ok) return { status: "error", error: { ...preflightFailure(C.preflightWrapper ?? C.currentChanged).error, detail: settled.message } };
      // What the preview holds of the owner is read after the settle wrote the current file.
      const again = await ports.readOwner(ownerId);
      if (!again || !live(again.owner)) return preflightError(C.ownerUnavailable);
      read = again;
    }
    const settledCurrent = ports.sessions.getSession(opened.handle) ?? current;
    if (!clean(settledCurrent)) return preflightError(C.currentDirty);
    // Both sessions must still be the ones the page holds, exactly.
    if (ports.sessions.getSession(target.handle)?.sessionGeneration !== targetSession.sessionGeneration || ports.sessions.getSession(opened.handle)?.sessionGeneration !== settledCurrent.sessionGeneration) {
      return preflightError(C.targetInvalid, C.runtimeIdentityInvalid);
    }
    const replacements = replacementsOf(parsed.values);
    const owner = read.owner;
    return {
      status: "ready",
      snapshot: {
        ownerType: kind.ownerType, ownerId, ...(read.parent ? { parentId: textField(read.parent.id) } : {}), projectId: textField(read.project?.id), ownerTitle: textField(owner.title),
        projectTitle: textField(read.project?.title), rating: textField(owner.rating), tags: Array.isArray(owner.tags) ? owner.tags.map(textField) : [], bindingRevision: textField(resolved.binding.updatedAt),
        defaultFileRefId: defaultId, current: side(currentRef, opened.handle, settledCurrent), target: side(targetRef, target.handle, targetSession),
        currentValues: presentOutlineValues(descriptor, owner), replacements, replacementDiagnostics: parsed.diagnostics ?? [],
        ...(kind.checksProjection ? { ownerProjection: ownerProjectionIdentity(owner) } : {}),
        ...(kind.ownerType === "review" ? { secondLayer: {
          expectedStructuredRevision: typeof owner.structuredRevision === "number" ? owner.structuredRevision : -1,
          expectedDescriptorIdentity: textField(owner.descriptorIdentity), expectedLifecycleEvidence: textField(owner.lifecycleEvidence),
        } } : {}),
        applicationDigest: fnv1aDigest(JSON.stringify(replacements)),
      },
    };
  }

  /** Reloads one role's session and tells what it found; a clean reload at the same revision is the only pass. */
  async function recheckSide(role: "current" | "target", held: SwitchSide): Promise<{ code?: string; diagnostic: RevalidationDiagnostic }> {
    const code = (finding: SideFinding) => C.side(role, finding);
    const diagnostic = (directTerminal: Terminal) => ({ version: kind.diagnosticVersion, role, directTerminal });
    const session = ports.sessions.getSession(held.runtimeHandle);
    if (!session) return { code: code("unavailable"), diagnostic: diagnostic("UNKNOWN_UNCLASSIFIED") };
    if (session.sessionKey !== held.sessionKey || session.sessionGeneration !== held.sessionGeneration) {
      return { code: code("replaced"), diagnostic: diagnostic("UNKNOWN_UNCLASSIFIED") };
    }
    if (session.dirty) return { code: code("dirty"), diagnostic: diagnostic("CURRENT_DIRTY") };
    const reloaded = await ports.sessions.reload(held.runtimeHandle).catch(() => undefined);
    if (!reloaded || reloaded.status !== "success") return { code: code("reloadFailed"), diagnostic: diagnostic("RELOAD_FAILED") };
    const after = ports.sessions.getSession(held.runtimeHandle);
    if (!after?.baseline) return { code: code("baselineMissing"), diagnostic: diagnostic("BASELINE_MISSING") };
    if (after.dirty || after.loadStatus !== "ready") return { code: code("dirty"), diagnostic: diagnostic("CURRENT_DIRTY") };
    if (after.baseline.revision !== held.physicalRevision || after.baseline.rawText !== held.rawText) {
      return { code: code("revisionChanged"), diagnostic: diagnostic("PHYSICAL_REVISION_CHANGED") };
    }
    if (after.sessionGeneration !== held.sessionGeneration) return { code: code("replaced"), diagnostic: diagnostic("UNKNOWN_UNCLASSIFIED") };
    return { diagnostic: diagnostic("CLEAN_SAME_REVISION") };
  }

  async function revalidate(snapshot: SwitchSnapshot): Promise<{ status: "valid" | "error"; code?: string; diagnostics: RevalidationDiagnostic[] }> {
    const fail = (code: string, diagnostics: RevalidationDiagnostic[] = []) => ({ status: "error" as const, code, diagnostics });
    const read = await ports.readOwner(snapshot.ownerId);
    if (!read || !live(read.owner)) return fail(C.ownerChanged);
    if (snapshot.ownerProjection && ownerProjectionIdentity(read.owner) !== snapshot.ownerProjection) return fail(C.ownerChanged);
    if (snapshot.secondLayer && (read.owner.structuredRevision !== snapshot.secondLayer.expectedStructuredRevision || textField(read.owner.lifecycleEvidence) !== snapshot.secondLayer.expectedLifecycleEvidence)) {
      return fail(C.ownerChanged);
    }
    if ((kind.requiresProject && !live(read.project)) || textField(read.project?.id) !== snapshot.projectId) return fail(C.projectChanged);
    const resolved = await ports.resolveCurrent(snapshot.ownerId);
    if (resolved.status !== "success" || resolved.target.file.fileRefId !== snapshot.current.fileRefId || textField(resolved.binding.updatedAt) !== snapshot.bindingRevision) return fail(C.preflightWrapper ? C.defaultChanged : C.currentChanged);
    if (defaultOf(resolved.binding) !== snapshot.defaultFileRefId) return fail(C.defaultChanged);
    for (const held of [snapshot.current, snapshot.target]) {
      const row = await ports.getFileRef(held.fileRefId);
      if (!valid(row, snapshot.ownerId) || textField(row.updatedAt) !== held.fileRefUpdatedAt || textField(row.pathIdentityKey) !== held.pathIdentity) return fail(C.fileIdentityChanged);
    }
    const diagnostics: RevalidationDiagnostic[] = [];
    for (const role of ["current", "target"] as const) {
      const checked = await recheckSide(role, snapshot[role]);
      diagnostics.push(checked.diagnostic);
      if (checked.code) return fail(checked.code, diagnostics);
    }
    if (C.replacementChanged) {
      const reread = ports.parseOutline(ports.sessions.getSession(snapshot.target.runtimeHandle)?.baseline?.rawText ?? "", descriptor);
      if (!reread.ok || JSON.stringify(replacementsOf(reread.values)) !== JSON.stringify(snapshot.replacements)) return fail(C.replacementChanged, diagnostics);
    }
    return { status: "valid", diagnostics };
  }

  function preparedEvidence(snapshot: SwitchSnapshot, expectedOldCurrentPostText: string) {
    const measure = (raw: string) => ({ digest: fnv1aDigest(raw), byteLength: utf8Bytes(raw).length });
    const ref = (s: SwitchSide) => ({ fileRefId: s.fileRefId, updatedAt: s.fileRefUpdatedAt, pathIdentity: s.pathIdentity, locationMode: s.locationMode });
    return {
      provenance: kind.provenance, writebackVersion: 1, expectedOldCurrentPostText, oldCurrentBefore: measure(snapshot.current.rawText),
      oldCurrentAfter: measure(expectedOldCurrentPostText), target: measure(snapshot.target.rawText), currentFileRef: ref(snapshot.current), targetFileRef: ref(snapshot.target),
      replacementsJson: JSON.stringify(snapshot.replacements), ownerTitle: snapshot.ownerTitle || "未命名实验", projectTitle: snapshot.projectTitle || "未命名课题",
      rating: snapshot.rating, tags: [...snapshot.tags], ...(snapshot.parentId ? { parentId: snapshot.parentId } : {}),
    };
  }

  /** The old current's text after the switch: the context header with the present values on top, the body kept. */
  function writeBackText(snapshot: SwitchSnapshot): string {
    const block = archiveBlock(descriptor, snapshot.currentValues, snapshot.current.rawText.includes("\r\n") ? "\r\n" : "\n");
    if (kind.writeBack === "appended") return appendedWriteBack(snapshot.current.rawText, block);
    return headerWriteBack(snapshot.current.rawText, {
      projectTitle: snapshot.projectTitle, ownerTitle: snapshot.ownerTitle, rating: snapshot.rating, tags: snapshot.tags,
    }, block);
  }

  /** Writes the expected text into the old current manuscript through its session. */
  async function writeBackOldCurrent(snapshot: SwitchSnapshot, expectedText: string): Promise<{ status: "success"; physicalRevision: string } | { status: "error"; code: string }> {
    const handle = snapshot.current.runtimeHandle;
    if (!ports.sessions.updateDraft(handle, expectedText)) return { status: "error", code: C.writebackFailed };
    const saved = await ports.sessions.save(handle).catch(() => undefined);
    const baseline = ports.sessions.getSession(handle)?.baseline;
    if (!saved || (saved.status !== "success" && saved.status !== "no-op") || !baseline) return { status: "error", code: C.writebackFailed };
    return { status: "success", physicalRevision: baseline.revision };
  }

  /** Lets the old current and target sessions go and opens the target again as the current one. */
  async function activate(ownerId: string, targetFileRefId: string): Promise<{ status: "success"; release: FormalSwitchRelease } | { status: "error"; code: string; causeCode: string }> {
    const owner = { ownerType: kind.ownerType, ownerId, channel: kind.channel };
    try {
      const release = await releaseForFormalSwitch(ports.sessions, {
        ...owner, targetFileRefId, consumerId: ports.consumerId,
        openCurrent: async (consumerId) => {
          const resolved = await ports.resolveCurrent(ownerId);
          if (resolved.status !== "success") return { status: "error" };
          return openCurrentSession(ports.sessions, owner, resolved, consumerId);
        },
      });
      return { status: "success", release };
    } catch (error) {
      return { status: "error", code: C.activationFailed, causeCode: error instanceof FormalSwitchReleaseError ? error.code : "UNKNOWN" };
    }
  }

  const operation = kind.operation;
  return {
    ownerType: kind.ownerType, operationPrefix: kind.operationPrefix, provenance: kind.provenance, descriptor,
    eligibility, resolveSnapshot, revalidate, preparedEvidence, writeBackOldCurrent, writeBackText, activate,
    ...(kind.ownerType === "review" ? { secondLayer: (snapshot: SwitchSnapshot) => snapshot.secondLayer! } : {}),
    newOperationId: (id: string) => `${kind.operationPrefix}-${id}`,
    /** The owner's code for one of the driver's own outcomes; none keeps the driver's code. */
    outcomeCode: (outcome: OutcomeKind): string | undefined => C.outcomes[outcome],
    success(input: { operationId: string; sessionKey: string; ownerId: string; targetFileRefId: string; warnings?: string[]; snapshot?: SwitchSnapshot }) {
      const held = input.snapshot;
      const warnings = [...(input.warnings ?? []), ...(kind.diagnosticsAsWarnings && held ? held.replacementDiagnostics : [])];
      const extra = kind.publication?.({ operationId: input.operationId, ownerId: input.ownerId, projectId: held?.projectId ?? "", targetFileRefId: input.targetFileRefId });
      ports.publish({ operation, refreshKeys: kind.refreshKeys, operationId: input.operationId, warnings, ...extra });
      return { status: "success" as const, operationId: input.operationId, sessionKey: input.sessionKey, warnings };
    },
    /**
     * A reference owner's error record of a failure (none for experiments and runs): a failure
     * that needs recovery may have written the old current; a committed one names its effects.
     */
    errorRecord: kind.logMarks ? (input: { code: string; causeCode?: string; message?: string; stage: string; recoveryRequired: boolean; operationId?: string; effects?: Partial<SwitchSideEffects> }): SwitchErrorRecord => {
      const marks = kind.logMarks!;
      return {
        code: input.code, errorCode: input.code, message: input.message ?? input.code, stage: input.stage, ...(input.causeCode ? { causeCode: input.causeCode } : {}),
        recoverability: input.recoveryRequired ? "recovery-required" : "retry", recoveryRequired: input.recoveryRequired,
        operationId: input.operationId ?? `${kind.recordPrefix ?? kind.operationPrefix}-${randomUuid() ?? newId("op")}`,
        provenance: { frontendProvenance: marks.frontend, engine: marks.engine, schemaProvenance: marks.schema },
        sideEffectSummary: { oldCurrentWritten: input.recoveryRequired, targetWritten: false, databaseCommitted: false, sessionActivated: false, ...input.effects },
      };
    } : undefined,
    /** A failure before the recovery record exists is kept as an operation log entry. */
    async logFailure(input: { stage: string; causeCode: string; userMessage: string; operationId?: string }) {
      const marks = kind.logMarks;
      await ports.logFailure({
        operation, summary: kind.failureSummary, module: kind.module,
        errorLines: marks
          ? [`stage=${input.stage}`, `cause=${input.causeCode}`, `frontend=${marks.frontend}`, `engine=${marks.engine}`, `schema=${marks.schema}`]
          : [`stage: ${input.stage}`, `cause: ${input.causeCode}`, `provenance: ${kind.provenance.transaction} ${kind.provenance.schema}`],
        feedback: input.userMessage,
        // A reference owner keeps one entry per operation, with its id, that no recovery can undo.
        ...(marks ? { status: "error" as const, recoverable: false, ...(input.operationId ? { id: input.operationId } : {}) } : { status: "failed" as const, recoverable: true }),
      }).catch(() => undefined);
    },
  };
}

export type FormalSwitchOwnerAdapter = ReturnType<typeof createAdapter>;

const EXPERIMENT_KIND = {
  channel: "primary", codes: EXPERIMENT_CODES, diagnosticVersion: "experiment-revalidation-diagnostic-v1", requiresProject: true, writeBack: "header" as const,
  refreshKeys: ["experiment.changed", "fileRef.changed", "operationLog.changed"], module: "experiment",
};

export const experimentFormalSwitchAdapter = (ports: FormalSwitchOwnerPorts): FormalSwitchOwnerAdapter => createAdapter({
  ...EXPERIMENT_KIND, ownerType: "experiment", operationPrefix: "experiment-formal-switch", provenance: { transaction: "experiment_owner_switch_transaction_v1", schema: "schema-v52" },
  operation: "experiment.manuscript.formalSwitch", failureSummary: "Experiment formal manuscript switch failed before recovery preparation",
}, ports);

export const runFormalSwitchAdapter = (ports: FormalSwitchOwnerPorts): FormalSwitchOwnerAdapter => createAdapter({
  ...EXPERIMENT_KIND, ownerType: "experimentRun", operationPrefix: "experiment-run-formal-switch", provenance: { transaction: "experiment_run_switch_transaction_v1", schema: "schema-v39" },
  operation: "experimentRun.manuscript.formalSwitch", failureSummary: "Experiment run formal manuscript switch failed before recovery preparation",
}, ports);

const ENGINE_MARK = "canonical_formal_switch_engine_v1";
const REFERENCE_SCHEMA = "schema-v53";
const referenceMarks = (frontend: string) => ({
  provenance: { transaction: frontend, schema: REFERENCE_SCHEMA }, logMarks: { frontend, engine: ENGINE_MARK, schema: REFERENCE_SCHEMA },
});

/** A literature channel: the archive block goes to the end of the old current; no project needed. */
export const literatureFormalSwitchAdapter = (channel: "literature_outline" | "dedicated_notes", ports: FormalSwitchOwnerPorts): FormalSwitchOwnerAdapter => createAdapter({
  ownerType: "literature", channel, codes: referenceOwnerCodes("LITERATURE_FORMAL_SWITCH", { unavailable: "OWNER_INACTIVE", changed: "OWNER_CHANGED" }, ["recoveryChannelMismatch"]),
  operationPrefix: `literature-${channel}-formal-switch`, ...referenceMarks("literature_formal_switch_canonical_provider_v1"), diagnosticVersion: "literature-revalidation-diagnostic-v1",
  requiresProject: false, writeBack: "appended", operation: "literature.manuscript.formalSwitch", refreshKeys: ["literature.changed", "fileRef.changed", "operationLog.changed"],
  checksProjection: true, recordPrefix: "literature-formal-switch",
  publication: ({ operationId, ownerId, targetFileRefId }) => ({
    id: `literature-formal-switch-${operationId}`, affectedEntities: [{ type: "literature", id: ownerId, relation: "updated" }, { type: "fileRef", id: targetFileRefId, relation: "selected" }],
    scope: { module: "literature", reason: `Literature ${channel} formal manuscript switched.` }, reason: "Literature structured state and current binding committed atomically.",
  }),
  failureSummary: `Literature ${channel} formal manuscript switch failed before recovery preparation`, module: "literature",
}, ports);

/** A review of one type: its outline lives in the review's structured state. */
export const reviewFormalSwitchAdapter = (reviewType: string, ports: FormalSwitchOwnerPorts): FormalSwitchOwnerAdapter => createAdapter({
  ownerType: "review", channel: "primary", reviewType, codes: referenceOwnerCodes("REVIEW_MANUSCRIPT_FORMAL_SWITCH", { unavailable: "STRUCTURED_STATE_INVALID", changed: "STRUCTURED_STATE_CHANGED" }, ["failed"]),
  operationPrefix: "review-formal-switch", ...referenceMarks("review_formal_switch_canonical_provider_v1"), diagnosticVersion: "review-revalidation-diagnostic-v1",
  requiresProject: false, writeBack: "appended", operation: "review.manuscript.formalSwitch",
  refreshKeys: ["review.changed", "reviewContext.changed", "aiContext.changed", "fileRef.changed", "operationLog.changed"],
  failureSummary: "Review formal manuscript switch failed before recovery preparation", module: "review",
}, ports);

/** An output layer's primary manuscript. */
export const outputFormalSwitchAdapter = (layer: string, ports: FormalSwitchOwnerPorts): FormalSwitchOwnerAdapter => createAdapter({
  ownerType: layer, channel: "primary", codes: referenceOwnerCodes("OUTPUT_MANUSCRIPT_FORMAL_SWITCH", { unavailable: "PREFLIGHT_FAILED", changed: "OWNER_CHANGED" }, ["recoveryIdentityMismatch", "reasonInvalid"]),
  operationPrefix: "outputs-formal-switch", ...referenceMarks("outputs_formal_switch_canonical_provider_v1"), diagnosticVersion: "output-revalidation-diagnostic-v1",
  requiresProject: true, writeBack: "appended", operation: "output.manuscript.formalSwitch", checksProjection: true, diagnosticsAsWarnings: true, recordPrefix: "outputs-formal-switch",
  publication: ({ operationId, ownerId, projectId, targetFileRefId }) => ({
    id: `output-manuscript-formal-switch-${operationId}`, affectedEntities: [{ type: layer, id: ownerId, relation: "updated" }, { type: "fileRef", id: targetFileRefId, relation: "selected" }],
    scope: { module: "output", ...(projectId ? { projectId } : {}), reason: "Outputs formal manuscript switched." }, reason: "Outputs structured state and current Binding committed canonically.",
  }),
  refreshKeys: [isOutputLayer(layer) ? OUTPUT_LAYER_SPECS[layer].refreshKey : "output.changed", "fileRef.changed", "operationLog.changed"],
  failureSummary: `Outputs ${layer} formal manuscript switch failed before recovery preparation`, module: "output",
}, ports);
