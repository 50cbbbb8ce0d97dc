// The mainline client against a real marlune-headless process, proving that both sides hash the
// paths alike: an experiment and its run reach "terminal-completed" and answer unchanged after.
// Skipped when the binary has not been built, or when it has no mainline commands yet.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { collectionRepository } from "../../data/collections/repository";
import { experimentRunWorkspace, experimentWorkspace, type ProjectWorkspace } from "../../data/paths/experimentWorkspace";
import { projectFolderName } from "../../data/paths/managedPaths";
import { call, rejectionText } from "../../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../bridge/headlessBridge.testkit";
import { normalizeExperiment, normalizeRun } from "../experimentRecords";
import { LITERATURE_CHANNELS } from "../../manuscript/literature/literatureCodec";
import { createLiteratureMainlineProvisioning, initialLiteratureManuscript } from "../literatureMainline";
import { managedMarkdownFileClient } from "../markdownFileClient";
import { createMainlineClient } from "./mainlineClient";
import { ports } from "./mainlinePorts.testkit";
import { BEGIN_COMMAND } from "./wire";

let backend: HeadlessBridge;

async function mainlineMissing(): Promise<boolean> {
  try {
    await call(BEGIN_COMMAND, {});
    return false;
  } catch (error) {
    return /not found/i.test(rejectionText((error as { rejection?: unknown }).rejection ?? error));
  }
}

