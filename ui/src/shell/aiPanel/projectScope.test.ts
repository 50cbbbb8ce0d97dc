import { describe, expect, it } from "vitest";
import { chooseInitialProject, LAST_PROJECT_KEY, OTHER_SCOPE, rememberProject, sortProjectsByTitle, usableProjectId, type ScopeProject } from "./projectScope";

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(initial));
  return {
    get length() { return map.size; },
    clear: () => map.clear(),
    getItem: (key) => map.get(key) ?? null,
    key: (index) => [...map.keys()][index] ?? null,
    removeItem: (key) => void map.delete(key),
    setItem: (key, value) => void map.set(key, value),
  };
}

const project = (id: string, updatedAt: string, active = true, title = id): ScopeProject => ({ id, title, updatedAt, active });
const projects = [
  project("p-old", "2026-01-01T00:00:00.000Z"),
  project("p-b", "2026-06-01T00:00:00.000Z"),
  project("p-a", "2026-06-01T00:00:00.000Z"),
  project("p-archived", "2026-12-01T00:00:00.000Z", false),
];

describe("choosing the project scope on opening", () => {
  it.each([
    ["a stored active project is kept", "p-old", "p-old", "p-old"],
    ["a stored archived project gives the most recently updated active one (ties by id) and is forgotten", "p-archived", "p-a", null],
    ["a stored project that no longer exists is forgotten", "p-gone", "p-a", null],
    ["without a stored project the most recent active one is chosen and nothing is stored", undefined, "p-a", null],
  ])("%s", (_name, stored, chosen, storedAfter) => {
    const storage = memoryStorage(stored === undefined ? {} : { [LAST_PROJECT_KEY]: stored });
    expect(chooseInitialProject(projects, storage)).toBe(chosen);
    expect(storage.getItem(LAST_PROJECT_KEY)).toBe(storedAfter);
  });

  it("chooses no project when none is active, forgetting a stored one", () => {
    const storage = memoryStorage({ [LAST_PROJECT_KEY]: "p-archived" });
    expect(chooseInitialProject([project("p-archived", "2026-12-01T00:00:00.000Z", false)], storage)).toBe("");
    expect(storage.getItem(LAST_PROJECT_KEY)).toBeNull();
  });

  it("remembers later choices of an active project only", () => {
    const storage = memoryStorage();
    rememberProject("p-archived", projects, storage);
    expect(storage.getItem(LAST_PROJECT_KEY)).toBeNull();
    rememberProject("p-b", projects, storage);
    expect(storage.getItem(LAST_PROJECT_KEY)).toBe("p-b");
  });

  it("treats no project and the other option as no usable scope", () => {
    expect(usableProjectId("", projects)).toBeNull();
    expect(usableProjectId(OTHER_SCOPE, projects)).toBeNull();
    expect(usableProjectId("p-b", projects)).toBe("p-b");
  });

  it("lists projects by title", () => {
    expect(sortProjectsByTitle([project("1", "", true, "Zeta"), project("2", "", true, "alpha"), project("3", "", true, "Beta")]).map((p) => p.title)).toEqual(["alpha", "Beta", "Zeta"]);
  });
});
