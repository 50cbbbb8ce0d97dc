import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { COLLECTIONS } from "./collections/descriptors";
import { EntityCollectionRepository } from "./collections/repository";
import { applyEdit, clears, clearingWrite, optionalFields, touchedFields } from "./editPatch";

beforeEach(() => localStorage.clear());

describe("optional form fields", () => {
  it.each([
    ["create", { doi: " 10.1/x ", venue: "", year: 2020, abstract: "  ", type: null }, { doi: "10.1/x", year: 2020 }, []],
    ["edit", { doi: " 10.1/x ", venue: "", year: 2020, abstract: "  ", type: null }, { doi: "10.1/x", year: 2020, venue: undefined, abstract: undefined, type: undefined }, ["venue", "abstract", "type"]],
  ] as const)("%s: blanks left out on create, named as cleared on edit", (mode, values, patch, cleared) => {
    const sent = optionalFields(values, mode);
    expect(sent).toEqual(patch);
    expect(Object.keys(sent).filter((field) => clears(sent, field))).toEqual(cleared);
  });
});

describe("the fields an edit touched", () => {
  const opened = { title: "T", value: "8.4", outline: { a: "x" }, note: "old" };
  const patch = { title: "T", value: "8.4", summary: "x", note: undefined, sourceType: "manual" };
  const sources = { summary: ["outline"] } as const;

  it.each([
    ["nothing changed", opened, { sourceType: "manual" }],
    ["the title changed", { ...opened, title: "U" }, { title: "T", sourceType: "manual" }],
    ["a source of another field changed", { ...opened, outline: { a: "y" } }, { summary: "x", sourceType: "manual" }],
    ["a text was emptied", { ...opened, note: "" }, { note: undefined, sourceType: "manual" }],
  ])("%s: sends those, and fields no form field makes", (_name, form, sent) => {
    const edited = touchedFields(patch, form, opened, sources);
    expect(edited).toEqual(sent);
    expect(Object.keys(edited)).toEqual(Object.keys(sent));
  });

  it("sends the whole patch of a create", () => expect(touchedFields(patch, opened, undefined, sources)).toBe(patch));
});

describe("an edit applied to a stored record", () => {
  const stored = { id: "x", title: "T", other: "old", rating: "good", hidden: "kept" };

  it("removes cleared fields, replaces sent ones and keeps the rest", () => {
    expect(applyEdit(stored, { title: "U", other: undefined, rating: undefined })).toEqual({ id: "x", title: "U", hidden: "kept" });
  });

  it("sends a named field that normalisation dropped as cleared, so the store does not keep it", () => {
    const write = clearingWrite({ title: "U" }, { title: "U", other: "   " });
    expect(clears(write, "other")).toBe(true);
    expect(clears(clearingWrite({ title: "U" }, { title: "U" }), "other")).toBe(false);
  });
});

describe("stores clear a field an edit clears", () => {
  const findings = () => new EntityCollectionRepository(COLLECTIONS.findings);

  it("in local storage, and keeps the fields the edit does not name", async () => {
    await findings().create({ title: "F", summary: "S", confidence: "high" }, { id: "f" });
    const updated = await findings().update("f", { title: "G", summary: undefined });
    const back = await findings().getById("f");
    expect(back).toMatchObject({ title: "G", confidence: "high" });
    expect(back && "summary" in back).toBe(false);
    expect(updated?.summary).toBeUndefined();
  });

  describe("in the database", () => {
    const sent: [string, Record<string, unknown>][] = [];
    const stamp = "2026-01-01T10:00:00.000Z";
    beforeEach(() => {
      sent.length = 0;
      (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
        invoke: async (cmd: string, payload: Record<string, unknown>) => {
          sent.push([cmd, payload]);
          if (cmd === "db_get_record") return { id: payload.id, run_label: "L", summary_other: "O", created_at: stamp, updated_at: stamp, created_local_date: "2026-01-01", created_local_time: "1000", workspace_title_identity: "r" };
          return cmd === "db_update_record" ? true : null;
        },
      };
    });
    afterEach(() => delete (window as { __MARLUNE__?: unknown }).__MARLUNE__);

    it("as a null column", async () => {
      await new EntityCollectionRepository(COLLECTIONS.experimentRuns).updateWithExpectedUpdatedAt("r", { runLabel: undefined, summaryOther: "N" }, { expectedUpdatedAt: stamp });
      const update = sent.find(([cmd]) => cmd === "db_update_record")?.[1].record as Record<string, unknown>;
      expect(update).toMatchObject({ run_label: null, summary_other: "N" });
    });
  });
});
