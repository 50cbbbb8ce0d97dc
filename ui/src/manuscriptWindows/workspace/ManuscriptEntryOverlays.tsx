// What an experiment's and a run's manuscript entries show below their file line: the current
// role's last action result, the two editor windows (the one in front last), the independent
// editor's and save-as results, the external-save question and the formal switch's messages.
import type { ReactNode } from "react";
import type { SaveAsResult } from "../../manuscript/workspace/saveAsEntry";
import { EditorWindowsLayer, WorkspaceResult } from "../EditorWindowsLayer";
import type { IndependentMessage } from "./useIndependentManuscript";
import { SwitchMessageResult, type Switching } from "./useOwnerSwitch";

export interface ManuscriptEntryOverlaysProps {
  /** Leads every test id: "experiment-manuscript" or "run-manuscript". */
  idPrefix: string;
  role: { mainOpen: boolean; actionResult?: { severity: string; message: string } | undefined; dismissActionResult: () => void };
  other: { front: "current" | "independent"; message?: IndependentMessage | undefined; dismissMessage: () => void };
  /** `heldUnlisted`: the result is the failed listing that holds save-as and switch; it offers a retry instead of a dismissal. */
  copies: { result?: SaveAsResult | undefined; dismissResult: () => void; heldUnlisted?: boolean; retryPending?: () => void };
  currentWindow: ReactNode;
  independentWindow: ReactNode;
  externalSaveDialog: ReactNode;
  switching: Switching;
  tr: (zh: string) => string;
}

export function ManuscriptEntryOverlays({ idPrefix, role, other, copies, currentWindow, independentWindow, externalSaveDialog, switching, tr }: ManuscriptEntryOverlaysProps) {
  return (
    <>
      {role.actionResult && (
        <p data-testid={`${idPrefix}-result`} className={`experiment-manuscript-entry__result experiment-manuscript-entry__result--${role.actionResult.severity}`} role={role.actionResult.severity === "error" ? "alert" : "status"}>
          {tr(role.actionResult.message)}
          <button type="button" aria-label={tr("关闭")} onClick={role.dismissActionResult}>×</button>
        </p>
      )}
      <EditorWindowsLayer current={currentWindow} independent={independentWindow} front={other.front} results={(
        <>
          {other.message && (
            <WorkspaceResult result={other.message} testId={`${idPrefix}-independent-result`} closeLabel={tr("关闭")} onDismiss={other.dismissMessage}>
              {other.message.message}
            </WorkspaceResult>
          )}
          {/* The open editor shows the hold of a failed listing itself; the page shows it while the editor is closed. */}
          {copies.result && !(copies.heldUnlisted && role.mainOpen) && (
            <WorkspaceResult
              result={copies.result} testId={`${idPrefix}-save-as-result`} closeLabel={tr("关闭")} onDismiss={copies.dismissResult}
              {...(copies.heldUnlisted && copies.retryPending ? { action: <button type="button" className="secondary-button" data-testid={`${idPrefix}-save-as-retry`} onClick={copies.retryPending}>{tr("重试")}</button> } : {})}
            >
              {tr(copies.result.message)}{copies.result.detail ? ` ${copies.result.detail}` : ""}
            </WorkspaceResult>
          )}
          <SwitchMessageResult switching={switching} closeLabel={tr("关闭")} />
        </>
      )} />
      {externalSaveDialog}
      {!role.mainOpen && switching.notice}
      {switching.dialog}
    </>
  );
}
