import { describe, expect, it } from "vitest";
import type { SessionTarget } from "../sessionRuntime";
import { RunCurrentManuscriptService, type RunCurrentPorts } from "./runCurrentManuscript";

type Row = Record<string, unknown>;
const PATH = "/root/p/e1/runs/r1/experiment-run.md";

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
  };
  const bound: Row = { ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", currentFileRefId: "f1", updatedAt: "b1" };
  const ports: RunCurrentPorts = {
    getRun: async () => w.run, getDeletedRun: async () => w.deletedRun, getExperiment: async () => w.experiment, getProject: async () => w.project,
    readPrimaryBinding: async () => w.binding,
    getFileRef: async () => ({ id: "f1", ownerType: "experimentRun", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path: PATH, pathIdentityKey: PATH }),
    getDeletedFileRef: async () => undefined,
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
});
