// The AI section against a fake desktop bridge: what is sent, what is shown, what is refused.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { I18nProvider, useI18n } from "../../i18n/I18nProvider";
import { ConfirmQuestionHost } from "../../shell/ConfirmQuestionHost";
import { AiProviderSection } from "./AiProviderSection";
import { checkApiKey, providerOptions, type ProviderConfigurationStatus } from "./aiProviderModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PRESETS = [
  { provider: "deepseek", displayName: "DeepSeek", model: "deepseek-v4-flash" },
  { provider: "deepseek", displayName: "DeepSeek", model: "deepseek-v4-pro" },
  { provider: "openai", displayName: "OpenAI", model: "gpt-x" },
  { provider: "kimi", displayName: "Kimi", model: "kimi-k2.6" },
];

const status = (over: Partial<ProviderConfigurationStatus> = {}): ProviderConfigurationStatus => ({
  provider: "deepseek", model: "deepseek-v4-flash", activeProvider: "deepseek", activeModel: "deepseek-v4-flash",
  hasExplicitActiveTuple: false, availablePresets: PRESETS, configurationRevision: 1, eligibility: "blocked",
  effectiveConfigured: false, configuredSource: "none", appOverrideConfigured: false, localConfigurationState: "valid",
  validationState: "unverified", ...over,
});

