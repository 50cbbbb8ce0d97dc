import { beforeEach, describe, expect, it, vi } from "vitest";
import { subscribeRefreshEvents } from "../../data/refreshEvents";

// A fake record store behind the command bridge: live and soft-deleted rows by id.
const store = vi.hoisted(() => ({ live: new Map<string, Record<string, unknown>>(), deleted: new Map<string, Record<string, unknown>>(), calls: [] as string[], dropSaves: false }));
vi.mock("../../bridge/bridge", () => ({
  call: async (cmd: string, payload: Record<string, unknown>) => {
    store.calls.push(cmd);
    const id = payload.id as string;
    switch (cmd) {
      case "db_list_records": return [...store.live.values()];
      case "db_get_record": return store.live.get(id) ?? null;
      case "db_get_deleted_record": return store.deleted.get(id) ?? null;
      case "db_save_record": {
        const row = payload.record as Record<string, unknown>;
        if (!store.dropSaves) store.live.set(row.id as string, row);
        store.deleted.delete(row.id as string);
        return row;
      }
      case "db_soft_delete_record": {
        const row = store.live.get(id);
        store.live.delete(id);
        if (row) store.deleted.set(id, { ...row, deleted_at: payload.deletedAt });
        return !!row;
      }
      case "db_hard_delete_record": return store.deleted.delete(id);
      default: throw new Error(`Command ${cmd} not found`);
    }
  },
}));

const { listTracePreferences, saveTraceCheckbox, setTracePreference } = await import("./researchTracePreferences");

beforeEach(() => {
  store.live.clear();
  store.deleted.clear();
  store.calls = [];
  store.dropSaves = false;
});

describe("research trace preferences", () => {
  it("pins, revives a soft-deleted row, and resets by a soft then a hard delete", async () => {
    const operations: string[] = [];
    const { unsubscribe } = subscribeRefreshEvents((event) => operations.push(`${event.source}:${event.operation}:${event.keys.join(",")}`));
    await setTracePreference("p", "task", "t1", "pinned", "keep");
    const id = "research-trace-preference:p:task:t1";
    expect(store.live.get(id)).toMatchObject({ project_id: "p", target_type: "task", target_id: "t1", visibility: "pinned", note: "keep", deleted_at: null });
    const createdAt = store.live.get(id)?.created_at;

    store.deleted.set(id, { ...store.live.get(id), deleted_at: "x" });
    store.live.delete(id);
    await setTracePreference("p", "task", "t1", "hidden");
    expect(store.live.get(id)).toMatchObject({ visibility: "hidden", created_at: createdAt, deleted_at: null });

    store.calls = [];
    await setTracePreference("p", "task", "t1", "auto");
    expect(store.calls).toEqual(["db_soft_delete_record", "db_hard_delete_record"]);
    expect(store.live.size + store.deleted.size).toBe(0);
    unsubscribe();
    expect(operations).toEqual([
      "projectResearchTracePreferenceService:researchTrace.preference.set:researchTrace.changed",
      "projectResearchTracePreferenceService:researchTrace.preference.set:researchTrace.changed",
      "projectResearchTracePreferenceService:researchTrace.preference.reset:researchTrace.changed",
    ]);
  });

  it.each([
    [() => setTracePreference(" ", "task", "t", "pinned"), "Research trace preference projectId is required."],
    [() => setTracePreference("p", "task", "", "pinned"), "Research trace preference targetId is required."],
    [() => setTracePreference("p", "project", "t", "pinned"), "Research trace preference targetType is not supported: project."],
    [() => setTracePreference("p", "task", "t", "shown" as never), "Research trace preference visibility is not supported: shown."],
    [() => listTracePreferences(""), "Research trace preference projectId is required."],
  ])("rejects bad input %#", async (run, message) => {
    await expect(run()).rejects.toThrow(message);
    expect(store.calls).toEqual([]);
  });

  it("fails when a pin or a hide stores nothing", async () => {
    store.dropSaves = true;
    await expect(setTracePreference("p", "route", "r", "pinned")).rejects.toThrow("Research trace pin operation did not create a preference.");
    await expect(setTracePreference("p", "route", "r", "hidden")).rejects.toThrow("Research trace hide operation did not create a preference.");
  });

  it("lists the live rows of the project and stores a checkbox against the default", async () => {
    await saveTraceCheckbox("p", "route", "shown-by-default", true, false);
    await saveTraceCheckbox("p", "task", "hidden-by-default", false, true);
    await saveTraceCheckbox("q", "task", "other", false, true);
    const rows = await listTracePreferences("p");
    expect(rows.map((row) => `${row.target_id}:${row.visibility}`).sort()).toEqual(["hidden-by-default:pinned", "shown-by-default:hidden"]);
  });
});
