// The operation confirmation dialog and the hook that gives a page its request handle.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { ModalLayer } from "./ModalLayer";
import { ConfirmationRequests, type OperationPreview } from "./operationConfirmation";

export function useOperationConfirmation() {
  const requests = useMemo(() => new ConfirmationRequests(), []);
  useEffect(() => requests.dispose, [requests]);
  const preview = useSyncExternalStore((listener) => requests.subscribe(listener), () => requests.preview);
  const dialog = preview ? <OperationConfirmDialog preview={preview} onConfirm={requests.confirm} onCancel={requests.cancel} /> : null;
  return { requestConfirmation: (next: OperationPreview) => requests.requestConfirmation(next), dialog };
}

const stop = (event: { stopPropagation: () => void }) => event.stopPropagation();

export function OperationConfirmDialog({ preview, onConfirm, onCancel }: { preview: OperationPreview; onConfirm: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  const dialog = useRef<HTMLDivElement>(null);
  const isDelete = preview.operation === "delete";
  useEffect(() => {
    dialog.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      onCancel();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onCancel]);
  const count = preview.affectedEntityCount ?? 0;
  const warnings = preview.warnings ?? [];
  return (
    <ModalLayer>
      <div className="modal-backdrop operation-confirm-backdrop" onClick={stop} onPointerDown={stop} onWheel={stop}>
        <div ref={dialog} className="operation-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="operation-confirm-title" aria-describedby="operation-confirm-impact operation-confirm-risk" tabIndex={-1}>
          <h2 id="operation-confirm-title">{t(isDelete ? "operationDeleteConfirmTitle" : "operationConfirmTitle")}</h2>
          <section>
            <h3>{t(isDelete ? "operationDeleteTarget" : "operationTarget")}</h3>
            <p>{preview.target.title}</p>
          </section>
          <section id="operation-confirm-impact">
            <h3>{t("operationKnownImpact")}{count > 0 ? ` (${count})` : ""}</h3>
            {preview.summary && <p>{preview.summary}</p>}
            {(preview.affectedItems ?? []).length > 0 && (
              <ul>
                {(preview.affectedItems ?? []).map((item) => (
                  <li key={`${item.entityType}:${item.entityId}`} className={`is-${item.severity ?? "info"}`}>
                    <strong>{item.title}</strong>
                    {item.description && <span> {item.description}</span>}
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section id="operation-confirm-risk">
            <h3>{t("operationWarnings")}</h3>
            {warnings.length > 0 ? <ul>{warnings.map((warning) => <li key={warning}>{warning}</li>)}</ul> : <p>{t("operationRiskReviewNotice")}</p>}
            {(preview.blockingReasons ?? []).length > 0 && <ul>{(preview.blockingReasons ?? []).map((reason) => <li key={reason}>{reason}</li>)}</ul>}
          </section>
          <div className="button-row">
            <button type="button" className="danger-button" disabled={!preview.canProceed} onClick={onConfirm}>
              {isDelete ? t("operationKindDelete") : preview.confirmLabel ?? t("operationConfirm")}
            </button>
            <button type="button" className="secondary-button" onClick={onCancel}>
              {isDelete ? t("operationCancel") : preview.cancelLabel ?? t("operationCancel")}
            </button>
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
