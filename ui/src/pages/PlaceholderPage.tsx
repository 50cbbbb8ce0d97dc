// A page of the shell whose content arrives in a later step: its header and feedback area only.
import { useI18n } from "../i18n/I18nProvider";
import type { TextKey } from "../i18n/types";
import { PageHeader } from "../shell/PageHeader";
import { WriteFeedbackArea } from "../shell/WriteFeedbackArea";

export function PlaceholderPage({ page, titleKey, descriptionKey }: { page: string; titleKey: TextKey; descriptionKey: TextKey }) {
  const { t } = useI18n();
  return (
    <section className="app-page page-section" data-testid={`page-${page}`}>
      <PageHeader title={t(titleKey)} description={t(descriptionKey)} />
      <WriteFeedbackArea viewer={{ page }} />
    </section>
  );
}
