// "切换文稿" wired into an experiment's or a run's workspace: the target is the independent
// editor's manuscript (picked and opened first when there is none); after the switch the current
// editor shows the target and the independent editor, whose session the switch let go, closes.
import { useCallback, useMemo, useRef, type ReactNode } from "react";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import type { ExperimentCurrentManuscriptRole, WindowManuscripts } from "../ExperimentManuscriptEditorEntry";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { useFormalSwitch, type FormalSwitchKind, type SwitchTarget } from "./useFormalSwitch";
import type { useIndependentManuscript } from "./useIndependentManuscript";

type Switching = ReturnType<typeof useFormalSwitch> & { editorNotice: ReactNode };

export function useOwnerSwitch(input: {
  ownerId: string;
  ownerType: "experiment" | "experimentRun";
  kind: FormalSwitchKind;
  consumerPrefix: string;
  manuscripts: WindowManuscripts;
  role: ExperimentCurrentManuscriptRole;
  other: ReturnType<typeof useIndependentManuscript>;
}): Switching {
  const { ownerId, ownerType, kind, manuscripts } = input;
  const consumerId = `${input.consumerPrefix}:${ownerId}`;
  const driver = useMemo(() => manuscripts.switchDriver?.(ownerId, consumerId), [consumerId, ownerId, manuscripts]);
  const descriptor = useMemo(() => findOutlineDescriptor({ ownerType, channel: "primary" }), [ownerType]);
  const latest = useRef(input);
  latest.current = input;
  const selectTarget = useCallback(async (): Promise<SwitchTarget | undefined> => {
    const held = latest.current.other.independent ?? (await latest.current.other.openDocument());
    return held ? { handle: held.handle, sessionKey: held.sessionKey, fileName: held.fileName, fileRefId: held.fileRefId } : undefined;
  }, []);
  const switching = useFormalSwitch({
    ownerId, kind, descriptor, driver, selectTarget,
    currentFileRefId: () => {
      const held = latest.current.role.handle;
      return held ? manuscripts.sessions.getSession(held)?.logicalIdentity.fileRefId : undefined;
    },
    adopt: async ({ sessionKey, sessionHandle }) => {
      const { role, other } = latest.current;
      await other.closeIndependent();
      if (sessionHandle && sessionKey && role.mainOpen) role.adoptCurrent(sessionHandle, sessionKey);
      else if (sessionHandle) await manuscripts.sessions.close(sessionHandle);
      await role.refreshDescriptor();
    },
  });
  const editorNotice = switching.recovery ? <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> : undefined;
  return { ...switching, editorNotice };
}

/** The current editor's "切换文稿" slot: off while the role is busy or a switch awaits recovery. */
export function switchFooterAction(switching: Switching, roleBusy: boolean): FooterAction[] {
  if (!switching.available) return [];
  return [{ key: "switch", label: "切换文稿", disabled: roleBusy || switching.busy || !!switching.recovery, onClick: () => void switching.switchDocument() }];
}

export function SwitchMessageToast({ switching, closeLabel }: { switching: Switching; closeLabel: string }) {
  const message = switching.message;
  if (!message) return null;
  return (
    <p data-testid="manuscript-switch-result" className={`manuscript-workspace-toast manuscript-workspace-toast--${message.severity}`} {...(message.code ? { "data-code": message.code } : {})} role={message.severity === "error" ? "alert" : "status"}>
      {message.text}
      <button type="button" aria-label={closeLabel} onClick={switching.dismissMessage}>×</button>
    </p>
  );
}
