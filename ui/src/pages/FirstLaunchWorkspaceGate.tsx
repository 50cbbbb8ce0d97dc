// Keeps the application hidden until the managed root is configured and ready.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { isDesktopRuntime } from "../data/dataSourceMode";
import { useI18n } from "../i18n/I18nProvider";
import { provisionDemoProject } from "../import/defaultImportServices";
import { decideFirstLaunchAction, managedRootClient, managedRootSetupFlow } from "../services/managedRoot";

type GateState = "checking" | "select" | "retry" | "selecting" | "provisioning" | "demo-failed" | "ready";
type Message = [string, string] | undefined;

export function FirstLaunchWorkspaceGate({ children }: { children: ReactNode }) {
  const { pick } = useI18n();
  const navigate = useNavigate();
  const [state, setState] = useState<GateState>("checking");
  const [message, setMessage] = useState<Message>();
  const started = useRef(false);

  const check = useCallback(async () => {
    if (!isDesktopRuntime()) {
      setState("ready");
      return;
    }
    setMessage(undefined);
    setState("checking");
    try {
      const action = decideFirstLaunchAction(await managedRootClient.getConfigurationSnapshot());
      setState(action === "PROCEED" ? "ready" : action === "SELECT" ? "select" : "retry");
    } catch {
      setState("retry");
      setMessage(["无法读取本地工作目录配置，请重试。", "The local working-directory configuration could not be read. Try again."]);
    }
  }, []);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void check();
  }, [check]);

  const select = async () => {
    setMessage(undefined);
    setState("selecting");
    const outcome = await managedRootSetupFlow.selectAndConfigure({ title: pick("选择本地工作目录", "Select the local working directory") });
    if (outcome.status === "canceled") {
      setState("select");
      setMessage(["已取消选择；Marlune 没有保存目录或写入示例数据。你可以再次选择。", "Selection was canceled. Marlune saved no directory or Demo data; you can choose again."]);
      return;
    }
    if (outcome.status === "failed") {
      console.error("First-launch workspace configuration failed.", outcome.errorCode);
      setState(outcome.snapshot?.durableState === "NOT_CONFIGURED" ? "select" : "retry");
      setMessage(["本地工作目录尚未准备好，请重新选择或检查后再试。", "The local working directory is not ready. Choose again or check it and retry."]);
      return;
    }
    setState("provisioning");
    const demo = await provisionDemoProject().catch(() => ({ status: "FAILED" as const, technicalCode: "DEMO_PROVISIONING_THREW", canContinue: true as const }));
    if (demo.status === "FAILED") {
      console.error("Automatic Demo provisioning failed.", demo.technicalCode);
      setState("demo-failed");
      setMessage([
        "示例课题未能自动准备，但本地工作目录已保存。你仍可继续使用 Marlune，或稍后通过现有导入入口手动导入。",
        "The Demo project could not be prepared automatically, but the local working directory was saved. You can continue using Marlune or import it later through the existing Import action.",
      ]);
      return;
    }
    if (demo.status === "SKIPPED_UNKNOWN") console.warn("Automatic Demo provisioning was skipped because business-data state was unknown.", demo.technicalCode);
    setState("ready");
    if ("projectId" in demo && demo.projectId) navigate("/projects", { replace: true });
  };

  if (state === "ready") return <>{children}</>;

  const busy = state === "checking" || state === "selecting" || state === "provisioning";
  const text =
    state === "provisioning"
      ? pick("正在从随软件提供的示例资源准备课题…", "Preparing the project from the Demo resource bundled with Marlune…")
      : state === "checking"
        ? pick("正在检查本地工作目录…", "Checking the local working directory…")
        : pick("请选择一个本地目录，用于保存和持续编辑 Marlune 管理的文稿。", "Choose a local directory for manuscripts managed and edited through Marlune.");
  return (
    <div className="modal-backdrop operation-confirm-backdrop">
      <div className="operation-confirm-dialog managed-root-gate" role="dialog" aria-modal="true" aria-labelledby="first-launch-workspace-gate-title" data-testid="first-launch-workspace-gate">
        <h2 id="first-launch-workspace-gate-title">{pick("准备 Marlune 工作区", "Prepare the Marlune workspace")}</h2>
        <p>{text}</p>
        {message && (
          <p className="managed-root-gate__message" role="status" aria-live="polite">
            {pick(message[0], message[1])}
          </p>
        )}
        <div className="button-row">
          {busy && (
            <span className="managed-root-gate__wait" role="status" aria-live="polite">
              {pick("请稍候", "Please wait")}
            </span>
          )}
          {state === "select" && (
            <button type="button" className="primary-button" data-testid="first-launch-select" onClick={() => void select()}>
              {pick("选择目录", "Select directory")}
            </button>
          )}
          {state === "retry" && (
            <button type="button" className="primary-button" data-testid="first-launch-retry" onClick={() => void check()}>
              {pick("重新检查", "Check again")}
            </button>
          )}
          {state === "demo-failed" && (
            <button type="button" className="primary-button" data-testid="first-launch-continue" onClick={() => setState("ready")}>
              {pick("继续使用", "Continue")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
