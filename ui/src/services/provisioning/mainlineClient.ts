// The interface side of the provisioning mainline: under the caller's "provisioningWrite" permit it
// begins the owner scope's durable operation, runs the steps the backend has not seen converge
// (folder and manuscript through a provision command, file references, binding, owner metadata),
// reports each with its evidence hash, finishes, and always releases the lease. One provisioning
// runs at a time per window (the backend grants one provisioning lease per window); concurrent
// requests for one scope share the running one.
import type { PermitHandle } from "../../data/authority/planningAuthority";
import type { PlanningAuthorityRequest } from "../../data/authority/leaseRequests";
import {
  canonicalPlacementIdentityHash, canonicalResourceIdentityHash, mainlinePathKey, parentSharedIdentityHash, stepEvidenceHash,
  type ExpectedManuscriptPath, type ManuscriptChannel, type ProvisioningScope,
} from "../../data/provisioning/identity";
import { trimWhiteSpace } from "../../data/paths/text";
import { CommandRejection, rejectionText } from "../../bridge/bridge";
import {
  BEGIN_COMMAND, FINISH_COMMAND, type EffectOutcome, type MainlineAuthority, type MainlineBeginInput, type MainlineFinishInput,
  type MainlineOperationResult, type MainlineStepEvidence, type ObservedStep, type ProvisionReply,
} from "./wire";
import type { Row } from "../../data/row";

/** One provision command call: it creates or reuses the folder and the manuscript of one channel. */
export interface PhysicalCall {
  manuscriptChannel: ManuscriptChannel;
  command: string;
  args: Row;
}

export interface MainlineProvisioningRequest {
  scope: ProvisioningScope;
  /** The permit to acquire: intent "provisioningWrite" for this scope. */
  authorityRequest: PlanningAuthorityRequest;
  expectedDirectoryPath: string;
  expectedManuscriptPaths: ExpectedManuscriptPath[];
  parentWorkspacePath?: string | null;
  physical: PhysicalCall[];
  /** A channel scope has no folder step of its own: the folder reference its binding takes. */
  folderFileRefId?: string;
  /** Names the work in warnings, e.g. "Experiment manuscript". */
  label?: string;
  /** The display name a channel's manuscript reference is registered with; else its file name. */
  manuscriptTitles?: Partial<Record<string, string>>;
}

export interface BindingRow {
  id: string;
  defaultFolderFileRefId?: string | null;
  defaultManuscriptFileRefId?: string | null;
  currentFileRefId?: string | null;
  [member: string]: unknown;
}

export interface RegisteredFileRef {
  fileRef: { id: string; path: string; pathIdentityKey: string } & Row;
  state: "created" | "reused" | "reconciled";
}

export interface FileRefRegistration {
  ownerType: string;
  ownerId: string;
  manuscriptChannel: string;
  resourceKind: "folder" | "file";
  fileRole: "defaultFolder" | "manuscript";
  locationMode: "managed";
  fileType: "folder" | "markdown";
  source: "system";
  path: string;
  title?: string;
}

export interface WorkspaceFacts {
  directoryPath?: string;
  manuscriptPaths: Record<string, string>;
  folderFileRefId?: string;
  manuscriptFileRefIds: Record<string, string>;
  bindingIds: Record<string, string>;
}

export interface MainlineClientPorts {
  call<T>(command: string, payload: Row): Promise<T>;
  acquire(request: PlanningAuthorityRequest): Promise<{ permit: PermitHandle } | { refusal: string }>;
  readLease(permit: PermitHandle): MainlineAuthority;
  release(permit: PermitHandle): Promise<unknown>;
  registerFileRef(input: FileRefRegistration, permit: PermitHandle): Promise<RegisteredFileRef>;
  /** Writes the binding's defaults (upsertDefaults) and answers the binding read back. */
  upsertBindingDefaults(
    input: { ownerType: string; ownerId: string; manuscriptChannel: string; defaultFolderFileRefId: string; defaultManuscriptFileRefId: string },
    permit: PermitHandle,
  ): Promise<{ binding: BindingRow; changed: boolean }>;
  readBinding(ownerType: string, ownerId: string, manuscriptChannel: string): Promise<BindingRow | undefined>;
  /** Brings the owner record in line with its workspace; "preserved" when nothing had to change. */
  convergeOwnerMetadata(scope: ProvisioningScope, facts: WorkspaceFacts, permit: PermitHandle): Promise<"updated" | "preserved">;
}

