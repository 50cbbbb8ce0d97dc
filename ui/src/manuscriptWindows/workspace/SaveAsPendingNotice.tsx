// The run editor's notice while one of its save-as operations stays listed: the files it concerns,
// "继续恢复" (sweep again) and, for one that wrote nothing yet, "安全取消". And an experiment
// editor's notice while its unfinished operations could not be listed: save-as and switch wait
// for "重试".
import { useI18n } from "../../i18n/I18nProvider";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import type { UnresolvedOperation } from "../../services/saveAs/driver";

export interface SaveAsPendingNoticeProps {
  pending: readonly UnresolvedOperation[];
  retryPending: () => void;
  cancelPending: (operationId: string) => Promise<void>;
}

export function SaveAsPendingNotice({ pending, retryPending, cancelPending }: SaveAsPendingNoticeProps) {
  const { language, pick } = useI18n();
  if (pending.length === 0) return null;
  const tr = (zh: string) => translateEditorText(language, zh);
  const cancelable = pending.find((op) => op.phase === "pre_d1_claimed");
  return (
    <div className="manuscript-editor-message manuscript-editor-message--warning" role="status" data-testid="run-save-as-pending">
      <span>{tr("另存为操作尚未完成")}{pick("：", ": ")}{pending.map((op) => op.targetFileName ?? op.operationId).join(pick("、", ", "))}</span>
      <button type="button" className="secondary-button" onClick={retryPending}>{tr("继续恢复")}</button>
      {cancelable && <button type="button" className="secondary-button" onClick={() => void cancelPending(cancelable.operationId)}>{tr("安全取消")}</button>}
    </div>
  );
}

export function SaveAsUnlistedNotice({ message, retry }: { message: string; retry: () => void }) {
  const { language } = useI18n();
  const tr = (zh: string) => translateEditorText(language, zh);
  return (
    <div className="manuscript-editor-message manuscript-editor-message--warning" role="alert" data-testid="save-as-unlisted">
      <span>{tr(message)}</span>
      <button type="button" className="secondary-button" data-testid="save-as-unlisted-retry" onClick={retry}>{tr("重试")}</button>
    </div>
  );
}
