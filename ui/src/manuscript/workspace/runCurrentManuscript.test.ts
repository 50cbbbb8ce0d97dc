import { describe, expect, it } from "vitest";
import type { SessionTarget } from "../sessionRuntime";
import { RunCurrentManuscriptService, type RunCurrentPorts } from "./runCurrentManuscript";

type Row = Record<string, unknown>;
const PATH = "/root/p/e1/runs/r1/experiment-run.md";
const OTHER = "/notes/run-notes.md";

function world() {
  const w = {
    run: { id: "r1", experimentId: "e1", projectId: "p1", updatedAt: "t1" } as Row | undefined,
    deletedRun: undefined as Row | undefined,
    experiment: { id: "e1" } as Row | undefined,
    project: { id: "p1" } as Row | undefined,
    binding: null as Row | null,
    prepared: "complete" as "complete" | "incomplete",
    ensured: 0,
    opened: [] as unknown[],
    refs: {
      f1: { id: "f1", ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path: PATH, pathIdentityKey: PATH },
      f2: { id: "f2", ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path: OTHER, pathIdentityKey: OTHER },
    } as Record<string, Row | undefined>,
    deletedRefs: {} as Record<string, Row | undefined>,
  };
  const bound: Row = { ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", currentFileRefId: "f1", updatedAt: "b1" };
  const ports: RunCurrentPorts = {
    getRun: async () => w.run, getDeletedRun: async () => w.deletedRun, getExperiment: async () => w.experiment, getProject: async () => w.project,
    readPrimaryBinding: async () => w.binding,
    getFileRef: async (id) => w.refs[id],
    getDeletedFileRef: async (id) => w.deletedRefs[id],
    configuredRoot: async () => "/root",
    ensureRun: async () => {
      w.ensured += 1;
      if (w.prepared === "complete") w.binding = bound;
      return { completionState: w.prepared };
    },
  };
  const sessions = { open: async (request: unknown) => { w.opened.push(request); return { status: "success", data: { handle: "h1", session: { sessionKey: "k1" } } }; } };
  return { w, service: new RunCurrentManuscriptService(sessions as never, ports) };
}

describe("run current manuscript", () => {
  it("prepares a run without binding once, then opens it", async () => {
    const { w, service } = world();
    expect(await service.openCurrent("r1", "c1")).toMatchObject({ status: "success", handle: "h1", fileName: "experiment-run.md" });
    expect(w.ensured).toBe(1);
    expect(await service.openCurrent("r1", "c1")).toMatchObject({ status: "success" });
    expect(w.ensured).toBe(1);
  });

  it("an incomplete preparation opens nothing and says so", async () => {
    const { w, service } = world();
    w.prepared = "incomplete";
    expect(await service.openCurrent("r1", "c1")).toMatchObject({ status: "error", error: { code: "RUN_CURRENT_RAW_PROVISIONING_INCOMPLETE" } });
    expect(w.opened).toEqual([]);
  });

  it.each([
    ["a deleted run", (w: ReturnType<typeof world>["w"]) => { w.run = undefined; w.deletedRun = { id: "r1" }; }, { status: "read-only", causeCode: "RUN_DELETED" }],
    ["a deleted experiment", (w: ReturnType<typeof world>["w"]) => { w.experiment = undefined; }, { status: "read-only", causeCode: "PARENT_DELETED" }],
    ["a missing project", (w: ReturnType<typeof world>["w"]) => { w.project = undefined; }, { status: "read-only", causeCode: "PROJECT_UNAVAILABLE" }],
    ["a moved binding", (w: ReturnType<typeof world>["w"]) => { w.binding = { ...w.binding!, updatedAt: "b2" }; }, { status: "current-changed", causeCode: "RUN_CURRENT_RAW_CURRENT_CHANGED" }],
  ])("a save after %s is refused", async (_name, change, answer) => {
    const { w, service } = world();
    const opened = await service.openCurrent("r1", "c1");
    expect(opened.status).toBe("success");
    const target = (w.opened[0] as { target: SessionTarget }).target;
    change(w);
    expect(await service.revalidator("r1")(target)).toEqual(answer);
  });

  it("names the run's experiment in the session's lifecycle revision, so deleting the experiment reaches it", async () => {
    const { w, service } = world();
    await service.openCurrent("r1", "c1");
    expect((w.opened[0] as { target: SessionTarget }).target.lifecycleRevision).toBe("parent:e1:t1");
    expect(await service.lifecycleRevision("r1")).toBe("parent:e1:t1");
    w.experiment = undefined;
    expect(await service.lifecycleRevision("r1")).toBeUndefined();
  });

  const independentTarget = { file: { pathIdentity: OTHER } } as unknown as SessionTarget;
  it.each([
    ["a standing run and file", () => undefined, { status: "valid" }],
    ["a deleted run", (w: ReturnType<typeof world>["w"]) => { w.run = undefined; w.deletedRun = { id: "r1" }; }, { status: "read-only", causeCode: "RUN_DELETED" }],
    ["a deleted experiment", (w: ReturnType<typeof world>["w"]) => { w.experiment = undefined; }, { status: "read-only", causeCode: "PARENT_DELETED" }],
    ["a vanished run", (w: ReturnType<typeof world>["w"]) => { w.run = undefined; }, { status: "target-changed", causeCode: "RUN_CURRENT_RAW_OWNER_NOT_FOUND" }],
    ["a deleted file reference", (w: ReturnType<typeof world>["w"]) => { w.deletedRefs.f2 = w.refs.f2; w.refs.f2 = undefined; }, { status: "target-changed", causeCode: "RUN_CURRENT_RAW_FILE_REF_DELETED" }],
    ["a file reference moved elsewhere", (w: ReturnType<typeof world>["w"]) => { w.refs.f2 = { ...w.refs.f2!, pathIdentityKey: "/notes/other.md" }; }, { status: "target-changed", causeCode: "RUN_CURRENT_RAW_FILE_REF_INVALID" }],
    ["a file reference of another run", (w: ReturnType<typeof world>["w"]) => { w.refs.f2 = { ...w.refs.f2!, ownerId: "r2" }; }, { status: "target-changed", causeCode: "RUN_CURRENT_RAW_FILE_REF_INVALID" }],
  ])("an independent save or reload checks %s", async (_name, change, answer) => {
    const { w, service } = world();
    change(w);
    expect(await service.independentRevalidator("r1", "f2")(independentTarget)).toMatchObject(answer);
  });
});
