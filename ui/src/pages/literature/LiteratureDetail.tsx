// The chosen entry's detail: actions, introduction, outline and project notes with their manuscript
// entries and result-item generation, and the path records.
import { isBlank } from "../../data/paths/text";
import { textOf } from "../../services/literatureRecords";
import { fileRefService } from "../../services/windowFileRefService";
import { FileRefPathActions } from "../../shell/FileRefPathActions";
import { RecordBeingRead } from "../../shell/RecordBeingRead";
import { PathEditor } from "./LiteratureDialogs";
import { authorsDisplay, literatureContextStructure, isDefaultFolder } from "./literatureModel";
import { closesGeneration, READ_ONLY_ACTIONS } from "./literatureReadOnly";
import { vocabularyLabel, workspaceMessage } from "./literatureTexts";
import { LiteratureManuscriptEntry } from "../../manuscriptWindows/literature/LiteratureManuscriptEntry";
import type { LiteratureChannel } from "../../manuscript/literature/literatureCodec";
import type { Row } from "../../data/row";
import type { LiteraturePageState } from "./useLiteraturePage";
import type { LiteratureEditors } from "./useLiteratureEditors";
import type { LiteratureFiles } from "./useLiteratureFiles";

export function LiteratureDetail({ page, editors, files }: { page: LiteraturePageState; editors: LiteratureEditors; files: LiteratureFiles }) {
  const {
    t, language, tx, detailError, pathPanelOpen, setPathPanelOpen, pathEditor, setPathEditor, say, reload, management, detail, entry, intro, outline,
    knowledge, fileRefs, relationText, value, notice, readOnly, readOnlyNotice, archived, analysisProject, needsRetry, entryId, replaced, pickedTitle, registry, activeChannel, openChannel, saving,
  } = page;
  const { openEditor, setArchived, archiving, openNotes } = editors;
  const { savePath, onPicked, addPath, editPath, deletePath, viewFirst, onFileAction, retryProvisioning, provisioning, startGeneration } = files;
  // The six fields of each channel's card, also shown beside that channel's current manuscript.
  const cardFields: Record<LiteratureChannel, { label: string; value: string }[]> = {
    literature_outline: [
      { label: tx("summary"), value: textOf(outline.abstract) },
      { label: tx("researchQuestionAndObject"), value: [outline.researchProblem, outline.applicationObject].filter((part) => !isBlank(part)).map((part) => textOf(part)).join(" / ") },
      { label: tx("methodOverview"), value: textOf(outline.methodOverview) },
      { label: tx("mainConclusions"), value: textOf(outline.mainConclusion) },
      { label: tx("limitations"), value: textOf(outline.limitations) },
      { label: tx("other"), value: textOf(outline.other) },
    ],
    dedicated_notes: [
      { label: tx("summary"), value: textOf(knowledge.projectSummary) },
      { label: tx("projectRelevance"), value: textOf(knowledge.projectRelevance) },
      { label: tx("relatedObjects"), value: textOf(knowledge.relatedObjectNotes) },
      { label: tx("reusableMethods"), value: textOf(knowledge.reusableMethods) },
      { label: tx("comparableConclusions"), value: textOf(knowledge.comparableConclusions) },
      { label: tx("other"), value: textOf(knowledge.other) },
    ],
  };
  // An archived entry's outline is not analysed; its notes still are.
  const manuscriptEntry = (channel: LiteratureChannel, enabled: boolean) => (
    <LiteratureManuscriptEntry readonlyContextItems={cardFields[channel]}
      literatureId={entryId} channel={channel} {...(analysisProject ? { projectId: analysisProject } : {})} registry={registry} enabled={enabled} archived={channel === "literature_outline" && archived} entityTitle={textOf(entry?.title)}
      active={channel === activeChannel} onOpen={(open) => openChannel(channel, open)}
      contextMarkdown={literatureContextStructure(language, detail?.readContext as Row | undefined, channel)}
      onFeedback={(feedback) => say(feedback.severity, workspaceMessage(language, feedback.message), feedback.operation)} onReloadDetail={(id) => reload(id)}
    />
  );

  const projectClosed = closesGeneration(readOnly);
  // Why a card's "打开编辑器" and "AI分析" (and for a closed project its generation) are disabled, when the entry takes no writes.
  const readOnlyActions = readOnly && <p className="muted" data-testid="literature-readonly-reason">{t(READ_ONLY_ACTIONS[readOnly])}</p>;

  return (
    <section className="literature-detail page-card" aria-label={t("literatureDetailsTitle")} data-testid="literature-detail">
      <h2>{t("literatureDetailsTitle")}</h2>
      {!entry ? <p className="muted">{detailError ?? t("literatureSelectEmpty")}</p> : replaced ? <RecordBeingRead title={pickedTitle} error={detailError} /> : (
        <>
          <div className="button-row literature-detail__actions">
            <button type="button" className="secondary-button" title={tx("viewTitle")} disabled={!management?.capabilities.canViewBaseDetail} onClick={() => void viewFirst()}>{t("view")}</button>
            {archived && <button type="button" className="secondary-button" disabled={archiving} onClick={() => void setArchived(false)}>{tx("restore")}</button>}
            <button type="button" className="secondary-button" data-testid="literature-edit" disabled={!management?.capabilities.canEditMetadata} onClick={() => void openEditor("edit")}>{t("edit")}</button>
          </div>
          <h3 data-testid="literature-detail-title">{textOf(intro.title ?? entry.title) || tx("untitled")}</h3>
          {detailError && <p role="alert">{detailError}</p>}
          {(readOnlyNotice || notice) && <p role="status" data-testid="literature-degradation">{readOnlyNotice ? t(readOnlyNotice) : tx(notice!)}</p>}
          {archived && <p>{tx("archiveStatus")}: <span className="page-badge">{tx("archivedBadge")}</span></p>}
          <dl className="literature-intro page-dl">
            <div><dt>{tx("authors")}</dt><dd data-testid="literature-detail-authors">{authorsDisplay(language, entry)}</dd></div>
            <div><dt>{tx("year")}</dt><dd>{textOf(intro.year ?? entry.year) || tx("notFilled")}</dd></div>
            <div><dt>{tx("project")}</dt><dd data-testid="literature-detail-project">{relationText()}</dd></div>
            <div><dt>{tx("type")}</dt><dd>{[entry.publicationType ? vocabularyLabel(language, "publicationType", textOf(entry.publicationType)) : "", textOf(intro.venue ?? entry.venue)].filter(Boolean).join(" · ") || tx("notFilled")}</dd></div>
            <div><dt>{tx("doiUrl")}</dt><dd>{textOf(intro.doi ?? entry.doi) || textOf(intro.url ?? entry.url) || tx("notFilled")}</dd></div>
            <div><dt>{tx("importance")}</dt><dd>{entry.importance ? vocabularyLabel(language, "importance", textOf(entry.importance)) : tx("notFilled")}</dd></div>
            <div><dt>{tx("keywords")}</dt><dd>{(Array.isArray(entry.keywords) ? (entry.keywords as string[]) : []).slice(0, 6).join("、") || tx("notFilled")}</dd></div>
          </dl>

          <section className="literature-card-section page-card page-card--inset" data-testid="literature-outline-card">
            <header className="page-card__header"><h3>{tx("outlineSection")}</h3></header>
            <dl className="page-dl">
              {cardFields.literature_outline.map((field) => <div key={field.label}><dt>{field.label}</dt><dd>{value(field.value)}</dd></div>)}
            </dl>
            <div className="button-row">
              <button type="button" className="secondary-button" data-testid="literature-generate-outline" disabled={!detail || archived || projectClosed} onClick={() => void startGeneration("outline")}>{t("literatureGenerateResultFromOutline")}</button>
              {manuscriptEntry("literature_outline", !!management?.capabilities.canOpenOutline)}
            </div>
            {readOnlyActions}
          </section>

          <section className="literature-card-section page-card page-card--inset" data-testid="literature-notes-card">
            <header className="page-card__header"><h3>{tx("notesTitle")}</h3><button type="button" className="secondary-button" data-testid="literature-notes-edit" onClick={() => void openNotes()}>{tx("edit")}</button></header>
            <dl className="page-dl">
              {cardFields.dedicated_notes.map((field) => <div key={field.label}><dt>{field.label}</dt><dd>{value(field.value)}</dd></div>)}
            </dl>
            <div className="button-row">
              <button type="button" className="secondary-button" data-testid="literature-generate-notes" disabled={projectClosed} onClick={() => void startGeneration("notes")}>{t("literatureGenerateResultFromProjectNote")}</button>
              {manuscriptEntry("dedicated_notes", !!management?.capabilities.canOpenNotes)}
            </div>
            {readOnlyActions}
          </section>

          <section className="literature-paths page-card page-card--inset">
            <button type="button" className="page-toggle" aria-expanded={pathPanelOpen} data-testid="literature-paths-toggle" onClick={() => setPathPanelOpen((open) => !open)}>{tx("pathRecords")}</button>
            {pathPanelOpen && (
              <div className="literature-paths__body" data-testid="literature-paths">
                <div className="button-row">
                  <button type="button" className="secondary-button" disabled={!detail} data-testid="literature-path-add" onClick={addPath}>{tx("addPathRecord")}</button>
                  {needsRetry && <button type="button" className="secondary-button" disabled={provisioning} onClick={() => void retryProvisioning()}>{tx("retryProvisioning")}</button>}
                </div>
                {!detail ? <p className="muted">{tx("pathDetailUnavailable")}</p> : fileRefs.length === 0 ? <p className="muted">{tx("noPathRecords")}</p> : (
                  <ul className="literature-path-list page-card-list">
                    {fileRefs.map((ref) => {
                      const folder = isDefaultFolder(ref);
                      return (
                        <li key={String(ref.id)} className="literature-path-row" data-testid="literature-path-row">
                          <strong>{folder ? tx("workspaceFolder") : textOf(ref.title)}</strong>
                          <span className="literature-path-row__path" title={textOf(ref.path)}>{textOf(ref.pathSummary)}</span>
                          {!folder && ref.description ? <span className="literature-path-row__description">{textOf(ref.description)}</span> : null}
                          <FileRefPathActions path={textOf(ref.path)} resourceKind={ref.resourceKind === "folder" ? "folder" : "file"} openKind={fileRefService.resolveFileRefOpenKind(ref.fileType, ref.path)}
                            labels={{ open: tx("open"), reveal: tx("reveal"), copy: tx("copyPath") }} onResult={onFileAction} />
                          {!folder && (
                            <span className="button-row">
                              <button type="button" className="secondary-button" onClick={() => editPath(ref)}>{tx("edit")}</button>
                              <button type="button" className="secondary-button" data-testid="literature-path-delete" onClick={() => void deletePath(ref)}>{tx("delete")}</button>
                            </span>
                          )}
                        </li>
                      );
                    })}
                  </ul>
                )}
                {pathEditor && <PathEditor form={pathEditor.form} saving={saving} error={pathEditor.error} onChange={(form) => setPathEditor({ ...pathEditor, form })} onSave={() => void savePath()} onClose={() => setPathEditor(undefined)} onPicked={onPicked} />}
              </div>
            )}
          </section>
        </>
      )}
    </section>
  );
}
