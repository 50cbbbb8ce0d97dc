// Saving a project from the editor and its confirmed delete.
import { refreshEventFromFeedback } from "../../data/refreshEvents";
import { errorText, type WriteFeedback } from "../../data/writeFeedback";
import { useRef } from "react";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import { leadingCode, type RefusalOptions } from "../../shell/refusal";
import { planningService } from "../../services/planningFacade";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { namedUnlessOpen } from "../planning-kit/dialogAnswers";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { cancelledFeedback, reportRefusal, reportWrite, runWrite } from "../planning-kit/writeReport";
import { projectDeleteImpacts, projectEditOf, projectRecordOf } from "./projectEditor";
import { PAGE, DELETE_NOTE, withMessage, type ProjectsPageState } from "./useProjectsPage";

export type ProjectWrites = ReturnType<typeof useProjectWrites>;

/** The update's project entity named as archived: it has left the lists, so its answer stays with the page. */
const archivedIn = (feedback: WriteFeedback, id: string): WriteFeedback => ({
  ...feedback,
  affectedEntities: feedback.affectedEntities.map((entity) => (entity.type === "project" && entity.id === id ? { ...entity, relation: "archived" } : entity)),
});

// The guard's words for a project it will not write: deleted or archived (unavailable), or missing.
const PROJECT_REFUSED = new Set(["PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND"]);

/**
 * What a refused project write found of its project on a fresh read: deleted, or archived (by another
 * window meanwhile); nothing when the guard did not refuse the project or the read itself failed.
 */
async function projectRefusedAs(failure: unknown, id: string | undefined): Promise<"gone" | "archived" | undefined> {
  const code = leadingCode(errorText(failure));
  if (!id || !code || !PROJECT_REFUSED.has(code)) return undefined;
  return projectFoundAs(id);
}

/** The project on a fresh read: deleted, archived, or neither (also when the read itself failed). */
async function projectFoundAs(id: string): Promise<"gone" | "archived" | undefined> {
  const project = await planningService.getProjectById(id).catch(() => null);
  if (project === undefined) return "gone";
  return project && (project.archivedAt || project.status === "archived") ? "archived" : undefined;
}

/** A refused write's options for a project found deleted or archived, in the act's own words. */
const foundOptions = (found: "gone" | "archived" | undefined, archived: string): RefusalOptions =>
  found === "gone" ? { gone: true } : found === "archived" ? { known: archived } : {};

