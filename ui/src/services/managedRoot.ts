// The managed root: its one client, the status projection, the pick-configure-verify flow and
// the first-launch decision.
import { runGuardedWrite } from "../data/authority/planningAuthority";
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { nowIso } from "../data/clock";
import { newId } from "../data/ids";
import { normalizePathIdentity } from "../data/paths/pathIdentity";
import { announceOperationLogRecorded, OPERATION_LOG_CHANGED } from "../data/operationLogs";
import { errorFeedback, errorText, normalizeWriteFeedback, withFeedbackWarning, type WriteFeedback } from "../data/writeFeedback";
import { call } from "../bridge/bridge";
import { planningAuthorityPort } from "./authority";
import { selectFolder } from "./localFileActions";

export interface ManagedRootSnapshot {
  durableState?: string;
  readinessState?: string;
  configuredPath?: string | null;
  normalizedPath?: string | null;
  pathIdentityKey?: string | null;
  physicalIdentityHash?: string | null;
  errorCode?: string | null;
  checkedAt?: string;
  [member: string]: unknown;
}

export interface ManagedRootConfigureResult {
  status: string;
  attemptId?: string;
  previousDurableState?: string;
  targetPathIdentity?: string | null;
  errorCode?: string | null;
  snapshot?: ManagedRootSnapshot;
  [member: string]: unknown;
}

export interface ManagedRootStatus {
  status: "unconfigured" | "configured" | "invalid";
  configuredRoot: string | null;
  managedRoot: string | null;
  access: "ready" | "not-writable" | "invalid" | "read-failed" | "unavailable";
  durableState: string;
  readinessState: string;
  errorCode?: string;
  pathIdentityKey?: string | null;
  physicalIdentityHash?: string | null;
}

const ACCESS: Record<string, ManagedRootStatus["access"]> = { READY: "ready", NOT_WRITABLE: "not-writable", INVALID_PATH: "invalid", READ_FAILED: "read-failed" };

