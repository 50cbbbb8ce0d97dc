import { afterEach, describe, expect, it, vi } from "vitest";
import { COLLECTIONS } from "../../data/collections/descriptors";
import type { RecordWrites } from "../../data/collections/recordWrites";
import { translate } from "../../i18n/dictionary";
import { resultMetricService } from "../../services/windowExperimentServices";
import { refusalOf } from "../../shell/refusal";
import { storedCollection } from "../pageTestKit";
import { deleteTrail, outcomeOfLifecycleReply, recordSoftDelete } from "./experimentDeletes";
import { seed } from "./experimentsPageTestKit";
import { deletePlan } from "./experimentsModel";
import { pageText } from "./experimentTexts";

const texts = { success: "Run moved", skipped: "Run gone", logFailed: pageText("en-US", "logFailed"), recycleFailed: pageText("en-US", "recycleFailed") };
const t = (key: Parameters<typeof translate>[1]) => translate("en-US", key);
const plan = deletePlan("run", { id: "r1", title: "R1", parentId: "e1" }, { metrics: 2 }, "en-US");
const run = { type: "experimentRun", id: "r1", title: "R1" };

/** Applies nothing; keeps each list it was given, as "table:id" with the entry's log. */
function lists(refusal?: string) {
  const seen: string[][] = [];
  const apply = async (writes: RecordWrites) => {
    seen.push(writes.queued.map((write) => {
      if (write.op !== "save") return `${write.op}:${write.name}`;
      const { record } = write;
      return write.name === "recycleEntries" ? `entry:${String(record.operationLogId)}:${String(record.entityDeletedAt)}` : `log:${record.id}`;
    }));
    if (refusal) throw new Error(refusal);
    return [];
  };
  return { seen, apply };
}

describe("the trail of an experiment's or run's delete", () => {
  it("is the recycle entry alone when the lifecycle wrote the log, at the lifecycle's instant", async () => {
    const { seen, apply } = lists();
    const outcome = outcomeOfLifecycleReply({ status: "success", changed: true, operationLogId: "life-1", occurredAt: "2026-01-01T00:00:00.000Z", warnings: [] });
    const result = await recordSoftDelete(run, plan, outcome, texts, apply);
    expect(result.status).toBe("success");
    // The feedback area names the run by its title, not by its id.
    expect(result.affectedEntities).toEqual([{ type: "experimentRun", id: "r1", relation: "deleted", label: "R1" }]);
    expect(seen).toEqual([["entry:life-1:2026-01-01T00:00:00.000Z"]]);
    expect(result.refreshKeys).toEqual(expect.arrayContaining(["recycleBin.changed", "operationLog.changed", "experimentRun.changed"]));
  });

  it("is the log and the entry naming it, in one list, when the lifecycle wrote no log", async () => {
    const { seen, apply } = lists();
    await recordSoftDelete(run, plan, { changed: true, occurredAt: "2026-01-01T00:00:00.000Z" }, texts, apply);
    expect(seen).toHaveLength(1);
    const [log, entry] = seen[0]!;
    expect([log?.startsWith("log:"), entry]).toEqual([true, `entry:${log!.slice(4)}:2026-01-01T00:00:00.000Z`]);
  });

  it.each([
    ["the entry, the lifecycle having written the log", "life-1", ["删除已完成，但回收记录写入失败：database is locked"]],
    ["the log and the entry", undefined, ["删除已完成，但操作日志写入失败：database is locked", "删除已完成，但回收记录写入失败：database is locked"]],
  ] as const)("refused, the delete stands and a warning names each record not stored: %s", async (_label, operationLogId, warnings) => {
    const { apply } = lists("database is locked");
    const result = await recordSoftDelete(run, plan, { changed: true, ...(operationLogId ? { operationLogId } : {}) }, texts, apply);
    expect([result.status, result.data, result.warnings]).toEqual(["partial", true, warnings]);
  });

  it.each([
    ["changed nothing", { changed: false }, "skipped"],
    ["stored its trail in its own list", { changed: true, trailStored: true }, "success"],
  ])("writes nothing more for a delete that %s", async (_label, outcome, status) => {
    const { seen, apply } = lists();
    const result = await recordSoftDelete(run, plan, outcome, texts, apply);
    expect([result.status, seen]).toEqual([status, []]);
  });

  it("turns a lifecycle refusal into its code and the store's words, the code said once", () => {
    expect(() => outcomeOfLifecycleReply({ status: "error", error: { code: "LIFECYCLE_SESSION_DIRTY", message: "LIFECYCLE_SESSION_DIRTY" } })).toThrow(/^LIFECYCLE_SESSION_DIRTY$/);
    expect(() => outcomeOfLifecycleReply({ status: "error", error: { code: "LIFECYCLE_TRANSACTION_FAILED", message: "database is locked" } })).toThrow(/^LIFECYCLE_TRANSACTION_FAILED: database is locked$/);
  });
});

// A metric's delete, its log and its recycle entry are one list over the data source's own store.
describe("a metric's delete", () => {
  const setItem = Storage.prototype.setItem;
  afterEach(() => {
    Storage.prototype.setItem = setItem;
    localStorage.clear();
  });
  const metricPlan = deletePlan("metric", { id: "metric-a1", title: "Tenderness", parentId: "run-a1" }, {}, "en-US");
  const metric = { type: "resultMetric", id: "metric-a1", title: "Tenderness" };
  const held = () => ({
    metricLive: storedCollection("resultMetrics").some((row) => row.id === "metric-a1" && !row.deletedAt),
    logs: storedCollection("operationLogs").filter((log) => (log.target as { entityId?: string } | undefined)?.entityId === "metric-a1").length,
    entries: storedCollection("recycleEntries").filter((entry) => entry.entityId === "metric-a1").length,
  });

  it("refused at its recycle entry stores nothing and is said as nothing deleted; the same delete then stores all three", async () => {
    seed("en-US");
    const entriesKey = COLLECTIONS.recycleEntries.storageKey;
    const refuse = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === entriesKey) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      return setItem.call(this, key, value);
    });
    const failure = await resultMetricService.deleteResultMetric("metric-a1", deleteTrail(metric, metricPlan, texts)).then(() => undefined, (error: unknown) => error);
    expect(refusalOf(failure, t, { act: "delete" }).text).toContain("nothing was deleted");
    expect(held()).toEqual({ metricLive: true, logs: 0, entries: 0 });
    refuse.mockRestore();
    expect(await resultMetricService.deleteResultMetric("metric-a1", deleteTrail(metric, metricPlan, texts))).toBe(true);
    expect(held()).toEqual({ metricLive: false, logs: 1, entries: 1 });
    // Gone already: nothing more is written.
    expect(await resultMetricService.deleteResultMetric("metric-a1", deleteTrail(metric, metricPlan, texts))).toBe(false);
    expect(held()).toEqual({ metricLive: false, logs: 1, entries: 1 });
  });
});
