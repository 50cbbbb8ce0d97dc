// The AI section of Settings: provider, model and API key over the backend's provider commands.
// The key lives only in this component's state and is dropped as soon as it is sent.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { call } from "../../bridge/bridge";
import { askConfirmation } from "../../shell/confirmQuestion";
import {
  aiErrorMessage,
  API_KEY_MAX_BYTES,
  checkApiKey,
  INVALID_CONFIGURATION,
  modelsOf,
  providerOptions,
  readAiError,
  type ProviderConfigurationStatus,
} from "./aiProviderModel";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { PageLoadFailure } from "../../shell/PageLoadFailure";

export const AI_PROVIDER_SETTINGS_ANCHOR = "ai-provider-settings";

type Feedback = { kind: "success" | "error"; message: string };

export function AiProviderSection() {
  const { t, pick, language } = useI18n();
  const [status, setStatus] = useState<ProviderConfigurationStatus>();
  const [provider, setProvider] = useState("");
  const [model, setModel] = useState("");
  const [apiKey, setApiKey] = useState("");
  const [feedback, setFeedback] = useState<Feedback>();
  const [loading, setLoading] = useState(false);
  // The first status read failed: nothing to show until a read succeeds, so it offers a retry.
  const [readFailed, setReadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [clearing, setClearing] = useState(false);
  const reads = useLatestLoad();
  const busy = useRef(false);
  const languageRef = useRef(language);
  languageRef.current = language;

  // Only the newest read applies; a save or clear also drops the reads in flight so an older one cannot
  // overwrite the status it answered.
  // Read through a ref: a language switch must not run the entry read again and reset what was typed.
  const texts = useRef(t);
  texts.current = t;
  const readStatus = useCallback(async (subject: string | null, adoptSelection: boolean) => {
    const isLatest = reads.begin();
    setLoading(true);
    try {
      const next = await call<ProviderConfigurationStatus>("get_ai_provider_configuration_status", { provider: subject });
      if (!isLatest()) return;
      setStatus(next);
      setReadFailed(false);
      if (adoptSelection) {
        setProvider(next.provider);
        setModel(next.model);
      }
    } catch {
      if (!isLatest()) return;
      setFeedback({ kind: "error", message: texts.current("aiProviderStatusLoadFailed") });
      setReadFailed(true);
    } finally {
      if (isLatest()) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void readStatus(null, true);
    return () => {
      reads.drop();
      setApiKey("");
    };
  }, [readStatus]);

  const presets = status?.availablePresets ?? [];
  const models = modelsOf(presets, provider);
  const working = saving || clearing;

  const chooseProvider = (next: string) => {
    setProvider(next);
    setModel(modelsOf(presets, next)[0] ?? "");
    setApiKey("");
    void readStatus(next, false);
  };
  const chooseModel = (next: string) => {
    if (models.includes(next)) setModel(next);
  };

  const applyStatus = (next: ProviderConfigurationStatus) => {
    reads.drop();
    setLoading(false);
    setStatus(next);
  };
  const fail = (error: unknown) => setFeedback({ kind: "error", message: aiErrorMessage(languageRef.current, readAiError(error)) });

  const save = async () => {
    if (busy.current || !provider || !model) return;
    const typed = apiKey;
    setApiKey("");
    const check = checkApiKey(typed);
    if (check.kind === "invalid") {
      fail({ code: INVALID_CONFIGURATION });
      return;
    }
    busy.current = true;
    setSaving(true);
    try {
      // The stored key's status applies even when the tuple save that follows fails.
      if (check.kind === "valid") applyStatus(await call<ProviderConfigurationStatus>("set_ai_provider_api_key", { provider, apiKey: check.key }));
      applyStatus(await call<ProviderConfigurationStatus>("save_ai_provider_active_tuple", { provider, model }));
      setFeedback({
        kind: "success",
        message: check.kind === "valid"
          ? pick("API Key 已保存；当前状态：已配置。", "API key saved; current status: Configured.")
          : pick("已保存当前 Provider 与模型。", "The active Provider and model were saved."),
      });
    } catch (error) {
      fail(error);
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const clear = async () => {
    if (busy.current || !provider) return;
    busy.current = true;
    try {
      if (!(await askConfirmation(t("aiProviderClearConfirm")))) return;
      setClearing(true);
      applyStatus(await call<ProviderConfigurationStatus>("clear_ai_provider_api_key", { provider }));
      setFeedback({ kind: "success", message: t("aiProviderClearSucceeded") });
    } catch (error) {
      fail(error);
    } finally {
      busy.current = false;
      setClearing(false);
    }
  };

  return (
    <section className="settings-section settings-ai page-card" id={AI_PROVIDER_SETTINGS_ANCHOR} aria-labelledby="settings-ai-heading" data-testid="ai-provider-section">
      <h2 id="settings-ai-heading">AI 功能</h2>
      {loading && <p role="status" data-testid="ai-provider-loading">{t("aiProviderStatusLoading")}</p>}
      <label>
        Provider
        <select data-testid="ai-provider-select" value={provider} disabled={working} onChange={(event) => chooseProvider(event.target.value)}>
          {providerOptions(presets).map((option) => <option key={option.provider} value={option.provider}>{option.displayName}</option>)}
        </select>
      </label>
      <label>
        {pick("模型", "Model")}
        <select data-testid="ai-model-select" value={model} disabled={working || models.length <= 1} onChange={(event) => chooseModel(event.target.value)}>
          {models.map((name) => <option key={name} value={name}>{name}</option>)}
        </select>
      </label>
      <label>
        API Key
        <input
          data-testid="ai-api-key"
          type="password"
          maxLength={API_KEY_MAX_BYTES}
          autoComplete="off"
          spellCheck={false}
          placeholder={pick("输入 API Key", "Enter API Key")}
          value={apiKey}
          onChange={(event) => setApiKey(event.target.value)}
        />
      </label>
      <div className="button-row settings-ai__actions">
        <button type="button" className="primary-button" data-testid="ai-save" disabled={working || !provider || !model} onClick={() => void save()}>
          {saving ? t("aiProviderSavingKey") : pick("保存", "Save")}
        </button>
        {status?.appOverrideConfigured === true && (
          <button type="button" className="secondary-button" data-testid="ai-clear" disabled={working} onClick={() => void clear()}>
            {clearing ? t("aiProviderClearingOverride") : pick("清除", "Clear")}
          </button>
        )}
      </div>
      {readFailed && !status ? <PageLoadFailure title={t("aiProviderStatusLoadFailed")} onRetry={() => { setFeedback(undefined); return readStatus(null, true); }} />
        : feedback && <p role={feedback.kind === "error" ? "alert" : "status"} data-testid="ai-feedback" data-kind={feedback.kind}>{feedback.message}</p>}
      <p className="settings-ai__key-state" data-testid="ai-key-state">
        {status?.effectiveConfigured === true ? pick("API Key：已配置", "API Key: Configured") : pick("API Key：未配置", "API Key: Not configured")}
      </p>
      <details>
        <summary>{pick("详细信息", "Details")}</summary>
        {status && <p>{pick("当前启用：", "Active: ")}{status.activeProvider} / {status.activeModel}</p>}
        <p>{pick("AI 功能无法使用时，请检查所选 Provider 的 API Key 后重新保存", "If AI features are unavailable, check the selected Provider API Key and save it again")}</p>
      </details>
      <p data-testid="ai-explanation">{pick("配置 AI 模型和 API Key，保存后将用于 Marlune 的 AI 功能", "Configure the AI model and API Key; saved settings are used by Marlune AI features")}</p>
    </section>
  );
}
