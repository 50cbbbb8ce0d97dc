// A two-button choice dialog: one paragraph per block, or per part of the message split at blank lines.
import { useRef } from "react";
import { ModalLayer, useDialogFocus } from "./ModalLayer";

export interface ChoiceDialogProps {
  dialogId: string;
  title: string;
  message?: string;
  blocks?: string[];
  confirmLabel: string;
  cancelLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  backdropClassName?: string;
  dialogClassName?: string;
}

export function ChoiceDialog(props: ChoiceDialogProps) {
  // The focus starts on the answer that changes nothing, so a stray Enter writes nothing.
  const cancel = useRef<HTMLButtonElement>(null);
  useDialogFocus(cancel);
  const paragraphs = props.blocks ?? (props.message ?? "").split(/\n\s*\n/).filter((part) => part.trim() !== "");
  return (
    <ModalLayer>
      <div className={`modal-backdrop ${props.backdropClassName ?? "review-manuscript-choice-backdrop"}`}>
        <div className={`operation-confirm-dialog ${props.dialogClassName ?? "review-manuscript-choice-dialog"}`} role="dialog" aria-modal="true" aria-labelledby={props.dialogId}>
          <h2 id={props.dialogId}>{props.title}</h2>
          {paragraphs.map((paragraph, index) => <p key={index}>{paragraph}</p>)}
          <div className="button-row">
            <button type="button" className="primary-button" onClick={props.onConfirm}>{props.confirmLabel}</button>
            <button ref={cancel} type="button" className="secondary-button" onClick={props.onCancel}>{props.cancelLabel}</button>
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
