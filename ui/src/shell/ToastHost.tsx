// The business-operation toast host: a success leaves after 5 s, a failure stays until dismissed.
// It lives in the document body, beside the dialogs it is layered above, so a failure raised while a
// dialog holds the page inert can still be read and dismissed. While a toast shows, the band it
// covers is published as --toast-clearance so the dialogs lay themselves out below it instead of
// under it, and the control the page gives the focus to is kept out from under it.
import { useEffect, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../i18n/I18nProvider";
import { useFocusClearOfToast } from "./toastClearance";
import { useSuccessExpiry } from "./toastExpiry";
import { dismissToast, getCurrentToast, retainToastFeed, subscribeToast, toastText } from "../data/toastStore";

// Space kept between the toast and a dialog below it.
const TOAST_GAP = 12;

export function ToastHost() {
  const { language, pick } = useI18n();
  const toast = useSyncExternalStore(subscribeToast, getCurrentToast);
  // While the host is mounted it holds the feed that turns refresh events into toasts.
  useEffect(() => retainToastFeed(), []);
  useSuccessExpiry(toast?.result === "success" ? toast : undefined, () => toast && dismissToast(toast.id));
  const shown = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = shown.current;
    if (!element) return;
    const publish = () => document.documentElement.style.setProperty("--toast-clearance", `${Math.ceil(element.getBoundingClientRect().bottom) + TOAST_GAP}px`);
    publish();
    window.addEventListener("resize", publish);
    return () => {
      window.removeEventListener("resize", publish);
      document.documentElement.style.removeProperty("--toast-clearance");
    };
  }, [toast, language]);
  useFocusClearOfToast(shown, toast, TOAST_GAP);
  return createPortal(
    <div className="business-operation-toast-host" aria-live="polite">
      {toast && (
        <div ref={shown} className={`business-operation-toast business-operation-toast--${toast.result}`} role={toast.result === "failure" ? "alert" : "status"} data-testid="business-operation-toast">
          <span>{toastText(toast, language === "zh-CN")}</span>
          <button type="button" aria-label={pick("关闭", "Dismiss")} onClick={() => dismissToast(toast.id)}>×</button>
        </div>
      )}
    </div>,
    document.body,
  );
}
