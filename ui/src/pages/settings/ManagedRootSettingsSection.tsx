// The "Local working directory" section of Settings: the stored root's state, the first choice
// while none is stored, and a re-check when the stored one is not ready.
import { useCallback, useEffect, useState } from "react";
import { nowIso } from "../../data/clock";
import type { WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import { managedRootClient, managedRootSetupFlow, type ManagedRootSnapshot } from "../../services/managedRoot";

export type ManagedRootErrorContext = "settings.managedRoot.read" | "settings.managedRoot.pick" | "settings.managedRoot.configure";

export interface ManagedRootSettingsSectionProps {
  onFeedback: (feedback: WriteFeedback) => void;
  onError: (error: unknown, context: ManagedRootErrorContext) => void;
}

const readFailedSnapshot = (): ManagedRootSnapshot => ({
  durableState: "READ_FAILED", readinessState: "READ_FAILED", configuredPath: null, normalizedPath: null, pathIdentityKey: null,
  physicalIdentityHash: null, errorCode: "MANAGED_ROOT_DURABLE_READ_FAILED", checkedAt: nowIso(),
});

export function ManagedRootSettingsSection({ onFeedback, onError }: ManagedRootSettingsSectionProps) {
  const { pick } = useI18n();
  const [snapshot, setSnapshot] = useState<ManagedRootSnapshot>();
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setSnapshot(await managedRootClient.getConfigurationSnapshot());
    } catch (error) {
      setSnapshot(readFailedSnapshot());
      onError(error, "settings.managedRoot.read");
    } finally {
      setLoading(false);
    }
  }, [onError]);

  useEffect(() => {
    void load();
  }, [load]);

  const select = async () => {
    setSaving(true);
    try {
      const outcome = await managedRootSetupFlow.selectAndConfigure({ title: pick("选择本地工作目录", "Select the local working directory") });
      if (outcome.status !== "canceled") {
        if (outcome.feedback) onFeedback(outcome.feedback);
        if (outcome.snapshot) setSnapshot(outcome.snapshot);
        else if (outcome.status === "failed") {
          onError(new Error(outcome.errorCode), "settings.managedRoot.pick");
          await load();
        }
      }
    } catch (error) {
      onError(error, "settings.managedRoot.configure");
      await load();
    } finally {
      setSaving(false);
    }
  };

  const durable = snapshot?.durableState;
  const ready = snapshot?.readinessState === "READY";
  const busy = loading || saving;
  return (
    <section className="settings-panel managed-root-settings" aria-labelledby="managed-root-settings-title">
      <header className="managed-root-settings__header">
        <h2 id="managed-root-settings-title">{pick("本地工作目录", "Local working directory")}</h2>
        <span className={ready ? "managed-root-status managed-root-status--ready" : "managed-root-status managed-root-status--warning"} data-testid="managed-root-status">
          {ready ? pick("可用", "Ready") : pick("需要处理", "Action needed")}
        </span>
      </header>
      {durable === "CONFIGURED" && snapshot?.configuredPath && (
        <p className="managed-root-settings__path">
          <span>{pick("已配置路径", "Configured path")}</span>{" "}
          <code data-testid="managed-root-configured-path">{snapshot.configuredPath}</code>
        </p>
      )}
      {snapshot?.errorCode && (
        durable === "NOT_CONFIGURED" ? (
          <p className="managed-root-settings__notice">{pick("尚未配置本地工作目录。配置后才能创建和打开由 Marlune 管理的文稿。", "No local working directory is configured. Configure one before creating or opening Marlune-managed manuscripts.")}</p>
        ) : durable === "CONFIGURED" ? (
          <p className="managed-root-settings__notice">{pick("当前本地工作目录暂不可用，请重新检查", "The local working directory is currently unavailable. Check it again.")}</p>
        ) : (
          <p className="managed-root-settings__notice" role="alert">{pick("无法读取持久配置。请重试；Marlune 不会回退到其他目录。", "The durable configuration could not be read. Retry; Marlune will not fall back to another directory.")}</p>
        )
      )}
      {durable === "NOT_CONFIGURED" && (
        <button type="button" className="primary-button" data-testid="managed-root-select" disabled={busy} onClick={() => void select()}>
          {saving ? pick("保存中…", "Saving…") : pick("选择目录", "Select directory")}
        </button>
      )}
      {durable === "CONFIGURED" && !ready && (
        <button type="button" className="secondary-button" data-testid="managed-root-retry" disabled={busy} onClick={() => void load()}>
          {loading ? pick("检查中…", "Checking…") : pick("重新检查", "Check again")}
        </button>
      )}
      <details className="managed-root-settings__details">
        <summary>{pick("详细信息", "Details")}</summary>
        <p>
          {pick(
            "Marlune 将课题、任务、实验、文献等结构化信息保存在数据库中，便于快速查看、编辑和关联；需要长期保存和持续完善的文稿内容则存放在本地工作目录中，方便随时打开并继续编辑",
            "Marlune stores structured project, task, experiment, and literature information in the database for quick viewing, editing, and linking; manuscript content that needs long-term preservation and continued refinement is stored in the local working directory so it can be opened and edited at any time",
          )}
        </p>
      </details>
      <p className="managed-root-settings__explanation">
        {pick("结构化数据用于日常科研管理，本地工作目录用于保存和持续编辑文稿内容", "Structured data supports daily research management, while the local working directory stores manuscripts for continued editing")}
      </p>
    </section>
  );
}
