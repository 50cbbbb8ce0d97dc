// The template panel of the editor window: insert a template at the captured caret, or manage the
// user's own templates of the window's scope.
import { useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { MarkdownTemplateRecord, MarkdownTemplateStore, TemplateScope } from "../../manuscript/editor/templateStore";
import { refusalOf, type RefusedAct } from "../../shell/refusal";

interface Props {
  store: MarkdownTemplateStore;
  scope: TemplateScope;
  tr: (zh: string) => string;
  /** Answers the refusal to show here (empty: the window already said why), or nothing on success. */
  onInsert: (body: string) => string | undefined;
  onClose: () => void;
}

type Form = { id?: string; name: string; description: string; body: string };

export function TemplatePanel({ store, scope, tr, onInsert, onClose }: Props) {
  const { t } = useI18n();
  const [revision, setRevision] = useState(0);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [form, setForm] = useState<Form | undefined>();
  const [confirm, setConfirm] = useState<{ kind: "delete"; id: string } | { kind: "reset" } | undefined>();
  const [notice, setNotice] = useState<string | undefined>();
  const templates = (() => {
    void revision;
    try {
      return store.list(scope);
    } catch {
      return [];
    }
  })();

  /** Runs one write at a time; answers whether it went through. A storage that cannot be written is said as such. */
  const act = async (work: () => Promise<unknown>, done: string, refusedAct: RefusedAct = "save"): Promise<boolean> => {
    if (running.current) return false;
    running.current = true;
    setBusy(true);
    try {
      await work();
      setNotice(tr(done));
      setRevision((r) => r + 1);
      return true;
    } catch (error) {
      const refusal = refusalOf(error, t, { act: refusedAct });
      setNotice(refusal.cause === "other" ? tr("模板操作失败。") : refusal.text);
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const submit = async () => {
    if (!form) return;
    if (!form.name.trim() || !form.body.trim()) return setNotice(tr("模板名称和正文不能为空。"));
    // Refused, the form stays open with what was typed.
    const saved = await act(() => (form.id
      ? store.update(form.id, { name: form.name, body: form.body, description: form.description })
      : store.create({ scope, name: form.name, body: form.body, description: form.description })), "模板已保存。");
    if (saved) setForm(undefined);
  };

  const row = (template: MarkdownTemplateRecord) => (
    <li key={template.id} className="manuscript-template">
      <div>
        <strong>{template.source === "builtIn" ? tr(template.name) : template.name}</strong>
        {template.description && <p>{template.source === "builtIn" ? tr(template.description) : template.description}</p>}
      </div>
      <div className="button-row">
        <button type="button" className="primary-button" onMouseDown={(e) => e.preventDefault()} onClick={() => {
          const refusal = onInsert(template.body);
          if (refusal) setNotice(refusal);
        }}>{tr("插入")}</button>
        {template.source === "builtIn"
          ? <button type="button" className="secondary-button" disabled={busy} onClick={() => void act(() => store.copy(template, scope, tr("副本")), "已复制为用户模板。")}>{tr("复制为用户模板")}</button>
          : (
            <>
              <button type="button" className="secondary-button" onClick={() => setForm({ id: template.id, name: template.name, description: template.description ?? "", body: template.body })}>{tr("编辑模板")}</button>
              <button type="button" className="danger-button" onClick={() => setConfirm({ kind: "delete", id: template.id })}>{tr("删除模板")}</button>
            </>
          )}
      </div>
    </li>
  );

  return (
    <aside className="manuscript-template-panel" role="dialog" aria-label={tr("插入模板")} onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); onClose(); } }}>
      <header>
        <h3>{tr("插入模板")}</h3>
        <button type="button" aria-label={tr("关闭模板面板")} onClick={onClose}>×</button>
      </header>
      {notice && <p role="status">{notice}</p>}
      {confirm ? (
        <div className="manuscript-template-confirm" role="alertdialog">
          <p>{tr(confirm.kind === "delete" ? "确认删除该用户模板？" : "确认重置当前范围的用户模板？")}</p>
          <button type="button" className="danger-button" disabled={busy} onClick={async () => {
            await act(() => (confirm.kind === "delete" ? store.delete(confirm.id, scope) : store.reset(scope)), confirm.kind === "delete" ? "模板已删除。" : "用户模板已重置。", "delete");
            setConfirm(undefined);
          }}>{tr("确认")}</button>
          <button type="button" className="secondary-button" onClick={() => setConfirm(undefined)}>{tr("取消")}</button>
        </div>
      ) : form ? (
        <form className="manuscript-template-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
          <h4>{tr(form.id ? "编辑模板" : "新建模板")}</h4>
          <label>{tr("模板名称")}<input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} /></label>
          <label>{tr("模板说明")}<input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} /></label>
          <label>{tr("模板正文")}<textarea rows={8} value={form.body} onChange={(e) => setForm({ ...form, body: e.target.value })} /></label>
          <div className="button-row">
            <button type="submit" className="primary-button" disabled={busy}>{tr("保存模板")}</button>
            <button type="button" className="secondary-button" onClick={() => setForm(undefined)}>{tr("取消")}</button>
          </div>
        </form>
      ) : (
        <>
          {templates.length ? <ul className="manuscript-template-list">{templates.map(row)}</ul> : <p>{tr("暂无可用模板。")}</p>}
          <div className="button-row">
            <button type="button" className="secondary-button" onClick={() => setForm({ name: "", description: "", body: "" })}>{tr("新建模板")}</button>
            <button type="button" className="secondary-button" onClick={() => setConfirm({ kind: "reset" })}>{tr("重置模板")}</button>
          </div>
        </>
      )}
    </aside>
  );
}