export interface ProvisioningError {
  code: string;
  message: string;
  step?: string;
}

export interface MainlineProvisioningAnswer {
  status: "success" | "partial" | "error";
  completionState: "complete" | "incomplete";
  retryable: boolean;
  /** False after a finish that could not be confirmed: nothing may retry on its own. */
  automaticRetry: boolean;
  /** "authority", "identity" or "begin" before any step; the failing step's kind; "finish". */
  stage?: string;
  errors: ProvisioningError[];
  warnings: string[];
  completedSteps: string[];
  operation?: MainlineOperationResult;
  workspace: WorkspaceFacts;
  /** Begin found the scope ready: no step ran and nothing was written. */
  alreadyReady?: boolean;
}

/** A step failure: its code and text, and whether its effect is unknown (no answer came back). */
class StepFailure extends Error {
  constructor(readonly code: string, message: string, readonly effectUnknown = false, readonly retryable = true) {
    super(message);
    this.name = "StepFailure";
  }
}

const codeOf = (error: unknown): string => {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" && code !== "" ? code : rejectionText((error as { rejection?: unknown } | null)?.rejection ?? error);
};

const stepName = (step: { stepKind: string; stepScope: string }) => `${step.stepKind}:${step.stepScope}`;
const sameKey = (a: string | undefined, b: string | undefined): boolean => {
  try {
    return a !== undefined && b !== undefined && mainlinePathKey(a) === mainlinePathKey(b);
  } catch {
    return false;
  }
};

/** The stage of a provisioning issue by the step that failed. */
export const STAGE_OF_STEP: Record<string, string> = {
  "ensure-directory": "workspace", "register-folder-fileref": "workspace", "ensure-manuscript": "default-manuscript",
  "register-manuscript-fileref": "default-manuscript", "establish-binding": "binding", "converge-default-current": "current-manuscript",
  "converge-owner-metadata": "owner", finish: "reconcile",
};

const scopeKeyOf = (scope: ProvisioningScope) => [scope.ownerType, scope.ownerId, scope.scopeKind, scope.manuscriptChannel ?? ""].join("\u0000");

