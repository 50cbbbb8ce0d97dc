// A page dialog in the modal layer; a click on the backdrop closes it like its Close button.
import type { ReactNode } from "react";
import { ModalLayer } from "../../shell/ModalLayer";

export function PlanningDialog({ title, className, onClose, children, testId }: { title: string; className: string; onClose: () => void; children: ReactNode; testId?: string }) {
  return (
    <ModalLayer>
      <div className="modal-backdrop planning-dialog-backdrop" onClick={onClose}>
        <div className={`planning-dialog ${className}`} role="dialog" aria-modal="true" aria-label={title} data-testid={testId} onClick={(event) => event.stopPropagation()}>
          <header className="planning-dialog__header">
            <h2>{title}</h2>
          </header>
          {children}
        </div>
      </div>
    </ModalLayer>
  );
}
