// @vitest-environment node
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it, vi } from "vitest";
import {
  DEMO_OBJECT_COUNTS, DEMO_PROJECT_TITLE, DEMO_RESOURCE_PATH, DemoProjectProvisioning, classifyInventory, technicalCodeOf,
  type DemoProvisioningPorts, type WorkspaceInventory,
} from "./demoProvisioning";
import type { ImportExecutionResult } from "./execute";
import { IMPORT_ENTITY_KINDS } from "./importFormat";
import { preflight } from "./preflight";

const CONTENT = readFileSync(fileURLToPath(new URL("../../../resources/demo/west-lake-vinegar-fish/project-import.json", import.meta.url)), "utf8");
const DIGEST = createHash("sha256").update(CONTENT).digest("hex").toUpperCase();
const zero = Object.fromEntries(IMPORT_ENTITY_KINDS.map((k) => [k, 0])) as WorkspaceInventory["objectCounts"];
const EMPTY: WorkspaceInventory = { projects: [], objectCounts: zero, relationCount: 0, auxiliaryObjectCount: 0, deletedBusinessObjectCount: 0 };
const demoProject = { id: "p1", title: DEMO_PROJECT_TITLE, source: "imported", tags: ["Marlune Demo", "合成示例", "食品工艺"] };
const EXACT: WorkspaceInventory = { projects: [demoProject], objectCounts: { ...DEMO_OBJECT_COUNTS }, relationCount: 30, auxiliaryObjectCount: 0, deletedBusinessObjectCount: 0 };

const success: ImportExecutionResult = {
  status: "success", project: { id: "new", ref: "proj-xhcy", title: DEMO_PROJECT_TITLE }, createdCounts: { ...DEMO_OBJECT_COUNTS },
  createdRelationCount: 30, created: [], skippedCounts: { fields: 0, objects: 0, relations: 0 }, warnings: [],
};

function ports(overrides: Partial<DemoProvisioningPorts> = {}) {
  const selectProject = vi.fn();
  const execute = vi.fn(async (..._args: Parameters<DemoProvisioningPorts["execute"]>) => success);
  const all: DemoProvisioningPorts = {
    readWorkspaceInventory: async () => EMPTY,
    readBundledDemoResource: async () => ({ content: CONTENT, byteLength: Buffer.byteLength(CONTENT), sha256: DIGEST.toLowerCase(), relativePath: DEMO_RESOURCE_PATH, readMode: "hostshell-resource" }),
    getDataSourceSnapshot: () => ({ selectedMode: "auto", effectiveMode: "sqlite" }),
    preflight,
    execute,
    selectProject,
    ...overrides,
  };
  return { all, selectProject, execute };
}

describe("classifyInventory", () => {
  it.each([
    ["an empty workspace", EMPTY, "EMPTY"],
    ["exactly the demo", EXACT, "EXACT_DEMO_PRESENT"],
    ["the demo with one file reference", { ...EXACT, auxiliaryObjectCount: 1 }, "NONEMPTY_OTHER"],
    ["the demo renamed", { ...EXACT, projects: [{ ...demoProject, title: "x" }] }, "NONEMPTY_OTHER"],
    ["the demo typed by hand", { ...EXACT, projects: [{ ...demoProject, source: "manual" }] }, "NONEMPTY_OTHER"],
    ["only a deleted entry", { ...EMPTY, deletedBusinessObjectCount: 1 }, "NONEMPTY_OTHER"],
  ])("%s", (_n, inventory, state) => expect(classifyInventory(inventory as WorkspaceInventory)).toBe(state));
});

