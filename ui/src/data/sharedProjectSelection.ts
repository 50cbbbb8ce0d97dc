// The project every planning page starts from, kept in local storage; storage failures are ignored.
import { localStore } from "./storage";

const KEY = "tessary.sharedCurrentProjectSelection";

export function readSharedProjectSelection(): string | undefined {
  try {
    const value = localStore()?.getItem(KEY)?.trim();
    return value ? value : undefined;
  } catch {
    return undefined;
  }
}

export function setSharedProjectSelection(id: string): string | undefined {
  const trimmed = id.trim();
  if (!trimmed) return readSharedProjectSelection();
  try {
    localStore()?.setItem(KEY, trimmed);
  } catch {
    // The choice still applies to this page.
  }
  return trimmed;
}

export function clearSharedProjectSelection(): void {
  try {
    localStore()?.removeItem(KEY);
  } catch {
    // Nothing to clear.
  }
}

/** The stored project when it still exists, else the first project (stored), else none. */
export function ensureSharedProjectSelection(projects: readonly { id: string }[]): string | undefined {
  const stored = readSharedProjectSelection();
  if (stored && projects.some((p) => p.id === stored)) return stored;
  const first = projects[0]?.id;
  if (first) return setSharedProjectSelection(first);
  clearSharedProjectSelection();
  return undefined;
}
