// The Settings page: its header, its feedback area, the AI provider, data and storage (import, data source, working directory), the operation center and the help footer.
import { useCallback } from "react";
import type { WriteFeedback } from "../data/writeFeedback";
import { useI18n } from "../i18n/I18nProvider";
import { rejectionText } from "../bridge/bridge";
import { pushPageFeedback, pushWriteFeedback } from "../data/feedbackStore";
import { PageHeader } from "../shell/PageHeader";
import { WriteFeedbackArea } from "../shell/WriteFeedbackArea";
import { AiProviderSection } from "./settings/AiProviderSection";
import { DataImportSection } from "./settings/DataImportSection";
import { DataSourceSection } from "./settings/DataSourceSection";
import { HelpFooter } from "./settings/HelpFooter";
import { PlanningRepairSection } from "./settings/PlanningRepairSection";
import { ManagedRootSettingsSection, type ManagedRootErrorContext } from "./settings/ManagedRootSettingsSection";
import { OperationCenterSection } from "./settings/OperationCenterSection";
import "./settings/settings.css";

const PAGE = "settings";

export function SettingsPage() {
  const { t } = useI18n();
  const onFeedback = useCallback((feedback: WriteFeedback) => void pushWriteFeedback(feedback, PAGE), []);
  const onError = useCallback((error: unknown, context: ManagedRootErrorContext) => {
    pushPageFeedback({ severity: "error", title: "Action failed", summary: rejectionText(error), operation: context, reason: context }, PAGE);
  }, []);
  return (
    <section className="app-page page-section settings-page" data-testid="page-settings">
      <PageHeader title={t("settings")} description={t("settingsDescription")} />
      {/* A restore's notice is narrowed to the record it brought back; this page shows every notice of its own. */}
      <WriteFeedbackArea viewer={{ page: PAGE, wholePage: true }} />
      <PlanningRepairSection />
      <AiProviderSection />
      <section className="settings-section page-card" aria-labelledby="settings-data-storage">
        <h2 id="settings-data-storage">数据与存储</h2>
        <div className="settings-row">
          <DataImportSection />
          <DataSourceSection onFeedback={onFeedback} />
        </div>
        <ManagedRootSettingsSection onFeedback={onFeedback} onError={onError} />
      </section>
      <OperationCenterSection onFeedback={onFeedback} />
      <HelpFooter />
    </section>
  );
}
