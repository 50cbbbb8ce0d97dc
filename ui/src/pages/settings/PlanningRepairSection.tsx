// Shown only while the stored planning data is damaged: save a copy, then reset.
import { useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { planningRepair } from "../../services/planningRepair";

export function PlanningRepairSection() {
  const { t } = useI18n();
  const [raw, setRaw] = useState(() => planningRepair.malformedValue());
  const [savedPath, setSavedPath] = useState<string>();
  const [failure, setFailure] = useState<string>();
  const [busy, setBusy] = useState(false);
  if (raw === undefined) return null;

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setFailure(undefined);
    try {
      await work();
    } catch (error) {
      setFailure(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  const save = () => run(async () => setSavedPath((await planningRepair.saveCopy(raw, t("planningRepairSave"))) ?? savedPath));
  const reset = () => run(async () => {
    await planningRepair.reset(raw);
    setRaw(undefined);
  });

  return (
    <section className="settings-panel planning-repair-settings" aria-labelledby="planning-repair-title" data-testid="planning-repair">
      <h2 id="planning-repair-title">{t("planningRepairTitle")}</h2>
      <p role="alert">{t("planningRepairNotice")}</p>
      {savedPath && <p>{t("planningRepairSaved")}<code>{savedPath}</code></p>}
      {failure && <p role="alert">{t("planningRepairFailed")}{failure}</p>}
      <div className="button-row">
        <button type="button" className="primary-button" disabled={busy} onClick={() => void save()}>{t("planningRepairSave")}</button>
        <button type="button" className="danger-button" disabled={busy || !savedPath} onClick={() => void reset()}>{t("planningRepairReset")}</button>
      </div>
    </section>
  );
}
