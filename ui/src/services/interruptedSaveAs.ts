// The watch for save-as operations whose program stopped between the durable finalization and the
// presentation step. A scan contains the ones an earlier process left behind, lists the interrupted
// ones, verifies each written target and keeps them in memory as incidents for the pages' notices.
import { newId } from "../data/ids";
import { nowIso } from "../data/clock";
import { errorText } from "../data/writeFeedback";
import { call } from "../bridge/bridge";
import { fileRefRepository } from "./fileRefRepository";
import { mapInOrder, SCAN_COMMANDS_IN_FLIGHT } from "./inOrderPool";
import { processGenerationOf } from "./processGeneration";
import {
  buildIncidentAuditLog,
  incidentAuditLogId,
  operationLogCollection,
  recordDetectedAudits,
  recordIncidentAudit,
  updateIncidentAudit,
  type IncidentAuditInput,
  type IncidentAuditSubject,
  type OperationLogStore,
  type ScanTrigger,
} from "./interruptedSaveAsAudit";
import {
  isInterruptedIncident,
  verifyInterruptedTarget,
  type SaveAsCustodyView,
  type SaveAsFinalizationView,
  type SaveAsOperationView,
} from "./interruptedSaveAsVerification";
import type { Row } from "../data/row";

export type { ScanTrigger } from "./interruptedSaveAsAudit";

export interface InterruptedSaveAsIncident {
  operation: SaveAsOperationView;
  finalization: SaveAsFinalizationView;
  custody: SaveAsCustodyView;
  detectedAt: string;
  detectedProcessGeneration: string;
  physicalTargetVerified: boolean;
  verificationError: string | null;
}

export interface InterruptedSaveAsState {
  readonly incidents: readonly InterruptedSaveAsIncident[];
  readonly scanning: boolean;
  readonly lastError: string | null;
}

export interface InterruptedSaveAsPorts {
  /** Sends a backend command; a rejection throws with the backend's message. */
  invoke: <T>(command: string, payload?: Record<string, unknown>) => Promise<T>;
  readFileRef: (id: string) => Promise<Row | undefined>;
  operationLogs: OperationLogStore;
  now: () => string;
}

const LIST_LIMIT = 100;

export const TARGET_NOT_VERIFIED = "SAVE_AS_INTERRUPTED_TARGET_NOT_VERIFIED";

const bridgePorts: InterruptedSaveAsPorts = {
  invoke: call,
  readFileRef: (id) => fileRefRepository.getById(id),
  operationLogs: operationLogCollection,
  now: nowIso,
};

const INITIAL_STATE: InterruptedSaveAsState = Object.freeze({ incidents: Object.freeze([]), scanning: false, lastError: null });

function listOf<T>(command: string, reply: unknown): T[] {
  if (!Array.isArray(reply)) throw new Error(`${command} did not reply with a list.`);
  return reply as T[];
}

export class InterruptedSaveAsIncidentStore {
  /** One id per interface instance; it scopes the user-action audit logs to this session. */
  readonly appSessionId: string;
  private state: InterruptedSaveAsState = INITIAL_STATE;
  private readonly listeners = new Set<(state: InterruptedSaveAsState) => void>();
  private running: Promise<InterruptedSaveAsState> | undefined;

  constructor(
    private readonly ports: InterruptedSaveAsPorts = bridgePorts,
    appSessionId: string = newId("save-as-session"),
  ) {
    this.appSessionId = appSessionId;
  }

  subscribe = (listener: (state: InterruptedSaveAsState) => void): (() => void) => {
    const entry = (state: InterruptedSaveAsState) => listener(state);
    this.listeners.add(entry);
    return () => void this.listeners.delete(entry);
  };

  getSnapshot = (): InterruptedSaveAsState => this.state;

  /** Runs one scan; a call while a scan runs gets that scan. A failure keeps the earlier incidents and is raised. */
  scan = (trigger: ScanTrigger = "pending_scan"): Promise<InterruptedSaveAsState> => {
    if (this.running) return this.running;
    const run = this.runScan(trigger).finally(() => {
      if (this.running === run) this.running = undefined;
    });
    this.running = run;
    return run;
  };

  /**
   * A scan that reads the state after the caller's change: one already running may have listed the
   * operations before it and would publish the resolved incident again, so it is waited for first.
   */
  private async scanAfterChange(trigger: ScanTrigger): Promise<InterruptedSaveAsState> {
    await this.running?.catch(() => undefined);
    return this.scan(trigger);
  }

