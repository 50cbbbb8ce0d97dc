// The detail pane of a list-and-detail page while the picked record's detail is read: the picked
// record's title and a reading line in place of the detail being replaced, so that nothing can be
// done on the record the person has just left.
import { useI18n } from "../i18n/I18nProvider";

/** `error`: why the picked record's detail could not be read, shown instead of the reading line. */
export function RecordBeingRead({ title, error }: { title?: string; error?: string }) {
  const { t } = useI18n();
  return (
    <div className="record-being-read" data-testid="record-being-read" aria-busy={!error}>
      {title && <h3 data-testid="record-being-read-title">{title}</h3>}
      <p className={error ? undefined : "muted"} role={error ? "alert" : "status"}>{error ?? t("recordDetailReading")}</p>
    </div>
  );
}
