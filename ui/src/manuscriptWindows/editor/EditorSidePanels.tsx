// The read-only panels beside the draft: the owner's context the page hands the current editor,
// and the archived outline fields a preview takes out of the body.
import type { ArchiveField } from "../../manuscript/editor/archivePreview";
import { StructuredSummaryDisplay } from "../../shell/StructuredSummaryDisplay";

export interface ReadonlyContextItem { label: string; value: string }

export function EditorContextSidebar({ items, title, tr }: { items: readonly ReadonlyContextItem[]; title: string; tr: (zh: string) => string }) {
  return (
    <aside className="manuscript-editor-sidebar" aria-label={title} data-testid="manuscript-editor-sidebar">
      <StructuredSummaryDisplay fields={items.map((item, index) => ({ key: `${index}:${item.label}`, label: item.label, content: item.value }))} emptyText={tr("未填写")} />
    </aside>
  );
}

export function ArchivePreviewList({ fields, tr }: { fields: readonly ArchiveField[]; tr: (zh: string) => string }) {
  return (
    <aside className="manuscript-editor-archive" data-testid="manuscript-editor-archive">
      <p className="manuscript-editor-archive__hint" role="note">{tr("此区域作为文稿切换的可读区域，请勿修改格式。")}</p>
      <StructuredSummaryDisplay fields={fields.map((field) => ({ key: field.key, label: tr(field.label), content: field.value }))} emptyText={tr("未填写")} />
    </aside>
  );
}
