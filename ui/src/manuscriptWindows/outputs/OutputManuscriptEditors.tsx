// The Outputs page's manuscript editors: the workspace's current editor window and, when one is
// open, its independent editor window; the workspace error is their header notice.
import { lazy, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { saveAsDialogTitle, translateEditorText } from "../../manuscript/editor/editorTexts";
import { referenceOwnerSwitch, useFormalSwitch } from "../workspace/useFormalSwitch";
import { SwitchMessageResult, leavePageForSwitch } from "../workspace/useOwnerSwitch";
import { selectOutputSwitchTarget, type OutputSwitchTargetPorts } from "../../manuscript/outputs/outputSwitchTarget";
import { outputSwitchDriver } from "../workspace/windowFormalSwitch";
import { outputContextStructure } from "../../services/outputContextText";
import { OUTPUT_MANUSCRIPT_CONTRACT } from "../../services/outputManuscript";
import { isOutputLayer, type OutputLayer } from "../../services/outputLayers";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import { EditorWindowsLayer } from "../EditorWindowsLayer";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { windowProjectionRuntime, windowSessionRuntime } from "../windowManuscripts";

const windowSessionFor = (handle: string) => windowSessionRuntime.getSession(handle);
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import type { OutputManuscriptWorkspace, OutputWorkspaceState, ProvisioningFailure, WorkspaceAnswer } from "../../manuscript/outputs/outputManuscriptWorkspace";
import { createOutputManuscriptWorkspace, openIndependentManuscript, outputManuscriptSessions, outputSwitchTargetPorts } from "./windowOutputManuscripts";
import type { ReadonlyContextItem } from "../editor/EditorSidePanels";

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
  /** The owner's formal switch; the window's by default, none turns "切换文稿" off. */
  switchDriver?: typeof outputSwitchDriver | null;
  /** Where the switch picks and registers its target; the window's by default. */
  switchTargets?: OutputSwitchTargetPorts;
  /** The owner's outline fields, labelled by the page, shown beside the current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
}

const OUTPUT_SWITCH = referenceOwnerSwitch("formalSwitchOwnerOutput", {
  succeeded: "outputsManuscriptSwitched", confirmTitle: "outputsManuscriptSetCurrentTitle", commitContinuesRecovery: true,
});

/** Each layer's words for a file that is not one of its manuscripts. */
const LAYER_INVALID_TARGET: Readonly<Record<OutputLayer, TextKey>> = {
  resultItem: "formalSwitchErrorInvalidResultItem", finding: "formalSwitchErrorInvalidFinding", outputCandidate: "formalSwitchErrorInvalidOutputCandidate",
  outputGap: "formalSwitchErrorInvalidOutputGap", researchOutput: "formalSwitchErrorInvalidResearchOutput",
};

/** The layer's name in the confirmation: its copy label without the trailing "副本". */
const layerOwnerName = (layer: string): string | undefined => (isOutputLayer(layer) ? OUTPUT_MANUSCRIPT_CONTRACT[layer].copyLabel.replace(/副本$/, "") : undefined);

/**
 * The current editor's "切换文稿": the page's editors are settled first, then the picked and
 * registered file becomes current; a session opened only for the switch closes when it ends.
 */
function useOutputSwitch(workspace: OutputManuscriptWorkspace, state: OutputWorkspaceState, targets: OutputSwitchTargetPorts, create: typeof outputSwitchDriver | null,
  onAnswer: OutputManuscriptEditorsProps["onAnswer"]) {
  const { language } = useI18n();
  const owner = state.owner;
  const layer = owner?.ownerType ?? "";
  const ownerId = owner?.ownerId ?? "";
  const driver = useMemo(() => (create && layer && ownerId ? create(layer, ownerId, `${layer}:${ownerId}:current-editor`) : undefined), [create, layer, ownerId]);
  const descriptor = useMemo(() => (layer ? findOutlineDescriptor({ ownerType: layer, channel: "primary" }) : { fields: [] }), [layer]);
  const latest = useRef({ workspace, targets, onAnswer });
  latest.current = { workspace, targets, onAnswer };
  const ownerName = language === "zh-CN" ? layerOwnerName(layer) : undefined;
  const kind = useMemo(() => (isOutputLayer(layer) ? { ...OUTPUT_SWITCH, invalidTarget: LAYER_INVALID_TARGET[layer] } : OUTPUT_SWITCH), [layer]);
  const temporary = useRef(new Set<string>());
  const requests = useRef(0);
  const switching = useFormalSwitch({
    ownerId, kind, descriptor, driver, ...(ownerName ? { ownerName } : {}),
    beforeSwitch: leavePageForSwitch,
    onWorking: (on) => latest.current.workspace.setSwitching(on),
    // A failed switch is the workspace's error, shown in the editor's header, and goes to the
    // page's write-error feedback under the step it failed in.
    report: (operation, message) => {
      latest.current.workspace.setError(message.text);
      latest.current.onAnswer(operation === "switch" ? "output.markdown.switch" : "output.markdown.selectSwitch", { status: "error", error: message.text });
      return true;
    },
    selectTarget: async () => {
      requests.current += 1;
      const chosen = await selectOutputSwitchTarget(latest.current.workspace.getState(), latest.current.targets, String(requests.current));
      if (chosen.temporary) temporary.current.add(chosen.temporary);
      return chosen.selection;
    },
    releaseTarget: async (target) => {
      if (!temporary.current.delete(target.handle)) return;
      if (windowSessionFor(target.handle)) await outputManuscriptSessions.close(target.handle, "discard");
    },
    currentFileRefId: () => latest.current.workspace.getState().session?.fileRefId,
    adopt: ({ sessionHandle, sessionKey, targetFileRefId }) => {
      const opened = sessionHandle ? windowSessionFor(sessionHandle) : undefined;
      return latest.current.workspace.adoptSwitchedCurrent(sessionHandle && sessionKey && opened ? {
        handle: sessionHandle, sessionKey, fileName: opened.file.fileName, fileRefId: opened.logicalIdentity.fileRefId, locationMode: opened.file.locationMode === "external" ? "external" : "managed",
      } : undefined, targetFileRefId);
    },
  });
  return switching;
}

export function OutputManuscriptEditors({ workspace, state, onAnswer, openIndependent = openIndependentManuscript, switchDriver = outputSwitchDriver, switchTargets = outputSwitchTargetPorts, readonlyContextItems }: OutputManuscriptEditorsProps) {
  const { language } = useI18n();
  const switching = useOutputSwitch(workspace, state, switchTargets, switchDriver, onAnswer);
  // From the click on "切换文稿" until the switch ended, the editors' other actions wait too.
  const busy = workspace.isBusy() || switching.busy;
  const { session, independentSession, snapshot, owner } = state;
  // The workspace's own texts are English in both languages; the shared save-as texts it hands on are Chinese with an English form.
  const notice = state.error ? <p className="form-error" role="alert" data-testid="outputs-manuscript-error">{translateEditorText(language, state.error)}</p> : undefined;
  const descriptor = { ownerType: owner?.ownerType ?? "", channel: "primary" };
  const context = snapshot
    ? { isAvailable: true, resolveMarkdown: async () => outputContextStructure(snapshot.briefDescription, snapshot.projectTitle, snapshot.structuredSummary) }
    : { isAvailable: false, resolveMarkdown: async () => "", unavailableReason: "当前成果对象尚无可插入的上下文结构。" };
  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: busy, onClick: () => void openIndependent(workspace).then((answer) => onAnswer("output.markdown.openIndependent", answer)) },
    // A recovery that may go on is continued by "切换文稿" itself.
    ...(switching.available ? [{ key: "switch", label: "切换文稿", disabled: busy || (!!switching.recovery && !switching.readOnly), onClick: () => {
      // A new switch replaces what the header told of an earlier one; a save-as recovery's notice stays until a sweep settles it.
      workspace.clearError();
      void switching.switchDocument();
    } }] : []),
    { key: "reload", label: "重新加载", disabled: busy, onClick: () => void workspace.requestReload().then((answer) => onAnswer("output.markdown.reload", answer)) },
    { key: "save-as-current", label: "另存为", intent: "save-as", disabled: busy || !!state.saveAsRecovering, onClick: (draft) => workspace.saveAs("current", draft, saveAsDialogTitle(language)).then((answer) => onAnswer("output.markdown.saveAs", answer)) },
  ];
  const independentFooter: FooterAction[] = [
    { key: "save-as-independent", label: "另存为", intent: "save-as", disabled: busy || !!state.saveAsRecovering, onClick: (draft) => workspace.saveAs("independent", draft, saveAsDialogTitle(language)).then((answer) => onAnswer("output.markdown.saveAs", answer)) },
  ];
  return (
    <>
      <EditorWindowsLayer
        front="independent"
        results={<SwitchMessageResult switching={{ ...switching, editorNotice: undefined }} closeLabel={language === "en-US" ? "Close" : "关闭"} />}
        current={session && owner && (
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
              {...(readonlyContextItems ? { readonlyContextItems } : {})}
              saveFailedLabel="文稿保存失败。"
              currentFileName={session.fileName}
              revalidate={outputManuscriptSessions.revalidator(owner, "current")}
              {...(notice ? { floatingFeedbackContent: notice } : {})}
              {...(switching.recovery ? { recoveryRailContent: <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> } : {})}
              {...(switching.readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
              onClose={() => workspace.closeCurrentEditor()}
            />
          </SegmentEditorLoader>
        )}
        independent={independentSession && owner && (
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
              footerLeadingActions={independentFooter}
              saveFailedLabel="文稿保存失败。"
              revalidate={outputManuscriptSessions.revalidator(owner, "independent")}
              beforeSave={async () => workspace.confirmIndependentWrite()}
              {...(notice ? { floatingFeedbackContent: notice } : {})}
              onClose={async () => (await workspace.closeIndependent()).status === "success"}
            />
          </SegmentEditorLoader>
        )}
      />
      {!session && switching.notice}
      {switching.dialog}
    </>
  );
}
