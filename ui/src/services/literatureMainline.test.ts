import { describe, expect, it, vi } from "vitest";
import { readsAsLiteratureForm } from "../manuscript/literature/literatureChannelWorkspace";
import { createLiteratureMainlineProvisioning, initialLiteratureManuscript, type LiteratureMainlinePorts } from "./literatureMainline";
import type { MainlineProvisioningAnswer } from "./provisioning/mainlineClient";

const literature = { id: "lit-1", title: "Vinegar fish", createdAt: "2026-03-01T10:00:00.000Z", abstract: "A", deletedAt: null };
const answer = (status: MainlineProvisioningAnswer["status"]): MainlineProvisioningAnswer => ({
  status, completionState: status === "success" ? "complete" : "incomplete", retryable: status !== "success", automaticRetry: false, errors: status === "success" ? [] : [{ code: "X", message: "broken" }],
  warnings: [], completedSteps: ["folder"], workspace: { manuscriptPaths: {}, manuscriptFileRefIds: {}, bindingIds: {} }, ...(status === "success" ? {} : { stage: "manuscript" }),
});

function setup(folders: Record<string, string | undefined> = { literature_outline: "f1", dedicated_notes: "f1" }, status: MainlineProvisioningAnswer["status"] = "success") {
  const provision = vi.fn(async (_request: unknown) => answer(status));
  const files = new Map<string, string>([["m-literature_outline", ""], ["m-dedicated_notes", "kept"]]);
  const ports: LiteratureMainlinePorts = {
    provision, getLiterature: async (id) => (id === "lit-1" ? literature : undefined), readManagedRoot: async () => ({ root: "/data/root" }),
    readBindingDefaults: async (_id, channel) => (folders[channel] ? { defaultFolderFileRefId: folders[channel], defaultManuscriptFileRefId: `m-${channel}` } : undefined),
    fillEmptyManuscript: async (id, content) => void (files.get(id) === "" && files.set(id, content)),
  };
  return { provision, files, run: createLiteratureMainlineProvisioning(ports) };
}

describe("literature provisioning through the mainline", () => {
  it("provisions both channels empty into one owner folder, then gives an empty manuscript the literature form", async () => {
    const { provision, files, run } = setup();
    expect(await run("lit-1")).toMatchObject({ status: "success", failedStep: null });
    const request = provision.mock.calls[0]![0] as unknown as { scope: unknown; expectedDirectoryPath: string; physical: { manuscriptChannel: string; args: Record<string, unknown> }[]; manuscriptTitles: unknown };
    expect(request.scope).toEqual({ ownerType: "literature", ownerId: "lit-1", scopeKind: "literature-aggregate", manuscriptChannel: null });
    expect(request.expectedDirectoryPath.startsWith("/data/root/owners/literature/")).toBe(true);
    expect(request.physical.map((call) => String(call.args.bodyPath).split("/").pop())).toEqual(["literature-outline.md", "dedicated-notes.md"]);
    for (const call of request.physical) expect(call.args.initialContent).toBe("");
    expect(request.manuscriptTitles).toEqual({ literature_outline: "文献纲要", dedicated_notes: "专属笔记" });
    expect(readsAsLiteratureForm(files.get("m-literature_outline")!, "literature_outline")).toBe(true);
    expect(files.get("m-dedicated_notes")).toBe("kept");
    expect(initialLiteratureManuscript(literature, "literature_outline")).toContain("- 标题：Vinegar fish");
  });

  it.each([
    ["channels in different folders", { literature_outline: "f1", dedicated_notes: "f2" }, "success", "LITERATURE_WORKSPACE_SPLIT"],
    ["an unfinished mainline", { literature_outline: "f1", dedicated_notes: "f1" }, "partial", "X"],
  ] as const)("answers partial for %s", async (_case, folders, status, code) => {
    expect(await setup(folders, status).run("lit-1")).toMatchObject({ status: "partial", retryable: true, errors: [{ code }] });
  });

  it("refuses an unknown entry without calling the mainline", async () => {
    const { provision, run } = setup();
    expect(await run("nope")).toMatchObject({ status: "error", errors: [{ code: "LITERATURE_NOT_FOUND" }] });
    expect(provision).not.toHaveBeenCalled();
  });
});
