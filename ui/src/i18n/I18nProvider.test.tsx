// The language provider: its initial language, the switch with its stored choice, and its use
// outside the provider.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n } from "./I18nProvider";
import { reactTestRoot } from "../shell/reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Probe() {
  const { language, setLanguage, t, pick } = useI18n();
  return (
    <button type="button" onClick={() => setLanguage(language === "zh-CN" ? "en-US" : "zh-CN")}>
      {`${language}|${t("projects")}|${pick("设置", "Settings")}`}
    </button>
  );
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
});
const dom = reactTestRoot();

const render = (element: React.ReactNode) => act(() => dom.root.render(element));
const text = () => dom.container.querySelector("button")!.textContent;

describe("language provider", () => {
  it.each([
    [null, "zh-CN|课题|设置"],
    ["en-US", "en-US|Projects|Settings"],
    ["en", "zh-CN|课题|设置"],
  ])("starts from the stored %s", (stored, shown) => {
    if (stored !== null) localStorage.setItem("tessary.language", stored);
    render(<I18nProvider><Probe /></I18nProvider>);
    expect(text()).toBe(shown);
  });

  it("switches every text at once and stores the choice", () => {
    render(<I18nProvider><Probe /></I18nProvider>);
    act(() => dom.container.querySelector("button")!.click());
    expect(text()).toBe("en-US|Projects|Settings");
    expect(localStorage.getItem("tessary.language")).toBe("en-US");
  });

  it("refuses to be used outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useI18n must be used within I18nProvider.");
  });
});