describe("DemoProjectProvisioning", () => {
  it("imports into an empty workspace once, selects the project and reports both counts", async () => {
    const p = ports();
    const provisioning = new DemoProjectProvisioning(p.all, DIGEST);
    const [a, b] = await Promise.all([provisioning.run(), provisioning.run()]);
    expect(a).toBe(b);
    expect(a).toMatchObject({ status: "IMPORTED", businessDataState: "EMPTY", importAttemptCount: 1, projectId: "new", relationCount: 30, canContinue: true });
    expect(a.resource).toEqual({ byteLength: Buffer.byteLength(CONTENT), sha256: DIGEST.toLowerCase(), relativePath: DEMO_RESOURCE_PATH, readMode: "hostshell-resource" });
    expect(p.execute).toHaveBeenCalledTimes(1);
    expect(p.execute.mock.calls[0]![1]).toEqual({ confirmed: true, selectedMode: "auto", effectiveMode: "sqlite" });
    expect(p.selectProject).toHaveBeenCalledWith("new");
  });

  it("selects an existing demo and leaves other content alone, writing nothing", async () => {
    const exact = ports({ readWorkspaceInventory: async () => EXACT });
    expect(await new DemoProjectProvisioning(exact.all, DIGEST).run()).toMatchObject({ status: "EXISTING_DEMO_SELECTED", projectId: "p1", importAttemptCount: 0 });
    expect(exact.selectProject).toHaveBeenCalledWith("p1");
    const other = ports({ readWorkspaceInventory: async () => ({ ...EXACT, relationCount: 31 }) });
    expect(await new DemoProjectProvisioning(other.all, DIGEST).run()).toMatchObject({ status: "SKIPPED_NONEMPTY", businessDataState: "NONEMPTY_OTHER" });
    expect(other.execute).not.toHaveBeenCalled();
  });

  it.each([
    ["an unreadable inventory", { readWorkspaceInventory: async () => { throw new Error("  store offline  "); } }, "SKIPPED_UNKNOWN", "store offline"],
    ["another path", { readBundledDemoResource: async () => ({ content: CONTENT, byteLength: Buffer.byteLength(CONTENT), sha256: DIGEST, relativePath: "x.json", readMode: "r" }) }, "FAILED", "VX15_B2_DEMO_RESOURCE_PATH_MISMATCH"],
    ["another digest", { readBundledDemoResource: async () => ({ content: CONTENT, byteLength: Buffer.byteLength(CONTENT), sha256: "00", relativePath: DEMO_RESOURCE_PATH, readMode: "r" }) }, "FAILED", "VX15_B2_DEMO_RESOURCE_HASH_MISMATCH"],
    ["a length in characters", { readBundledDemoResource: async () => ({ content: CONTENT, byteLength: CONTENT.length, sha256: DIGEST, relativePath: DEMO_RESOURCE_PATH, readMode: "r" }) }, "FAILED", "VX15_B2_DEMO_RESOURCE_LENGTH_MISMATCH"],
    ["a refused preflight", { preflight: () => ({ ok: false as const, issues: [{ code: "INVALID_JSON" as const, path: "$", message: "m" }] }) }, "FAILED", "INVALID_JSON"],
    ["a partial execution", { execute: async () => ({ ...success, status: "partial" as const, failedAt: { type: "task", ref: "t", message: "task refused" } }) }, "FAILED", "task refused"],
    ["a short execution", { execute: async () => ({ ...success, createdRelationCount: 29 }) }, "FAILED", "VX15_B2_DEMO_EXECUTE_COUNT_MISMATCH"],
  ])("turns %s into a result the gate can pass", async (_n, override, status, code) => {
    const result = await new DemoProjectProvisioning(ports(override as Partial<DemoProvisioningPorts>).all, DIGEST).run();
    expect(result).toMatchObject({ status, technicalCode: code, canContinue: true });
  });

  it("cuts technical codes to 240 characters and names an empty failure", () => {
    expect(technicalCodeOf(new Error("x".repeat(300)))).toHaveLength(240);
    expect(technicalCodeOf(new Error(" "))).toBe("VX15_B2_UNKNOWN_FAILURE");
  });

  it("compares against the digest built from the bundled file", async () => {
    const result = await new DemoProjectProvisioning(ports().all).run();
    expect(result.status).toBe("IMPORTED");
  });
});
