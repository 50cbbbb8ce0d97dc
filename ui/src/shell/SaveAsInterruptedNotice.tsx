// The application's notice of save-as operations whose atomic commit was cut off: contained ones wait
// for the user's confirmation or dismissal, reconciled ones whose target failed its audit are shown
// until the next scan stops finding them. Its texts exist in English only.
import { useEffect, useState, useSyncExternalStore } from "react";
import { errorText } from "../data/writeFeedback";
import {
  saveAsD2ContainmentScanner,
  STAGE_D2_CONTAINED,
  STAGE_D2_TERMINAL,
  type SaveAsD2ContainmentScanner,
  type SaveAsD2Operation,
} from "../services/saveAsD2Containment";
import { ModalLayer } from "./ModalLayer";
import { TermList } from "./TermList";

type Case = "integrity" | "terminal" | "contained";

const TEXTS: Record<Case, { heading: string; text: string }> = {
  integrity: {
    heading: "Save As target integrity check failed",
    text: "The reconciled terminal operation remains immutable, but the target no longer matches its D1 proof. Related file use is blocked.",
  },
  terminal: {
    heading: "Save As metadata reconciliation closed without success",
    text: "The exact target FileRef was reconciled, but no source switch, runtime handoff, or Save As success was applied.",
  },
  contained: {
    heading: "Save As metadata reconciliation is contained",
    text: "Marlune fenced an interrupted FileRef registration. No source switch, runtime handoff, or success state was applied.",
  },
};

const DIALOG_TEXT = {
  integrity:
    "A post-reconciliation physical-integrity incident was recorded. The terminal operation is unchanged and the target must not be used through this reconciliation.",
  other:
    "Confirm registers or reuses the exact target FileRef and closes this operation as a reconciled non-success. It does not activate the target or report Save As success.",
};

function caseOf(operation: SaveAsD2Operation, integrityIds: readonly string[]): Case {
  if (integrityIds.includes(operation.operationId)) return "integrity";
  return operation.stage === STAGE_D2_TERMINAL ? "terminal" : "contained";
}

export function SaveAsInterruptedNotice({ scanner = saveAsD2ContainmentScanner }: { scanner?: SaveAsD2ContainmentScanner }) {
  const snapshot = useSyncExternalStore(scanner.subscribe, scanner.getSnapshot);
  const [openedId, setOpenedId] = useState<string>();
  // The dialog shows the operation it was opened on, replaced by the one a confirmation returns.
  const [dialogOperation, setDialogOperation] = useState<SaveAsD2Operation>();
  const [running, setRunning] = useState<"confirm" | "dismiss">();
  const [actionError, setActionError] = useState<string>();

  useEffect(() => {
    void scanner.scan();
  }, [scanner]);

  const shown = snapshot.incidents.find((operation) => operation.operationId === openedId) ?? snapshot.incidents[0];

  const close = () => {
    setDialogOperation(undefined);
    setActionError(undefined);
  };
  const run = async (kind: "confirm" | "dismiss", action: () => Promise<void>) => {
    setRunning(kind);
    setActionError(undefined);
    try {
      await action();
    } catch (error) {
      setActionError(errorText(error));
    } finally {
      setRunning(undefined);
    }
  };

  const notice = shown && (
    <section className="page-notice page-notice--floating save-as-interrupted-notice" role="status" data-testid="save-as-interrupted-notice">
      <strong>{TEXTS[caseOf(shown, snapshot.integrityIncidentOperationIds)].heading}</strong>
      <p>{TEXTS[caseOf(shown, snapshot.integrityIncidentOperationIds)].text}</p>
      <button type="button" className="secondary-button" onClick={() => { setOpenedId(shown.operationId); setActionError(undefined); setDialogOperation(shown); }}>
        Review
      </button>
    </section>
  );

  let dialog = null;
  if (dialogOperation) {
    const operation = dialogOperation;
    const kind = caseOf(operation, snapshot.integrityIncidentOperationIds);
    const error = actionError ?? snapshot.error ?? undefined;
    const rows: [string, string][] = [
      ["Owner", `${operation.ownerType} / ${operation.ownerId}`],
      ["Channel", operation.channel],
      ["Target", operation.targetDisplayPath],
      ["Stage", operation.stage],
      ["Fence", String(operation.commitFenceRevision)],
    ];
    if (operation.blockingCode) rows.push(["Conflict", operation.blockingCode]);
    dialog = (
      <ModalLayer>
        <div className="modal-backdrop">
          <div className="operation-confirm-dialog page-notice-dialog save-as-interrupted-dialog" role="dialog" aria-modal="true" aria-labelledby="save-as-d2-containment-title">
            <h2 id="save-as-d2-containment-title">Interrupted Save As metadata</h2>
            <p>{kind === "integrity" ? DIALOG_TEXT.integrity : DIALOG_TEXT.other}</p>
            <TermList rows={rows} />
            {error && <p className="error-text" role="alert">{error}</p>}
            <div className="button-row">
              {kind === "terminal" || kind === "integrity" ? (
                <button type="button" className="secondary-button" disabled={running !== undefined} onClick={close}>Close</button>
              ) : (
                <>
                  <button type="button" className="secondary-button" disabled={running !== undefined} onClick={() => void run("dismiss", async () => {
                    await scanner.dismiss(operation);
                    close();
                  })}>
                    Dismiss notice
                  </button>
                  {/* Only a contained operation can be confirmed: the backend refuses a conflicting one. */}
                  {operation.stage === STAGE_D2_CONTAINED && (
                    <button type="button" className="primary-button" disabled={running !== undefined} onClick={() => void run("confirm", async () => {
                      const result = await scanner.confirm(operation);
                      if (result.operation) setDialogOperation(result.operation);
                    })}>
                      {running === "confirm" ? "Confirming…" : "Confirm FileRef reconciliation"}
                    </button>
                  )}
                </>
              )}
            </div>
          </div>
        </div>
      </ModalLayer>
    );
  }

  return (
    <>
      {notice}
      {dialog}
    </>
  );
}
