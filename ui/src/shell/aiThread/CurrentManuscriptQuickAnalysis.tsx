// "AI分析" for pages that learn whether an owner has a current manuscript only when its editor
// opens: the button reads the owner's binding itself, again whenever `refreshKey` changes.
import { useEffect, useState } from "react";
import type { QuickAnalysisCoordinator, QuickAnalysisOwner } from "../../services/ai/quickAnalysisCoordinator";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { QuickAnalysisButton } from "./QuickAnalysisButton";

type ResolveIdentity = typeof manuscriptBindingService.resolveIdentity;

export function useCurrentManuscriptPresent(owner: QuickAnalysisOwner, refreshKey = "", resolve: ResolveIdentity = manuscriptBindingService.resolveIdentity): boolean {
  const [present, setPresent] = useState(false);
  const { ownerType, ownerId, channel } = owner;
  useEffect(() => {
    let live = true;
    setPresent(false);
    resolve({ ownerType, ownerId, manuscriptChannel: channel })
      .then((identity) => live && setPresent(identity.slots.some((slot) => slot.slot === "currentFileRefId" && slot.status === "resolved" && !!slot.fileRefId)))
      .catch(() => live && setPresent(false));
    return () => {
      live = false;
    };
  }, [ownerType, ownerId, channel, refreshKey, resolve]);
  return present;
}

export function CurrentManuscriptQuickAnalysis({ owner, refreshKey, disabled, coordinator = quickAnalysisCoordinator, resolve }: {
  owner: QuickAnalysisOwner;
  refreshKey?: string;
  disabled?: boolean;
  coordinator?: QuickAnalysisCoordinator;
  resolve?: ResolveIdentity;
}) {
  const present = useCurrentManuscriptPresent(owner, refreshKey, resolve);
  return <QuickAnalysisButton coordinator={coordinator} owner={owner} disabled={disabled || !present} />;
}
