// The "Data import" section of Settings: pick an Import v1 file, see its issues or its preview, and
// create the project only after confirming. Cancel writes nothing.
import { useRef, useState, type ChangeEvent } from "react";
import { getDataSourceSnapshot } from "../../data/dataSourceMode";
import { useI18n } from "../../i18n/I18nProvider";
import { defaultImportRegistry } from "../../import/defaultImportServices";
import { execute, importKindLabel, type ImportExecutionResult } from "../../import/execute";
import { IMPORT_ENTITY_KINDS, IMPORT_MAX_BYTES } from "../../import/importFormat";
import { preflight, type ImportIssue, type ImportPreflightResult } from "../../import/preflight";

type Accepted = Extract<ImportPreflightResult, { ok: true }>;

const issueLine = (issue: ImportIssue) => (
  <li key={`${issue.code}${issue.path}${issue.message}`}>
    <code>{issue.code}</code> {issue.path}: {issue.message}
  </li>
);

export function DataImportSection() {
  const { pick } = useI18n();
  const input = useRef<HTMLInputElement>(null);
  const [fileName, setFileName] = useState<string>();
  const [error, setError] = useState<string>();
  const [reading, setReading] = useState(false);
  const [executing, setExecuting] = useState(false);
  const [checked, setChecked] = useState<ImportPreflightResult>();
  const [outcome, setOutcome] = useState<ImportExecutionResult>();
  const [cancelled, setCancelled] = useState(false);

  const choose = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = "";
    if (!file) return;
    setOutcome(undefined);
    setCancelled(false);
    setError(undefined);
    setChecked(undefined);
    setFileName(file.name);
    if (!file.name.toLowerCase().endsWith(".json")) return setError(pick("请选择 .json 文件。", "Select a .json file."));
    if (file.size > IMPORT_MAX_BYTES) {
      return setError(pick(`文件超过 ${IMPORT_MAX_BYTES} 字节的 Import v1 上限。`, `The file exceeds the ${IMPORT_MAX_BYTES}-byte Import v1 limit.`));
    }
    setReading(true);
    try {
      const text = await file.text();
      const snapshot = getDataSourceSnapshot();
      setChecked(preflight(text, { selectedMode: snapshot.selectedMode, effectiveMode: snapshot.effectiveMode }));
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setReading(false);
    }
  };

  const confirm = async () => {
    if (executing || !checked?.ok) return;
    setExecuting(true);
    try {
      const snapshot = getDataSourceSnapshot();
      setOutcome(await execute(checked, { confirmed: true, selectedMode: snapshot.selectedMode, effectiveMode: snapshot.effectiveMode }, defaultImportRegistry()));
    } finally {
      setExecuting(false);
    }
  };

  const cancel = () => {
    setFileName(undefined);
    setChecked(undefined);
    setOutcome(undefined);
    setError(undefined);
    setCancelled(true);
  };

  const busy = reading || executing;
  return (
    <div className="settings-row data-import page-card page-card--inset" data-testid="data-import-section">
      <h3>{pick("数据导入", "Data import")}</h3>
      <div className="settings-row-line">
        <span>{pick("导入数据", "Import data")}</span>
        <button type="button" className="secondary-button" disabled={busy} onClick={() => input.current?.click()} data-testid="data-import-choose">
          {pick("选择文件", "Choose file")}
        </button>
        <input
          ref={input}
          type="file"
          hidden
          accept="application/json,.json"
          aria-label={pick("选择 Import v1 JSON", "Select Import v1 JSON")}
          disabled={busy}
          onChange={(event) => void choose(event)}
          data-testid="data-import-file"
        />
        <button
          type="button"
          className="help-button"
          aria-label={pick("导入数据提示", "Import data guidance")}
          title={pick(
            "首次导入前，建议先阅读 Marlune 的使用教程，了解 Import v1 文件的写法。",
            "Before your first import, read the Marlune tutorials to learn how Import v1 files are written.",
          )}
        >
          ?
        </button>
      </div>
      {fileName && <p>{pick(`已选文件：${fileName}`, `Selected file: ${fileName}`)}</p>}
      {error && <p role="alert" className="error-text">{error}</p>}
      {reading && <p>{pick("正在读取并执行机械预检…", "Reading and running mechanical preflight…")}</p>}
      {cancelled && <p>{pick("已取消；未写入任何业务对象。", "Canceled; no business objects were written.")}</p>}
      {checked && !checked.ok && (
        <div data-testid="data-import-issues">
          <p>{pick("预检未通过；尚未写入任何业务对象。", "Preflight failed; no business objects were written.")}</p>
          <ul>{checked.issues.map(issueLine)}</ul>
        </div>
      )}
      {checked?.ok && <Preview accepted={checked} executing={executing} onConfirm={() => void confirm()} onCancel={cancel} />}
      {outcome && <Outcome outcome={outcome} />}
    </div>
  );
}

