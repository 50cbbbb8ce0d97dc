// Says why a window close or a sidebar navigation did not go ahead. For a dirty manuscript that no
// editor shows it offers to open the page that holds it, or to give its changes up and go on.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router";
import { useI18n } from "../i18n/I18nProvider";
import { OUTPUT_LAYERS } from "../services/outputLayers";
import { ModalLayer } from "./ModalLayer";
import { currentLeaveRefusal, dismissLeaveRefusal, subscribeLeaveRefusal, type LeaveRefusal } from "./leaveRefusal";

const OWNER_PAGES: Record<string, string> = {
  experiment: "/experiments", experimentRun: "/experiments", literature: "/literature", review: "/reviews",
  ...Object.fromEntries(OUTPUT_LAYERS.map((layer) => [layer, "/outputs"])),
};

export function LeaveRefusalDialog() {
  const refusal = useSyncExternalStore(subscribeLeaveRefusal, currentLeaveRefusal);
  return refusal ? <RefusalDialog key={refusal.id} refusal={refusal} /> : null;
}

function RefusalDialog({ refusal }: { refusal: LeaveRefusal }) {
  const { pick } = useI18n();
  const navigate = useNavigate();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  const closing = refusal.intent === "APP_EXIT";
  const title = closing ? pick("窗口未关闭", "The window was not closed") : pick("页面未切换", "The page was not changed");
  const reason =
    refusal.kind === "operation-active"
      ? pick("文稿编辑器正在执行不可中断的操作（如另存为、预览或插入）。请等它完成后再试。", "A manuscript editor is running an operation that cannot be interrupted (such as save as, a preview or an insertion). Try again once it has finished.")
      : refusal.kind === "sequence-busy"
        ? pick("另一项关闭或切换请求仍在处理未保存的文稿。请先完成它。", "Another close or navigation request is still handling unsaved manuscripts. Finish it first.")
        : pick("有一份文稿有未保存的更改，但没有编辑器正在显示它。你可以打开它所在的页面，或放弃这些更改后继续。", "A manuscript has unsaved changes, but no editor is showing it. Open the page that holds it, or discard those changes and continue.");
  const dismiss = () => dismissLeaveRefusal(refusal.id);
  const owner = refusal.session?.identity.ownerType;
  const page = owner ? OWNER_PAGES[owner] : undefined;
  const discard = refusal.session?.discardDraft;
  // The manuscript may be saving, or was closed or opened again meanwhile: then its changes stay
  // and the dialog stays too, saying so, instead of vanishing with nothing done.
  const [discardRefused, setDiscardRefused] = useState(false);
  const discardAndGoOn = () => {
    if (!discard?.()) return setDiscardRefused(true);
    dismiss();
    refusal.retry();
  };
  return (
    <ModalLayer>
      <div className="markdown-editor-confirm-backdrop">
        <div className="markdown-editor-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="leave-refusal-title" aria-describedby="leave-refusal-reason" data-testid="leave-refusal">
          <h2 id="leave-refusal-title">{title}</h2>
          <p id="leave-refusal-reason" data-testid="leave-refusal-reason">{reason}</p>
          {discardRefused && (
            <p role="alert" data-testid="leave-refusal-discard-refused">
              {pick("更改未放弃：这份文稿正在执行操作（如保存），或已被关闭或重新打开。请稍后再试。", "The changes were not discarded: the manuscript is running an operation (such as a save), or it was closed or opened again. Try again shortly.")}
            </p>
          )}
          <div className="button-row">
            <button ref={first} type="button" className="secondary-button" data-testid="leave-refusal-dismiss" onClick={dismiss}>
              {refusal.kind === "unshown-session" ? pick("取消", "Cancel") : pick("知道了", "OK")}
            </button>
            {page && (
              <button type="button" className="secondary-button" data-testid="leave-refusal-show" onClick={() => { dismiss(); navigate(page); }}>
                {pick("打开所在页面", "Open its page")}
              </button>
            )}
            {discard && (
              <button type="button" className="danger-button" data-testid="leave-refusal-discard" onClick={discardAndGoOn}>
                {closing ? pick("放弃更改并关闭", "Discard changes and close") : pick("放弃更改并继续", "Discard changes and continue")}
              </button>
            )}
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}
