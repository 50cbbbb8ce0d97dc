import { describe, expect, it } from "vitest";
import { isKeyResult, normalizeCustomFields, normalizeExperiment, normalizeRun, withKeyResult } from "./experimentRecords";

describe("experiment normalisation", () => {
  it.each([
    ["takes the legacy name as title", { experimentName: "Rotor A" }, { title: "Rotor A", experimentName: "Rotor A", status: "planned", source: "user", routeId: null }, []],
    ["falls back to the untitled title and drops unknown vocabulary", { status: "done", rating: "meh", source: "robot" }, { title: "Untitled Experiment", status: "planned", source: "user" }, ["rating"]],
    ["keeps other only when it holds text", { title: "T", other: "   " }, { title: "T" }, ["other"]],
  ])("%s", (_label, raw, expected, absent) => {
    const record = normalizeExperiment(raw);
    expect(record).toMatchObject(expected);
    expect(absent.filter((key) => key in record)).toEqual([]);
  });

  it("turns legacy fields into condition items unless an item of that name exists", () => {
    const record = normalizeExperiment({
      title: "T", speed: 1500, load: 3, samplingRate: Number.NaN, faultType: "unknown", machineObject: "rig",
      conditionItems: [{ name: "load", value: 9 }, { id: "legacy-fault-type", name: "faultType", value: "unknown" }],
    });
    expect((record.conditionItems as Record<string, unknown>[]).map((item) => [item.id, item.name, item.value, item.unit, item.role])).toEqual([
      ["condition-0", "load", 9, "", ""],
      ["legacy-machine-object", "machineObject", "rig", "", "sample"],
      ["legacy-speed", "speed", 1500, "rpm", "independent_variable"],
    ]);
    expect(record.samplingRate).toBeUndefined();
  });

  it("reads an old custom-field object as typed fields and drops generalNotes", () => {
    expect(normalizeCustomFields({ gain: 2, ok: true, tags: ["a", "b"], meta: { x: 1 }, generalNotes: "n", note: "t" }).map((f) => [f.id, f.valueType, f.group])).toEqual([
      ["legacy-custom-gain", "number", "legacy"], ["legacy-custom-ok", "boolean", "legacy"], ["legacy-custom-tags", "multi_select", "legacy"],
      ["legacy-custom-meta", "json", "legacy"], ["legacy-custom-note", "text", "legacy"],
    ]);
    expect(normalizeCustomFields([{ name: "mixed", value: [1, "a"] }])[0]).toMatchObject({ id: "custom-field-0", value: { items: [1, "a"] } });
  });

  it("removes run summary fields kept as custom fields", () => {
    const run = normalizeRun({ runLabel: "R7", customFields: [{ name: "summaryOther", value: "x" }, { name: "keep", value: 1 }] });
    expect(run.title).toBe("R7");
    expect((run.customFields as Record<string, unknown>[]).map((f) => f.name)).toEqual(["keep"]);
  });
});

describe("key-result mark", () => {
  it("toggled twice leaves one mark and the other fields", () => {
    const once = withKeyResult([{ name: "note", value: "x" }], true);
    const twice = withKeyResult(once, false);
    expect(twice.filter((f) => f.name === "isKeyResult")).toHaveLength(1);
    expect(twice.map((f) => f.name)).toEqual(["note", "isKeyResult"]);
    expect([isKeyResult({ customFields: once }), isKeyResult({ customFields: twice })]).toEqual([true, false]);
  });
});