  private publish(next: InterruptedSaveAsState): void {
    this.state = Object.freeze(next);
    for (const listener of [...this.listeners]) listener(this.state);
  }

  private async runScan(trigger: ScanTrigger): Promise<InterruptedSaveAsState> {
    this.publish({ ...this.state, scanning: true, lastError: null });
    // A rescan for a page that is showing sends its per-operation commands one at a time, so the
    // page's own reads are not queued behind a batch of the scan's; the start-up scan sends several.
    const inFlight = trigger === "startup" ? SCAN_COMMANDS_IN_FLIGHT : 1;
    let incidents: InterruptedSaveAsIncident[];
    let generation: string;
    try {
      const detectedAt = this.ports.now();
      // The three reads go out together; their answers are taken in this order, so a failure is
      // raised as if they had been sent one after another.
      const generationRead = this.readProcessGeneration();
      const pendingRead = this.listFinalizations("list_pending_save_as_finalizations");
      let interruptedRead = this.listFinalizations("list_interrupted_save_as_finalizations");
      pendingRead.catch(() => undefined);
      interruptedRead.catch(() => undefined);
      generation = await generationRead;
      // A containment turns finalizations into interrupted ones: the list read beside it is stale then.
      if (await this.containEarlierProcesses(generation, await pendingRead, inFlight)) {
        interruptedRead = this.listFinalizations("list_interrupted_save_as_finalizations");
      }
      const listed = await interruptedRead;
      const found = await mapInOrder(listed, inFlight, (finalization) => this.toIncident(finalization, detectedAt, generation));
      incidents = found.filter((incident): incident is InterruptedSaveAsIncident => incident !== undefined);
      this.publish({ incidents: Object.freeze(incidents) as InterruptedSaveAsIncident[], scanning: false, lastError: null });
    } catch (error) {
      this.publish({ ...this.state, scanning: false, lastError: errorText(error) });
      throw error;
    }
    await recordDetectedAudits(
      incidents.map((incident) => ({ action: "detected", trigger, appSessionId: this.appSessionId, subject: auditSubject(incident, generation) })),
      this.ports.operationLogs,
      inFlight,
    );
    return this.state;
  }

  private async readProcessGeneration(): Promise<string> {
    const generation = processGenerationOf(await this.ports.invoke<unknown>("observe_save_as_process_generation"));
    // Without the current generation every pending operation would look foreign, and a live save-as
    // of this very process would be contained: refuse rather than guess.
    if (generation === "") throw new Error("SAVE_AS_INTERRUPTED_PROCESS_GENERATION_UNAVAILABLE");
    return generation;
  }

  private async readBack(operationId: string): Promise<[SaveAsOperationView | null, SaveAsCustodyView | null]> {
    const [operation, custody] = await Promise.all([
      this.ports.invoke<SaveAsOperationView | null>("readback_save_as_operation", { operationId }),
      this.ports.invoke<SaveAsCustodyView | null>("readback_save_as_candidate_custody", { operationId }),
    ]);
    return [operation ?? null, custody ?? null];
  }

  private async listFinalizations(command: string): Promise<SaveAsFinalizationView[]> {
    return listOf<SaveAsFinalizationView>(command, await this.ports.invoke(command, { limit: LIST_LIMIT }));
  }

  /**
   * Operations an earlier process left waiting for presentation are blocked, so no one takes them over
   * silently. Answers whether any was sent to be contained.
   */
  private async containEarlierProcesses(generation: string, pending: SaveAsFinalizationView[], inFlight: number): Promise<boolean> {
    const completed = pending.filter((finalization) => finalization.finalizationState === "presentation_completed");
    const readBacks = await mapInOrder(completed, inFlight, (finalization) => this.readBack(finalization.operationId));
    const foreign = completed.flatMap((finalization, index) => {
      const [operation, custody] = readBacks[index]!;
      if (!operation || !custody) return [];
      if (operation.stage !== "p4_presentation_pending" || operation.producerProcessGeneration === generation) return [];
      return [{ finalization, operation, custody }];
    });
    // Each operation is contained on its own read-back; they are sent in the listed order.
    await mapInOrder(foreign, inFlight, ({ finalization, operation, custody }) =>
      this.ports.invoke("contain_interrupted_save_as_finalization", {
        input: {
          operationId: finalization.operationId,
          expectedOperationRevision: operation.revision,
          expectedFinalizationRevision: finalization.revision,
          expectedCustodyRevision: custody.revision,
          receiptId: finalization.receiptId,
        },
      }),
    );
    return foreign.length > 0;
  }

