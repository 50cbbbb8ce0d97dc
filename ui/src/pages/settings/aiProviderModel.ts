// The AI provider section's rules without React: the preset lists, the local key check and the
// user-facing message of a refused provider command.
import { trimWhiteSpace } from "../../data/paths/text";
import { CommandRejection, NO_BRIDGE } from "../../bridge/bridge";

export interface AvailablePreset {
  provider: string;
  displayName: string;
  model: string;
}

export type ConfiguredFlag = boolean | "unknown";

export interface ProviderConfigurationStatus {
  provider: string;
  model: string;
  activeProvider: string;
  activeModel: string;
  hasExplicitActiveTuple: boolean;
  availablePresets: AvailablePreset[];
  configurationRevision: number;
  eligibility: string;
  effectiveConfigured: ConfiguredFlag;
  configuredSource: string;
  appOverrideConfigured: ConfiguredFlag;
  localConfigurationState: string;
  validationState: string;
}

export const API_KEY_MAX_BYTES = 2048;
export const INVALID_CONFIGURATION = "invalid_provider_configuration";

/** Each provider once, in preset order, with the display name of its first preset. */
export function providerOptions(presets: readonly AvailablePreset[]): { provider: string; displayName: string }[] {
  const seen = new Set<string>();
  return presets.filter((preset) => !seen.has(preset.provider) && seen.add(preset.provider)).map(({ provider, displayName }) => ({ provider, displayName }));
}

export const modelsOf = (presets: readonly AvailablePreset[], provider: string): string[] =>
  presets.filter((preset) => preset.provider === provider).map((preset) => preset.model);

export type KeyCheck = { kind: "empty" } | { kind: "valid"; key: string } | { kind: "invalid" };

// Mirrors the backend's shape check so a bad key never leaves the page.
export function checkApiKey(typed: string): KeyCheck {
  const key = trimWhiteSpace(typed);
  if (key === "") return { kind: "empty" };
  if (new TextEncoder().encode(key).length > API_KEY_MAX_BYTES) return { kind: "invalid" };
  for (const char of key) {
    const point = char.codePointAt(0)!;
    if (point < 0x20 || (point >= 0x7f && point <= 0x9f)) return { kind: "invalid" };
  }
  return { kind: "valid", key };
}

/** The code and message of a refused provider command: its rejection is the JSON text of the error record. */
export function readAiError(error: unknown): { code: string; message?: string } {
  let value: unknown = error instanceof CommandRejection ? error.rejection : error;
  if (value instanceof Error) return { code: value.message === NO_BRIDGE ? NO_BRIDGE : "unknown_error", message: value.message };
  if (typeof value === "string") {
    const raw = value;
    try {
      value = JSON.parse(raw);
    } catch {
      return { code: "unknown_error", message: raw };
    }
  }
  const record = (value && typeof value === "object" ? value : {}) as { code?: unknown; message?: unknown };
  return {
    code: typeof record.code === "string" && record.code !== "" ? record.code : "unknown_error",
    message: typeof record.message === "string" ? record.message : undefined,
  };
}

const MESSAGES: Record<string, [zh: string, en: string]> = {
  invalid_provider_configuration: ["AI Provider 配置无效，请检查 Provider、模型与 API Key。", "The AI provider configuration is invalid. Check the provider, model and API key."],
  settings_persistence_failed: ["AI 设置未能保存到系统凭据存储并通过读回校验。", "The AI settings could not be saved to the system credential store and verified."],
  missing_api_key: ["所选 AI Provider 尚未配置 API Key。", "No API key is configured for the selected AI provider."],
  secure_store_unavailable: ["系统凭据存储不可用，请稍后重试。", "The system credential store is unavailable. Try again later."],
  configuration_changed: ["AI Provider 配置已变化，请重试。", "The AI provider configuration changed. Try again."],
  [NO_BRIDGE]: ["AI 设置只能在桌面应用中修改。", "AI settings can only be changed in the desktop application."],
};

/** The message shown for an AI error code in the given language; an unknown code keeps the sender's message. */
export function aiErrorMessage(language: string, error: { code: string; message?: string }): string {
  const pair = MESSAGES[error.code];
  if (pair) return language === "zh-CN" ? pair[0] : pair[1];
  const fallback = language === "zh-CN" ? "AI 请求失败。" : "The AI request failed.";
  return error.message ? `${fallback} (${error.code}: ${error.message})` : `${fallback} (${error.code})`;
}
