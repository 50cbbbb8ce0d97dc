// Whether a listed interrupted finalization is really an incident, and whether its written target is
// still the file the operation wrote. Nothing here reads a manuscript body: only metadata and the
// target's physical identity.
import type { Row } from "../data/row";

export const TARGET_FILE_REF_MISMATCH = "SAVE_AS_INTERRUPTED_TARGET_FILE_REF_MISMATCH";
export const TARGET_PHYSICAL_IDENTITY_MISMATCH = "SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH";
export const TARGET_VERIFICATION_FAILED = "SAVE_AS_INTERRUPTED_TARGET_VERIFICATION_FAILED";

export interface SaveAsOperationView {
  operationId: string;
  revision: number;
  stage: string;
  reconciliationState: string;
  blockingCode: string | null;
  ownerType: string;
  ownerId: string;
  channel: string;
  sourceFileRefId: string;
  targetFileRefId: string;
  targetPathIdentityKey: string;
  targetDisplayPath: string;
  d1PhysicalIdentityHash: string;
  producerProcessGeneration: string;
}

export interface SaveAsFinalizationView {
  operationId: string;
  revision: number;
  receiptId: string;
  finalizationState: string;
  candidateFileRefId: string;
  ownerType: string;
  ownerId: string;
  channel: string;
}

export interface SaveAsCustodyView {
  revision: number;
  custodyState: string;
  currentCustodyAuthority: string;
  candidateFileRefId: string;
  receiptId: string;
}

const present = (value: unknown): value is string => typeof value === "string" && value !== "";

/** The finalization, its operation and its custody describe one operation left blocked by an earlier process. */
export function isInterruptedIncident(
  operation: SaveAsOperationView | null | undefined,
  finalization: SaveAsFinalizationView,
  custody: SaveAsCustodyView | null | undefined,
): operation is SaveAsOperationView {
  if (!operation || !custody) return false;
  return (
    operation.stage === "reconciliation_blocked" &&
    operation.reconciliationState === "blocked" &&
    operation.blockingCode === "SAVE_AS_OPERATION_STALE" &&
    finalization.finalizationState === "presentation_completed" &&
    custody.custodyState === "process_generation_retired" &&
    custody.currentCustodyAuthority === "resolved" &&
    present(operation.sourceFileRefId) &&
    present(operation.targetFileRefId) &&
    operation.targetFileRefId === finalization.candidateFileRefId &&
    operation.targetFileRefId === custody.candidateFileRefId &&
    operation.ownerType === finalization.ownerType &&
    operation.ownerId === finalization.ownerId &&
    operation.channel === finalization.channel &&
    custody.receiptId === finalization.receiptId
  );
}

export interface TargetVerificationPorts {
  readFileRef: (id: string) => Promise<Row | undefined>;
  observeTarget: (targetPath: string) => Promise<Row>;
}

export interface TargetVerification {
  physicalTargetVerified: boolean;
  verificationError: string | null;
}

const isLive = (ref: Row): boolean => ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "";
const PHYSICAL_HASH = /^[0-9a-f]{64}$/;

async function checkTarget(operation: SaveAsOperationView, ports: TargetVerificationPorts): Promise<string | null> {
  const ref = await ports.readFileRef(operation.targetFileRefId);
  if (
    !ref ||
    !isLive(ref) ||
    ref.ownerType !== operation.ownerType ||
    ref.ownerId !== operation.ownerId ||
    ref.manuscriptChannel !== operation.channel ||
    ref.pathIdentityKey !== operation.targetPathIdentityKey
  ) {
    return TARGET_FILE_REF_MISMATCH;
  }
  const observation = await ports.observeTarget(String(ref.path ?? ""));
  const hash = observation.targetPhysicalIdentityHash;
  const counts =
    observation.targetExists === true &&
    observation.proposedTargetPathIdentity === operation.targetPathIdentityKey &&
    typeof hash === "string" &&
    PHYSICAL_HASH.test(hash);
  return counts && hash === operation.d1PhysicalIdentityHash ? null : TARGET_PHYSICAL_IDENTITY_MISMATCH;
}

/** The target's file reference and physical identity against what the operation recorded when it wrote it. */
export async function verifyInterruptedTarget(operation: SaveAsOperationView, ports: TargetVerificationPorts): Promise<TargetVerification> {
  try {
    const verificationError = await checkTarget(operation, ports);
    return { physicalTargetVerified: verificationError === null, verificationError };
  } catch {
    return { physicalTargetVerified: false, verificationError: TARGET_VERIFICATION_FAILED };
  }
}
