// How a planning page reports a service result: its own outcome texts and which deletes raise a
// success notice.
import { beforeEach, describe, expect, it } from "vitest";
import { entityWriteFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { dismissToast, getCurrentToast } from "../../data/toastStore";
import { PlanningRepositoryEnvelopeError } from "../../data/planning/envelope";
import { PlanningSnapshotCommitError } from "../../data/planning/snapshotCommit";
import { zhCN } from "../../i18n/zh-CN";
import { planningSaveFailureText, reportWrite, withOutcomeTexts } from "./writeReport";

const write = (operation: string, relation: "created" | "deleted" | undefined): WriteFeedback =>
  entityWriteFeedback({
    operation,
    primaryEntity: relation ? { type: "routeNode", id: "route-1", relation } : undefined,
    skipped: relation ? [] : ["route_node_not_found"],
    warnings: relation ? [] : ["RouteNode write did not return a route node."],
    status: relation ? undefined : "skipped",
  });

beforeEach(() => {
  const current = getCurrentToast();
  if (current) dismissToast(current.id);
});

describe("planning write reports", () => {
  it("a skipped write leads with the page's text; a success carries its text and notes and stays a success", () => {
    const skipped = reportWrite(withOutcomeTexts(write("planning.updateRouteNode", undefined), { success: "Route updated.", skipped: "Route was not saved." }), "routes");
    expect(skipped.status).toBe("skipped");
    expect(skipped.warnings[0]).toBe("Route was not saved.");
    const done = withOutcomeTexts(write("planning.deleteRouteCheckpoint", "deleted"), { success: "Checkpoint deleted.", notes: ["Cannot be restored."] });
    expect(done.status).toBe("success");
    expect(done.messages.map((m) => m.message)).toEqual(["Checkpoint deleted.", "Cannot be restored."]);
  });

  it("a clean create raises no notice, a route delete raises its success notice", () => {
    reportWrite(write("planning.createRouteNode", "created"), "routes");
    expect(getCurrentToast()).toBeUndefined();
    reportWrite(write("planning.deleteRouteNode", "deleted"), "routes");
    expect(getCurrentToast()).toMatchObject({ objectType: "route", action: "delete", result: "success" });
  });
});

describe("what a planning dialog says when its save failed", () => {
  const refused = (cause: unknown) =>
    new PlanningSnapshotCommitError("repository_unavailable", "PLANNING_REPOSITORY_WRITE_FAILED", { cause: new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITE_FAILED", cause) });
  it.each([
    ["a full store", refused(new DOMException("The quota has been exceeded.", "QuotaExceededError")), "本地规划存储已满（窗口本地存储最多 5 MiB），未保存任何内容。"],
    ["another store refusal", refused(new Error("no storage")), "本地规划存储写入失败，未保存任何内容。"],
    ["a store changed since the dialog read it", new PlanningSnapshotCommitError("revision_stale", "PLANNING_SNAPSHOT_REVISION_STALE"), "规划数据已在别处更改，未保存任何内容；请重新打开后再试。"],
    ["a commit the store refused", new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_TASK_CHECKPOINT_PARENT_INVALID"), "本地规划存储不接受这次修改（PLANNING_TASK_CHECKPOINT_PARENT_INVALID），未保存任何内容。"],
    ["a database another process holds locked, in the page's words", new Error("failed to save SQLite record: database is locked"), "数据库正忙，未保存任何内容；请稍后重试。"],
    ["any other failure, with its reason", new Error("Task was not found: task-9."), "未能保存：Task was not found: task-9."],
  ])("%s", (_label, error, said) => {
    expect(planningSaveFailureText(error, (key) => zhCN[key])).toBe(said);
  });
});
