// The task editor's form of a task and the record a save sends from it.
import { optionalFields } from "../../data/editPatch";
import type { Row } from "../../data/row";
import type { TaskDisplay } from "../../services/planningSummaries";
import { editedRecord, type RecordFieldsOfForm } from "../planning-kit/formEdit";
import type { TaskForm } from "./taskLabels";
import { captureStateOfDates } from "./tasksModel";

/** The form a task opens with: the time label field shows the label the card shows, "Unscheduled" as empty. */
export const taskFormOf = (task: TaskDisplay): TaskForm => ({
  title: task.title, description: task.description, projectId: task.projectId, routeNodeId: task.routeNodeId, timeLabel: task.timeLabel === "Unscheduled" ? "" : task.timeLabel,
  startDate: task.startDate, endDate: task.endDate, status: task.planningStatus || "todo", priority: task.priority === "critical" ? "high" : task.priority || "medium",
  acceptanceCriteria: task.acceptanceCriteria, resultNote: task.resultNote, researchTraceDisplayChecked: false, taskType: task.taskType,
});

/** The record a new task is created with; blank fields are left out. */
export function taskRecordOf(f: TaskForm): Row {
  return {
    projectId: f.projectId, title: f.title.trim(), taskType: f.taskType, priority: f.priority, status: f.status, timeBucket: "none", captureState: captureStateOfDates(f.startDate, f.endDate),
    ...optionalFields({ routeNodeId: f.routeNodeId, description: f.description, scheduledDate: f.startDate, dueDate: f.endDate, acceptanceCriteria: f.acceptanceCriteria, timeLabel: f.timeLabel, resultNote: f.resultNote }, "create"),
  };
}

const TASK_FIELDS: RecordFieldsOfForm<TaskForm> = {
  title: ["title"], description: ["description"], projectId: ["projectId"], routeNodeId: ["routeNodeId"], timeLabel: ["timeLabel"],
  startDate: ["scheduledDate", "captureState"], endDate: ["dueDate", "captureState"], status: ["status"], priority: ["priority"],
  acceptanceCriteria: ["acceptanceCriteria"], resultNote: ["resultNote"], researchTraceDisplayChecked: [], taskType: ["taskType"],
};

/**
 * What saving an opened task stores: only the fields the person changed, an emptied one cleared. The
 * type the form shows for one it does not know, the time bucket, the capture state and a shown
 * computed time label stay as stored unless their form field changed.
 */
export function taskEditOf(f: TaskForm, opened: TaskForm): Row {
  const record = {
    projectId: f.projectId, title: f.title.trim(), taskType: f.taskType, priority: f.priority, status: f.status, captureState: captureStateOfDates(f.startDate, f.endDate),
    ...optionalFields({ routeNodeId: f.routeNodeId, description: f.description, scheduledDate: f.startDate, dueDate: f.endDate, acceptanceCriteria: f.acceptanceCriteria, timeLabel: f.timeLabel, resultNote: f.resultNote }, "edit"),
  };
  return editedRecord(record, f, opened, TASK_FIELDS);
}
