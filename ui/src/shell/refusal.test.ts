import { describe, expect, it } from "vitest";
import { lifecycleErrorOf, lifecycleFailureText } from "../data/lifecycle/lifecycleCodes";
import { PlanningSnapshotCommitError } from "../data/planning/snapshotCommit";
import { enUS } from "../i18n/en-US";
import type { TextKey } from "../i18n/types";
import { zhCN } from "../i18n/zh-CN";
import { refusalFeedback, refusalOf } from "./refusal";

const zh = (key: TextKey) => zhCN[key];
const en = (key: TextKey) => enUS[key];

// The rejections as the backend words them (the record store, the lifecycle, the output lifecycle).
const LOCKED = "failed to save SQLite record: database is locked";
const LIFECYCLE_LOCKED = "LIFECYCLE_TRANSACTION_FAILED: database is locked";
const OUTPUT_LOCKED = "OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED: database is locked";

describe("a refused write as the person is told it", () => {
  it.each([
    ["a busy record store, saved", LOCKED, {}, "busy", "数据库正忙，未保存任何内容；请稍后重试。", "The database is busy; nothing was saved. Please try again in a moment."],
    ["a busy lifecycle, deleted", new Error(LIFECYCLE_LOCKED), { act: "delete" as const }, "busy", "数据库正忙，未删除任何内容；请稍后重试。", "The database is busy; nothing was deleted. Please try again in a moment."],
    ["a busy output lifecycle, restored", OUTPUT_LOCKED, { act: "restore" as const }, "busy", "数据库正忙，未恢复任何内容；请稍后重试。", "The database is busy; nothing was restored. Please try again in a moment."],
    ["a read-only file", "failed to save SQLite record: attempt to write a readonly database", {}, "readOnly", "数据库文件只读，无法写入，未保存任何内容。", "The database file is read-only and cannot be written; nothing was saved."],
    ["a full disk", "failed to update SQLite record: database or disk is full", {}, "full", "磁盘已满，数据库无法写入，未保存任何内容。", "The disk is full and the database cannot be written; nothing was saved."],
    ["an I/O failure, deleted", "OUTPUT_LIFECYCLE_COMMIT_FAILED: disk I/O error", { act: "delete" as const }, "unwritable", "数据库无法写入，未删除任何内容。", "The database could not be written; nothing was deleted."],
    ["a record gone by its code", "LIFECYCLE_OWNER_NOT_FOUND", { act: "delete" as const }, "gone", "该记录已不存在或已删除，未删除任何内容。", "This record no longer exists or was deleted; nothing was deleted."],
    ["busy after a first write was stored", LOCKED, { stored: "STORED" }, "busy", "数据库正忙，STORED；请稍后重试。", "The database is busy; STORED. Please try again in a moment."],
    ["another reason after a first write was stored", "UNIQUE constraint failed: records.id", { stored: "STORED" }, "other", "STORED。原因：UNIQUE constraint failed: records.id", "Saved in part: STORED. Reason: UNIQUE constraint failed: records.id"],
    ["another reason, deleted", "LIFECYCLE_RUNS_EXIST", { act: "delete" as const }, "other", "未能删除：LIFECYCLE_RUNS_EXIST", "Not deleted: LIFECYCLE_RUNS_EXIST"],
    ["another reason, saved", "UNIQUE constraint failed: records.id", {}, "other", "未能保存：UNIQUE constraint failed: records.id", "Not saved: UNIQUE constraint failed: records.id"],
  ])("%s", (_label, failure, options, cause, zhText, enText) => {
    const said = refusalOf(failure, zh, options);
    expect(said.cause).toBe(cause);
    expect(said.text).toBe(zhText);
    expect(refusalOf(failure, en, options).text).toBe(enText);
  });

  it("a busy database is never taken for another cause, nor another cause for it", () => {
    expect(refusalOf("database table is locked", zh).cause).toBe("other");
    expect(refusalOf("PROVISIONING_MAINLINE_REPOSITORY_BUSY", zh).cause).toBe("other");
    expect(refusalOf("LIFECYCLE_OWNER_NOT_FOUND: database is locked", zh).cause).toBe("busy");
  });

  it("a record the planning owner guard finds deleted is said gone, in the page's words when it has them", () => {
    expect(refusalOf("PLANNING_AUTHORITY_OWNER_DELETED", zh, { goneSaid: "该路线已不存在。" }).text).toBe("该路线已不存在。");
    expect(refusalOf("PLANNING_AUTHORITY_OWNER_NOT_FOUND", en).text).toBe("This record no longer exists or was deleted; nothing was saved.");
    expect(refusalOf(LOCKED, zh, { goneSaid: "该路线已不存在。" }).cause).toBe("busy");
  });

  it("the page's own words win; a page that knows its record is gone says so", () => {
    expect(refusalOf(LOCKED, zh, { known: "冲突" }).text).toBe("冲突");
    expect(refusalOf("no entry back", zh, { gone: "文献已不存在。" }).text).toBe("文献已不存在。");
  });

  it("a planning store refusal keeps its own words", () => {
    const stale = new PlanningSnapshotCommitError("revision_stale", "PLANNING_REVISION_STALE");
    expect(refusalOf(stale, zh).text).toBe(zhCN.planningDataChanged.replace("{outcome}", zhCN.refusalNothingSaved));
    expect(refusalOf(new Error("PLANNING_REPOSITORY_WRITE_FAILED: quota"), zh).text).toBe(zhCN.planningStoreWriteFailed.replace("{outcome}", zhCN.refusalNothingSaved));
  });

  it("a lifecycle rejection keeps the store's words through its error result, without a repeated code", () => {
    const error = lifecycleErrorOf(LIFECYCLE_LOCKED).error;
    expect(error).toEqual({ code: "LIFECYCLE_TRANSACTION_FAILED", message: "database is locked" });
    expect(lifecycleFailureText(error)).toBe(LIFECYCLE_LOCKED);
    expect(lifecycleFailureText(lifecycleErrorOf("LIFECYCLE_OWNER_CHANGED").error)).toBe("LIFECYCLE_OWNER_CHANGED");
    expect(refusalOf(new Error(lifecycleFailureText(error)), zh, { act: "delete" }).text).toBe("数据库正忙，未删除任何内容；请稍后重试。");
  });

  it("the feedback entry leads with the person's sentence and keeps the code and the store's words", () => {
    const feedback = refusalFeedback(refusalOf(OUTPUT_LOCKED, zh, { act: "delete" }), "output.softDelete", { said: (text) => `“甲”：${text}` });
    expect(feedback.status).toBe("error");
    expect(feedback.errors).toEqual(["“甲”：数据库正忙，未删除任何内容；请稍后重试。"]);
    expect(feedback.messages.map((m) => [m.message, m.code])).toEqual([
      ["“甲”：数据库正忙，未删除任何内容；请稍后重试。", "OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED"],
      [OUTPUT_LOCKED, "OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED"],
    ]);
  });
});
