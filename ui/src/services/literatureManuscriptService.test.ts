import { describe, expect, it, vi } from "vitest";
import { normalizePathIdentity } from "../data/paths/pathIdentity";
import { renderManuscriptBlocks } from "../manuscript/blockCodec";
import { renderLiteratureMeta, renderLiteratureOutline } from "../manuscript/literature/literatureCodec";
import { createLiteratureManuscriptService, type LiteratureManuscriptPorts } from "./literatureManuscriptService";
import { resolveBindingIdentity } from "./manuscriptBindingService";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const WORKSPACE = `${ROOT}/projects/p1/literature/lit-1`;

const ref = (id: string, fields: Row): Row => ({ id, ownerType: "literature", ownerId: "lit-1", deletedAt: null, ...fields, pathIdentityKey: normalizePathIdentity(String(fields.path)) });
const folder = ref("ref-folder", { resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: WORKSPACE });
const outlineRef = ref("ref-outline", { manuscriptChannel: "literature_outline", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: `${WORKSPACE}/literature-outline.md` });
const notesRef = ref("ref-notes", { manuscriptChannel: "dedicated_notes", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: `${WORKSPACE}/dedicated-notes.md` });
const externalRef = ref("ref-ext", { manuscriptChannel: "literature_outline", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path: "/home/me/old.md" });

const LEGACY = renderManuscriptBlocks({
  metaSnapshot: "# Literature Metadata\n- Title: Old\n- Authors: A\n- Year: 2001\n- Venue: V\n- Publication type: book\n- DOI: d\n- URL: u\n- Keywords: k\n\n## Abstract\nMeta abstract.",
  outline: "### Abstract\n\n### Research Problem\nP\n### Application Object\n### Method Overview\n### Main Conclusion\n### Limitations\n### Other",
  body: "My own notes.\n",
}) + "\nOutside text.\n";

function setup(files: Record<string, string> = {}) {
  const refs = new Map([folder, outlineRef, notesRef, externalRef].map((row) => [String(row.id), row]));
  const binding = (channel: string, current: string): Row => ({
    id: `b-${channel}`, ownerType: "literature", ownerId: "lit-1", manuscriptChannel: channel, deletedAt: null,
    defaultFolderFileRefId: "ref-folder", defaultManuscriptFileRefId: current, currentFileRefId: current,
  });
  const bindings: Record<string, Row | null> = { literature_outline: binding("literature_outline", "ref-outline"), dedicated_notes: binding("dedicated_notes", "ref-notes") };
  const saves: [string, string][] = [];
  const ports: LiteratureManuscriptPorts = {
    getLiterature: async (id) => (id === "lit-1" ? { id, title: "T", importance: "core", deletedAt: null } : undefined),
    getFileRef: async (id) => refs.get(id),
    resolveBinding: async (literatureId, channel) =>
      resolveBindingIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel }, { binding: bindings[channel], fileRefs: [...refs.values()] }),
    configuredRoot: async () => ROOT,
    validateManagedFolder: async (_root, path) => ({ path }),
    selectMarkdownFile: vi.fn(async () => ({ ok: true as const, path: `${WORKSPACE}/sub/deep.md`, fileName: "deep.md" })),
    readMarkdownFile: async ({ filePath }) => ({ content: files[filePath] ?? "", fileName: filePath.split("/").pop()!, path: filePath }),
    registerFileRef: vi.fn(async (input: Row) => ({ fileRef: { id: "ref-new", ...input }, state: "created" as const })),
    createWorkspaceCopy: vi.fn(async (input: Row) => ({ status: "success", fileName: input.expectedFileName, path: `${input.workspaceDirectory}/${String(input.expectedFileName)}` })),
    readByFileRef: async (id) => files[String(refs.get(id)?.path)] ?? "",
    saveByFileRef: async (id, content) => void saves.push([id, content]),
    provision: async () => ({ status: "success" }),
  };
  return { service: createLiteratureManuscriptService(ports), ports, bindings, refs, saves };
}

