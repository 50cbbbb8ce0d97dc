// "切换文稿" wired into an experiment's or a run's workspace: the leave coordinator settles unsaved
// editors first, then the user picks the target (an unregistered file is registered after its own
// question) and it opens as the independent editor; after the switch the current editor shows
// the target and the independent editor, whose session the switch let go, closes.
import { useCallback, useMemo, useRef, type ReactNode } from "react";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { useI18n } from "../../i18n/I18nProvider";
import { editorLifecycleCoordinator, untilContinued } from "../../shell/leaveCoordinator";
import type { ExperimentCurrentManuscriptRole, WindowManuscripts } from "./currentManuscriptRole";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import type { IndependentRoleKind } from "../../manuscript/workspace/independentRoles";
import { switchSelectionOf, type TargetSelection } from "../../manuscript/workspace/switchTargetSelection";
import { WorkspaceResult } from "../EditorWindowsLayer";
import { useFormalSwitch, type AskSwitchQuestion, type FormalSwitchKind, type SwitchTarget } from "./useFormalSwitch";
import type { useIndependentManuscript } from "./useIndependentManuscript";

export type Switching = ReturnType<typeof useFormalSwitch> & { editorNotice: ReactNode };

/** The whole page's unsaved editors are settled before a switch starts. */
export const leavePageForSwitch = (): Promise<boolean> => untilContinued((continuation) => editorLifecycleCoordinator.requestSequence({
  trigger: "switch-manuscript", continuationIntent: "SWITCH_MANUSCRIPT", surface: "application", continuation,
}));

/**
 * One editor with unsaved text is settled (saved or discarded) before its switch goes on; an
 * editor the coordinator does not know has nothing to settle.
 */
export const settleEditorForSwitch = (participantId: string): Promise<boolean> => {
  let unknown = false;
  return untilContinued((continuation) => {
    const answer = editorLifecycleCoordinator.requestParticipant({ participantId, trigger: "switch-manuscript", continuationIntent: "SWITCH_MANUSCRIPT", surface: "application", continuation });
    unknown = answer.status === "unavailable";
    return answer;
  }).then((continued) => continued || unknown);
};

export function useOwnerSwitch(input: {
  ownerId: string;
  ownerType: "experiment" | "experimentRun";
  kind: FormalSwitchKind;
  consumerPrefix: string;
  /** The current editor's participant prefix at the leave coordinator. */
  participantPrefix: string;
  manuscripts: WindowManuscripts;
  role: ExperimentCurrentManuscriptRole;
  other: ReturnType<typeof useIndependentManuscript>;
  independentKind: IndependentRoleKind;
  tr: (zh: string) => string;
  /** The run preflights up to three times while its manuscripts keep changing. */
  preflightTries?: number;
  /** The page's own refresh after a switch it shows (the run's). */
  onSwitched?: () => void;
}): Switching {
  const { ownerId, ownerType, kind, manuscripts } = input;
  const { t } = useI18n();
  const consumerId = `${input.consumerPrefix}:${ownerId}`;
  const driver = useMemo(() => manuscripts.switchDriver?.(ownerId, consumerId), [consumerId, ownerId, manuscripts]);
  const descriptor = useMemo(() => findOutlineDescriptor({ ownerType, channel: "primary" }), [ownerType]);
  const latest = useRef(input);
  latest.current = input;
  const selectTarget = useCallback(async (ask: AskSwitchQuestion): Promise<TargetSelection> => {
    const { other, independentKind, tr } = latest.current;
    const opened = await other.openDocument({
      quiet: true,
      confirmRegistration: (preview) => ask({
        title: t("formalSwitchRegisterTitle"), message: independentKind.registrationQuestion(preview, tr), confirmLabel: t("formalSwitchRegisterContinue"), cancelLabel: t("formalSwitchCancel"),
      }),
    });
    if (!opened.result) return { status: "failed" };
    const held = opened.presented;
    return switchSelectionOf(opened.result, held && { handle: held.handle, sessionKey: held.sessionKey, fileName: held.fileName, fileRefId: held.fileRefId });
  }, [t]);
  const settleDirty = useCallback(async (code: string, target: SwitchTarget): Promise<boolean> => {
    const { role, participantPrefix, independentKind } = latest.current;
    if (/TARGET_DIRTY/.test(code)) return settleEditorForSwitch(`${independentKind.participantPrefix}:${target.sessionKey}`);
    return role.sessionKey ? settleEditorForSwitch(`${participantPrefix}:${role.sessionKey}`) : false;
  }, []);
  const switching = useFormalSwitch({
    ownerId, kind, descriptor, driver, selectTarget, beforeSwitch: leavePageForSwitch, settleDirty,
    ...(input.preflightTries ? { preflightTries: input.preflightTries } : {}),
    currentFileRefId: () => {
      const held = latest.current.role.handle;
      return held ? manuscripts.sessions.getSession(held)?.logicalIdentity.fileRefId : undefined;
    },
    adopt: async ({ sessionKey, sessionHandle, targetFileRefId }) => {
      const { role, other } = latest.current;
      // The independent editor goes when it showed the target (the switch released its session).
      const shown = other.independent ? manuscripts.sessions.getSession(other.independent.handle) : undefined;
      if (!targetFileRefId || !shown || shown.logicalIdentity.fileRefId === targetFileRefId) await other.closeIndependent();
      if (sessionHandle && sessionKey && role.mainOpen) role.adoptCurrent(sessionHandle, sessionKey);
      else if (sessionHandle) await manuscripts.sessions.close(sessionHandle);
      return role.refreshDescriptor();
    },
    ...(input.onSwitched ? { onSwitched: () => latest.current.onSwitched?.() } : {}),
  });
  const editorNotice = switching.recovery ? <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> : undefined;
  return { ...switching, editorNotice };
}

/** While a switch confirms or awaits recovery, the run's reload and save-as wait too. */
export const switchHoldsEditor = (switching: Switching): boolean => switching.busy || !!switching.recovery;

/** The current editor's "切换文稿" slot: off while the role is busy or a switch awaits recovery. */
export function switchFooterAction(switching: Switching, roleBusy: boolean): FooterAction[] {
  if (!switching.available) return [];
  return [{ key: "switch", label: "切换文稿", disabled: roleBusy || switching.busy || !!switching.recovery, onClick: () => void switching.switchDocument() }];
}

/** The switch's last message, among its owner's workspace results. */
export function SwitchMessageResult({ switching, closeLabel }: { switching: Switching; closeLabel: string }) {
  const message = switching.message;
  if (!message) return null;
  return (
    <WorkspaceResult result={message} testId="manuscript-switch-result" closeLabel={closeLabel} onDismiss={switching.dismissMessage} {...(message.code ? { "data-code": message.code } : {})}>
      {message.text}
    </WorkspaceResult>
  );
}