export function useProjectWrites(page: ProjectsPageState) {
  const { t, requestConfirmation, base, summaries, editor, setEditor, saving, setSaving, reload, choose, projects, chosenRef } = page;
  // The dialog as drawn, for an answer that asks whether the dialog it came from is still open.
  const shown = useRef(editor);
  shown.current = editor;
  const stillOpen = (own: Turn) => shown.current?.turn === own;

  // The reload after a write is not part of the write: its failure is the page's reload error and
  // leaves the reported outcome standing.
  const reloadAfter = (feedback: WriteFeedback) => reload(refreshEventFromFeedback(feedback, { source: PAGE }));

  const save = async () => {
    if (!editor || saving) return;
    const form = editor.form;
    if (!form.name.trim()) return;
    setSaving(true);
    setEditor((e) => e && { ...e, error: undefined });
    const existing = editor.id ? projects.find((p) => p.id === editor.id) : undefined;
    const operation = editor.id ? "planning.updateProject" : "planning.createProject";
    // An archived project leaves the list it was saved from: the answer belongs to the page, and says where it went.
    const archiving = !!existing && form.status === "archived" && existing.status !== "archived";
    const own = editor.turn;
    try {
      let feedback: WriteFeedback;
      try {
        const result = editor.id
          ? await planningService.updateProject(editor.id, editor.opened ? projectEditOf(form, editor.opened, existing) : projectRecordOf(form, existing))
          : await planningService.createProject({ ...projectRecordOf(form), orderIndex: projects.length });
        feedback = result.data
          ? withMessage(archiving ? archivedIn(result.feedback, result.data.id) : result.feedback, "success", t(archiving ? "projectArchived" : editor.id ? "projectSaved" : "projectCreated"))
          : withMessage(result.feedback, "warning", t("projectSaveSkipped"));
        reportWrite(feedback, PAGE, archiving && result.data ? undefined : result.data?.id ?? editor.id);
        // The new project is chosen only while the person opened nothing and chose no project since.
        if (result.data && !editor.id && own()) choose(result.data.id);
        // Nothing to update: the project was deleted meanwhile; the dialog keeps what was typed and says so.
        setEditor(result.data || !editor.id ? closingOwn(own) : changingOwn(own, (open) => ({ ...open, error: t("projectSaveGone") })));
      } catch (error) {
        // The dialog stays open with everything the user typed, and says why; closed meanwhile, the
        // feedback alone says it, naming the project.
        const found = await projectRefusedAs(error, editor.id);
        const text = reportRefusal(error, operation, PAGE, editor.id, t, {
          goneSaid: t("projectSaveGone"), ...foundOptions(found, t("projectSaveArchived")),
          said: namedUnlessOpen(t, stillOpen(own), editor.opened?.name || form.name),
        });
        setEditor(changingOwn(own, (open) => ({ ...open, error: text })));
        return;
      }
      await reloadAfter(feedback);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id) return;
    const { turn } = editor;
    const target = projects.find((p) => p.id === editor.id);
    // Deleted or archived meanwhile (the lists no longer hold it): the dialog keeps what was typed and says which; nothing is asked.
    if (!target) {
      const found = await projectFoundAs(editor.id);
      return setEditor(changingOwn(turn, (open) => ({ ...open, error: t(found === "archived" ? "projectDeleteArchived" : "projectDeleteGone") })));
    }
    const impacts = projectDeleteImpacts(summaries[target.id], base?.planItemsByProjectId[target.id]);
    const impactLines = impacts.map((impact) => `${t(impact.key)}: ${impact.count}`);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: target.title }, summary: t("deleteProjectConfirmBody"),
      affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: impact.key, entityId: target.id, title: impactLines[index] as string, severity: "warning" })),
      warnings: [t("deleteProjectRestoreUnsupportedHint"), t("projectDeleteCrossModuleWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteProject", t("projectDeleteCancelled")), PAGE);
      return;
    }
    let feedback: WriteFeedback;
    setEditor(changingOwn(turn, (open) => ({ ...open, error: undefined })));
    try {
      const result = await planningService.deleteProject(target.id, { note: DELETE_NOTE });
      if (result.data) {
        feedback = withMessage(withMessage(result.feedback, "success", t("deleteProjectSuccess")), "warning", t("deleteProjectRestoreUnsupportedHint"));
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "project", entityId: target.id, title: target.title, summary: t("deleteProject"), description: target.description, riskLevel: "critical",
          impactSummary: impactLines, notRestorableText: t("deleteProjectRestoreUnsupportedHint"),
          trailNotSaved: t("projectDeleteTrailNotSaved"), auditWarningCode: "project_delete_audit_trail_failed",
        }, t);
        // Another project is chosen only when the person is still on the one deleted.
        if (chosenRef.current === target.id) choose(projects.find((p) => p.id !== target.id)?.id);
        setEditor(closingOwn(turn));
      } else {
        feedback = withMessage(result.feedback, "warning", t("deleteProjectSkipped"));
      }
      reportWrite(feedback, PAGE);
    } catch (error) {
      // Refused: the editor it was asked from stays open and says why; left, the feedback names the project.
      const found = await projectRefusedAs(error, target.id);
      const text = reportRefusal(error, "planning.deleteProject", PAGE, target.id, t, {
        act: "delete", goneSaid: t("projectDeleteGone"), ...foundOptions(found, t("projectDeleteArchived")), said: namedUnlessOpen(t, stillOpen(turn), target.title),
      });
      setEditor(changingOwn(turn, (open) => ({ ...open, error: text })));
      return;
    }
    await reloadAfter(feedback);
  };

  /**
   * Returns the chosen archived project to work and keeps it chosen, now as the shared selection too
   * while the person is still on it. True when it was restored; a refusal's sentence goes to `onRefused` too.
   */
  const restore = async (id: string, onRefused?: (text: string) => void): Promise<boolean> => {
    if (saving) return false;
    setSaving(true);
    try {
      const result = await runWrite("planning.restoreProject", PAGE, id, () => planningService.restoreProject(id), {
        success: t("projectRestored"), skipped: t("projectRestoreSkipped"),
      }, { t, act: "restore", optionsOf: async (failure) => ((await projectRefusedAs(failure, id)) === "gone" ? { gone: true } : {}), ...(onRefused ? { onRefused } : {}) });
      if (!result) return false;
      if (result.data && chosenRef.current === id) setSharedProjectSelection(id);
      await reloadAfter(result.feedback);
      return !!result.data;
    } finally {
      setSaving(false);
    }
  };

  return { save, remove, restore };
}
