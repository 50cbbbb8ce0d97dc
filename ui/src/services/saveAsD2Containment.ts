// The watch for save-as operations whose atomic commit ended with an unknown outcome when the program
// stopped. A scan fences those an earlier run left behind, then lists what the user must still see:
// contained operations without a dismissed notice, and reconciled ones whose target failed its
// integrity audit. Everything lives in memory; nothing here reads or writes a manuscript body.
import { errorText } from "../data/writeFeedback";
import { call } from "../bridge/bridge";
import { mapInOrder, SCAN_COMMANDS_IN_FLIGHT } from "./inOrderPool";
import { expectationOf } from "./saveAs/road";
import type { Row } from "../data/row";

export const D2_UNKNOWN_STALE_PERMIT = "D2_UNKNOWN_STALE_PERMIT";
export const STAGE_D2_UNKNOWN = "d2_commit_unknown";
export const STAGE_D2_CONTAINED = "d2_reconciliation_contained";
export const STAGE_D2_TERMINAL = "d2_reconciled_terminal";

const LIST_LIMIT = 250;

/** A save-as operation as read back; the identity fields are kept for the expected state. */
export interface SaveAsD2Operation extends Row {
  operationId: string;
  revision: number;
  commitFenceRevision: number;
  stage: string;
  updatedAt: string;
  producerProcessGeneration: string;
  ownerType: string;
  ownerId: string;
  channel: string;
  targetDisplayPath: string;
  blockingCode: string | null;
  containmentFenceToken: string | null;
}

export interface SaveAsD2ContainmentSnapshot {
  readonly incidents: readonly SaveAsD2Operation[];
  readonly integrityIncidentOperationIds: readonly string[];
  readonly scanning: boolean;
  readonly error: string | null;
}

export type SaveAsInvoke = <T>(command: string, payload?: Row) => Promise<T>;

// Two reads that agree on these show that no one moved the operation between them.
const STABLE_KEYS = ["operationId", "revision", "commitFenceRevision", "stage", "updatedAt", "producerProcessGeneration"] as const;

function stableUnknown(first: SaveAsD2Operation | null, second: SaveAsD2Operation | null): second is SaveAsD2Operation {
  if (!first || !second || first.stage !== STAGE_D2_UNKNOWN || second.stage !== STAGE_D2_UNKNOWN) return false;
  return STABLE_KEYS.every((key) => first[key] === second[key]);
}

function listOf<T>(command: string, reply: unknown): T[] {
  if (!Array.isArray(reply)) throw new Error(`${command} did not reply with a list.`);
  return reply as T[];
}

const INITIAL: SaveAsD2ContainmentSnapshot = Object.freeze({
  incidents: Object.freeze([]),
  integrityIncidentOperationIds: Object.freeze([]),
  scanning: false,
  error: null,
});

