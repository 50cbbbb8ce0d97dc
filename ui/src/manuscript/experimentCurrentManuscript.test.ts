import { describe, expect, it } from "vitest";
import { ManuscriptSessionTable } from "../data/lifecycle/manuscriptSessionTable";
import { ExplicitFileGateway } from "./explicitGateway";
import { ExperimentCurrentManuscriptService, resolveExperimentCurrent, type ExperimentCurrentPorts } from "./experimentCurrentManuscript";
import { FakeBackend } from "./fakeBackend";
import { ManuscriptSessionRuntime } from "./sessionRuntime";
import { WritableAdmissionClient } from "./writableAdmission";

const PATH = "/root/experiments/e1/record.md";
type Row = Record<string, unknown>;

function world(change: (w: { experiment?: Row; deletedExperiment?: Row; project?: Row; binding?: Row | null; ref?: Row; deletedRef?: Row; root: string | null }) => void = () => {}) {
  const w = {
    experiment: { id: "e1", projectId: "p1", updatedAt: "t1" } as Row | undefined,
    deletedExperiment: undefined as Row | undefined,
    project: { id: "p1" } as Row | undefined,
    binding: { ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", currentFileRefId: "ref-1", updatedAt: "b1" } as Row | null,
    ref: { id: "ref-1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: PATH, pathIdentityKey: PATH, title: "记录" } as Row | undefined,
    deletedRef: undefined as Row | undefined,
    root: "/root" as string | null,
  };
  change(w);
  const ports: ExperimentCurrentPorts = {
    getExperiment: async () => w.experiment, getDeletedExperiment: async () => w.deletedExperiment, getProject: async () => w.project,
    readPrimaryBinding: async () => w.binding, getFileRef: async () => w.ref, getDeletedFileRef: async () => w.deletedRef, configuredRoot: async () => w.root,
  };
  return { w, ports };
}

describe("experiment current manuscript", () => {
  it.each<[string, Parameters<typeof world>[0], string]>([
    ["a missing experiment", (w) => { w.experiment = undefined; }, "EXPERIMENT_CURRENT_RAW_OWNER_NOT_FOUND"],
    ["a deleted experiment", (w) => { w.experiment = undefined; w.deletedExperiment = { id: "e1" }; }, "EXPERIMENT_CURRENT_RAW_OWNER_DELETED"],
    ["a missing project", (w) => { w.project = undefined; }, "EXPERIMENT_CURRENT_RAW_PARENT_MISSING"],
    ["no binding", (w) => { w.binding = null; }, "EXPERIMENT_CURRENT_RAW_BINDING_MISSING"],
    ["a binding of another owner", (w) => { w.binding!.ownerId = "e2"; }, "EXPERIMENT_CURRENT_RAW_BINDING_INVALID"],
    ["a binding without current", (w) => { w.binding!.currentFileRefId = null; }, "EXPERIMENT_CURRENT_RAW_CURRENT_MISSING"],
    ["a deleted file reference", (w) => { w.ref = undefined; w.deletedRef = { id: "ref-1" }; }, "EXPERIMENT_CURRENT_RAW_FILE_REF_DELETED"],
    ["a missing file reference", (w) => { w.ref = undefined; }, "EXPERIMENT_CURRENT_RAW_FILE_REF_MISSING"],
    ["a folder reference", (w) => { w.ref!.resourceKind = "folder"; }, "EXPERIMENT_CURRENT_RAW_FILE_REF_INVALID"],
    ["a text file", (w) => { w.ref!.path = "/root/x.txt"; w.ref!.pathIdentityKey = "/root/x.txt"; }, "EXPERIMENT_CURRENT_RAW_FILE_REF_INVALID"],
    ["a managed file without root", (w) => { w.root = null; }, "EXPERIMENT_CURRENT_RAW_MANAGED_ROOT_UNAVAILABLE"],
  ])("refuses %s", async (_label, change, code) => {
    expect(await resolveExperimentCurrent(world(change).ports, "e1")).toEqual({ status: "error", error: { code, retryable: false, recoveryRequired: false } });
  });

  it("opens the current file and refuses a save after another window moved the binding", async () => {
    const { w, ports } = world();
    const backend = new FakeBackend();
    backend.put(PATH, "text");
    const sessions = new ManuscriptSessionRuntime(new ExplicitFileGateway(backend), new WritableAdmissionClient(backend), new ManuscriptSessionTable());
    const service = new ExperimentCurrentManuscriptService(sessions, ports);
    expect(await service.resolveCurrentDescriptor("e1")).toMatchObject({ status: "success", fileName: "record.md", displayLabel: "记录", locationMode: "managed" });
    const opened = await service.openCurrent("e1", "page");
    if (opened.status !== "success") throw new Error("open failed");
    sessions.updateDraft(opened.handle, "mine");
    w.binding!.updatedAt = "b2";
    const saved = await sessions.save(opened.handle, service.revalidator("e1"));
    expect(saved.error).toMatchObject({ code: "MANUSCRIPT_CURRENT_CHANGED", causeCode: "EXPERIMENT_CURRENT_RAW_CURRENT_CHANGED" });
    expect(backend.files.get(PATH)!.content).toBe("text");
    expect(sessions.getSession(opened.handle)).toMatchObject({ draftRawText: "mine", stale: true });
  });
});
