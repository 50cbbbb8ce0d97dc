// The unsaved-changes dialog of "application"-surface leave requests, and the window close handling.
import { useEffect, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { editorLifecycleCoordinator as coordinator } from "./leaveCoordinator";
import { hasBridge } from "./bridge";

export function ApplicationUnsavedChangesDialog() {
  const { pick } = useI18n();
  const snapshot = useSyncExternalStore((listener) => coordinator.subscribe(listener), coordinator.getSnapshot);

  useEffect(() => {
    const beforeUnload = (event: BeforeUnloadEvent) => {
      if (coordinator.hasDirtySessions()) event.preventDefault();
    };
    window.addEventListener("beforeunload", beforeUnload);
    return () => window.removeEventListener("beforeunload", beforeUnload);
  }, []);

  useEffect(() => {
    if (!hasBridge()) return;
    let unlisten: (() => Promise<void>) | undefined;
    let disposed = false;
    void import("./window")
      .then(async ({ onCloseRequested, destroyWindow }) => {
        const stop = await onCloseRequested((request) => {
          if (coordinator.consumeFinalClosePermit()) return;
          request.preventDefault();
          coordinator.requestSequence({
            trigger: "native-window-close",
            continuationIntent: "APP_EXIT",
            surface: "application",
            continuation: () => {
              coordinator.armFinalClosePermit();
              window.setTimeout(() => {
                if (coordinator.consumeFinalClosePermit()) {
                  destroyWindow().catch((error: unknown) => console.error("Marlune native window destroy failed.", error));
                }
              }, 0);
            },
          });
        });
        if (disposed) void stop();
        else unlisten = stop;
      })
      .catch(() => {});
    return () => {
      disposed = true;
      void unlisten?.();
    };
  }, []);

  const request = snapshot.request;
  if (!request || request.surface !== "application") return null;
  const working = request.phase === "SAVING" || request.phase === "DISCARDING";
  const titleId = `shared-editor-lifecycle-${request.requestGeneration}`;
  return (
    <div className="markdown-editor-confirm-backdrop">
      <div className="markdown-editor-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{pick("当前文稿有未保存更改", "The current manuscript has unsaved changes")}</h2>
        <p>
          {request.continuationIntent === "APP_EXIT"
            ? pick("关闭前，请选择保存更改、放弃更改或取消关闭。", "Before closing, save the changes, discard them, or cancel closing.")
            : pick("切换前，请选择保存更改、放弃更改或取消操作。", "Before switching, save the changes, discard them, or cancel the action.")}
        </p>
        {request.queueLength > 1 && <p>{`${request.queuePosition} / ${request.queueLength}`}</p>}
        {request.error && <p role="alert">{request.error}</p>}
        <div className="button-row">
          <button type="button" className="secondary-button markdown-editor-confirm-cancel" disabled={working} onClick={() => void coordinator.resolve(request.requestToken, "cancel")}>
            {pick("取消", "Cancel")}
          </button>
          <button type="button" className="danger-button markdown-editor-confirm-discard" disabled={working} onClick={() => void coordinator.resolve(request.requestToken, "discard")}>
            {pick("放弃更改", "Discard changes")}
          </button>
          <button type="button" className="primary-button markdown-editor-confirm-save" disabled={working} onClick={() => void coordinator.resolve(request.requestToken, "save")}>
            {request.phase === "SAVING" ? pick("正在保存...", "Saving...") : pick("保存并继续", "Save and continue")}
          </button>
        </div>
      </div>
    </div>
  );
}
