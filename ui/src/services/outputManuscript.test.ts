import { describe, expect, it } from "vitest";
import { managedPlacement } from "../data/paths/managedPaths";
import type { WriteFeedback } from "../data/writeFeedback";
import { createOutputManuscriptService, outputCreatedLocalDate, type OutputManuscriptPorts } from "./outputManuscript";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest } from "./provisioning/mainlineClient";

type Row = Record<string, unknown>;
const ROOT = "/data/marlune";
const finding = { id: "f1", projectId: "p1", title: "Wear grows with load", createdAt: "2026-03-04" };

function setup(overrides: Partial<OutputManuscriptPorts> = {}, answer: Partial<MainlineProvisioningAnswer> = {}) {
  const requests: MainlineProvisioningRequest[] = [];
  const published: WriteFeedback[] = [];
  const ports: OutputManuscriptPorts = {
    provision: async (request) => {
      requests.push(request);
      return {
        status: "success", completionState: "complete", retryable: false, automaticRetry: false, errors: [], warnings: [], completedSteps: [],
        workspace: { manuscriptPaths: {}, manuscriptFileRefIds: {}, bindingIds: {} }, ...answer,
      };
    },
    readOwner: async (layer, id) => (layer === "finding" && id === "f1" ? { record: finding, deleted: false } : undefined),
    readProject: async (id) => (id === "p1" ? { id, title: "Bearings" } : undefined),
    readManagedRoot: async () => ({ root: ROOT }),
    hasDefaultManuscript: async () => false,
    publish: (feedback) => (published.push(feedback), feedback),
    ...overrides,
  };
  return { service: createOutputManuscriptService(ports), requests, published };
}

const owner = (record: Row, deleted = false): Partial<OutputManuscriptPorts> => ({ readOwner: async () => ({ record, deleted }) });

describe("output manuscript provisioning", () => {
  it("provisions the layer's file in the project's outputs collection folder and publishes the answer", async () => {
    const { service, requests, published } = setup({ hasDefaultManuscript: async () => true });
    const answer = await service.ensureOutputManuscript("finding", "f1");
    const directory = managedPlacement({ root: ROOT, createdAt: "2026-03-04", ownerType: "finding", ownerId: "f1", ownerTitle: finding.title, projectId: "p1", projectTitle: "Bearings", collectionFolder: "outputs" }).absolutePath;
    expect(directory).toContain("/2026-03/04/outputs/finding/");
    expect(requests[0]).toMatchObject({
      scope: { ownerType: "finding", ownerId: "f1", scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", ownerType: "finding", ownerId: "f1", scope: "primary" },
      expectedDirectoryPath: directory, expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: `${directory}/finding.md` }],
      physical: [{ command: "provision_managed_entry", args: { ownerType: "finding", manuscriptChannel: "primary", configuredRoot: ROOT, bodyPath: `${directory}/finding.md`, allowCreateBody: false } }],
    });
    expect(answer).toMatchObject({ completionState: "complete", descriptor: { fileName: "finding.md", displayTitle: finding.title, workspaceIdentityInput: { collectionFolder: "outputs" } } });
    expect(published.map((f) => [f.operation, f.status, f.refreshKeys])).toEqual([["outputManuscript.ensureProvisioning", "success", ["fileRef.changed"]]]);
  });

  it.each([
    ["an unsupported owner", ["experiment", "e1"], {}, "descriptor", "OUTPUT_MANUSCRIPT_OWNER_UNSUPPORTED", "Unsupported Outputs manuscript owner type: experiment.", false],
    ["a missing owner", ["finding", "gone"], {}, "owner-validation", "OUTPUT_MANUSCRIPT_OWNER_NOT_FOUND", "Outputs manuscript owner not found: finding/gone.", false],
    ["a deleted owner", ["finding", "f1"], owner(finding, true), "owner-validation", "OUTPUT_MANUSCRIPT_OWNER_DELETED", "Outputs manuscript owner is deleted: finding/f1.", false],
    ["an owner without project", ["finding", "f1"], owner({ ...finding, projectId: " " }), "owner-validation", "OUTPUT_MANUSCRIPT_PROJECT_MISSING", "Outputs manuscript owner has no direct projectId: finding/f1.", false],
    ["an impossible createdAt", ["finding", "f1"], owner({ ...finding, createdAt: "2026-02-30" }), "owner-validation", "OUTPUT_MANUSCRIPT_CREATED_AT_INVALID", "Outputs manuscript owner has invalid createdAt: 2026-02-30.", false],
    ["another channel", ["finding", "f1", "dedicated_notes"], {}, "descriptor", "OUTPUT_MANUSCRIPT_CHANNEL_INVALID", "finding manuscript operations must explicitly use primary.", false],
    ["a missing project", ["finding", "f1"], { readProject: async () => undefined }, "project-validation", "OUTPUT_MANUSCRIPT_PROJECT_NOT_FOUND", "Outputs manuscript Project not found: p1.", false],
    ["an inactive project", ["finding", "f1"], { readProject: async () => ({ id: "p1", deletedAt: "t" }) }, "project-validation", "OUTPUT_MANUSCRIPT_PROJECT_INACTIVE", "Outputs manuscript Project is inactive: p1.", false],
    ["an unreadable project", ["finding", "f1"], { readProject: async () => Promise.reject(new Error("planning read failed")) }, "project-validation", "OUTPUT_MANUSCRIPT_PROJECT_READ_FAILED", "planning read failed", true],
    ["a provisioning that throws", ["finding", "f1"], { provision: async () => Promise.reject(new Error("bridge gone")) }, "provisioning", "OUTPUT_MANUSCRIPT_PROVISIONING_FAILED", "bridge gone", true],
  ] as const)("%s fails at %s with its exact text, published", async (_name, args, overrides, step, code, message, retryable) => {
    const { service, published } = setup(overrides as Partial<OutputManuscriptPorts>);
    const answer = await service.ensureOutputManuscript(...(args as unknown as [string, string, string?]));
    expect(answer).toMatchObject({ completionState: "failed", step, retryable, errors: [{ code, message, step }] });
    expect(published.map((f) => f.operation)).toEqual(["outputManuscript.ensureProvisioning"]);
  });

  it("passes a partial mainline answer on with its retry decision", async () => {
    const { service } = setup({}, { status: "partial", completionState: "incomplete", stage: "finish", retryable: false, automaticRetry: false, warnings: ["w"] });
    expect(await service.ensureOutputManuscript("finding", "f1")).toMatchObject({ completionState: "partial", step: "finish", retryable: false, warnings: ["w"] });
  });

  it("reduces a timestamp to its local date and refuses text that is neither", () => {
    const instant = "2026-03-04T23:30:00.000Z";
    const local = new Date(instant);
    expect(outputCreatedLocalDate(instant)).toBe(`${local.getFullYear()}-${String(local.getMonth() + 1).padStart(2, "0")}-${String(local.getDate()).padStart(2, "0")}`);
    expect(outputCreatedLocalDate("2024-02-29")).toBe("2024-02-29");
    expect(outputCreatedLocalDate("yesterday")).toBeUndefined();
  });
});
