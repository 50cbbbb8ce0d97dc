import { describe, expect, it, vi } from "vitest";
import { fakeSessions } from "../fakeBackend";
import { resolveDurableFile } from "../manuscriptIdentity";
import { RawDraftProjectionRuntime, RAW_SEGMENT_ID } from "../rawDraftProjection";
import { externalSaveQuestion, independentEditorRuntime } from "./independentEditorRuntime";

const QUESTION = "确认将修改保存回原外部文件吗？原文件内容会被更新。";

// An independent editor on a real session runtime over a fake disk, with one edit made.
async function editorOn(locationMode: "external" | "managed") {
  const path = "/data/root/lit/outside.md";
  const { backend, sessions } = fakeSessions("text", path);
  const file = resolveDurableFile({
    fileRefId: "ref-9", absolutePath: path, pathIdentity: path, fileName: "outside.md", locationMode, resourceKind: "file", fileRole: "manuscript",
    ...(locationMode === "managed" ? { configuredRoot: "/data/root" } : {}),
  });
  const opened = await sessions.open({ owner: { ownerType: "literature", ownerId: "lit-1", channel: "literature_outline" }, target: { file, readOnly: false }, accessMode: "writable", windowRole: "independent", consumerId: "c" });
  const handle = opened.data!.handle;
  const editRefused = vi.fn();
  const runtime = independentEditorRuntime(new RawDraftProjectionRuntime(sessions), editRefused);
  runtime.attach(handle, { ownerType: "literature", channel: "literature_outline" });
  const edit = (nextText: string) => runtime.applyNextText({ runtimeHandle: handle, expectedProjectionGeneration: runtime.read(handle)!.projectionGeneration, targetId: RAW_SEGMENT_ID, nextText });
  // What the editor does on "保存文稿": the step before the save, then the save.
  const save = async (beforeSave: () => Promise<boolean>) =>
    (await beforeSave()) ? (await runtime.save({ runtimeHandle: handle, expectedProjectionGeneration: runtime.read(handle)!.projectionGeneration })).status : "not-saved";
  return { backend, sessions, handle, path, edit, save, editRefused };
}

describe("the independent editor", () => {
  it("reports a refused edit and stays quiet on an accepted one", async () => {
    const editor = await editorOn("external");
    expect(editor.edit("text2").accepted).toBe(true);
    expect(editor.editRefused).not.toHaveBeenCalled();
    await editor.sessions.close(editor.handle, "discard");
    expect(editor.edit("text3").accepted).toBe(false);
    expect(editor.editRefused).toHaveBeenCalledTimes(1);
  });

  it.each([
    // file, answers, questions asked, declines, saves' outcomes, text on disk
    ["an outside file, confirmed: asked once for the open session", "external", [true], 1, 0, ["SUCCESS_CHANGED", "SUCCESS_CHANGED"], "text3"],
    ["an outside file, declined: nothing written, no failed save", "external", [false, false], 2, 2, ["not-saved", "not-saved"], "text"],
    ["an outside file, declined then confirmed", "external", [false, true], 2, 1, ["not-saved", "SUCCESS_CHANGED"], "text3"],
    ["a managed file: never asked", "managed", [], 0, 0, ["SUCCESS_CHANGED", "SUCCESS_CHANGED"], "text3"],
  ] as const)("%s", async (_label, mode, answers, asked, declines, outcomes, onDisk) => {
    const editor = await editorOn(mode);
    const replies = [...answers];
    const confirm = vi.fn(async () => replies.shift() ?? false);
    const declined = vi.fn();
    const beforeSave = externalSaveQuestion(editor.handle, editor.sessions, confirm, declined);
    const seen: string[] = [];
    for (const [index, text] of ["text2", "text3"].entries()) {
      editor.edit(text);
      seen.push(await editor.save(beforeSave));
      if (index === 0 && outcomes[0] === "not-saved") expect(editor.backend.calls).not.toContain("save_explicit_manuscript_file_atomic");
    }
    expect(seen).toEqual(outcomes);
    expect(confirm).toHaveBeenCalledTimes(asked);
    if (asked) expect(confirm).toHaveBeenCalledWith(QUESTION);
    expect(declined).toHaveBeenCalledTimes(declines);
    expect(editor.backend.files.get(editor.path)!.content).toBe(onDisk);
  });
});