describe.skipIf(!existsSync(headlessBinary))("mainline client against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-mainline-headless-", { window: "main" });
  });
  afterAll(() => backend?.stop());

  let managedRoot: string | undefined;
  async function configuredRoot(): Promise<string> {
    if (managedRoot) return managedRoot;
    await call("provisioning_runtime_mark_main_window_ready", {}).catch(() => undefined);
    const root = join(backend.home, "root");
    mkdirSync(root);
    await call("configure_managed_root_first_time", { selectedPath: root });
    return (managedRoot = root);
  }

  it("provisions an experiment and its run to terminal-completed; a second run of each answers unchanged", async (context) => {
    if (await mainlineMissing()) context.skip("this marlune-headless has no provisioning_mainline_begin yet");
    const root = await configuredRoot();

    const folderName = projectFolderName("p1", "Bearing study");
    const project: ProjectWorkspace = { projectId: "p1", folderName, absolutePath: `${root}/projects/${folderName}`, pathIdentityKey: `${root}/projects/${folderName}` };
    const times = { createdLocalDate: "2026-01-05", createdLocalTime: "0930" };
    const experiment = experimentWorkspace({ managedRoot: root, projectWorkspace: project, ...times, creationTitleIdentity: "bearing-test", experimentId: "exp-1" });
    const run = experimentRunWorkspace({
      managedRoot: root, projectWorkspace: project, parentExperimentId: "exp-1", parentExperimentWorkspace: experiment, ...times, creationTitleIdentity: "run-a", runId: "run-1",
    });
    const stamp = { createdAt: "2026-01-05T09:30:00.000Z" };
    const { id: _e, ...experimentRecord } = normalizeExperiment({ id: "exp-1", projectId: "p1", title: "Bearing test", ...times, workspaceTitleIdentity: "bearing-test" });
    await collectionRepository("experiments").create(experimentRecord, { id: "exp-1", ...stamp });
    const { id: _r, ...runRecord } = normalizeRun({ id: "run-1", experimentId: "exp-1", projectId: "p1", title: "Run A", ...times, workspaceTitleIdentity: "run-a" });
    await collectionRepository("experimentRuns").create(runRecord, { id: "run-1", ...stamp });

    const client = createMainlineClient(ports);
    const experimentRequest = () => ({
      scope: { ownerType: "experiment", ownerId: "exp-1", scopeKind: "channel", manuscriptChannel: "primary" } as const,
      authorityRequest: { intent: "provisioningWrite", requestId: "experiment-provisioning-exp-1", ownerType: "experiment", ownerId: "exp-1", scope: "primary" } as const,
      expectedDirectoryPath: experiment.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: experiment.defaultFilePath }],
      physical: [{
        manuscriptChannel: "primary" as const, command: "provision_experiment_manuscript",
        args: { configuredRoot: root, projectWorkspace: project.absolutePath, targetWorkspace: experiment.absolutePath, defaultFilePath: experiment.defaultFilePath, initialContent: "# Bearing test\n" },
      }],
    });
    const runRequest = () => ({
      scope: { ownerType: "experimentRun", ownerId: "run-1", scopeKind: "channel", manuscriptChannel: "primary" } as const,
      authorityRequest: { intent: "provisioningWrite", requestId: "experiment-run-provisioning-run-1", ownerType: "experimentRun", ownerId: "run-1", scope: "primary" } as const,
      expectedDirectoryPath: run.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: run.defaultFilePath }],
      parentWorkspacePath: experiment.absolutePath,
      physical: [{
        manuscriptChannel: "primary" as const, command: "provision_experiment_run_manuscript",
        args: {
          configuredRoot: root, projectWorkspace: project.absolutePath, parentExperimentWorkspace: experiment.absolutePath, targetWorkspace: run.absolutePath,
          defaultFilePath: run.defaultFilePath, initialContent: "# Run A\n",
        },
      }],
    });

    for (const request of [experimentRequest(), runRequest()]) {
      const first = await client.provision(request);
      expect(first.errors).toEqual([]);
      expect(first.operation).toMatchObject({ operationStatus: "terminal-completed", ready: true, resumed: false });
      expect(first.operation!.steps.every((step) => step.boundary === "converged")).toBe(true);
      const again = await client.provision(request);
      expect(again.operation).toMatchObject({ operationId: first.operation!.operationId, operationStatus: "terminal-completed", ready: true, resumed: true });
    }
    expect(readFileSync(experiment.defaultFilePath, "utf8")).toBe("# Bearing test\n");
    expect(readFileSync(run.defaultFilePath, "utf8")).toBe("# Run A\n");
  });

  it("provisions a literature entry's two channels into one folder to terminal-completed, then fills them with the literature form", async (context) => {
    if (await mainlineMissing()) context.skip("this marlune-headless has no provisioning_mainline_begin yet");
    const root = await configuredRoot();
    const record = { title: "Vinegar fish sauce", abstract: "Sugar and vinegar", readingStatus: "unread", authors: [], tags: [] };
    await collectionRepository("literatures").create(record, { id: "lit-1", createdAt: "2026-01-05T09:30:00.000Z" });
    const client = createMainlineClient(ports);
    const answers: Awaited<ReturnType<typeof client.provision>>[] = [];
    const bindingDefaults = async (literatureId: string, channel: string) => {
      const binding = await ports.readBinding("literature", literatureId, channel);
      return binding ? { defaultFolderFileRefId: binding.defaultFolderFileRefId ?? undefined, defaultManuscriptFileRefId: binding.defaultManuscriptFileRefId ?? undefined } : undefined;
    };
    const paths = new Map<string, string>();
    const provision = createLiteratureMainlineProvisioning({
      provision: async (request) => {
        const answer = await client.provision(request);
        answers.push(answer);
        return answer;
      },
      getLiterature: (id) => collectionRepository("literatures").getById(id),
      readManagedRoot: async () => ({ root }),
      readBindingDefaults: bindingDefaults,
      fillEmptyManuscript: async (fileRefId, content) => {
        const ref = await collectionRepository("fileRefs").getById(fileRefId);
        const path = String(ref!.path);
        paths.set(fileRefId, path);
        if (readFileSync(path, "utf8") === "") await managedMarkdownFileClient.writeCurrentManuscriptFileAtomic({ filePath: path, content, locationMode: "managed", configuredRoot: root });
      },
    });

    const first = await provision("lit-1");
    expect(first.errors).toEqual([]);
    expect(first.status).toBe("success");
    expect(answers[0]!.operation).toMatchObject({ operationStatus: "terminal-completed", ready: true, resumed: false });
    const stored = (await collectionRepository("literatures").getById("lit-1"))!;
    for (const channel of LITERATURE_CHANNELS) {
      const defaults = (await bindingDefaults("lit-1", channel))!;
      expect(readFileSync(paths.get(defaults.defaultManuscriptFileRefId!)!, "utf8")).toBe(initialLiteratureManuscript(stored, channel));
    }

    // Opening the entry again provisions again: the finished operation answers unchanged, the filled manuscripts stay.
    const again = await provision("lit-1");
    expect(again.status).toBe("success");
    expect(answers[1]!.operation).toMatchObject({ operationId: answers[0]!.operation!.operationId, operationStatus: "terminal-completed", resumed: true });
  });
});
