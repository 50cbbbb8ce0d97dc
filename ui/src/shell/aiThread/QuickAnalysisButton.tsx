// The "AI分析" entry of a page: starts the quick analysis of one owner's manuscript; while a run of
// that owner and channel is going, the button waits for it.
import { useEffect, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { QUICK_ANALYSIS_LABEL, type QuickAnalysisCoordinator, type QuickAnalysisOwner } from "../../services/ai/quickAnalysisCoordinator";
import { labelText } from "./labels";

export { QUICK_ANALYSIS_LABEL };

export function QuickAnalysisButton({ coordinator, owner, disabled }: { coordinator: QuickAnalysisCoordinator; owner: QuickAnalysisOwner; disabled?: boolean }) {
  const { pick } = useI18n();
  const [running, setRunning] = useState(() => coordinator.isRunning(owner));
  const { ownerType, ownerId, channel } = owner;
  useEffect(() => {
    setRunning(coordinator.isRunning({ ownerType, ownerId, channel }));
    return coordinator.subscribe((run) => {
      if (run.ownerType === ownerType && run.ownerId === ownerId && run.channel === channel) setRunning(run.phase !== "TERMINAL");
    });
  }, [coordinator, ownerType, ownerId, channel]);
  return (
    <button
      type="button" className="quick-analysis-button" disabled={disabled || running} aria-busy={running}
      title={running ? labelText(pick, "quickAnalysisRunning") : undefined}
      onClick={() => void coordinator.start(owner)}
    >
      {QUICK_ANALYSIS_LABEL}
    </button>
  );
}
