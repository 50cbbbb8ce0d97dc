// The review's formal switch of its current manuscript.
import { useEffect, useMemo, useRef } from "react";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { currentConsumerId } from "../../manuscript/review/reviewIndependentOpen";
import { selectReviewSwitchTarget } from "../../manuscript/review/reviewSwitchTarget";
import { referenceOwnerSwitch, reportedCode, useFormalSwitch } from "../workspace/useFormalSwitch";
import { leavePageForSwitch } from "../workspace/useOwnerSwitch";
import { reviewSwitchDriver } from "../workspace/windowFormalSwitch";
import type { WindowReviewManuscripts } from "./windowReviewManuscripts";
import type { Open } from "./reviewWorkflowSession";

/**
 * The review's "切换文稿" (its `switchCurrent`): the page's editors are settled first, then the
 * picked and registered file becomes current through the review's switch driver; a session
 * opened only for the switch closes when it ends.
 */
export function useReviewSwitch(input: {
  reviewId: string;
  reviewType: string | undefined;
  enabled: boolean;
  manuscripts: Pick<WindowReviewManuscripts, "ports" | "sessions" | "selectMarkdownFile" | "runtime">;
  held: () => { current: Open | undefined; independent: Open | undefined };
  adopt: (handle: string | undefined, sessionKey: string | undefined, targetFileRefId: string | undefined) => Promise<boolean>;
  /** The workflow's busy flag, held from the click until the switch ended. */
  hold: (on: boolean) => void;
  /** Reports a failure to the page under "review.manuscript.switch.<code>". */
  report: (message: string, code: string) => void;
}) {
  const { reviewId, reviewType, enabled } = input;
  const latest = useRef(input);
  latest.current = input;
  const temporary = useRef(new Set<string>());
  const driver = useMemo(() => (enabled && reviewType ? reviewSwitchDriver(reviewId, reviewType, currentConsumerId(reviewId)) : undefined), [enabled, reviewId, reviewType]);
  const descriptor = useMemo(() => (reviewType ? findOutlineDescriptor({ ownerType: "review", channel: "primary", reviewType }) : { fields: [] }), [reviewType]);
  const fileRefOf = (held: Open | undefined) => (held ? latest.current.manuscripts.runtime.getSession(held.handle)?.logicalIdentity.fileRefId : undefined);
  const switching = useFormalSwitch({
    ownerId: reviewId, kind: REVIEW_SWITCH, descriptor, driver,
    beforeSwitch: leavePageForSwitch,
    selectTarget: async () => {
      const { manuscripts } = latest.current;
      const chosen = await selectReviewSwitchTarget({
        ports: manuscripts.ports, pick: manuscripts.selectMarkdownFile, openIndependent: (id, fileRefId, consumerId) => manuscripts.sessions.openIndependent(id, fileRefId, consumerId),
        currentFileRefId: () => fileRefOf(latest.current.held().current),
        independent: () => {
          const held = latest.current.held().independent;
          const fileRefId = fileRefOf(held);
          return held && fileRefId ? { handle: held.handle, sessionKey: held.sessionKey, fileName: held.fileName, fileRefId } : undefined;
        },
      }, reviewId);
      if (chosen.temporary) temporary.current.add(chosen.temporary);
      return chosen.selection;
    },
    releaseTarget: async (target) => {
      if (!temporary.current.delete(target.handle)) return;
      if (latest.current.manuscripts.runtime.getSession(target.handle)) await latest.current.manuscripts.runtime.close(target.handle, "discard");
    },
    currentFileRefId: () => fileRefOf(latest.current.held().current),
    // A switch that committed but is not shown afresh (no session, a failed refresh) needs a reload.
    adopt: ({ sessionHandle, sessionKey, targetFileRefId }) => latest.current.adopt(sessionHandle, sessionKey, targetFileRefId),
    // The page hears of it; the message stays where the editor shows it.
    report: (_step, message) => {
      latest.current.report(message.text, reportedCode(message));
      return false;
    },
  });
  const busy = switching.busy;
  useEffect(() => latest.current.hold(busy), [busy]);
  return { ...switching, editorNotice: undefined };
}

const REVIEW_SWITCH = referenceOwnerSwitch("formalSwitchOwnerReview", { succeeded: "formalSwitchSucceededReview", commitContinuesRecovery: true });
