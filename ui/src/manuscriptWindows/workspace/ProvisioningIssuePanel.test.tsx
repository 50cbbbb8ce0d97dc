import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { ProvisioningIssuePanel } from "./ProvisioningIssuePanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const issue = (extra: Partial<ProvisioningIssue> = {}): ProvisioningIssue => ({
  ownerId: "e1", stage: "physical", code: "MANAGED_WRITE_FAILED", metadataKind: "experiment", recoverability: "retry", retryable: true,
  completedSteps: [], requestState: "idle", summary: "", operationId: "op-1", ...extra,
});
const zh = (text: string) => text;

let root: Root;
let container: HTMLDivElement;
beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});
const show = (element: React.ReactElement) => act(() => root.render(element));
const button = () => container.querySelector("button");

describe("provisioning issue panel", () => {
  it("explains a too-long path and offers the retry; a pending retry shows the preparing text", () => {
    const onRetry = vi.fn();
    show(<ProvisioningIssuePanel issue={issue({ causeCode: "PATH_TOO_LONG", completedSteps: ["folder"] })} tr={zh} onRetry={onRetry} />);
    expect(container.textContent).toContain("超过安全路径预算");
    expect(container.textContent).toContain("原因PATH_TOO_LONG");
    expect(container.textContent).toContain("已完成步骤folder");
    act(() => button()!.click());
    expect(onRetry).toHaveBeenCalledTimes(1);
    show(<ProvisioningIssuePanel issue={issue({ requestState: "retrying" })} tr={zh} onRetry={onRetry} />);
    expect([button()!.textContent, button()!.disabled]).toEqual(["正在准备文稿…", true]);
    expect(container.textContent).not.toContain("原因");
  });

  it("offers no retry for an issue that cannot be retried, in English too", () => {
    show(<ProvisioningIssuePanel issue={issue({ retryable: false, recoverability: "none" })} tr={(text) => translateEditorText("en-US", text)} />);
    expect(button()).toBeNull();
    expect(container.textContent).toContain("Manuscript workspace needs recovery");
    expect(container.textContent).toContain("This state cannot be retried directly; keep the diagnostics above.");
  });
});
