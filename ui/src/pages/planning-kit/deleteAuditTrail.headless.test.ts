// The audit trails of deletes against the real store, whose columns and guards a fake would not check.
// Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { collectionRepository } from "../../data/collections/repository";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../bridge/headlessBridge.testkit";
import { writeDeleteAuditTrail } from "./deleteAuditTrail";
import { enUS } from "../../i18n/en-US";

let backend: HeadlessBridge | undefined;

describe.skipIf(!existsSync(headlessBinary))("delete audit trails against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-audit-trail-");
  });
  afterAll(() => backend?.stop());

  it("a planning delete leaves its log and a live, unrestorable bin entry, without a warning", async () => {
    const deleted = normalizeWriteFeedback({ status: "success", operation: "planning.deleteTask", data: true, refreshKeys: ["task.changed"],
      affectedEntities: [{ type: "task", id: "task-1", relation: "deleted" }] });
    const feedback = await writeDeleteAuditTrail(deleted, {
      entityType: "task", entityId: "task-1", title: "Calibrate", summary: "Delete task", description: "Drone", riskLevel: "high",
      impactSummary: ["Project: P"], notRestorableText: "Not restorable", trailNotSaved: "the task was deleted, but its trail was not saved", deletedAt: "2026-12-16T10:00:00.000Z",
    }, (key) => enUS[key]);
    expect([feedback.status, feedback.warnings]).toEqual(["success", []]);
    const [entry] = await collectionRepository("recycleEntries").list();
    expect(entry).toMatchObject({ entityType: "task", entityId: "task-1", entityDeletedAt: "2026-12-16T10:00:00.000Z", canRestore: false,
      restoreStatus: "unsupported", knownImpactSummary: ["Project: P"], summary: "Drone" });
    expect(entry?.deletedAt ?? null).toBeNull();
    const [log] = await collectionRepository("operationLogs").list();
    expect(entry?.operationLogId).toBe(log?.id);
  });
});
