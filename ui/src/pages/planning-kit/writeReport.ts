// How the planning pages report a write: the feedback area always, a failure toast through the
// feedback store, and a success notice for a clean formal create, update or delete.
import { errorFeedbackFromException, skippedFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { pushWriteFeedback } from "../../shell/feedbackStore";
import { FORMAL_CRUD_OPERATIONS, publishToast } from "../../shell/toastStore";

export function reportWrite(feedback: WriteFeedback, page: string, projectId?: string): WriteFeedback {
  pushWriteFeedback(feedback, page, projectId);
  const row = FORMAL_CRUD_OPERATIONS.get(feedback.operation);
  const objectType = row?.objectTypes[0];
  if (row && objectType && feedback.status === "success") publishToast({ objectType, action: row.action, result: "success" });
  return feedback;
}

export function reportFailure(error: unknown, operation: string, page: string, projectId?: string): WriteFeedback {
  return reportWrite(errorFeedbackFromException(error, operation), page, projectId);
}

/** Runs a write and reports it; the result is undefined when the write threw. */
export async function runWrite<T extends { feedback: WriteFeedback }>(operation: string, page: string, projectId: string | undefined, write: () => Promise<T>): Promise<T | undefined> {
  try {
    const result = await write();
    reportWrite(result.feedback, page, projectId);
    return result;
  } catch (error) {
    reportFailure(error, operation, page, projectId);
    return undefined;
  }
}

/** The result of a delete the user cancelled in the confirmation: shown, never a failure toast. */
export const cancelledFeedback = (operation: string, message: string): WriteFeedback =>
  skippedFeedback({ operation, skipped: ["user_cancelled"], messages: [{ severity: "info", message, code: "user_cancelled" }] });
