// The pages' notice of save-as operations interrupted between finalization and presentation, for the
// owners the page shows. The user keeps the written target (the old operation is compensated) or
// leaves the incident as it is. Its texts exist in zh-CN only and are shown so in both locales.
import { useEffect, useState, useSyncExternalStore } from "react";
import { errorText } from "../data/writeFeedback";
import { interruptedSaveAsIncidentStore, type InterruptedSaveAsIncidentStore } from "../services/interruptedSaveAs";
import { ModalLayer } from "../shell/ModalLayer";
import { TermList } from "../shell/TermList";

export interface InterruptedSaveAsNoticeProps {
  /** Owner keys, each the owner type, ":" and the owner id. */
  ownerKeys: readonly string[];
  store?: InterruptedSaveAsIncidentStore;
}

export function InterruptedSaveAsNotice({ ownerKeys, store = interruptedSaveAsIncidentStore }: InterruptedSaveAsNoticeProps) {
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const [chosenId, setChosenId] = useState<string>();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string>();
  // Pages hand a new list on every render; only a changed set of owners starts a scan.
  const ownersKey = ownerKeys.join("\n");

  useEffect(() => {
    if (ownersKey === "") return;
    store.scan("pending_scan").catch(() => undefined);
  }, [ownersKey, store]);

  const owners = new Set(ownersKey.split("\n"));
  const incidents = state.incidents.filter(({ operation }) => owners.has(`${operation.ownerType}:${operation.ownerId}`));
  if (incidents.length === 0 || ownersKey === "") return null;
  const incident = incidents.find(({ operation }) => operation.operationId === chosenId) ?? incidents[0]!;
  const { operation, finalization } = incident;

  const close = () => {
    setDialogOpen(false);
    setError(undefined);
  };
  const cancel = () => {
    void store.recordCancel(incident).catch(() => undefined);
    close();
  };
  const keep = async () => {
    setRunning(true);
    setError(undefined);
    try {
      await store.reconcilePreservingTarget(incident);
      close();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };

  const rows: [string, string][] = [
    ["Owner", `${operation.ownerType} / ${operation.ownerId}`],
    ["Channel", operation.channel],
    ["Target", operation.targetDisplayPath],
    ["Receipt", finalization.receiptId],
  ];

  return (
    <>
      <section className="page-notice interrupted-save-as-notice" role="status" data-testid="interrupted-save-as-notice">
        <strong>另存为操作在上次退出时中断</strong>
        <p>现有目标与 FileRef 已保留；该来源的新另存为已冻结，等待你核对并确认。</p>
        <button type="button" className="secondary-button" onClick={() => { setChosenId(operation.operationId); setError(undefined); setDialogOpen(true); }}>
          核对并处理
        </button>
      </section>
      {dialogOpen && chosenId === operation.operationId && (
        <ModalLayer>
          <div className="modal-backdrop">
            <div className="operation-confirm-dialog page-notice-dialog interrupted-save-as-dialog" role="dialog" aria-modal="true" aria-labelledby="interrupted-save-as-title">
              <h2 id="interrupted-save-as-title">确认保留现有目标</h2>
              <p>Marlune 已阻止自动接管或重复另存为。确认后仅结束旧操作的中断状态，不会标记为安装成功，也不会读取或改写文稿正文。</p>
              <TermList rows={rows} />
              {!incident.physicalTargetVerified && (
                <p className="error-text" role="alert">目标身份未通过核验：{incident.verificationError}</p>
              )}
              {error && <p className="error-text" data-testid="interrupted-save-as-error">{error}</p>}
              <div className="button-row">
                <button type="button" className="secondary-button" onClick={cancel}>取消</button>
                <button type="button" className="primary-button" disabled={running || !incident.physicalTargetVerified} onClick={() => void keep()}>
                  {running ? "正在确认…" : "确认并保留现有目标"}
                </button>
              </div>
            </div>
          </div>
        </ModalLayer>
      )}
    </>
  );
}
