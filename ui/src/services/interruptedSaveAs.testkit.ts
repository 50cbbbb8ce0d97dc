// For tests: fixtures of one interrupted save-as operation and a backend that answers the incident
// store's commands from memory.
import { CommandRejection } from "../bridge/bridge";
import type { Row } from "../data/row";
import type { SaveAsCustodyView, SaveAsFinalizationView, SaveAsOperationView } from "./interruptedSaveAsVerification";


export const CURRENT = "generation-now";
export const EARLIER = "generation-before";
export const HASH = "a".repeat(64);

export const operation = (overrides: Partial<SaveAsOperationView> = {}): SaveAsOperationView => ({
  operationId: "op-1",
  revision: 7,
  stage: "reconciliation_blocked",
  reconciliationState: "blocked",
  blockingCode: "SAVE_AS_OPERATION_STALE",
  ownerType: "literature",
  ownerId: "literature-1",
  channel: "literature_outline",
  sourceFileRefId: "file-ref-source",
  targetFileRefId: "file-ref-target",
  targetPathIdentityKey: "/root/notes/copy.md",
  targetDisplayPath: "/root/notes/copy.md",
  d1PhysicalIdentityHash: HASH,
  producerProcessGeneration: EARLIER,
  ...overrides,
});

export const finalization = (overrides: Partial<SaveAsFinalizationView> = {}): SaveAsFinalizationView => ({
  operationId: "op-1",
  revision: 3,
  receiptId: "receipt-1",
  finalizationState: "presentation_completed",
  candidateFileRefId: "file-ref-target",
  ownerType: "literature",
  ownerId: "literature-1",
  channel: "literature_outline",
  ...overrides,
});

export const custody = (overrides: Partial<SaveAsCustodyView> = {}): SaveAsCustodyView => ({
  revision: 5,
  custodyState: "process_generation_retired",
  currentCustodyAuthority: "resolved",
  candidateFileRefId: "file-ref-target",
  receiptId: "receipt-1",
  ...overrides,
});

export const targetRef = (overrides: Row = {}): Row => ({
  id: "file-ref-target",
  ownerType: "literature",
  ownerId: "literature-1",
  manuscriptChannel: "literature_outline",
  pathIdentityKey: "/root/notes/copy.md",
  path: "/root/notes/copy.md",
  deletedAt: null,
  ...overrides,
});

export const observation = (overrides: Row = {}): Row => ({
  proposedTargetPathIdentity: "/root/notes/copy.md",
  targetExists: true,
  targetPhysicalIdentityHash: HASH,
  ...overrides,
});

/** A backend with one interrupted operation; every command sent is recorded. */
export class FakeBackend {
  sent: { command: string; payload: Row }[] = [];
  pending: SaveAsFinalizationView[] = [];
  interrupted: SaveAsFinalizationView[] = [finalization()];
  operations = new Map<string, SaveAsOperationView>([["op-1", operation()]]);
  custodies = new Map<string, SaveAsCustodyView>([["op-1", custody()]]);
  observed: Row = observation();
  missing = new Set<string>();
  reconcileRejection: unknown = null;
  /** While set, the interrupted list answers only when it resolves, with the list as it was asked. */
  listGate: Promise<void> | null = null;

  invoke = async <T>(command: string, payload: Row = {}): Promise<T> => {
    this.sent.push({ command, payload });
    if (this.missing.has(command)) throw new Error(`Command ${command} not found`);
    const reply = (value: unknown) => value as T;
    switch (command) {
      case "observe_save_as_process_generation":
        return reply({ processGeneration: ` ${CURRENT} ` });
      case "list_pending_save_as_finalizations":
        return reply(this.pending);
      case "list_interrupted_save_as_finalizations": {
        const listed = [...this.interrupted];
        if (this.listGate) await this.listGate;
        return reply(listed);
      }
      case "readback_save_as_operation":
        return reply(this.operations.get(String(payload.operationId)) ?? null);
      case "readback_save_as_candidate_custody":
        return reply(this.custodies.get(String(payload.operationId)) ?? null);
      case "contain_interrupted_save_as_finalization":
        return reply({ contained: true });
      case "observe_save_as_target_candidate":
        return reply(this.observed);
      case "reconcile_interrupted_save_as_preserving_target": {
        if (this.reconcileRejection) throw new CommandRejection(this.reconcileRejection);
        const operationId = String((payload.input as Row).operationId);
        this.interrupted = this.interrupted.filter((entry) => entry.operationId !== operationId);
        return reply({ operationId, stage: "finalization_compensated" });
      }
      default:
        throw new Error(`Command ${command} not found`);
    }
  };

  commands = (): string[] => this.sent.map((entry) => entry.command);
}
