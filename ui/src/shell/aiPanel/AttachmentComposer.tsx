// The attachment row inside the thread's composer: the one-shot local file and the managed materials.
import { useRef, useState } from "react";
import { checkChosenFile, checkReadFile, isChoosable, ONE_SHOT_ACCEPT, type AttachmentFailure } from "./attachmentChecks";
import type { PanelController } from "./usePanelController";
import { useLatestLoad } from "../useLatestLoad";

// FileReader where Blob.arrayBuffer is missing (older web views).
function readBuffer(file: File): Promise<ArrayBuffer> {
  if (typeof file.arrayBuffer === "function") return file.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

async function readBytes(file: File): Promise<Uint8Array | null> {
  try {
    return new Uint8Array(await readBuffer(file));
  } catch {
    return null;
  }
}

export function AttachmentComposer({ panel }: { panel: PanelController }) {
  const input = useRef<HTMLInputElement>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const choices = useLatestLoad();

  const refuse = (failure: AttachmentFailure) => {
    panel.chooseOneShot(null);
    panel.setError({ source: "refusal", title: "无法添加本次附件", message: failure.message });
  };

  const onFile = async (file: File | undefined) => {
    if (input.current) input.current.value = "";
    if (!file) return;
    const isLatest = choices.begin();
    const early = checkChosenFile(file);
    if (early) return refuse(early);
    const bytes = await readBytes(file);
    if (!isLatest()) return;
    if (!bytes) return refuse({ kind: "unreadable", message: "文件当前无法读取" });
    const checked = checkReadFile(file, bytes);
    if (!checked.ok) return refuse(checked.failure);
    panel.chooseOneShot(checked.attachment);
  };

  const oneShot = panel.oneShot;
  const refs = panel.attachments?.fileRefs ?? [];
  return (
    <div className="ai-panel-attachments" data-testid="ai-panel-attachments">
      <input ref={input} type="file" hidden accept={ONE_SHOT_ACCEPT} data-testid="ai-one-shot-input" onChange={(event) => void onFile(event.target.files?.[0])} />
      <button type="button" className="secondary-button" title="添加仅用于本次调用的本地文本附件" onClick={() => input.current?.click()}>添加一次性本地附件</button>
      {oneShot && (
        <span className="ai-panel-chip" data-testid="ai-one-shot-chip" title={`${oneShot.name}，${oneShot.byteLength} 字节，仅本次调用`}>
          {oneShot.name}
          <button type="button" aria-label={`移除 ${oneShot.name}`} onClick={() => panel.chooseOneShot(null)}>×</button>
        </span>
      )}
      <button type="button" className="secondary-button" aria-expanded={pickerOpen} onClick={() => setPickerOpen((open) => !open)}>
        受管 {panel.managed.length} 份
      </button>
      {pickerOpen && (
        <ul className="ai-panel-managed" data-testid="ai-managed-attachments">
          {panel.attachmentsFailed ? (
            <li className="ai-panel-note" role="status">暂时无法读取可用材料列表，请稍后重试。</li>
          ) : panel.attachments === null ? (
            <li className="ai-panel-loading" role="status">正在读取可用材料…</li>
          ) : refs.length === 0 && <li className="ai-panel-empty">没有可用的受管材料。</li>}
          {refs.map((ref) => (
            <li key={ref.fileRefId}>
              <label className={isChoosable(ref) ? undefined : "is-unavailable"}>
                <input type="checkbox" checked={panel.managed.includes(ref.fileRefId)} onChange={() => panel.toggleManaged(ref)} />
                {ref.displayName}
              </label>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
