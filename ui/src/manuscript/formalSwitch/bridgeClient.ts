// The backend's formal switch command as the interface calls it: one request per action, answers
// read by their "status", and a rejection kept as its bare code text.
import { bridgePort, rejectionCode, type NativePort } from "../nativePort";

export const BRIDGE_COMMAND = "reference_owner_formal_switch_bridge";

export interface RecoveryItem {
  operationId: string;
  ownerType: string;
  ownerId: string;
  manuscriptChannel: string;
  ownerSubtype: string | null;
  phase: string;
  terminalCode: string | null;
  oldCurrentFileRefId: string;
  defaultFileRefId: string;
  targetFileRefId: string;
  createdAtEpochMs: number;
}

export interface ActivationRequired {
  status: "activationRequired";
  operationId: string;
  targetFileRefId: string;
  defaultFileRefId: string;
  activationLogicalIdentity: string;
  finalizationIdentity: string;
}

export interface Resolved { status: "resolved"; operationId: string; targetFileRefId: string; defaultFileRefId: string }

export type DriveAnswer = ActivationRequired | Resolved;

export interface RuntimeEvidence { actualRuntimeHandle: string; runtimeGeneration: number; runtimeConsumerId: string; logicalIdentity: string; fileRefId: string }

export interface BeginInput {
  ownerType: string;
  ownerId: string;
  manuscriptChannel: string;
  ownerSubtype?: string;
  expectedStructuredRevision?: number;
  expectedDescriptorIdentity?: string;
  expectedLifecycleEvidence?: string;
  operationId: string;
  occurredAt: string;
  occurredAtEpochMs: number;
  oldCurrentFileRefId: string;
  defaultFileRefId: string;
  targetFileRefId: string;
  oldCurrentPhysicalRevision: string;
  targetPhysicalRevision: string;
  expectedOldCurrentPostText: string;
  /** One per descriptor field; null clears the field. */
  replacements: { stableKey: string; value: string | null }[];
  previewSnapshotIdentity: string;
  currentRuntime: RuntimeEvidence;
  targetRuntime: RuntimeEvidence;
}

export interface ActivationInput extends RuntimeEvidence { exactActive: boolean; authoritativePhysicalRevision: string; authoritativeRawByteLength: number }

export interface CleanupInput {
  expectedRevision: string;
  expectedPreByteLength: number;
  expectedPostText: string;
  exactMarkerSpans: { lineStartByte: number; ownedEndByte: number; markerKind: string }[];
}

export type BridgeResult<T> = { ok: true; value: T } | { ok: false; code: string };

export interface OwnerScope { ownerType: string; ownerId: string; manuscriptChannel: string; ownerSubtype?: string }

export interface FormalSwitchBridge {
  listRecoveries(owner: OwnerScope): Promise<BridgeResult<RecoveryItem[]>>;
  discoverRecoveries(): Promise<BridgeResult<RecoveryItem[]>>;
  begin(input: BeginInput): Promise<BridgeResult<DriveAnswer>>;
  continue(operationId: string, at: Date): Promise<BridgeResult<DriveAnswer>>;
  cleanupTarget(operationId: string, cleanup: CleanupInput): Promise<BridgeResult<unknown>>;
  resolveActivation(operationId: string, activation: ActivationInput, at: Date): Promise<BridgeResult<Resolved>>;
  cancelPrepared(operationId: string, at: Date): Promise<BridgeResult<{ status: string; operationId: string }>>;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function recoveryItem(raw: Record<string, unknown>): RecoveryItem {
  return {
    operationId: text(raw.operationId), ownerType: text(raw.ownerType), ownerId: text(raw.ownerId), manuscriptChannel: text(raw.manuscriptChannel),
    ownerSubtype: typeof raw.ownerSubtype === "string" ? raw.ownerSubtype : null, phase: text(raw.phase),
    terminalCode: typeof raw.terminalCode === "string" ? raw.terminalCode : null, oldCurrentFileRefId: text(raw.oldCurrentFileRefId),
    defaultFileRefId: text(raw.defaultFileRefId), targetFileRefId: text(raw.targetFileRefId),
    createdAtEpochMs: typeof raw.createdAtEpochMs === "number" ? raw.createdAtEpochMs : 0,
  };
}

/** An answer with another status than the ones the action may give is refused as unexpected. */
export const UNEXPECTED = "FORMAL_SWITCH_BRIDGE_RESPONSE_UNEXPECTED";

export function createFormalSwitchBridge(port: NativePort = bridgePort): FormalSwitchBridge {
  async function call(request: Record<string, unknown>, accepted: readonly string[]): Promise<BridgeResult<Record<string, unknown>>> {
    const answer = await port.invoke<Record<string, unknown>>(BRIDGE_COMMAND, { request }).catch((error: unknown) => ({ kind: "rejected" as const, rejection: error }));
    if (answer.kind !== "ok") return { ok: false, code: rejectionCode(answer) };
    const value = answer.value;
    if (!value || typeof value !== "object" || !accepted.includes(text(value.status))) return { ok: false, code: UNEXPECTED };
    return { ok: true, value };
  }
  const items = (result: BridgeResult<Record<string, unknown>>): BridgeResult<RecoveryItem[]> =>
    result.ok ? { ok: true, value: (Array.isArray(result.value.items) ? result.value.items : []).map((item) => recoveryItem(item as Record<string, unknown>)) } : result;
  const drive = (result: BridgeResult<Record<string, unknown>>) => result as BridgeResult<DriveAnswer>;
  return {
    listRecoveries: async (owner) => items(await call({
      action: "listRecoveries", ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.manuscriptChannel,
      ...(owner.ownerType === "review" && owner.ownerSubtype ? { ownerSubtype: owner.ownerSubtype } : {}),
    }, ["recoveries"])),
    discoverRecoveries: async () => items(await call({ action: "discoverRecoveries" }, ["recoveries"])),
    begin: async (input) => drive(await call({ action: "begin", input }, ["activationRequired", "resolved"])),
    continue: async (operationId, at) => drive(await call({ action: "continue", operationId, occurredAt: at.toISOString(), occurredAtEpochMs: at.getTime() }, ["activationRequired", "resolved"])),
    cleanupTarget: async (operationId, cleanup) => call({ action: "cleanupTarget", operationId, cleanup }, ["targetCleanup"]),
    resolveActivation: async (operationId, activation, at) =>
      (await call({ action: "resolveActivation", operationId, activation, occurredAtEpochMs: at.getTime() }, ["resolved"])) as BridgeResult<Resolved>,
    cancelPrepared: async (operationId, at) =>
      (await call({ action: "cancelPrepared", operationId, occurredAtEpochMs: at.getTime() }, ["canceled"])) as BridgeResult<{ status: string; operationId: string }>,
  };
}

export const windowFormalSwitchBridge = createFormalSwitchBridge();
