// Asks before the AI chat panel drops unsaved context edits (closing it, or leaving for the settings).
import { useEffect, useRef } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { ModalLayer } from "./ModalLayer";

export function AiContextDiscardDialog({ confirmLabel, onKeepEditing, onDiscard }: { confirmLabel: string; onKeepEditing: () => void; onDiscard: () => void }) {
  const { pick } = useI18n();
  const keepEditing = useRef<HTMLButtonElement>(null);
  useEffect(() => keepEditing.current?.focus(), []);
  return (
    <ModalLayer>
      <div className="modal-backdrop">
        <div className="ai-context-discard-dialog" data-testid="ai-context-discard-dialog" role="alertdialog" aria-modal="true" aria-labelledby="ai-context-discard-dialog-title">
          <h2 id="ai-context-discard-dialog-title">{pick("有未保存的上下文编辑", "There are unsaved context edits")}</h2>
          <p>{pick("离开后，本次尚未保存的上下文内容修改将被丢弃；业务数据不会改变。", "If you leave, the unsaved changes to this context are discarded; no business data changes.")}</p>
          <div className="button-row">
            <button ref={keepEditing} type="button" className="secondary-button" onClick={onKeepEditing}>{pick("继续编辑", "Keep editing")}</button>
            <button type="button" className="danger-button" onClick={onDiscard}>{confirmLabel}</button>
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
