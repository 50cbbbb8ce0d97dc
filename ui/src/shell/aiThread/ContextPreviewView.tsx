// The built context as the provider will read it; in editing mode a Markdown editor whose unsaved
// changes the panel knows about, so a selection change can ask before discarding them.
import { useEffect, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { AiOperationsSlotProps } from "../aiPanel/slotContract";
import { AnswerMarkdown } from "./AnswerMarkdown";
import { labelText } from "./labels";

type Props = AiOperationsSlotProps & { editing: boolean; setContextDirty(dirty: boolean): void; setEditing?(editing: boolean): void };

export function ContextPreviewView({ state, actions, editing, setContextDirty, setEditing }: Props) {
  const { t, pick } = useI18n();
  const built = state.builtContext?.markdown ?? "";
  const [draft, setDraft] = useState(built);
  useEffect(() => setDraft(built), [built, editing]);
  const dirty = editing && draft !== built;
  useEffect(() => setContextDirty(dirty), [dirty, setContextDirty]);
  // A discarded context (another scope, detail or conversation) takes its editor and its edits with it.
  useEffect(() => () => setContextDirty(false), [setContextDirty]);

  if (!state.builtContext) return <p className="ai-context-preview-empty">{labelText(pick, "contextEmpty")}</p>;
  const save = actions.updateBuiltContextMarkdown;
  if (!editing) {
    return (
      <section className="ai-context-preview" aria-label={t("aiContextMarkdownPreview")}>
        {save && setEditing && (
          <div className="ai-context-editor-actions">
            <button type="button" className="secondary-button" data-testid="ai-context-edit" onClick={() => setEditing(true)}>{t("aiEditContext")}</button>
          </div>
        )}
        <AnswerMarkdown text={built} />
      </section>
    );
  }
  return (
    <section className="ai-context-editor">
      <textarea aria-label={labelText(pick, "contextEditorLabel")} value={draft} onChange={(event) => setDraft(event.target.value)} readOnly={!save} />
      <p className="ai-context-edit-safety">{t("aiContextEditSafety")}</p>
      {save && (
        <div className="ai-context-editor-actions">
          <button type="button" className="primary-button" data-testid="ai-context-save" disabled={!dirty} onClick={() => save(draft)}>{t("aiSaveContext")}</button>
          <button type="button" className="secondary-button" disabled={!dirty} onClick={() => setDraft(built)}>{t("aiResetContext")}</button>
          {/* An explicit cancel drops the edits, like any form's cancel. */}
          {setEditing && <button type="button" className="secondary-button" onClick={() => setEditing(false)}>{t("aiCancelContextEdit")}</button>}
        </div>
      )}
    </section>
  );
}