describe("literature manuscript status and workspace", () => {
  it("reports each current-manuscript state", async () => {
    const { service, bindings, refs } = setup();
    expect(await service.getStatus("lit-1")).toEqual({ hasBinding: true, currentFileRefId: "ref-outline", currentFileName: "literature-outline.md", currentLocationMode: "managed", manuscriptStatus: "ready" });
    bindings.dedicated_notes = { ...bindings.dedicated_notes!, currentFileRefId: null };
    expect((await service.getStatus("lit-1", "dedicated_notes")).manuscriptStatus).toBe("missing-current");
    refs.set("ref-outline", { ...outlineRef, deletedAt: "2026-01-01T00:00:00.000Z" });
    expect((await service.getStatus("lit-1")).manuscriptStatus).toBe("invalid-current");
    bindings.literature_outline = null;
    expect(await service.getStatus("lit-1")).toMatchObject({ hasBinding: false, manuscriptStatus: "uninitialized" });
    await expect(service.getStatus("lit-1", "primary")).rejects.toThrow("Unsupported Literature current filename channel: primary.");
  });

  it("resolves the shared workspace folder and refuses channels that disagree", async () => {
    const { service, bindings } = setup();
    expect(await service.resolveWorkspaceFolder("lit-1")).toEqual({ fileRefId: "ref-folder", path: WORKSPACE, managedRoot: ROOT });
    await expect(service.resolveWorkspaceFolder("nope")).rejects.toThrow("Literature not found or inactive: nope.");
    bindings.dedicated_notes = { ...bindings.dedicated_notes!, defaultFolderFileRefId: "ref-other" };
    await expect(service.resolveWorkspaceFolder("lit-1")).rejects.toThrow("WORKSPACE_FOLDER_BINDINGS_INVALID: Literature channels must share one workspace FileRef.");
  });

  it("selects a file in a subfolder as managed, and registration refuses it as not a direct child", async () => {
    const { service, ports } = setup({ [`${WORKSPACE}/sub/deep.md`]: "plain text" });
    const answer = await service.selectManuscript("lit-1", "literature_outline", "tok", "打开 Markdown 文稿");
    expect(answer).toMatchObject({ status: "selected", selection: { locationMode: "managed", displayName: "deep.md", requestToken: "tok" } });
    if (answer.status !== "selected") return;
    expect(await service.ensureSelectedManuscript(answer.selection)).toEqual({
      status: "error", code: "MANUSCRIPT_PICKER_INVALID_SELECTION", message: "Literature manuscripts must be direct children of the Literature workspace.", requestToken: "tok",
    });
    expect(ports.registerFileRef).not.toHaveBeenCalled();
    expect(await service.selectManuscript("lit-1", "primary", "tok", "x")).toMatchObject({ status: "error", code: "LITERATURE_MANUSCRIPT_CHANNEL_INVALID" });
  });

  it("registers an outside file as external and refuses broken standard blocks", async () => {
    const outside = "/home/me/paper.md";
    const { service, ports } = setup({ [outside]: "just notes", "/home/me/bad.md": "<!-- VORLIX_BODY_START -->\nx" });
    const selection = { literatureId: "lit-1", manuscriptChannel: "dedicated_notes" as const, path: outside, displayName: "paper.md", locationMode: "external" as const, requestToken: "t" };
    expect(await service.ensureSelectedManuscript(selection)).toEqual({ status: "success", fileRefId: "ref-new", locationMode: "external", requestToken: "t" });
    expect(ports.registerFileRef).toHaveBeenCalledWith(expect.objectContaining({ locationMode: "external", fileType: "markdown", title: "paper.md", source: "imported", manuscriptChannel: "dedicated_notes" }));
    expect(await service.ensureSelectedManuscript({ ...selection, path: "/home/me/bad.md" })).toMatchObject({ code: "MANUSCRIPT_PICKER_INVALID_SELECTION" });
    expect(await service.ensureSelectedManuscript({ ...selection, locationMode: "managed" })).toMatchObject({ code: "MANUSCRIPT_PICKER_STALE" });
  });

  it("copies an outside manuscript under the planned name and registers it", async () => {
    const { service, ports } = setup();
    const answer = await service.createManagedCopy({ literatureId: "lit-1", manuscriptChannel: "literature_outline", fileRefId: "ref-ext", locationMode: "external", metaSnapshot: "m", outline: "o", body: "b" }, "tok");
    expect(answer.status).toBe("success");
    expect(answer.fileName).toMatch(/^literature-outline_imported_[0-9a-f]{12}\.md$/);
    expect(ports.createWorkspaceCopy).toHaveBeenCalledWith(expect.objectContaining({ configuredRoot: ROOT, workspaceDirectory: WORKSPACE, content: renderManuscriptBlocks({ metaSnapshot: "m", outline: "o", body: "b" }) }));
    vi.mocked(ports.createWorkspaceCopy).mockResolvedValueOnce({ status: "success", fileName: "other.md", path: `${WORKSPACE}/other.md` });
    expect(await service.createManagedCopy({ literatureId: "lit-1", manuscriptChannel: "literature_outline", fileRefId: "ref-ext", locationMode: "external", metaSnapshot: "", outline: "", body: "" }, "t2"))
      .toMatchObject({ status: "partial", errors: [{ code: "MANAGED_COPY_PATH_MISMATCH", step: "filesystem-result" }] });
    await expect(service.createManagedCopy({ literatureId: "lit-1", manuscriptChannel: "literature_outline", fileRefId: "x", locationMode: "managed", metaSnapshot: "", outline: "", body: "" }, "t"))
      .rejects.toThrow("Only an external manuscript can be copied into managed storage.");
  });
});

