// A page dialog in the modal layer; its Close button and a click on the backdrop both close it. While
// the dialog's own write runs (`busy`) neither does, and Close shows it as its Cancel does.
import type { ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { ModalLayer } from "../../shell/ModalLayer";

export function PlanningDialog({ title, className, onClose, children, testId, busy = false }: { title: string; className: string; onClose: () => void; children: ReactNode; testId?: string; busy?: boolean }) {
  const { t } = useI18n();
  return (
    <ModalLayer>
      <div className="modal-backdrop planning-dialog-backdrop" onClick={() => !busy && onClose()}>
        <div className={`planning-dialog ${className}`} role="dialog" aria-modal="true" aria-label={title} data-testid={testId} onClick={(event) => event.stopPropagation()}>
          <header className="planning-dialog__header">
            <h2>{title}</h2>
            <button type="button" className="secondary-button planning-dialog__close" data-testid={testId ? `${testId}-close` : undefined} disabled={busy} onClick={onClose}>{t("close")}</button>
          </header>
          {children}
        </div>
      </div>
    </ModalLayer>
  );
}
