// The Literature page: reading statistics, filters, the list and the selected entry's detail with
// its outline, project notes and path records. Loading lives in useLiteratureData, the rules in
// literatureModel; this file renders and hands events to the services.
import { textOf } from "../../services/literatureRecords";
import { InterruptedSaveAsNotice } from "../../manuscriptWindows/InterruptedSaveAsNotice";
import { PageHeader } from "../../shell/PageHeader";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { LiteratureEditor, NotesEditor, ResultItemDialog } from "./LiteratureDialogs";
import "../planning-kit/planning.css";
import "./literature.css";
import { LiteratureDetail } from "./LiteratureDetail";
import { LiteratureFilterPanel } from "./LiteratureFilterPanel";
import { LiteratureList } from "./LiteratureList";
import { LiteratureStats } from "./LiteratureStats";
import { useLiteratureEditors } from "./useLiteratureEditors";
import { useLiteratureFiles } from "./useLiteratureFiles";
import { PAGE, useLiteraturePage } from "./useLiteraturePage";

export function LiteraturePage() {
  const page = useLiteraturePage();
  const editors = useLiteratureEditors(page);
  const files = useLiteratureFiles(page);
  const {
    t, confirmDialog, message, editor, setEditor, notes, setNotes, generation, setGeneration, saving, scopeProject, management, projects, entryId, ownerKeys,
  } = page;
  const { saveLiterature, setArchived, archiving, deleteLiterature, saveNotes } = editors;
  const { confirmGeneration } = files;

  return (
    <section className="app-page page-section literature-page" data-testid="page-literature">
      <PageHeader title={t("literature")} description={t("literatureFocusedDescription")} />
      <InterruptedSaveAsNotice ownerKeys={entryId ? [`literature:${entryId}`] : []} />
      <WriteFeedbackArea viewer={{ page: PAGE, ...(scopeProject.current ? { projectId: scopeProject.current } : {}), ownerKeys }} presentation="primary-page" />
      {confirmDialog}
      {message && <p className={`page-message page-message--${message.severity}`} role="status" data-testid="literature-message">{message.text}</p>}

      <LiteratureStats page={page} />

      <LiteratureFilterPanel page={page} />

      <div className="literature-columns page-split">
        <LiteratureList page={page} editors={editors} />

        <LiteratureDetail page={page} editors={editors} files={files} />
      </div>

      {editor && (
        <LiteratureEditor
          mode={editor.mode} entryTitle={textOf(editor.loaded?.title)} form={editor.form} onChange={(form) => setEditor({ ...editor, form })} projects={projects} saving={saving || archiving} error={editor.error}
          orphanedProjectId={editor.mode === "edit" && management?.projectRelation.status === "orphaned" ? management.projectRelation.projectId : undefined}
          archived={editor.loaded?.isArchived === true} onSave={() => void saveLiterature()} onClose={() => setEditor(undefined)}
          {...(editor.mode === "edit" ? { onDelete: () => void deleteLiterature(textOf(editor.loaded?.id)), onArchiveToggle: () => void setArchived(editor.loaded?.isArchived !== true, textOf(editor.loaded?.id)) } : {})}
        />
      )}
      {notes && <NotesEditor entryTitle={notes.title} form={notes.form} onChange={(form) => setNotes({ ...notes, form })} saving={saving} error={notes.error} onSave={() => void saveNotes()} onClose={() => setNotes(undefined)} onDelete={() => void deleteLiterature(notes.id)} />}
      {generation && <ResultItemDialog draft={generation.draft} error={generation.error} saving={generation.saving} onChange={(draft) => setGeneration({ ...generation, draft })} onConfirm={() => void confirmGeneration()} onClose={() => setGeneration(undefined)} />}
    </section>
  );
}
