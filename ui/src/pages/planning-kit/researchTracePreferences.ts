// Research trace display preferences: one database row per pinned or hidden record, written
// through the generic record commands whatever the data-source mode.
import { nowIso } from "../../data/clock";
import { publishRefreshEvent, newRefreshEventId } from "../../data/refreshEvents";
import { call } from "../../bridge/bridge";
import { checkboxPreferenceAction, TRACE_TARGET_TYPES, type TraceVisibility } from "../projects/researchTraceModel";

const TABLE = "research_trace_event_preferences";

export interface TracePreferenceRow {
  id: string; project_id: string; target_type: string; target_id: string; visibility: string; note?: string | null;
  created_at: string; updated_at: string; deleted_at: string | null;
}

export const preferenceId = (projectId: string, targetType: string, targetId: string): string => `research-trace-preference:${projectId}:${targetType}:${targetId}`;

function validateProject(projectId: string): void {
  if (!projectId.trim()) throw new Error("Research trace preference projectId is required.");
}

function validate(projectId: string, targetType: string, targetId: string, visibility?: string): void {
  validateProject(projectId);
  if (!targetId.trim()) throw new Error("Research trace preference targetId is required.");
  if (!(TRACE_TARGET_TYPES as readonly string[]).includes(targetType)) throw new Error(`Research trace preference targetType is not supported: ${targetType}.`);
  if (visibility !== undefined && visibility !== "pinned" && visibility !== "hidden" && visibility !== "auto") {
    throw new Error(`Research trace preference visibility is not supported: ${visibility}.`);
  }
}

function announce(operation: string): void {
  publishRefreshEvent({
    id: newRefreshEventId(), keys: ["researchTrace.changed"], affectedEntities: [], affectedScopes: [], source: "projectResearchTracePreferenceService",
    operation, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
  });
}

export async function listTracePreferences(projectId: string): Promise<TracePreferenceRow[]> {
  validateProject(projectId);
  const rows = await call<TracePreferenceRow[]>("db_list_records", { tableName: TABLE });
  return rows.filter((row) => row.project_id === projectId && !row.deleted_at);
}

export async function getTracePreference(projectId: string, targetType: string, targetId: string): Promise<TracePreferenceRow | undefined> {
  validate(projectId, targetType, targetId);
  return (await call<TracePreferenceRow | null>("db_get_record", { tableName: TABLE, id: preferenceId(projectId, targetType, targetId) })) ?? undefined;
}

export async function setTracePreference(projectId: string, targetType: string, targetId: string, visibility: TraceVisibility | "auto", note?: string): Promise<void> {
  validate(projectId, targetType, targetId, visibility);
  const id = preferenceId(projectId, targetType, targetId);
  const now = nowIso();
  if (visibility === "auto") {
    await call("db_soft_delete_record", { tableName: TABLE, id, updatedAt: now, deletedAt: now });
    await call("db_hard_delete_record", { tableName: TABLE, id });
    announce("researchTrace.preference.reset");
    return;
  }
  const existing =
    (await call<TracePreferenceRow | null>("db_get_record", { tableName: TABLE, id })) ??
    (await call<TracePreferenceRow | null>("db_get_deleted_record", { tableName: TABLE, id }));
  const row: TracePreferenceRow = existing
    ? { ...existing, visibility, note: note ?? null, updated_at: now, deleted_at: null }
    : { id, project_id: projectId, target_type: targetType, target_id: targetId, visibility, note: note ?? null, created_at: now, updated_at: now, deleted_at: null };
  await call("db_save_record", { tableName: TABLE, record: row });
  const stored = await call<TracePreferenceRow | null>("db_get_record", { tableName: TABLE, id });
  if (!stored || stored.visibility !== visibility) {
    throw new Error(visibility === "pinned" ? "Research trace pin operation did not create a preference." : "Research trace hide operation did not create a preference.");
  }
  announce("researchTrace.preference.set");
}

/** Stores a "Show in project research trace" checkbox: back to the default, or an explicit choice. */
export function saveTraceCheckbox(projectId: string, targetType: string, targetId: string, defaultDisplayed: boolean, checked: boolean): Promise<void> {
  const action = checkboxPreferenceAction(defaultDisplayed, checked);
  return setTracePreference(projectId, targetType, targetId, action === "reset" ? "auto" : action);
}
