// The panel's selection frozen into a call attempt, so reopening a conversation restores the
// project, context detail and objects it was last asked with. The thread adds the entry to the
// attempt's context source refs; the panel only reads it back.
import type { AiContextDetail, AiPanelSlotState, AiSelectedObject } from "./slotContract";
import type { Row } from "../../data/row";

export const PANEL_SELECTION_FIELD = "aiPanelSelection";

export interface FrozenPanelContext { projectId: string | null; contextDetail: AiContextDetail; objects: AiSelectedObject[] }

const DETAILS: readonly AiContextDetail[] = ["MINIMAL", "BRIEF", "STANDARD", "DETAILED"];

/** The context source entry that records the panel's selection for one call. */
export function panelSelectionSourceRef(state: Pick<AiPanelSlotState, "projectId" | "contextDetail" | "selectedObjects">): Row {
  return {
    field: PANEL_SELECTION_FIELD,
    projectId: state.projectId,
    contextDetail: state.contextDetail,
    objects: state.selectedObjects.map(({ type, id, label }) => ({ type, id, label })),
  };
}

function readEntry(entry: unknown): FrozenPanelContext | null {
  const row = entry as Row | null;
  if (!row || typeof row !== "object" || row.field !== PANEL_SELECTION_FIELD) return null;
  const detail = DETAILS.includes(row.contextDetail as AiContextDetail) ? (row.contextDetail as AiContextDetail) : "STANDARD";
  const objects = (Array.isArray(row.objects) ? (row.objects as Row[]) : [])
    .filter((object) => object && typeof object.type === "string" && typeof object.id === "string")
    .map((object) => ({ type: object.type as string, id: object.id as string, label: typeof object.label === "string" ? object.label : (object.id as string) }));
  return { projectId: typeof row.projectId === "string" && row.projectId !== "" ? row.projectId : null, contextDetail: detail, objects };
}

/** The selection of the latest call attempt (by start time, then id) that recorded one. */
export function latestFrozenContext(snapshot: Row): FrozenPanelContext | null {
  const attempts = Array.isArray(snapshot.callAttempts) ? [...(snapshot.callAttempts as Row[])] : [];
  attempts.sort((a, b) => String(b.startedAt ?? "").localeCompare(String(a.startedAt ?? "")) || String(b.id ?? "").localeCompare(String(a.id ?? "")));
  for (const attempt of attempts) {
    const refs = Array.isArray(attempt.contextSourceRefs) ? attempt.contextSourceRefs : [];
    for (const entry of refs) {
      const frozen = readEntry(entry);
      if (frozen) return frozen;
    }
  }
  return null;
}
