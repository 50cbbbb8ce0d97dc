// The notice that an operation log entry was added, so pages showing the log reload.
import { publishWriteFeedback } from "./refreshEvents";
import { successFeedback } from "./writeFeedback";

export const OPERATION_LOG_CHANGED = "operationLog.changed";

/** Publishes the refresh of the operation log after an entry was stored. */
export function announceOperationLogRecorded(): void {
  publishWriteFeedback(
    successFeedback({ operation: "operationLog.create", refreshKeys: [OPERATION_LOG_CHANGED], messages: [{ severity: "success", message: "Operation log recorded." }] }),
  );
}
