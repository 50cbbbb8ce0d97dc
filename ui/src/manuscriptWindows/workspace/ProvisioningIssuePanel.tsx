// An owner's incomplete manuscript workspace: what stopped, where, and a retry when one is safe.
import type { ProvisioningIssue } from "../../services/experimentProvisioning";

export function ProvisioningIssuePanel({ issue, tr, onRetry }: { issue: ProvisioningIssue; tr: (zh: string) => string; onRetry?: () => void }) {
  const retrying = issue.requestState === "retrying";
  const rows: [string, string][] = [
    ["阶段", issue.stage],
    ["错误分类", issue.code],
    ...(issue.causeCode ? [["原因", issue.causeCode] as [string, string]] : []),
    ["元数据类型", issue.metadataKind],
    ["操作号", issue.operationId ?? ""],
    ["恢复建议", issue.recoverability],
    ...(issue.completedSteps.length ? [["已完成步骤", issue.completedSteps.join(", ")] as [string, string]] : []),
  ];
  return (
    <section className="manuscript-provisioning-issue" role="alert" data-testid="provisioning-issue-panel">
      <h4>{tr("文稿工作区待恢复")}</h4>
      <p>{tr(issue.causeCode === "PATH_TOO_LONG" ? "当前文稿根目录与课题目录组合超过安全路径预算。请调整正式文稿根目录或课题命名策略。" : "文稿工作区仍未完成，请查看错误分类后重试。")}</p>
      <dl>
        {rows.map(([label, value]) => (
          <div key={label}><dt>{tr(label)}</dt><dd>{value}</dd></div>
        ))}
      </dl>
      {issue.retryable && issue.recoverability === "retry"
        ? <button type="button" className="secondary-button" disabled={retrying || !onRetry} onClick={onRetry}>{tr(retrying ? "正在准备文稿…" : "重试准备文稿")}</button>
        : <p>{tr("当前状态不可直接重试，请保留以上诊断信息。")}</p>}
    </section>
  );
}
