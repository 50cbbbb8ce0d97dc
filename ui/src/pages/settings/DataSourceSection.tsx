// The data-source selector of Settings: a mode change is confirmed in a dialog, stored, and counts
// only once the stored value reads back as the chosen mode.
import { useEffect, useRef, useState } from "react";
import {
  CodedError,
  DATA_SOURCE_MODE_CHANGE_EVENT,
  getDataSourceSnapshot,
  isDesktopRuntime,
  resolveDataSource,
  writeDataSourceMode,
  type DataSourceMode,
  type DataSourceSnapshot,
} from "../../data/dataSourceMode";
import { errorFeedback, successFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import { ModalLayer } from "../../shell/ModalLayer";

const MODES: readonly DataSourceMode[] = ["auto", "sqlite", "localStorage"];
const OPERATION = "settings.dataSource.update";
export const READBACK_MISMATCH = "DATA_SOURCE_MODE_READBACK_MISMATCH";

const isMode = (value: unknown): value is DataSourceMode => MODES.includes(value as DataSourceMode);

export function DataSourceSection({ onFeedback }: { onFeedback: (feedback: WriteFeedback) => void }) {
  const { t, pick } = useI18n();
  const [snapshot, setSnapshot] = useState<DataSourceSnapshot>(getDataSourceSnapshot);
  const [pending, setPending] = useState<DataSourceMode>();
  const [switching, setSwitching] = useState(false);
  const [dialogError, setDialogError] = useState<string>();
  const running = useRef(false);

  useEffect(() => {
    const onChange = (event: Event) => {
      const mode = (event as CustomEvent<{ mode?: unknown } | undefined>).detail?.mode;
      setSnapshot(isMode(mode) ? resolveDataSource(mode, isDesktopRuntime()) : getDataSourceSnapshot());
    };
    window.addEventListener(DATA_SOURCE_MODE_CHANGE_EVENT, onChange);
    return () => window.removeEventListener(DATA_SOURCE_MODE_CHANGE_EVENT, onChange);
  }, []);

  // Escape cancels wherever the focus is, but never while a switch runs.
  useEffect(() => {
    if (pending === undefined) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || running.current) return;
      setPending(undefined);
      setDialogError(undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [pending]);

  const choose = (mode: string) => {
    if (!isMode(mode) || mode === snapshot.selectedMode) return;
    setDialogError(undefined);
    setPending(mode);
  };

  const cancel = () => {
    if (running.current) return;
    setPending(undefined);
    setDialogError(undefined);
  };

  const confirm = () => {
    if (running.current || pending === undefined) return;
    running.current = true;
    setSwitching(true);
    try {
      const readBack = writeDataSourceMode(pending);
      if (readBack !== pending) throw new CodedError(READBACK_MISMATCH);
      setSnapshot(getDataSourceSnapshot());
      setPending(undefined);
      onFeedback(successFeedback({ operation: OPERATION, data: { selectedMode: readBack } }));
    } catch (error) {
      const code = error instanceof CodedError ? error.code : READBACK_MISMATCH;
      // Put the previous selection back so the mode in force is the one the section showed.
      try {
        writeDataSourceMode(snapshot.selectedMode);
      } catch {
        // The snapshot read below shows whatever is in force.
      }
      setSnapshot(getDataSourceSnapshot());
      setDialogError(pick("切换未完成：持久选择未通过规范读回。当前界面不会报告成功。", "The switch did not complete: the persisted selection failed canonical readback. No success is reported."));
      onFeedback(errorFeedback({ operation: OPERATION, errors: [code], messages: [{ severity: "error", message: code, code }] }));
    } finally {
      running.current = false;
      setSwitching(false);
    }
  };

  const after = pending === undefined ? undefined : resolveDataSource(pending, isDesktopRuntime());
  return (
    <div className="settings-data-source page-card page-card--inset" data-testid="data-source-section">
      <label className="form-field">
        {pick("选择模式", "Selected mode")}
        <select data-testid="data-source-select" value={snapshot.selectedMode} disabled={switching} onChange={(event) => choose(event.target.value)}>
          {MODES.map((mode) => <option key={mode} value={mode}>{t(mode)}</option>)}
        </select>
      </label>
      {after && (
        <ModalLayer>
          <div className="modal-backdrop">
            <div className="operation-confirm-dialog" role="dialog" aria-modal="true" aria-labelledby="data-source-dialog-title" data-testid="data-source-dialog">
              <h2 id="data-source-dialog-title">{pick("确认切换业务元数据来源", "Confirm metadata source switch")}</h2>
              <p data-testid="data-source-current">{pick("当前", "Current")}: {t(snapshot.selectedMode)} → {t(snapshot.effectiveMode)}</p>
              <p data-testid="data-source-after">{pick("切换后", "After switch")}: {t(after.selectedMode)} → {t(after.effectiveMode)}</p>
              <p>{pick(
                "此操作只切换后续受控仓库读写，不会迁移、复制或合并任何记录。目标来源可能包含不同数据，也可能为空。",
                "This only changes the source for subsequent controlled repository reads and writes. It does not migrate, copy, or merge records. The target source may contain different data or be empty.",
              )}</p>
              {dialogError && <p role="alert" data-testid="data-source-error">{dialogError}</p>}
              <div className="button-row">
                <button type="button" className="secondary-button" data-testid="data-source-cancel" disabled={switching} onClick={cancel}>{pick("取消", "Cancel")}</button>
                <button type="button" className="primary-button" data-testid="data-source-confirm" disabled={switching} autoFocus onClick={confirm}>
                  {switching ? pick("正在读回…", "Reading back…") : pick("确认切换", "Confirm switch")}
                </button>
              </div>
            </div>
          </div>
        </ModalLayer>
      )}
    </div>
  );
}
