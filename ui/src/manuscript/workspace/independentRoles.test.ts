import { describe, expect, it } from "vitest";
import { translateEditorText } from "../editor/editorTexts";
import type { IndependentOpenPreview } from "./independentOpenCoordinator";
import { EXPERIMENT_INDEPENDENT, independentOpenMessage, RUN_INDEPENDENT, runReadOnlyNotice } from "./independentRoles";

const zh = (text: string) => text;
const en = (text: string) => translateEditorText("en-US", text);
const preview = (locationMode: "managed" | "external"): IndependentOpenPreview => ({
  absolutePath: "/notes/外部.md", pathIdentityKey: "/notes/外部.md", fileName: "外部.md", locationMode, byteLength: 1234, encoding: "utf-8", newline: "lf",
});

describe("independent roles", () => {
  it.each([
    [EXPERIMENT_INDEPENDENT, "external", zh, "文稿已只读预览。是否登记其原始位置并打开？不会复制、移动、改名或写入文件。"],
    [EXPERIMENT_INDEPENDENT, "managed", zh, "文稿已只读预览。是否登记为工作区文稿并打开？不会修改当前稿或默认稿。"],
    [RUN_INDEPENDENT, "external", zh, "文件：外部.md\n位置：/notes/外部.md\n大小：1234 字节\n编码：utf-8\n\n确认只登记 FileRef 元数据；不会设为当前稿或默认稿，也不会写入文件。"],
    [RUN_INDEPENDENT, "managed", en, "File: 外部.md\nLocation: /notes/外部.md\nSize: 1234 bytes\nEncoding: utf-8\n\nOnly the file reference is registered; it does not become the current or default manuscript and the file is not written."],
  ] as const)("asks before registering (%#)", (kind, mode, tr, question) => {
    expect(kind.registrationQuestion(preview(mode), tr)).toBe(question);
  });

  it.each([
    [EXPERIMENT_INDEPENDENT, { status: "activation-succeeded" }, { severity: "success", message: "实验文稿已打开。" }],
    [RUN_INDEPENDENT, { status: "activation-succeeded" }, { severity: "success", message: "Run 文稿已打开。" }],
    [RUN_INDEPENDENT, { status: "registration-declined" }, { severity: "info", message: "已取消打开，未产生新的持久化副作用。" }],
    [EXPERIMENT_INDEPENDENT, { status: "picker-cancelled" }, { severity: "info", message: "已取消打开，未产生新的持久化副作用。" }],
    [EXPERIMENT_INDEPENDENT, { status: "independent-session-reused" }, undefined],
    [RUN_INDEPENDENT, { status: "current-session-reused" }, undefined],
    [EXPERIMENT_INDEPENDENT, { status: "stale-target", errorCode: "INDEPENDENT_OPEN_DELETED_IDENTITY" }, { severity: "error", message: "实验文稿打开未完成：INDEPENDENT_OPEN_DELETED_IDENTITY" }],
    [RUN_INDEPENDENT, { status: "admission-conflict" }, { severity: "error", message: "Run 文稿打开未完成：admission-conflict" }],
    [RUN_INDEPENDENT, { status: "unexpected-failure", errorCode: "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT" }, { severity: "error", message: "所选文件属于其他业务条目的托管文稿，当前 Run 不能将其登记为托管文稿；未修改任何文件、当前稿或默认稿。" }],
    [EXPERIMENT_INDEPENDENT, { status: "unexpected-failure", errorCode: "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT" }, { severity: "error", message: "实验文稿打开未完成：FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT" }],
  ] as const)("ends an open with its message (%#)", (kind, result, message) => {
    expect(independentOpenMessage(kind, result, zh)).toEqual(message);
  });

  it.each([
    [{ accessMode: "read-only", error: { causeCode: "RUN_DELETED" } }, "current", "当前 Run 已删除；文稿仅可读取和重新加载。"],
    [{ accessMode: "read-only", error: { causeCode: "RUN_DELETED" } }, "independent", "所选 Run 已删除；文稿仅可读取和重新加载。"],
    [{ accessMode: "read-only", error: { causeCode: "PARENT_DELETED" } }, "current", "所属实验已删除；当前 Run 文稿仅可读取和重新加载。"],
    [{ accessMode: "read-only", error: { causeCode: "PARENT_DELETED" } }, "independent", "所属实验已删除；所选 Run 文稿仅可读取和重新加载。"],
    [{ accessMode: "read-only", error: { causeCode: "MANUSCRIPT_ADMISSION_LOST" } }, "current", undefined],
    [{ accessMode: "writable", error: { causeCode: "RUN_DELETED" } }, "current", undefined],
    [undefined, "current", undefined],
  ] as const)("shows why a run editor turned read-only (%#)", (session, role, notice) => {
    expect(runReadOnlyNotice(session, role)).toBe(notice);
  });
});
