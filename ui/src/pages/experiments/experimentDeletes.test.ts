import { describe, expect, it } from "vitest";
import { outcomeOfLifecycleReply, recordSoftDelete } from "./experimentDeletes";
import { deletePlan } from "./experimentsModel";

const texts = { success: "Run moved", skipped: "Run gone", logFailed: "LOG:", recycleFailed: "BIN:" };
const plan = deletePlan("run", { id: "r1", title: "R1", parentId: "e1" }, { metrics: 2 }, "en-US");

function ports(fail: { log?: boolean; recycle?: boolean } = {}) {
  const writes: string[] = [];
  return {
    writes,
    ports: {
      createLog: async () => {
        if (fail.log) throw new Error("no log");
        writes.push("log");
        return { id: "log-9" };
      },
      recordRecycleEntry: async (entry: Record<string, unknown>) => {
        if (fail.recycle) throw new Error("no bin");
        writes.push(`recycle:${String(entry.operationLogId)}:${String(entry.entityDeletedAt)}`);
        return entry;
      },
    },
  };
}

describe("soft delete bookkeeping", () => {
  it("writes no second log when the lifecycle reply has one and keeps its instant", async () => {
    const { writes, ports: p } = ports();
    const outcome = outcomeOfLifecycleReply({ status: "success", changed: true, operationLogId: "life-1", occurredAt: "2026-01-01T00:00:00.000Z", warnings: [] });
    const result = await recordSoftDelete({ type: "experimentRun", id: "r1", title: "R1" }, plan, outcome, texts, p);
    expect(result.status).toBe("success");
    // The feedback area names the run by its title, not by its id.
    expect(result.affectedEntities).toEqual([{ type: "experimentRun", id: "r1", relation: "deleted", label: "R1" }]);
    expect(writes).toEqual(["recycle:life-1:2026-01-01T00:00:00.000Z"]);
    expect(result.refreshKeys).toEqual(expect.arrayContaining(["recycleBin.changed", "operationLog.changed", "experimentRun.changed"]));
  });

  it.each([
    ["log", { log: true }, ["LOG:no log"], ["recycle:undefined"]],
    ["recycle entry", { recycle: true }, ["BIN:no bin"], ["log"]],
  ])("counts a delete as done when its %s fails", async (_label, fail, warnings, written) => {
    const { writes, ports: p } = ports(fail);
    const result = await recordSoftDelete({ type: "resultMetric", id: "m1", title: "M" }, plan, { changed: true }, texts, p);
    expect(result.status).toBe("partial");
    expect(result.warnings).toEqual(warnings);
    expect(writes.map((w) => w.split(":").slice(0, 2).join(":"))).toEqual(written);
  });

  it("writes nothing for a delete that changed nothing", async () => {
    const { writes, ports: p } = ports();
    const result = await recordSoftDelete({ type: "experiment", id: "e1", title: "E" }, plan, { changed: false }, texts, p);
    expect([result.status, result.skipped, writes]).toEqual(["skipped", ["entity_not_found_or_already_deleted"], []]);
  });

  it("turns a lifecycle refusal into its code and the store's words, the code said once", () => {
    expect(() => outcomeOfLifecycleReply({ status: "error", error: { code: "LIFECYCLE_SESSION_DIRTY", message: "LIFECYCLE_SESSION_DIRTY" } })).toThrow(/^LIFECYCLE_SESSION_DIRTY$/);
    expect(() => outcomeOfLifecycleReply({ status: "error", error: { code: "LIFECYCLE_TRANSACTION_FAILED", message: "database is locked" } })).toThrow(/^LIFECYCLE_TRANSACTION_FAILED: database is locked$/);
  });
});
