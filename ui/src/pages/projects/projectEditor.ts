// The project editor's form, the record it stores, and the known impact of deleting a project.
import { optionalFields } from "../../data/editPatch";
import type { TextKey } from "../../i18n/types";
import type { PlanItems } from "../../services/planningPageModels";
import type { ProjectDisplay, ProjectOverviewSummary } from "../../services/planningSummaries";
import { editedRecord, type RecordFieldsOfForm } from "../planning-kit/formEdit";

export const PROJECT_STATUSES = ["planned", "in_progress", "blocked", "completed", "archived"] as const;
export const PROJECT_PRIORITIES = ["low", "medium", "high", "critical"] as const;
const STORED_STATUS: Record<string, string> = { planned: "planning", in_progress: "active", blocked: "paused", completed: "completed", archived: "archived" };

export interface ProjectForm {
  name: string; description: string; significance: string; objective: string; methodSummary: string; expectedOutputs: string; keyQuestions: string;
  priority: string; status: string; progress: string;
}

export const emptyProjectForm = (): ProjectForm => ({
  name: "", description: "", significance: "", objective: "", methodSummary: "", expectedOutputs: "", keyQuestions: "", priority: "medium", status: "planned", progress: "0",
});

export const projectFormOf = (p: ProjectDisplay): ProjectForm => ({
  name: p.title, description: p.description, significance: p.significance, objective: p.objective, methodSummary: p.methodSummary, expectedOutputs: p.expectedOutputs,
  keyQuestions: p.keyQuestions.join("\n"), priority: (PROJECT_PRIORITIES as readonly string[]).includes(p.priority) ? p.priority : "medium", status: p.status,
  progress: String(p.progress),
});

/** Clear empties the texts only; priority, status and progress stay as chosen. */
export const clearedProjectForm = (form: ProjectForm): ProjectForm => ({
  ...form, name: "", description: "", significance: "", objective: "", methodSummary: "", expectedOutputs: "", keyQuestions: "",
});

/** The planning record of a form: the stored priority knows no "critical" and statuses use the planning names. */
export function projectRecordOf(form: ProjectForm, existing?: ProjectDisplay): Record<string, unknown> {
  const questions = form.keyQuestions.split("\n").map((q) => q.trim()).filter((q) => q !== "");
  const progress = Math.min(100, Math.max(0, Math.round(Number(form.progress) || 0)));
  const record: Record<string, unknown> = {
    title: form.name.trim(), description: form.description.trim(), objective: form.objective.trim(),
    priority: form.priority === "critical" ? "high" : form.priority, status: STORED_STATUS[form.status] ?? "planning", progress,
    customFields: {
      ...(existing?.customFields ?? {}), significance: form.significance.trim(), methodSummary: form.methodSummary.trim(), expectedOutputs: form.expectedOutputs.trim(),
      keyQuestions: questions,
    },
  };
  if (questions[0] !== undefined) record.purposeAndQuestion = questions[0];
  return record;
}

const PROJECT_FIELDS: RecordFieldsOfForm<ProjectForm> = {
  name: ["title"], description: ["description"], objective: ["objective"], priority: ["priority"], status: ["status"], progress: ["progress"],
  significance: ["customFields"], methodSummary: ["customFields"], expectedOutputs: ["customFields"], keyQuestions: ["customFields", "purposeAndQuestion", "researchQuestion"],
};

/**
 * What saving an opened project stores: only the fields the person changed, an emptied one cleared.
 * The form shows the stored research question when there are no key questions, so emptying them
 * clears it too.
 */
export function projectEditOf(form: ProjectForm, opened: ProjectForm, existing: ProjectDisplay | undefined): Record<string, unknown> {
  const full = projectRecordOf(form, existing);
  const custom = { ...(existing?.customFields ?? {}) };
  const formCustom = full.customFields as Record<string, unknown>;
  for (const field of ["significance", "methodSummary", "expectedOutputs", "keyQuestions"] as const) {
    if (form[field] !== opened[field]) custom[field] = formCustom[field];
  }
  const questions = custom.keyQuestions;
  const record = {
    ...full, customFields: custom,
    ...optionalFields({ description: form.description, objective: form.objective, purposeAndQuestion: full.purposeAndQuestion }, "edit"),
    ...(Array.isArray(questions) && questions.length === 0 ? { researchQuestion: undefined } : {}),
  };
  return editedRecord(record, form, opened, PROJECT_FIELDS);
}

export interface ProjectDeleteImpact { key: TextKey; count: number }

/** The impact lines of a project delete preview, only those with a count above zero. */
export function projectDeleteImpacts(summary: ProjectOverviewSummary | undefined, plan: PlanItems | undefined): ProjectDeleteImpact[] {
  const context = summary?.researchContext;
  const impacts: ProjectDeleteImpact[] = [
    { key: "projectDeleteAffectedRoutes", count: summary?.progress.routeTotal ?? plan?.routeNodes.length ?? 0 },
    { key: "projectDeleteAffectedTasks", count: summary?.progress.taskTotal ?? plan?.tasks.length ?? 0 },
    { key: "projectDeleteAffectedReviews", count: summary?.progress.reviewTotal ?? 0 },
    {
      key: "projectDeleteAffectedContext",
      count: context ? context.experimentEvidenceCount + context.literatureEvidenceCount + context.outputEvidenceCount + context.outputGapCount : 0,
    },
    { key: "projectDeleteContextWarnings", count: context ? context.warningCount : 0 },
  ];
  return impacts.filter((impact) => impact.count > 0);
}
