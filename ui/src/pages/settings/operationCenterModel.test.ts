import { describe, expect, it } from "vitest";
import { normalizeWriteFeedback, withFeedbackWarning } from "../../data/writeFeedback";
import { enUS } from "../../i18n/en-US";
import type { TextKey } from "../../i18n/types";
import { zhCN } from "../../i18n/zh-CN";
import { DELETED_ENTRY_UNMARKED, RESTORED_ENTRY_UNMARKED } from "../../services/recycleBinService";
import { logTime, operationLogDetailLine, recycleActions, targetLabel, withEntryUnmarked } from "./operationCenterModel";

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

  // An experiment or a run back (or gone for good) through its lifecycle, its bin entry's mark refused after.
  it.each([
    [zhCN, RESTORED_ENTRY_UNMARKED, "数据库正忙，记录已恢复，但回收站条目未能更新；请稍后重试。"],
    [enUS, DELETED_ENTRY_UNMARKED, "The database is busy; the record was deleted permanently, but its recycle bin entry could not be updated. Please try again in a moment."],
  ])("says an entry left unmarked in the page's words (%#)", (dictionary, code, said) => {
    const done = normalizeWriteFeedback({ status: "success", operation: "recycleBin.restore", messages: [{ severity: "success", message: "E restored." }] });
    const feedback = withEntryUnmarked(withFeedbackWarning(done, "failed to save SQLite record: database is locked", code), (key: TextKey) => dictionary[key]);
    expect([feedback.status, feedback.warnings, feedback.messages.at(-1)?.message]).toEqual(["partial", [said], said]);
    expect(withEntryUnmarked(done, (key: TextKey) => dictionary[key])).toBe(done);
  });
});