export class SaveAsD2ContainmentScanner {
  private snapshot: SaveAsD2ContainmentSnapshot = INITIAL;
  private running: Promise<SaveAsD2ContainmentSnapshot> | undefined;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly invoke: SaveAsInvoke = call) {}

  subscribe = (listener: () => void): (() => void) => {
    const entry = () => listener();
    this.listeners.add(entry);
    return () => void this.listeners.delete(entry);
  };

  getSnapshot = (): SaveAsD2ContainmentSnapshot => this.snapshot;

  private publish(next: SaveAsD2ContainmentSnapshot): void {
    this.snapshot = Object.freeze(next);
    for (const listener of [...this.listeners]) listener();
  }

  /** One scan at a time: a request during a scan answers the current snapshot. Failures stay in the snapshot. */
  scan = (): Promise<SaveAsD2ContainmentSnapshot> => {
    if (this.running) return Promise.resolve(this.snapshot);
    const run = this.runScan().finally(() => {
      this.running = undefined;
    });
    this.running = run;
    return run;
  };

  /**
   * The scan after a confirmation or dismissal: one already running may have listed the operation
   * before the change and would show its notice again, so it is waited for and a new one runs.
   */
  private async scanAfterChange(): Promise<SaveAsD2ContainmentSnapshot> {
    await this.running;
    return this.scan();
  }

  private async runScan(): Promise<SaveAsD2ContainmentSnapshot> {
    this.publish({ ...this.snapshot, scanning: true, error: null });
    try {
      await this.containUnknown();
      const visible = await this.list<SaveAsD2Operation>("list_visible_save_as_d2_containment");
      const terminal = await this.list<SaveAsD2Operation>("list_reconciled_terminal_save_as_d2_operations");
      const audits = await mapInOrder(terminal, SCAN_COMMANDS_IN_FLIGHT, (operation) =>
        this.invoke<{ operation?: SaveAsD2Operation; fileUseAllowed?: unknown } | null>("audit_terminal_save_as_d2_integrity", {
          input: { operationId: operation.operationId },
        }),
      );
      const integrity = terminal.flatMap((operation, index) => {
        const audit = audits[index];
        return audit?.fileUseAllowed === true ? [] : [audit?.operation ?? operation];
      });
      this.publish({
        incidents: Object.freeze([...visible, ...integrity]),
        integrityIncidentOperationIds: Object.freeze(integrity.map((operation) => operation.operationId)),
        scanning: false,
        error: null,
      });
    } catch (error) {
      this.publish({ ...this.snapshot, scanning: false, error: errorText(error) });
    }
    return this.snapshot;
  }

  private async list<T>(command: string): Promise<T[]> {
    return listOf<T>(command, await this.invoke(command, { limit: LIST_LIMIT }));
  }

  private readBack(operationId: string): Promise<SaveAsD2Operation | null> {
    return this.invoke<SaveAsD2Operation | null>("readback_save_as_operation", { operationId }).then((value) => value ?? null);
  }

  private async containUnknown(): Promise<void> {
    const reconcilable = await this.list<SaveAsD2Operation>("list_reconcilable_save_as_operations");
    const unknown = reconcilable.filter((listed) => listed.stage === STAGE_D2_UNKNOWN);
    // The second read of an operation follows its first; different operations are read side by side.
    const reads = await mapInOrder(unknown, SCAN_COMMANDS_IN_FLIGHT, async ({ operationId }) => {
      const first = await this.readBack(operationId);
      const second = await this.readBack(operationId);
      return stableUnknown(first, second) ? second : null;
    });
    const stable = reads.filter((second): second is SaveAsD2Operation => second !== null);
    // Sent in the listed order. The backend refuses a running process's own operation; the next
    // scan tries a refused one again.
    await mapInOrder(stable, SCAN_COMMANDS_IN_FLIGHT, (second) => {
      const { operationId, revision, commitFenceRevision } = second;
      return this.invoke("contain_unknown_save_as_d2", {
        input: { operationId, expected: expectationOf(second), actionId: `contain:${operationId}:${revision}:${commitFenceRevision}` },
      }).catch(() => undefined);
    });
  }

  /** Registers or reuses the exact target file reference and closes the operation as a non-success. */
  confirm = async (operation: SaveAsD2Operation): Promise<{ operation?: SaveAsD2Operation } & Row> => {
    const token = operation.containmentFenceToken;
    if (operation.stage !== STAGE_D2_CONTAINED || !token) throw new Error(D2_UNKNOWN_STALE_PERMIT);
    const result = await this.invoke<{ operation?: SaveAsD2Operation } & Row>("confirm_contained_save_as_d2", {
      input: {
        operationId: operation.operationId,
        expected: expectationOf(operation),
        containmentFenceToken: token,
        actionId: `confirm:${operation.operationId}:${token}`,
      },
    });
    await this.scanAfterChange();
    return result;
  };

  /** Hides the notice of a contained or conflicted operation for good. */
  dismiss = async (operation: SaveAsD2Operation): Promise<unknown> => {
    const token = operation.containmentFenceToken;
    if (!token) throw new Error(D2_UNKNOWN_STALE_PERMIT);
    const result = await this.invoke("dismiss_contained_save_as_d2_notice", {
      input: {
        operationId: operation.operationId,
        expectedOperationRevision: operation.revision,
        expectedFenceRevision: operation.commitFenceRevision,
        containmentFenceToken: token,
        actionId: `dismiss:${operation.operationId}:${token}`,
      },
    });
    await this.scanAfterChange();
    return result;
  };
}

/** The scanner of this interface instance. */
export const saveAsD2ContainmentScanner = new SaveAsD2ContainmentScanner();