function Preview({ accepted, executing, onConfirm, onCancel }: { accepted: Accepted; executing: boolean; onConfirm: () => void; onCancel: () => void }) {
  const { pick } = useI18n();
  const { preview, warnings } = accepted;
  const { fields, objects, relations } = preview.skippedCounts;
  return (
    <div className="data-import__preview" data-testid="data-import-preview">
      <h4>{pick("导入预览", "Import preview")}</h4>
      <p>{pick(`将创建新 Project：${preview.projectTitle}`, `New Project to create: ${preview.projectTitle}`)}</p>
      <p>
        {pick(
          `共 ${preview.totalObjectCount} 个新业务对象、${preview.relationCount} 条显式关系。`,
          `${preview.totalObjectCount} new business objects and ${preview.relationCount} explicit relations.`,
        )}
      </p>
      {warnings.length > 0 && (
        <>
          <p>
            {pick(
              `已接受可导入内容；跳过 ${fields} 个字段、${objects} 个对象、${relations} 条关系。`,
              `Importable content was accepted; ${fields} fields, ${objects} objects, and ${relations} relations were skipped.`,
            )}
          </p>
          <ul>{warnings.map(issueLine)}</ul>
        </>
      )}
      <ul>
        {IMPORT_ENTITY_KINDS.filter((kind) => preview.objectCounts[kind] > 0).map((kind) => (
          <li key={kind}>
            {importKindLabel(kind)}: {preview.objectCounts[kind]}
          </li>
        ))}
      </ul>
      <p>
        {pick(
          "确认后才会依赖顺序调用现有 canonical CREATE services；取消不会写入。",
          "Only confirmation invokes existing canonical CREATE services in dependency order; cancel writes nothing.",
        )}
      </p>
      <div className="button-row data-import__actions">
        <button type="button" className="primary-button" disabled={executing} onClick={onConfirm} data-testid="data-import-confirm">
          {executing ? pick("导入中…", "Importing…") : pick("确认创建", "Confirm create")}
        </button>
        <button type="button" className="secondary-button" disabled={executing} onClick={onCancel} data-testid="data-import-cancel">
          {pick("取消", "Cancel")}
        </button>
      </div>
    </div>
  );
}

function Outcome({ outcome }: { outcome: ImportExecutionResult }) {
  const { pick } = useI18n();
  const { fields, objects, relations } = outcome.skippedCounts;
  const failedAt = outcome.failedAt;
  return (
    <div className="data-import__outcome" data-testid="data-import-outcome">
      <h4>{pick("导入结果", "Import result")}</h4>
      <p data-testid="data-import-status">
        {outcome.status.toUpperCase()}
        {outcome.project && ` — ${outcome.project.title} (${outcome.project.id})`}
      </p>
      <p>
        {pick(
          `已确认创建 ${outcome.created.length} 个对象、${outcome.createdRelationCount} 条关系。`,
          `${outcome.created.length} objects and ${outcome.createdRelationCount} relations were authoritatively read back.`,
        )}
      </p>
      {outcome.warnings.length > 0 && (
        <p>
          {pick(
            `实际跳过 ${fields} 个字段、${objects} 个对象、${relations} 条关系；其余内容已按预检结果处理。`,
            `${fields} fields, ${objects} objects, and ${relations} relations were skipped exactly as previewed.`,
          )}
        </p>
      )}
      {failedAt && (
        <p role="alert">
          {failedAt.type}
          {failedAt.ref !== undefined && `/${failedAt.ref}`}: {failedAt.message}
        </p>
      )}
      {outcome.warnings.map((warning) => (
        <p key={warning}>{warning}</p>
      ))}
    </div>
  );
}
