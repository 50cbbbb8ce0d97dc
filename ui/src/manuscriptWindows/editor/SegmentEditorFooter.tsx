// The editor window's footer: the page's leading actions in fixed slots (save-as gets a frozen
// snapshot of the draft), the current file, save and cancel.
import type { ManuscriptSegmentEditorWindowProps } from "./segmentEditorProps";
import type { SegmentEditorCore } from "./useSegmentEditorCore";

interface SegmentEditorFooterProps {
  editor: SegmentEditorCore;
  props: ManuscriptSegmentEditorWindowProps;
  saveBlocked: boolean;
  save: () => Promise<boolean>;
  requestClose: (trigger: "footer-cancel") => void;
}

export function SegmentEditorFooter({ editor, props, saveBlocked, save, requestClose }: SegmentEditorFooterProps) {
  const { tr, adapter, handle, state, setMessage, operation, session, runOperation, saveAsRunning } = editor;
  const slot = (name: "open" | "switch" | "reload" | "save-as") => (props.footerLeadingActions ?? []).find((action) =>
    name === "save-as" ? action.intent === "save-as"
      : action.intent !== "save-as" && (action.key.includes(name) || action.label === { open: "打开文稿", switch: "切换文稿", reload: "重新加载" }[name]));
  const slots: ("open" | "switch" | "reload" | "save-as")[] = props.entryKind === "current" ? ["open", "switch", "reload", "save-as"] : ["reload", "save-as"];
  const labels = { open: "打开文稿", switch: "切换文稿", reload: "重新加载", "save-as": "另存为" };
  const runSlot = async (name: (typeof slots)[number]) => {
    const action = slot(name);
    if (!action || !state) return;
    if (name !== "save-as") return void action.onClick();
    // One lock for the whole save-as: the snapshot is frozen under it and it holds until the request settles.
    await runOperation("save-as", async () => {
      const built = await adapter.buildDraftSnapshot({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
      if (!built.ok) return setMessage({ text: tr("另存为未启动：无法冻结当前分段草稿。"), severity: "error" });
      await Promise.resolve(action.onClick(built.snapshot)).catch(() => undefined);
    });
  };

  return (
    <footer className="manuscript-editor-footer">
      <div className="manuscript-editor-footer-actions">
        {slots.map((name) => {
          const action = slot(name);
          return (
            <button key={name} type="button" className="secondary-button" disabled={!action || action.disabled || !!operation} title={action ? undefined : tr("此操作当前不可用")} onClick={() => void runSlot(name)}>
              {tr(action?.label ?? labels[name])}
            </button>
          );
        })}
        {saveAsRunning && <span className="manuscript-editor-file" role="status">{tr("正在另存为，编辑与其他操作暂不可用…")}</span>}
        {props.entryKind === "current" && <span className="manuscript-editor-file">{tr("当前文稿：")}{props.currentFileName || session?.file.fileName || tr("未选择")}</span>}
      </div>
      <div className="manuscript-editor-footer-actions">
        <button type="button" className="primary-button" disabled={saveBlocked} onClick={() => void save()}>{tr("保存文稿")}</button>
        <button type="button" className="secondary-button" disabled={!!operation} onClick={() => requestClose("footer-cancel")}>{tr("取消")}</button>
      </div>
    </footer>
  );
}
