// The Outputs page's manuscript editors: the workspace's current editor window and, when one is
// open, its independent editor window; the workspace error is their header notice.
import { lazy, useEffect, useState, useSyncExternalStore } from "react";
import { outputContextStructure } from "../../services/outputContextText";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { windowProjectionRuntime } from "../windowManuscripts";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import type { OutputManuscriptWorkspace, OutputWorkspaceState, ProvisioningFailure, WorkspaceAnswer } from "./outputManuscriptWorkspace";
import { createOutputManuscriptWorkspace, openIndependentManuscript, outputManuscriptSessions } from "./windowOutputManuscripts";

const LazyEditorWindow = lazy(loadSegmentEditorWindow);

/** The page's one workspace and its state; clean editors close when the page goes. */
export function useOutputManuscriptWorkspace(create: () => OutputManuscriptWorkspace = createOutputManuscriptWorkspace) {
  const [workspace] = useState(create);
  const state = useSyncExternalStore(workspace.subscribe, workspace.getState);
  useEffect(() => () => void workspace.unmount(), [workspace]);
  return { workspace, state };
}

/** A provisioning failure in the terms of the shared issue panel. */
export function provisioningIssueOf(failure: ProvisioningFailure, retrying: boolean): ProvisioningIssue {
  const first = failure.errors[0];
  return {
    ownerId: failure.owner.ownerId, stage: failure.step ?? "provisioning", code: first?.code ?? "OUTPUT_MANUSCRIPT_PROVISIONING_INCOMPLETE", metadataKind: failure.owner.ownerType,
    recoverability: failure.retryable ? "retry" : "none", retryable: failure.retryable, completedSteps: [], requestState: retrying ? "retrying" : "idle",
    summary: failure.errors.map((error) => error.message).join(" "),
  };
}

export interface OutputManuscriptEditorsProps {
  workspace: OutputManuscriptWorkspace;
  state: OutputWorkspaceState;
  /** An operation's "error" answer goes to the page's write-error feedback under its name. */
  onAnswer: (operation: string, answer: WorkspaceAnswer) => void;
  /** Opens another Markdown file of the owner; the window's by default. */
  openIndependent?: (workspace: OutputManuscriptWorkspace) => Promise<WorkspaceAnswer>;
}

export function OutputManuscriptEditors({ workspace, state, onAnswer, openIndependent = openIndependentManuscript }: OutputManuscriptEditorsProps) {
  const busy = workspace.isBusy();
  const { session, independentSession, snapshot, owner } = state;
  const notice = state.error ? <p className="form-error" role="alert" data-testid="outputs-manuscript-error">{state.error}</p> : undefined;
  const descriptor = { ownerType: owner?.ownerType ?? "", channel: "primary" };
  const context = snapshot
    ? { isAvailable: true, resolveMarkdown: async () => outputContextStructure(snapshot.briefDescription, snapshot.projectTitle, snapshot.structuredSummary) }
    : { isAvailable: false, resolveMarkdown: async () => "", unavailableReason: "当前成果对象尚无可插入的上下文结构。" };
  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: busy, onClick: () => void openIndependent(workspace).then((answer) => onAnswer("output.markdown.openIndependent", answer)) },
    { key: "reload", label: "重新加载", disabled: busy, onClick: () => void workspace.requestReload().then((answer) => onAnswer("output.markdown.reload", answer)) },
  ];
  return (
    <>
      {session && owner && (
        <SegmentEditorLoader key="current" resetKey={`${session.sessionKey}:${state.currentRevision}`}>
          <LazyEditorWindow
            isOpen
            lifecycle={{ handle: session.handle, presentationEpoch: state.currentRevision, participantId: `outputs-current:${session.handle}`, readSession: () => workspace.readCurrentSession() }}
            sessionAdapter={windowProjectionRuntime}
            descriptorLookupIdentity={descriptor}
            entryKind="current"
            {...(snapshot ? { entityTitle: snapshot.displayTitle } : {})}
            contentIdentity={`${session.sessionKey}:${state.currentRevision}`}
            disabled={busy}
            footerLeadingActions={footer}
            contextInsertion={context}
            saveFailedLabel="文稿保存失败。"
            currentFileName={session.fileName}
            revalidate={outputManuscriptSessions.revalidator(owner, "current")}
            {...(notice ? { floatingFeedbackContent: notice } : {})}
            onClose={() => workspace.closeCurrentEditor()}
          />
        </SegmentEditorLoader>
      )}
      {independentSession && owner && (
        <SegmentEditorLoader key="independent" resetKey={`${independentSession.sessionKey}:${state.independentRevision}`}>
          <LazyEditorWindow
            isOpen
            lifecycle={{
              handle: independentSession.handle, presentationEpoch: state.independentRevision, participantId: `outputs-independent:${independentSession.handle}`,
              readSession: () => workspace.readIndependentSession(),
            }}
            sessionAdapter={windowProjectionRuntime}
            descriptorLookupIdentity={descriptor}
            entryKind="independent"
            entityTitle={independentSession.fileName}
            contentIdentity={`${independentSession.sessionKey}:${state.independentRevision}`}
            disabled={busy}
            saveFailedLabel="文稿保存失败。"
            revalidate={outputManuscriptSessions.revalidator(owner, "independent")}
            beforeSave={async () => workspace.confirmIndependentWrite()}
            {...(notice ? { floatingFeedbackContent: notice } : {})}
            onClose={async () => (await workspace.closeIndependent()).status === "success"}
          />
        </SegmentEditorLoader>
      )}
    </>
  );
}