export function createMainlineClient(ports: MainlineClientPorts) {
  const running = new Map<string, Promise<MainlineProvisioningAnswer>>();
  let windowTail: Promise<unknown> = Promise.resolve();

  /** Runs one provisioning; requests for a scope already running share its answer. */
  function provision(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer> {
    const key = scopeKeyOf(request.scope);
    const shared = running.get(key);
    if (shared) return shared;
    const next = windowTail.then(() => runOnce(request));
    windowTail = next.catch(() => undefined);
    const tracked = next.finally(() => running.delete(key));
    running.set(key, tracked);
    return tracked;
  }

  async function runOnce(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer> {
    const workspace: WorkspaceFacts = { manuscriptPaths: {}, manuscriptFileRefIds: {}, bindingIds: {} };
    const fail = (stage: string, code: string, message: string, retryable = false): MainlineProvisioningAnswer => ({
      status: "error", completionState: "incomplete", retryable, automaticRetry: retryable, stage, errors: [{ code, message, step: stage }],
      warnings: [], completedSteps: [], workspace,
    });

    let begin: Omit<MainlineBeginInput, "authority">;
    try {
      begin = await beginInput(request);
    } catch (error) {
      return fail("identity", codeOf(error), error instanceof Error ? error.message : String(error));
    }
    const acquired = await ports.acquire(request.authorityRequest).catch((error: unknown) => ({ refusal: codeOf(error) }));
    if ("refusal" in acquired) return fail("authority", acquired.refusal, acquired.refusal, true);
    const permit = acquired.permit;
    try {
      const authority = ports.readLease(permit);
      let operation: MainlineOperationResult;
      try {
        operation = await ports.call<MainlineOperationResult>(BEGIN_COMMAND, { input: { ...begin, authority } });
      } catch (error) {
        const code = codeOf(error);
        return fail("begin", code, code, code === "AUTHORITY_LEASE_BUSY");
      }
      seedFromEvidence(operation.steps, workspace);
      if (operation.ready) return { ...answerOf(operation, undefined, converged(operation.steps), workspace), alreadyReady: true };
      const run = await runSteps(request, operation, workspace, permit);
      const finish: MainlineFinishInput = {
        operationId: operation.operationId, ready: run.failure === undefined, effectOutcomeUnknown: run.failure?.effectUnknown ?? false,
        causeCode: run.failure?.code ?? null, steps: run.reports, expectedDirectoryPath: request.expectedDirectoryPath,
        expectedManuscriptPaths: request.expectedManuscriptPaths, authority,
      };
      let finished: MainlineOperationResult;
      try {
        finished = await ports.call<MainlineOperationResult>(FINISH_COMMAND, { input: finish });
      } catch (error) {
        const text = codeOf(error);
        const errors: ProvisioningError[] = [...(run.failure ? [errorOfFailure(run.failure, run.failedStep)] : []), { code: text, message: text, step: "finish" }];
        return {
          status: "partial", completionState: "incomplete", retryable: false, automaticRetry: false, stage: run.failedStep ?? "finish", errors,
          warnings: [`${request.label ?? "Manuscript"} terminal confirmation is unavailable; automatic retry is disabled: ${text}`],
          completedSteps: run.completed, operation, workspace,
        };
      }
      return answerOf(finished, run.failure && { failure: run.failure, step: run.failedStep }, run.completed, workspace);
    } finally {
      await ports.release(permit).catch(() => undefined);
    }
  }

  async function runSteps(request: MainlineProvisioningRequest, operation: MainlineOperationResult, workspace: WorkspaceFacts, permit: PermitHandle) {
    const reports: ObservedStep[] = [];
    const completed = converged(operation.steps);
    const replies = new Map<string, ProvisionReply>();
    const { scope } = request;
    const report = async (step: MainlineStepEvidence, effectOutcome: EffectOutcome, observed: string, resourceRecordId: string | null, readbackPath: string | null) => {
      const observedIdentityHash = await stepEvidenceHash(scope, step.stepKind, step.stepScope, observed, resourceRecordId);
      reports.push({ stepKind: step.stepKind, stepScope: step.stepScope, effectOutcome, observedIdentityHash, resourceRecordId, readbackPath });
      completed.push(stepName(step));
    };

    const physical = async (channel: string): Promise<ProvisionReply> => {
      const call = request.physical.find((entry) => entry.manuscriptChannel === channel) ?? request.physical[0];
      if (!call) throw new StepFailure("PROVISIONING_CLIENT_PHYSICAL_CALL_MISSING", `No provision command for channel ${channel}.`, false, false);
      const cached = replies.get(call.manuscriptChannel);
      if (cached) return cached;
      let reply: ProvisionReply;
      try {
        reply = await ports.call<ProvisionReply>(call.command, call.args);
      } catch (error) {
        throw new StepFailure(codeOf(error), rejectionText(error), !(error instanceof CommandRejection));
      }
      const expectedBody = request.expectedManuscriptPaths.find((entry) => entry.manuscriptChannel === call.manuscriptChannel)?.path;
      if (reply.status === "error" || reply.status === "partial") {
        throw new StepFailure(reply.errorCode || "PROVISIONING_FILESYSTEM_STEP_FAILED", reply.errorMessage || reply.errorCode || reply.status, false, reply.retryable === true);
      }
      if (!sameKey(reply.directoryPath, request.expectedDirectoryPath) || !sameKey(reply.bodyPath, expectedBody)) {
        throw new StepFailure("PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT", "The provisioned folder or manuscript is not at the expected path.", false, false);
      }
      replies.set(call.manuscriptChannel, reply);
      workspace.directoryPath = reply.directoryPath;
      workspace.manuscriptPaths[call.manuscriptChannel] = reply.bodyPath!;
      return reply;
    };

    const expectedManuscript = (channel: string): string => {
      const path = request.expectedManuscriptPaths.find((entry) => entry.manuscriptChannel === channel)?.path;
      if (path === undefined) throw new StepFailure("PROVISIONING_MAINLINE_MANUSCRIPT_CHANNEL_MISSING", `No expected manuscript for channel ${channel}.`, false, false);
      return path;
    };

    const register = async (step: MainlineStepEvidence, folder: boolean, channel: string, path: string) => {
      let registered: RegisteredFileRef;
      const title = folder ? undefined : request.manuscriptTitles?.[channel];
      try {
        registered = await ports.registerFileRef({
          ownerType: scope.ownerType, ownerId: scope.ownerId, manuscriptChannel: channel, resourceKind: folder ? "folder" : "file",
          fileRole: folder ? "defaultFolder" : "manuscript", locationMode: "managed",
          fileType: folder ? "folder" : "markdown", source: "system", path, ...(title ? { title } : {}),
        }, permit);
      } catch (error) {
        throw new StepFailure(codeOf(error), error instanceof Error ? error.message : String(error));
      }
      const { fileRef } = registered;
      if (folder) workspace.folderFileRefId = fileRef.id;
      else workspace.manuscriptFileRefIds[channel] = fileRef.id;
      await report(step, registered.state === "created" ? "created" : "reused", mainlinePathKey(fileRef.pathIdentityKey), fileRef.id, fileRef.path);
    };

    const readBinding = async (channel: string): Promise<BindingRow | undefined> => {
      try {
        return await ports.readBinding(scope.ownerType, scope.ownerId, channel);
      } catch (error) {
        throw new StepFailure(codeOf(error), error instanceof Error ? error.message : String(error));
      }
    };

    for (const step of operation.steps) {
      if (step.boundary === "converged") continue;
      try {
        switch (step.stepKind) {
          case "ensure-directory": {
            const reply = await physical(request.physical[0]?.manuscriptChannel ?? "primary");
            await report(step, reply.createdDirectory ? "created" : "reused", mainlinePathKey(reply.directoryPath!), null, reply.directoryPath!);
            break;
          }
          case "ensure-manuscript": {
            const reply = await physical(step.stepScope);
            await report(step, reply.createdBody ? "created" : "reused", mainlinePathKey(reply.bodyPath!), null, reply.bodyPath!);
            break;
          }
          case "register-folder-fileref":
            // A literature channel scope files its folder under its own channel; the aggregate's shared folder and every other owner's under "primary".
            await register(step, true, step.stepScope === "literature-aggregate" ? "primary" : step.stepScope, workspace.directoryPath ?? request.expectedDirectoryPath);
            break;
          case "register-manuscript-fileref":
            await register(step, false, step.stepScope, workspace.manuscriptPaths[step.stepScope] ?? expectedManuscript(step.stepScope));
            break;
          case "establish-binding": {
            const folder = workspace.folderFileRefId ?? request.folderFileRefId;
            const manuscript = workspace.manuscriptFileRefIds[step.stepScope];
            if (!folder || !manuscript) throw new StepFailure("PROVISIONING_MAINLINE_FILE_REF_ID_MISSING", "The folder or manuscript reference of the binding is unknown.", false, false);
            const before = await readBinding(step.stepScope);
            let written: { binding: BindingRow; changed: boolean };
            try {
              written = await ports.upsertBindingDefaults({
                ownerType: scope.ownerType, ownerId: scope.ownerId, manuscriptChannel: step.stepScope, defaultFolderFileRefId: folder, defaultManuscriptFileRefId: manuscript,
              }, permit);
            } catch (error) {
              throw new StepFailure(codeOf(error), error instanceof Error ? error.message : String(error));
            }
            workspace.bindingIds[step.stepScope] = written.binding.id;
            await report(step, !before ? "created" : written.changed ? "updated" : "preserved", written.binding.id, written.binding.id, null);
            break;
          }
          case "converge-default-current": {
            const binding = await readBinding(step.stepScope);
            if (!binding) throw new StepFailure("PROVISIONING_MAINLINE_BINDING_MISSING", "The manuscript binding is missing.");
            const slots = [binding.defaultFolderFileRefId, binding.defaultManuscriptFileRefId, binding.currentFileRefId].map((id) => id ?? "");
            await report(step, "preserved", slots.join("|"), binding.id, null);
            break;
          }
          case "converge-owner-metadata": {
            let effect: "updated" | "preserved";
            try {
              effect = await ports.convergeOwnerMetadata(scope, workspace, permit);
            } catch (error) {
              throw new StepFailure(codeOf(error), error instanceof Error ? error.message : String(error));
            }
            await report(step, effect, `${scope.ownerType}|${trimWhiteSpace(scope.ownerId)}`, null, null);
            break;
          }
          default:
            throw new StepFailure("enum-decode-invalid", `Unknown step kind ${String(step.stepKind)}.`, false, false);
        }
      } catch (error) {
        const failure = error instanceof StepFailure ? error : new StepFailure(codeOf(error), error instanceof Error ? error.message : String(error));
        return { reports, completed, failure, failedStep: step.stepKind as string };
      }
    }
    return { reports, completed, failure: undefined, failedStep: undefined };
  }

  return { provision };
}

async function beginInput(request: MainlineProvisioningRequest): Promise<Omit<MainlineBeginInput, "authority">> {
  const { scope } = request;
  const parent = request.parentWorkspacePath ?? null;
  return {
    ownerType: scope.ownerType,
    ownerId: scope.ownerId,
    scopeKind: scope.scopeKind,
    manuscriptChannel: scope.manuscriptChannel,
    canonicalResourceIdentityHash: await canonicalResourceIdentityHash(scope),
    canonicalPlacementIdentityHash: await canonicalPlacementIdentityHash(scope.scopeKind, scope.manuscriptChannel, request.expectedDirectoryPath, request.expectedManuscriptPaths),
    parentSharedIdentityHash: parent === null ? null : await parentSharedIdentityHash(parent),
    expectedDirectoryPath: request.expectedDirectoryPath,
    expectedManuscriptPaths: request.expectedManuscriptPaths.map((entry) => ({ manuscriptChannel: entry.manuscriptChannel, path: entry.path })),
  };
}

const converged = (steps: readonly MainlineStepEvidence[]): string[] => steps.filter((step) => step.boundary === "converged").map(stepName);

/** What earlier attempts already converged: the references and bindings later steps need. */
function seedFromEvidence(steps: readonly MainlineStepEvidence[], workspace: WorkspaceFacts): void {
  for (const step of steps) {
    if (step.boundary !== "converged" || !step.resourceRecordId) continue;
    if (step.stepKind === "register-folder-fileref") workspace.folderFileRefId = step.resourceRecordId;
    if (step.stepKind === "register-manuscript-fileref") workspace.manuscriptFileRefIds[step.stepScope] = step.resourceRecordId;
    if (step.stepKind === "establish-binding") workspace.bindingIds[step.stepScope] = step.resourceRecordId;
  }
}

function errorOfFailure(failure: StepFailure, step: string | undefined): ProvisioningError {
  return { code: failure.code, message: failure.message || failure.code, ...(step ? { step } : {}) };
}

/** Ready or "terminal-failed" is final; anything else is partial, retryable only when the backend says "retry". */
function answerOf(
  result: MainlineOperationResult,
  pipeline: { failure: StepFailure; step: string | undefined } | undefined,
  completedSteps: string[],
  workspace: WorkspaceFacts,
): MainlineProvisioningAnswer {
  const base = { completedSteps, operation: result, workspace, warnings: [] as string[] };
  if (result.ready) return { ...base, status: "success", completionState: "complete", retryable: false, automaticRetry: false, errors: [] };
  // A refusal the provision command marked final stays final even when the backend would retry.
  const retryable = result.nextAction === "retry" && (pipeline?.failure.retryable ?? true);
  const errors = pipeline
    ? [errorOfFailure(pipeline.failure, pipeline.step)]
    : [{ code: "PROVISIONING_MAINLINE_NOT_READY", message: `Provisioning ended ${result.operationStatus} (${result.resultClassification ?? "unclassified"}).`, step: "finish" }];
  return {
    ...base, status: result.operationStatus === "terminal-failed" ? "error" : "partial", completionState: "incomplete", retryable,
    automaticRetry: retryable, stage: pipeline?.step ?? "finish", errors,
  };
}
