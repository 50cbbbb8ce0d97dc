// The panel's project scope: the projects to choose from, the "other" option, and the remembered
// last project in the web view's local storage.
import { localStore } from "../../data/storage";

export const LAST_PROJECT_KEY = "vorlix.ai.last-selected-project.v1";
export const OTHER_SCOPE = "__other_scope__";

export interface ScopeProject {
  id: string;
  title: string;
  updatedAt: string;
  /** Neither deleted nor archived: only such a project is chosen on its own or remembered. */
  active: boolean;
}

/** The select's value: "" (no project), a project id, or the "other" option. */
export type ProjectScope = string;

/** Sorted by title with the locale's comparison (ids break ties so the order is stable). */
export function sortProjectsByTitle(projects: readonly ScopeProject[]): ScopeProject[] {
  return [...projects].sort((a, b) => a.title.localeCompare(b.title) || compareText(a.id, b.id));
}

/** The project the scope stands for, or null for no project and for the "other" option. */
export function usableProjectId(scope: ProjectScope, projects: readonly ScopeProject[]): string | null {
  if (scope === "" || scope === OTHER_SCOPE) return null;
  return projects.some((project) => project.id === scope) ? scope : null;
}

/**
 * The first choice once the projects are loaded: the stored last project if it is still active, else
 * the most recently updated active project (ties by id). A stored id that is not chosen is forgotten.
 */
export function chooseInitialProject(projects: readonly ScopeProject[], storage: Storage | undefined = localStore()): string {
  const stored = readStored(storage);
  const active = projects.filter((project) => project.active);
  let chosen = stored !== null && active.some((project) => project.id === stored) ? stored : "";
  if (chosen === "" && active.length > 0) {
    chosen = [...active].sort((a, b) => updatedOrder(b, a) || compareText(a.id, b.id))[0]!.id;
  }
  if (stored !== null && stored !== chosen) {
    try {
      storage?.removeItem(LAST_PROJECT_KEY);
    } catch {
      // A storage that refuses leaves the key; the next choice overwrites it.
    }
  }
  return chosen;
}

/** Stores a chosen project when it is one the panel could choose itself. */
export function rememberProject(projectId: string, projects: readonly ScopeProject[], storage: Storage | undefined = localStore()): void {
  if (!projects.some((project) => project.id === projectId && project.active)) return;
  try {
    storage?.setItem(LAST_PROJECT_KEY, projectId);
  } catch {
    // Remembering is a convenience; a full or blocked storage only loses it.
  }
}

function readStored(storage: Storage | undefined): string | null {
  try {
    return storage?.getItem(LAST_PROJECT_KEY) ?? null;
  } catch {
    return null;
  }
}

const compareText = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

/** Update times compared as times; one that cannot be read is the oldest. */
function updatedOrder(a: ScopeProject, b: ScopeProject): number {
  const ta = Date.parse(a.updatedAt);
  const tb = Date.parse(b.updatedAt);
  if (Number.isNaN(ta) || Number.isNaN(tb)) return Number.isNaN(ta) === Number.isNaN(tb) ? 0 : Number.isNaN(ta) ? -1 : 1;
  return ta - tb;
}
