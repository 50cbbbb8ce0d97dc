import { describe, expect, it } from "vitest";
import { successFeedback } from "../data/writeFeedback";
import { appendOperationLogFromFeedback, createOperationLogEntry, listOperationLogs, matchesOperationLogFilter } from "./operationLogService";

describe("operation log entries", () => {
  it("fill the defaults and always carry the log's refresh key", () => {
    const entry = createOperationLogEntry({ operationType: "delete", refreshKeys: ["experiment.changed"], feedback: { warnings: ["w"], errors: [1, "e"] } }, "2026-01-01T00:00:00.000Z");
    expect(entry).toMatchObject({
      actorId: "local_user", actorLabel: "Local user", schemaVersion: 1, deletedAt: null, relatedEntities: [], warnings: ["w"], errors: ["e"], skipped: [],
      refreshKeys: ["experiment.changed", "operationLog.changed"], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z",
    });
    expect(String(entry.id)).toMatch(/^operation-log-/);
  });

  it.each([
    ["module and target", { module: "experiment", entityType: "fileRef", entityId: "f1" }, true],
    ["another risk", { riskLevel: "high" }, false],
    ["a window around it", { from: "2026-01-01T00:00:00.000Z", to: "2026-01-02T00:00:00.000Z" }, true],
    ["a window after it", { from: "2026-01-03T00:00:00.000Z" }, false],
  ])("filter by %s", (_label, filter, kept) => {
    const log = { module: "experiment", riskLevel: "medium", createdAt: "2026-01-01T10:00:00.000Z", target: { entityType: "fileRef", entityId: "f1" } };
    expect(matchesOperationLogFilter(log, filter)).toBe(kept);
  });

  it("lists newest first up to the limit", async () => {
    const at = (minute: string) => `2026-01-01T00:${minute}:00.000Z`;
    localStorage.setItem("tessary.operationLogs", JSON.stringify([["a", "01"], ["b", "03"], ["c", "02"]].map(([summary, minute]) => ({ id: summary, summary, createdAt: at(minute!), updatedAt: at(minute!), deletedAt: null }))));
    localStorage.setItem("tessary.operationLogs.datasetVersion", "empty-initial-dataset-v4");
    expect((await listOperationLogs({ limit: 2 })).map((log) => log.summary)).toEqual(["b", "c"]);
  });

  it("keeps a write's result and adds a warning when its log cannot be written", async () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      const result = await appendOperationLogFromFeedback(successFeedback({ operation: "x" }), { operationType: "custom" });
      expect([result.status, result.warnings]).toEqual(["partial", ["Operation log write failed: quota"]]);
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });
});
