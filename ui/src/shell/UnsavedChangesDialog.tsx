// The unsaved-changes dialog of leave requests: the shell shows it for "application"-surface requests
// and handles the window close; editor windows show the same dialog with their own texts.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { editorLifecycleCoordinator as coordinator, type Decision, type LifecycleRequest } from "./leaveCoordinator";
import { hasBridge } from "../bridge/bridge";
import { ModalLayer } from "./ModalLayer";
import { reportLeaveRefusal } from "./leaveRefusal";

export interface UnsavedChangesTexts {
  title: string;
  message: string;
  save: string;
  saving: string;
  discard: string;
  cancel: string;
}

export function UnsavedChangesDialog({ request, texts, onResolve }: { request: LifecycleRequest; texts: UnsavedChangesTexts; onResolve: (decision: Decision) => void }) {
  const working = request.phase === "SAVING" || request.phase === "DISCARDING";
  const titleId = `shared-editor-lifecycle-${request.requestGeneration}`;
  const cancel = useRef<HTMLButtonElement>(null);
  // The page behind is inert while the dialog is open, so the focus starts here and stays here.
  useEffect(() => cancel.current?.focus(), [request.requestToken]);
  return (
    <ModalLayer>
    <div className="markdown-editor-confirm-backdrop">
      <div className="markdown-editor-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{texts.title}</h2>
        <p>{texts.message}</p>
        {request.queueLength > 1 && <p className="markdown-editor-confirm-queue">{`${request.queuePosition} / ${request.queueLength}`}</p>}
        {request.error && <p role="alert">{request.error}</p>}
        <div className="button-row">
          <button ref={cancel} type="button" className="secondary-button markdown-editor-confirm-cancel" disabled={working} onClick={() => onResolve("cancel")}>
            {texts.cancel}
          </button>
          <button type="button" className="danger-button markdown-editor-confirm-discard" disabled={working} onClick={() => onResolve("discard")}>
            {texts.discard}
          </button>
          <button type="button" className="primary-button markdown-editor-confirm-save" disabled={working} onClick={() => onResolve("save")}>
            {request.phase === "SAVING" ? texts.saving : texts.save}
          </button>
        </div>
      </div>
    </div>
    </ModalLayer>
  );
}

export function ApplicationUnsavedChangesDialog() {
  const { pick } = useI18n();
  const snapshot = useSyncExternalStore((listener) => coordinator.subscribe(listener), coordinator.getSnapshot);

  useEffect(() => {
    const beforeUnload = (event: BeforeUnloadEvent) => {
      if (!coordinator.hasDirtySessions()) return;
      event.preventDefault();
      // Older engines (WebKit among them) ask only when a return value is set.
      event.returnValue = "";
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
          const close = () => {
            const answer = coordinator.requestSequence({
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
            reportLeaveRefusal(answer, "APP_EXIT", close);
          };
          close();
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
  const texts: UnsavedChangesTexts = {
    title: pick("当前文稿有未保存更改", "The current manuscript has unsaved changes"),
    message:
      request.continuationIntent === "APP_EXIT"
        ? pick("关闭前，请选择保存更改、放弃更改或取消关闭。", "Before closing, save the changes, discard them, or cancel closing.")
        : pick("切换前，请选择保存更改、放弃更改或取消操作。", "Before switching, save the changes, discard them, or cancel the action."),
    save: pick("保存并继续", "Save and continue"),
    saving: pick("正在保存...", "Saving..."),
    discard: pick("放弃更改", "Discard changes"),
    cancel: pick("取消", "Cancel"),
  };
  return <UnsavedChangesDialog request={request} texts={texts} onResolve={(decision) => void coordinator.resolve(request.requestToken, decision)} />;
}
