import { describe, expect, it } from "vitest";
import { createPreviewHelper } from "./previewHelper";

function helper(rawText: string, validateRawText?: (raw: string) => string | undefined, picked = "/work/notes/a.md") {
  return createPreviewHelper({
    title: "打开",
    resolveWorkspace: async () => ({ initialDirectory: "/work/root/e1", configuredRoot: "/work/root" }),
    pick: async () => ({ ok: true, path: picked }) as never,
    read: async (file) => ({ operation: "open", status: "success", operationId: "o", data: { snapshot: {
      rawText, revision: "r1", physicalIdentity: "p1", encoding: "utf-8", newline: "lf", dominantNewline: "lf", byteLength: rawText.length, path: file.absolutePath,
    } } }) as never,
    ...(validateRawText ? { validateRawText } : {}),
  });
}

describe("preview helper", () => {
  it.each([
    ["outside the workspace folder", "/work/notes/a.md", { status: "selected", preview: { locationMode: "external", configuredRoot: null, fileName: "a.md" } }],
    ["strictly under the workspace folder", "/work/root/e1/b.md", { status: "selected", preview: { locationMode: "managed", configuredRoot: "/work/root", fileName: "b.md" } }],
    ["not Markdown", "/work/notes/a.txt", { status: "failed", terminal: "invalid-target", errorCode: "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET" }],
  ])("classifies a file %s", async (_name, path, answer) => {
    expect(await helper("text", undefined, path).selectAndPreview()).toMatchObject(answer);
  });

  it("lets the page refuse the previewed text with its own code", async () => {
    const refuse = (raw: string) => (raw.includes("<!--") ? undefined : "PAGE_FORM_INVALID");
    expect(await helper("plain", refuse).selectAndPreview()).toEqual({ status: "failed", terminal: "invalid-target", errorCode: "PAGE_FORM_INVALID" });
    expect(await helper("<!-- block -->", refuse).selectAndPreview()).toMatchObject({ status: "selected" });
  });
});
