// The routine editor's form of a research routine and the record a save sends from it.
import type { PlanningRecord } from "../../data/planning/envelope";
import { editedRecord, type RecordFieldsOfForm } from "../planning-kit/formEdit";
import type { RoutineForm } from "./taskLabels";

export const emptyRoutineForm = (projectId: string | undefined): RoutineForm => ({
  title: "", description: "", frequency: "daily", targetType: "count", targetCount: "1", targetDescription: "", projectId: projectId ?? "", isActive: true, startDate: "", endDate: "",
});

export const routineFormOf = (r: PlanningRecord): RoutineForm => ({
  id: r.id, title: String(r.title ?? ""), description: String(r.description ?? ""), frequency: String(r.frequency ?? "daily"), targetType: String(r.targetType ?? "count"),
  targetCount: String(r.targetCount ?? "1"), targetDescription: String(r.targetDescription ?? ""), projectId: String(r.projectId ?? ""), isActive: r.isActive !== false,
  startDate: String(r.startDate ?? ""), endDate: String(r.endDate ?? ""),
});

/** The record of a form; blank optional fields are named without a value (left out, or cleared on an edit). */
export function routineRecordOf(r: RoutineForm): Record<string, unknown> {
  return {
    title: r.title.trim(), description: r.description.trim() || undefined, frequency: r.frequency, targetType: r.targetType,
    targetCount: r.targetType === "count" ? Number(r.targetCount) : undefined, targetDescription: r.targetType === "description" ? r.targetDescription : undefined,
    projectId: r.projectId || undefined, isActive: r.isActive, startDate: r.startDate || undefined, endDate: r.endDate || undefined,
  };
}

// A changed target type writes the target of the new type and clears the other one.
const ROUTINE_FIELDS: RecordFieldsOfForm<RoutineForm> = {
  id: [], error: [], saveError: [], title: ["title"], description: ["description"], frequency: ["frequency"], targetType: ["targetType", "targetCount", "targetDescription"],
  targetCount: ["targetCount"], targetDescription: ["targetDescription"], projectId: ["projectId"], isActive: ["isActive"], startDate: ["startDate"], endDate: ["endDate"],
};

/**
 * What saving an opened routine stores: only the fields the person changed, so the target of the
 * type the form does not show, and texts the form would trim, stay as stored.
 */
export const routineEditOf = (r: RoutineForm, opened: RoutineForm): Record<string, unknown> => editedRecord(routineRecordOf(r), r, opened, ROUTINE_FIELDS);