export function projectStatus(snapshot: ManagedRootSnapshot): ManagedRootStatus {
  if (snapshot.durableState === "NOT_CONFIGURED") {
    return { status: "unconfigured", configuredRoot: null, managedRoot: null, access: "unavailable", durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", errorCode: snapshot.errorCode || "MANAGED_ROOT_UNCONFIGURED" };
  }
  if (snapshot.durableState === "CONFIGURED" && snapshot.configuredPath) {
    const status: ManagedRootStatus = {
      status: "configured",
      configuredRoot: snapshot.configuredPath,
      managedRoot: snapshot.normalizedPath || snapshot.configuredPath,
      access: ACCESS[snapshot.readinessState ?? ""] ?? "unavailable",
      durableState: "CONFIGURED",
      readinessState: snapshot.readinessState ?? "",
      pathIdentityKey: snapshot.pathIdentityKey ?? null,
      physicalIdentityHash: snapshot.physicalIdentityHash ?? null,
    };
    if (snapshot.errorCode) status.errorCode = snapshot.errorCode;
    return status;
  }
  return {
    status: "invalid",
    configuredRoot: snapshot.configuredPath ?? null,
    managedRoot: null,
    access: "read-failed",
    durableState: "READ_FAILED",
    readinessState: "READ_FAILED",
    errorCode: snapshot.errorCode || "MANAGED_ROOT_DURABLE_READ_FAILED",
  };
}

export const MANAGED_ROOT_ERROR_MESSAGES: Record<string, string> = {
  MANAGED_ROOT_PATH_EMPTY: "Select a managed-root directory.",
  MANAGED_ROOT_NOT_ABSOLUTE: "The managed root must be an absolute directory path.",
  MANAGED_ROOT_NOT_DIRECTORY: "The selected path is not a directory.",
  MANAGED_ROOT_UNAVAILABLE: "The selected directory is unavailable or inaccessible.",
  MANAGED_ROOT_NOT_WRITABLE: "Marlune cannot write to the selected directory.",
  MANAGED_ROOT_REPARSE_BLOCKED: "The selected directory uses an unsupported redirected path.",
  MANAGED_ROOT_APP_DATA_CONFLICT: "The managed root cannot be inside Marlune app data or contain it.",
  MANAGED_ROOT_DATABASE_CONFLICT: "The managed root conflicts with the Marlune database location.",
  MANAGED_ROOT_APP_RESOURCE_CONFLICT: "The managed root conflicts with installed application resources.",
  MANAGED_ROOT_RESERVED_LAYOUT_CONFLICT: "The selected directory conflicts with Marlune's reserved projects layout.",
  MANAGED_ROOT_RESERVED_LAYOUT_UNAVAILABLE: "Marlune cannot inspect the reserved projects layout in this directory.",
  MANAGED_ROOT_PROBE_CLEANUP_FAILED: "The write probe could not be cleaned up, so the directory was not saved.",
  MANAGED_ROOT_PROBE_READBACK_MISMATCH: "The write probe could not be verified, so the directory was not saved.",
  MANAGED_ROOT_ALREADY_CONFIGURED: "The managed root is already configured. Changing it requires a separate migration task.",
  MANAGED_ROOT_DURABLE_READ_FAILED: "Marlune could not read the durable managed-root configuration.",
  MANAGED_ROOT_DURABLE_WRITE_FAILED: "Marlune could not save the managed-root configuration.",
  MANAGED_ROOT_DURABLE_READBACK_FAILED: "Marlune could not read back the saved managed-root configuration.",
  MANAGED_ROOT_DURABLE_READBACK_MISMATCH: "The saved managed-root configuration did not match the selected directory.",
  MANAGED_ROOT_DURABLE_COMMIT_FAILED: "Marlune could not commit the managed-root configuration.",
  MANAGED_ROOT_RUNTIME_REFRESH_FAILED: "The managed root was saved, but runtime readiness could not be refreshed. Retry readiness before continuing.",
};

export const managedRootErrorMessage = (code: string | null | undefined): string =>
  (code && MANAGED_ROOT_ERROR_MESSAGES[code]) || "The managed-root configuration failed.";

const OPERATION = "settings.managedRoot.configure";
const operationLogs = new EntityCollectionRepository(COLLECTIONS.operationLogs);

export function feedbackOfConfigureResult(result: ManagedRootConfigureResult): WriteFeedback {
  if (result.status === "COMPLETED") {
    return normalizeWriteFeedback({
      status: "success",
      operation: OPERATION,
      data: result,
      affectedEntities: [{ type: "managedRootConfiguration", id: "managed-root", relation: "updated" }],
      refreshKeys: ["global.changed", "experiment.changed"],
      messages: [{ severity: "success", message: "Managed root configured and ready." }],
    });
  }
  if (result.status === "IDEMPOTENT") {
    const text = "The same managed root is already configured.";
    return normalizeWriteFeedback({ status: "skipped", operation: OPERATION, data: result, skipped: [text], messages: [{ severity: "info", message: text }] });
  }
  const message = managedRootErrorMessage(result.errorCode);
  const refreshFailed = result.status === "PERSISTED_REFRESH_FAILED";
  const input = { operation: OPERATION, data: result, errors: [message], messages: [{ severity: refreshFailed ? "warning" : "error", message, code: result.errorCode ?? "" } as const] };
  return errorFeedback(refreshFailed ? { ...input, refreshKeys: ["global.changed"] } : input);
}

/** The configured managed root, or why there is none ("managed_root_unconfigured", "managed_root_invalid"). */
export async function readConfiguredManagedRoot(): Promise<{ root?: string; problem?: string }> {
  try {
    const snapshot = await managedRootClient.getConfigurationSnapshot();
    if (snapshot.durableState !== "CONFIGURED") return { problem: "managed_root_unconfigured" };
    return snapshot.readinessState === "READY" && snapshot.configuredPath ? { root: snapshot.configuredPath } : { problem: "managed_root_invalid" };
  } catch {
    return { problem: "managed_root_invalid" };
  }
}

export const managedRootClient = {
  getConfigurationSnapshot: (): Promise<ManagedRootSnapshot> => call<ManagedRootSnapshot>("read_managed_root_configuration"),
  getStatus: async (): Promise<ManagedRootStatus> => projectStatus(await managedRootClient.getConfigurationSnapshot()),

  async configureFirstRoot(selectedPath: string): Promise<WriteFeedback> {
    const attemptId = newId("managed-root");
    let result: ManagedRootConfigureResult;
    try {
      result = await runGuardedWrite(planningAuthorityPort, {
        request: { intent: "managedRootWrite", requestId: `managed-root-configure-${attemptId}` },
        invalidation: { domain: "managedRoot" },
        write: () => call<ManagedRootConfigureResult>("configure_managed_root_first_time", { selectedPath }),
      });
    } catch (error) {
      const code = errorText(error);
      result = {
        status: "FAILED",
        attemptId: newId("managed-root"),
        previousDurableState: "READ_FAILED",
        targetPathIdentity: null,
        errorCode: code,
        snapshot: { durableState: "READ_FAILED", readinessState: "READ_FAILED", configuredPath: null, normalizedPath: null, pathIdentityKey: null, physicalIdentityHash: null, errorCode: code, checkedAt: nowIso() },
      };
    }
    let feedback = feedbackOfConfigureResult(result);
    try {
      await operationLogs.create(
        {
          operationType: "settings_change",
          source: "user",
          module: "settings",
          status: feedback.status,
          riskLevel: "medium",
          target: { entityType: "managedRootConfiguration", entityId: "managed-root", title: "Managed root configuration" },
          summary: result.status === "COMPLETED" ? "Configured the managed root" : result.status === "IDEMPOTENT" ? "Confirmed the existing managed root" : "Managed-root configuration failed",
          relatedEntities: [],
          feedback: {
            status: feedback.status,
            summary: feedback.messages[0]?.message ?? feedback.operation,
            warnings: feedback.warnings,
            errors: feedback.errors,
            skipped: feedback.skipped,
            details: { attemptId: result.attemptId ?? attemptId, previousDurableState: result.previousDurableState, targetPathIdentity: result.targetPathIdentity ?? null, resultStatus: result.status, typedReason: result.errorCode ?? null },
          },
          warnings: feedback.warnings,
          errors: feedback.errors,
          skipped: feedback.skipped,
          isRecoverable: false,
          actorId: "local_user",
          actorLabel: "Local user",
          refreshKeys: [OPERATION_LOG_CHANGED],
          schemaVersion: 1,
        },
        { id: `operation-log-${result.attemptId ?? attemptId}` },
      );
      announceOperationLogRecorded();
    } catch (error) {
      feedback = withFeedbackWarning(feedback, `Operation log write failed: ${errorText(error)}`, "operation_log_write_failed");
    }
    return feedback;
  },
};

export function managedRootComparisonKey(path: string): string {
  const text = path.trim();
  if (text.startsWith("/") && !text.startsWith("//")) {
    try {
      return normalizePathIdentity(text);
    } catch {
      return text;
    }
  }
  return text.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
}

export type FirstLaunchAction = "PROCEED" | "SELECT" | "RETRY";

export function decideFirstLaunchAction(snapshot: ManagedRootSnapshot): FirstLaunchAction {
  if (snapshot.durableState === "CONFIGURED" && snapshot.readinessState === "READY") return "PROCEED";
  if (snapshot.durableState === "NOT_CONFIGURED") return "SELECT";
  return "RETRY";
}

export type ManagedRootSetupOutcome =
  | { status: "ready"; selectedPath: string; snapshot: ManagedRootSnapshot; feedback: WriteFeedback }
  | { status: "canceled" }
  | { status: "failed"; errorCode: string; snapshot?: ManagedRootSnapshot; feedback?: WriteFeedback };

export const managedRootSetupFlow = {
  async selectAndConfigure(options: { title: string }): Promise<ManagedRootSetupOutcome> {
    const picked = await selectFolder({ title: options.title });
    if (!picked.ok) {
      if (picked.status === "canceled") return { status: "canceled" };
      return { status: "failed", errorCode: picked.errorMessage || "MANAGED_ROOT_FOLDER_PICKER_FAILED" };
    }
    if (!picked.path) return { status: "failed", errorCode: "MANAGED_ROOT_FOLDER_PICKER_FAILED" };
    try {
      const feedback = await managedRootClient.configureFirstRoot(picked.path);
      const snapshot = await managedRootClient.getConfigurationSnapshot();
      const stored = snapshot.normalizedPath || snapshot.configuredPath || "";
      if (snapshot.durableState === "CONFIGURED" && snapshot.readinessState === "READY" && managedRootComparisonKey(stored) === managedRootComparisonKey(picked.path)) {
        return { status: "ready", selectedPath: picked.path, snapshot, feedback };
      }
      return { status: "failed", errorCode: snapshot.errorCode || "MANAGED_ROOT_DURABLE_READBACK_MISMATCH", snapshot, feedback };
    } catch (error) {
      return { status: "failed", errorCode: errorText(error) };
    }
  },
};
