// Asks before the AI chat panel drops unsaved context edits (closing it, or leaving for the settings).
import { useEffect, useRef } from "react";

export function AiContextDiscardDialog({ confirmLabel, onKeepEditing, onDiscard }: { confirmLabel: string; onKeepEditing: () => void; onDiscard: () => void }) {
  const keepEditing = useRef<HTMLButtonElement>(null);
  useEffect(() => keepEditing.current?.focus(), []);
  return (
    <div className="modal-backdrop">
      <div className="ai-context-discard-dialog" data-testid="ai-context-discard-dialog" role="alertdialog" aria-modal="true" aria-labelledby="ai-context-discard-dialog-title">
        <h2 id="ai-context-discard-dialog-title">有未保存的上下文编辑</h2>
        <p>离开后，本次尚未保存的上下文内容修改将被丢弃；业务数据不会改变。</p>
        <div className="button-row">
          <button ref={keepEditing} type="button" className="secondary-button" onClick={onKeepEditing}>继续编辑</button>
          <button type="button" className="danger-button" onClick={onDiscard}>{confirmLabel}</button>
        </div>
      </div>
    </div>
  );
}
