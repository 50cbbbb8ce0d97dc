import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { ProvisioningIssue } from "../../services/experimentProvisioning";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { ProvisioningIssuePanel } from "./ProvisioningIssuePanel";
import { reactTestRoot } from "../../shell/reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const issue = (extra: Partial<ProvisioningIssue> = {}): ProvisioningIssue => ({
  ownerId: "e1", stage: "physical", code: "MANAGED_WRITE_FAILED", metadataKind: "experiment", recoverability: "retry", retryable: true,
  completedSteps: [], requestState: "idle", summary: "", operationId: "op-1", ...extra,
});
const zh = (text: string) => text;

const dom = reactTestRoot();
const show = (element: React.ReactElement) => act(() => dom.root.render(element));
const button = () => dom.container.querySelector("button");

describe("provisioning issue panel", () => {
  it("explains a too-long path and offers the retry; a pending retry shows the preparing text", () => {
    const onRetry = vi.fn();
    show(<ProvisioningIssuePanel issue={issue({ causeCode: "PATH_TOO_LONG", completedSteps: ["folder"] })} tr={zh} onRetry={onRetry} />);
    expect(dom.container.textContent).toContain("超过安全路径预算");
    expect(dom.container.textContent).toContain("原因PATH_TOO_LONG");
    expect(dom.container.textContent).toContain("已完成步骤folder");
    act(() => button()!.click());
    expect(onRetry).toHaveBeenCalledTimes(1);
    show(<ProvisioningIssuePanel issue={issue({ requestState: "retrying" })} tr={zh} onRetry={onRetry} />);
    expect([button()!.textContent, button()!.disabled]).toEqual(["正在准备文稿…", true]);
    expect(dom.container.textContent).not.toContain("原因");
  });

  it("offers no retry for an issue that cannot be retried, in English too", () => {
    show(<ProvisioningIssuePanel issue={issue({ retryable: false, recoverability: "none" })} tr={(text) => translateEditorText("en-US", text)} />);
    expect(button()).toBeNull();
    expect(dom.container.textContent).toContain("Manuscript workspace needs recovery");
    expect(dom.container.textContent).toContain("This state cannot be retried directly; keep the diagnostics above.");
  });
});
