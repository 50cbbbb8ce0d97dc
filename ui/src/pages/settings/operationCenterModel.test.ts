import { describe, expect, it } from "vitest";
import { logTime, operationLogDetailLine, recycleActions, targetLabel } from "./operationCenterModel";

describe("operation center", () => {
  it.each([
    ["the feedback message first", { summary: "S", feedback: { message: "M", errors: ["E"] } }, "M"],
    ["then the first error", { summary: "S", errors: ["", "E1", "E2"], warnings: ["W"] }, "E1"],
    ["then a warning", { summary: "S", warnings: ["W"], skipped: ["K"] }, "W"],
    ["then a skipped reason", { summary: "S", skipped: ["K"] }, "K"],
    ["else the summary", { summary: "S", feedback: { message: "  " } }, "S"],
  ])("detail line: %s", (_label, log, line) => expect(operationLogDetailLine(log)).toBe(line));

  it("shows an unreadable time as stored and the target by title else id", () => {
    expect(logTime("not a time", "en-US")).toBe("not a time");
    expect(targetLabel({ target: { title: " ", entityId: "e1" } })).toBe("e1");
  });

  it.each([
    ["a restorable experiment", { entityType: "experiment", canRestore: true }, { restore: true, permanentDelete: true, restoredElsewhere: false }],
    ["an output whose entry still allows a restore", { entityType: "output", canRestore: true }, { restore: false, permanentDelete: false, restoredElsewhere: true }],
    ["a finding already restored", { entityType: "finding", canRestore: false }, { restore: false, permanentDelete: false, restoredElsewhere: false }],
    ["an entry already restored", { entityType: "fileRef", canRestore: false }, { restore: false, permanentDelete: false, restoredElsewhere: false }],
    ["a planning route", { entityType: "route", canRestore: true }, { restore: false, permanentDelete: false, restoredElsewhere: false }],
  ])("actions of %s", (_label, entry, actions) => expect(recycleActions(entry as never)).toEqual(actions));
});