  private async toIncident(
    finalization: SaveAsFinalizationView,
    detectedAt: string,
    generation: string,
  ): Promise<InterruptedSaveAsIncident | undefined> {
    const [operation, custody] = await this.readBack(finalization.operationId);
    if (!isInterruptedIncident(operation, finalization, custody) || !custody) return undefined;
    const verification = await verifyInterruptedTarget(operation, {
      readFileRef: this.ports.readFileRef,
      observeTarget: (targetPath) => this.ports.invoke<Row>("observe_save_as_target_candidate", { targetPath }),
    });
    return { operation, finalization, custody, detectedAt, detectedProcessGeneration: generation, ...verification };
  }

  /**
   * Ends an incident by keeping the written target: the old operation is compensated, nothing is installed.
   * Refused for an unverified target; a backend rejection is raised as it came.
   */
  reconcilePreservingTarget = async (incident: InterruptedSaveAsIncident): Promise<unknown> => {
    if (!incident.physicalTargetVerified) throw new Error(incident.verificationError ?? TARGET_NOT_VERIFIED);
    const { operation, finalization, custody } = incident;
    const audit: IncidentAuditInput = {
      action: "confirm_preserve_existing_target",
      trigger: "explicit_retry",
      appSessionId: this.appSessionId,
      subject: auditSubject(incident, incident.detectedProcessGeneration),
      confirmedAt: this.ports.now(),
    };
    const logs = this.ports.operationLogs;
    const logId = incidentAuditLogId(audit.action, audit.appSessionId, operation.operationId);
    await recordIncidentAudit(audit, logs);
    const feedback = buildIncidentAuditLog(audit).feedback as Record<string, unknown>;
    let result: unknown;
    try {
      result = await this.ports.invoke("reconcile_interrupted_save_as_preserving_target", {
        input: {
          operationId: operation.operationId,
          expectedOperationRevision: operation.revision,
          expectedFinalizationRevision: finalization.revision,
          expectedCustodyRevision: custody.revision,
          receiptId: finalization.receiptId,
          ownerType: operation.ownerType,
          ownerId: operation.ownerId,
          channel: operation.channel,
          sourceFileRefId: operation.sourceFileRefId,
          targetFileRefId: operation.targetFileRefId,
          targetPathIdentityKey: operation.targetPathIdentityKey,
        },
      });
    } catch (error) {
      const message = errorText(error);
      await updateIncidentAudit(
        logId,
        {
          status: "error",
          summary: "Controlled reconciliation failed after explicit preserve-target confirmation.",
          errors: [message],
          feedback: { ...feedback, status: "error", errors: [message] },
        },
        logs,
      );
      throw error;
    }
    await updateIncidentAudit(
      logId,
      {
        status: "success",
        summary: "User confirmed preservation of the existing Save As target; the old operation was compensated without installation.",
        feedback: {
          ...feedback,
          status: "success",
          message: "Interrupted Save As operation compensated; existing target preserved.",
          details: { ...(feedback.details as Record<string, unknown>), result: "COMPENSATED_TARGET_PRESERVED" },
        },
        isRecoverable: false,
      },
      logs,
    );
    // The operation is compensated; a rescan that fails only leaves lastError, it does not undo that.
    await this.scanAfterChange("explicit_retry").catch(() => undefined);
    return result;
  };

  /** Records that the user left the incident as it is; one log per operation and session. */
  recordCancel = (incident: InterruptedSaveAsIncident): Promise<unknown> =>
    recordIncidentAudit(
      {
        action: "cancel",
        trigger: "explicit_retry",
        appSessionId: this.appSessionId,
        subject: auditSubject(incident, incident.detectedProcessGeneration),
      },
      this.ports.operationLogs,
    );
}

function auditSubject(incident: InterruptedSaveAsIncident, processGeneration: string): IncidentAuditSubject {
  const { operation, finalization } = incident;
  return {
    operationId: operation.operationId,
    receiptId: finalization.receiptId,
    ownerType: operation.ownerType,
    ownerId: operation.ownerId,
    channel: operation.channel,
    sourceFileRefId: operation.sourceFileRefId,
    targetFileRefId: operation.targetFileRefId,
    processGeneration,
  };
}

/** The store of this interface instance. */
export const interruptedSaveAsIncidentStore = new InterruptedSaveAsIncidentStore();