type Handler = (payload: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let sent: [string, Record<string, unknown>][];
let host: HTMLDivElement | undefined;
let root: Root | undefined;

function LanguageSwitch() {
  const { setLanguage } = useI18n();
  return <button type="button" data-testid="switch-language" onClick={() => setLanguage("zh-CN")} />;
}

async function mount(language = "en-US") {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
  const element = document.createElement("div");
  document.body.append(element);
  const created = createRoot(element);
  host = element;
  root = created;
  await act(async () => created.render(<I18nProvider><AiProviderSection /><ConfirmQuestionHost /><LanguageSwitch /></I18nProvider>));
}

beforeEach(() => {
  sent = [];
  handlers = { get_ai_provider_configuration_status: () => status() };
  (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => {
      sent.push([cmd, payload]);
      const handler = handlers[cmd];
      if (!handler) throw new Error(`unexpected ${cmd}`);
      return handler(payload);
    },
  };
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  host?.remove();
  root = undefined;
  host = undefined;
  delete (window as unknown as { __MARLUNE__?: unknown }).__MARLUNE__;
  vi.restoreAllMocks();
});

const q = <T extends Element>(id: string) => host!.querySelector<T>(`[data-testid="${id}"]`);
const text = (id: string) => q(id)?.textContent ?? null;
async function type(value: string) {
  const input = q<HTMLInputElement>("ai-api-key")!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function select(id: string, value: string) {
  const element = q<HTMLSelectElement>(id)!;
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
const click = async (id: string) => act(async () => q<HTMLButtonElement>(id)!.click());
const commands = () => sent.map(([cmd]) => cmd).filter((cmd) => cmd !== "get_ai_provider_configuration_status");

describe("AI provider rules", () => {
  it("lists each provider once in preset order", () => {
    expect(providerOptions(PRESETS).map((option) => option.provider)).toEqual(["deepseek", "openai", "kimi"]);
  });

  it.each([
    ["nothing", "", { kind: "empty" }],
    ["only blanks", " \u3000\t ", { kind: "empty" }],
    ["edge blanks, inner blank kept", "  sk-abc def ", { kind: "valid", key: "sk-abc def" }],
    ["a C0 control", "sk-\u0007x", { kind: "invalid" }],
    ["a C1 control", "sk-\u0085x", { kind: "invalid" }],
    ["2049 UTF-8 bytes", "汉".repeat(683), { kind: "invalid" }],
    ["2046 UTF-8 bytes", "汉".repeat(682), { kind: "valid", key: "汉".repeat(682) }],
  ])("checks a key of %s", (_name, typed, expected) => {
    expect(checkApiKey(typed)).toEqual(expected);
  });
});

describe("AiProviderSection", () => {
  it("fills the selectors from the active status and disables the model at one model", async () => {
    await mount();
    expect(q<HTMLSelectElement>("ai-provider-select")!.value).toBe("deepseek");
    expect(q<HTMLSelectElement>("ai-model-select")!.disabled).toBe(false);
    expect(q("ai-clear")).toBeNull();
    expect(text("ai-key-state")).toBe("API Key: Not configured");
    handlers.get_ai_provider_configuration_status = () => status({ provider: "openai", model: "gpt-x", appOverrideConfigured: true });
    await select("ai-provider-select", "openai");
    expect(sent.at(-1)).toEqual(["get_ai_provider_configuration_status", { provider: "openai" }]);
    expect(q<HTMLSelectElement>("ai-model-select")!.disabled).toBe(true);
    expect(q("ai-clear")).not.toBeNull();
  });

  it.each([
    ["a blank key stores only provider and model", "   ", ["save_ai_provider_active_tuple"], "The active Provider and model were saved."],
    ["a key is trimmed, stored, then the tuple", " sk-1 ", ["set_ai_provider_api_key", "save_ai_provider_active_tuple"], "API key saved; current status: Configured."],
    ["a control character is refused before any command", "sk\u0001", [], "The AI provider configuration is invalid. Check the provider, model and API key."],
  ])("%s", async (_name, key, expected, message) => {
    handlers.set_ai_provider_api_key = () => status({ appOverrideConfigured: true });
    handlers.save_ai_provider_active_tuple = () => status({ effectiveConfigured: true });
    await mount();
    await type(key);
    await click("ai-save");
    expect(q<HTMLInputElement>("ai-api-key")!.value).toBe("");
    expect(commands()).toEqual(expected);
    if (expected[0] === "set_ai_provider_api_key") expect(sent.find(([cmd]) => cmd === "set_ai_provider_api_key")![1]).toEqual({ provider: "deepseek", apiKey: "sk-1" });
    expect(text("ai-feedback")).toBe(message);
  });

  it("offers a retry after a failed first status read, and the retry fills the selectors", async () => {
    let failures = 1;
    handlers.get_ai_provider_configuration_status = () => {
      if (failures-- > 0) throw "Command get_ai_provider_configuration_status failed";
      return status();
    };
    await mount();
    expect(text("page-load-failure")).toBe("The secure AI provider configuration status could not be read.Retry");
    await click("page-load-retry");
    expect(q("page-load-failure")).toBeNull();
    expect(q("ai-feedback")).toBeNull();
    expect(q<HTMLSelectElement>("ai-provider-select")!.value).toBe("deepseek");
  });

  it("shows a refusal by its code in the current language and keeps the last status", async () => {
    handlers.get_ai_provider_configuration_status = () => status({ effectiveConfigured: true });
    handlers.set_ai_provider_api_key = () => {
      throw JSON.stringify({ code: "settings_persistence_failed", message: "The API key could not be saved to the operating system credential store.", retryable: false });
    };
    await mount("zh-CN");
    await type("sk-1");
    await click("ai-save");
    expect(commands()).toEqual(["set_ai_provider_api_key"]);
    expect(text("ai-feedback")).toBe("AI 设置未能保存到系统凭据存储并通过读回校验。");
    expect(text("ai-key-state")).toBe("API Key：已配置");
  });

  it("keeps the stored key's status when the tuple save then fails", async () => {
    handlers.set_ai_provider_api_key = () => status({ effectiveConfigured: true, appOverrideConfigured: true });
    handlers.save_ai_provider_active_tuple = () => {
      throw JSON.stringify({ code: "secure_store_unavailable", message: "x", retryable: true });
    };
    await mount();
    await type("sk-1");
    await click("ai-save");
    expect(text("ai-feedback")).toBe("The system credential store is unavailable. Try again later.");
    expect(text("ai-key-state")).toBe("API Key: Configured");
    expect(q("ai-clear")).not.toBeNull();
  });

  it("runs one save at a time", async () => {
    let release!: (value: unknown) => void;
    handlers.save_ai_provider_active_tuple = () => new Promise((resolve) => (release = resolve));
    await mount();
    await click("ai-save");
    await click("ai-save");
    expect(commands()).toEqual(["save_ai_provider_active_tuple"]);
    expect(text("ai-save")).toBe("Saving…");
    await act(async () => release(status()));
    expect(text("ai-save")).toBe("Save");
  });

  it("clears the override only after confirmation, keeping the chosen model", async () => {
    handlers.get_ai_provider_configuration_status = () => status({ appOverrideConfigured: true });
    handlers.clear_ai_provider_api_key = () => status({ model: "deepseek-v4-flash", appOverrideConfigured: false });
    await mount();
    await select("ai-model-select", "deepseek-v4-pro");
    const asked = () => document.querySelector('[data-testid="confirm-question-message"]')?.textContent;
    await click("ai-clear");
    expect(asked()).toBe("Clear the app API key override? This does not remove a credential from the environment.");
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="confirm-question-cancel"]')!.click());
    expect(commands()).toEqual([]);
    await click("ai-clear");
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="confirm-question-confirm"]')!.click());
    expect(sent.at(-1)).toEqual(["clear_ai_provider_api_key", { provider: "deepseek" }]);
    expect(text("ai-feedback")).toBe("The app API key override was cleared and verified by safe readback.");
    expect(q("ai-clear")).toBeNull();
    expect(q<HTMLSelectElement>("ai-model-select")!.value).toBe("deepseek-v4-pro");
  });

  it("applies only the newest status read", async () => {
    const pending: ((value: unknown) => void)[] = [];
    await mount();
    handlers.get_ai_provider_configuration_status = () => new Promise((resolve) => pending.push(resolve));
    await select("ai-provider-select", "openai");
    await select("ai-provider-select", "kimi");
    await act(async () => pending[1]!(status({ provider: "kimi", model: "kimi-k2.6", effectiveConfigured: true })));
    await act(async () => pending[0]!(status({ provider: "openai", model: "gpt-x", effectiveConfigured: false })));
    expect(text("ai-key-state")).toBe("API Key: Configured");
    expect(q<HTMLSelectElement>("ai-provider-select")!.value).toBe("kimi");
  });
});

describe("AI section across a language switch", () => {
  it("keeps the typed key, provider and model and reads nothing again; the explanation sits below the form", async () => {
    await mount("en-US");
    await select("ai-provider-select", "openai");
    await type("sk-typed");
    const reads = sent.filter(([cmd]) => cmd === "get_ai_provider_configuration_status").length;
    await act(async () => q<HTMLButtonElement>("switch-language")!.click());
    expect([q<HTMLSelectElement>("ai-provider-select")!.value, q<HTMLSelectElement>("ai-model-select")!.value, q<HTMLInputElement>("ai-api-key")!.value]).toEqual(["openai", "gpt-x", "sk-typed"]);
    expect(sent.filter(([cmd]) => cmd === "get_ai_provider_configuration_status").length).toBe(reads);
    expect(text("ai-explanation")).toBe("配置 AI 模型和 API Key，保存后将用于 Marlune 的 AI 功能");
    expect(q("ai-provider-section")!.lastElementChild).toBe(q("ai-explanation"));
  });
});