describe("conversion to the v2 form", () => {
  const request = { literatureId: "lit-1", manuscriptChannel: "literature_outline", fileRefId: "ref-outline", requestToken: "tok" };
  const path = `${WORKSPACE}/literature-outline.md`;

  it("previews without writing, keeps body and outside text, and moves the META abstract into the outline", async () => {
    const { service, saves } = setup({ [path]: LEGACY });
    const preview = await service.cutoverToV2(request);
    expect(preview).toMatchObject({ status: "preview", sourceCodec: "legacy-v1", targetCodec: "v2", bodyPreserved: true, diagnostics: [] });
    expect(saves).toEqual([]);
    if (preview.status !== "preview") return;
    expect(preview.convertedMarkdown).toContain(renderLiteratureMeta({ title: "Old", authors: "A", year: "2001", venue: "V", publicationType: "book", doi: "d", url: "u", keywords: "k", importance: "core" }));
    expect(preview.convertedMarkdown).toContain(renderLiteratureOutline({ abstract: "Meta abstract.", researchProblem: "P" }));
    expect(preview.convertedMarkdown).toContain("My own notes.");
    expect(preview.convertedMarkdown.endsWith("Outside text.\n")).toBe(true);
  });

  it("applies only with confirmation, and then writes the preview", async () => {
    const { service, saves } = setup({ [path]: LEGACY });
    expect(await service.cutoverToV2({ ...request, apply: true })).toMatchObject({ status: "error", error: { code: "LITERATURE_CUTOVER_CONFIRMATION_REQUIRED" } });
    expect(saves).toEqual([]);
    const done = await service.cutoverToV2({ ...request, apply: true, confirmedByUser: true });
    expect(done.status).toBe("success");
    expect(saves).toEqual([["ref-outline", (done as { convertedMarkdown: string }).convertedMarkdown]]);
  });

  it.each([
    ["an abstract conflict", LEGACY.replace("### Abstract\n", "### Abstract\nAnother abstract.\n"), "LITERATURE_CUTOVER_ABSTRACT_CONFLICT"],
    ["broken standard blocks", "<!-- VORLIX_META_SNAPSHOT_START -->\nx", "LITERATURE_CUTOVER_TARGET_INVALID"],
    ["a v3 manuscript", renderManuscriptBlocks({ metaSnapshot: "<!-- VORLIX_LITERATURE_META_CODEC:v3 -->", outline: "<!-- VORLIX_LITERATURE_OUTLINE_CODEC:v3 -->" }), "LITERATURE_CODEC_VERSION_UNSUPPORTED"],
  ])("stops on %s and writes nothing", async (_case, content, code) => {
    const { service, saves } = setup({ [path]: content });
    expect(await service.cutoverToV2({ ...request, apply: true, confirmedByUser: true })).toMatchObject({ status: "error", error: { code }, requestToken: "tok" });
    expect(saves).toEqual([]);
  });

  it("skips a manuscript already in v2 and refuses a reference of another channel", async () => {
    const v2 = renderManuscriptBlocks({ metaSnapshot: renderLiteratureMeta({ title: "x" }), outline: renderLiteratureOutline({}) });
    const { service, saves } = setup({ [path]: v2 });
    expect(await service.cutoverToV2({ ...request, apply: true, confirmedByUser: true })).toMatchObject({ status: "skipped", sourceCodec: "v2" });
    expect(await service.cutoverToV2({ ...request, fileRefId: "ref-notes" })).toMatchObject({
      status: "error", error: { message: "Cutover target is not an active Literature manuscript for the requested channel." },
    });
    expect(saves).toEqual([]);
  });
});
