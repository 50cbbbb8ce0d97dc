// A confirmed suggested new manuscript against a real marlune-headless process: the owner's managed
// manuscript is provisioned through the mainline commands, the window's ports read it, the save-as
// driver writes the copy and the store settles the executor's receipt. Only the session runtime is
// stood in. Skipped when the binary has not been built.
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { collectionRepository } from "../../../data/collections/repository";
import { experimentWorkspace, type ProjectWorkspace } from "../../../data/paths/experimentWorkspace";
import { projectFolderName } from "../../../data/paths/managedPaths";
import { windowSuggestedManuscripts } from "../../../manuscript/workspace/windowSuggestedManuscripts";
import { call } from "../../../shell/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../../shell/headlessBridge.testkit";
import { normalizeExperiment } from "../../experimentRecords";
import { createMainlineClient } from "../../provisioning/mainlineClient";
import { ports as mainlinePorts } from "../../provisioning/mainlinePorts.testkit";
import { SaveAsDriver } from "../../saveAs/driver";
import { bridgeSaveAsBackend, verifyWrittenTarget, type CandidateRuntime } from "../../saveAs/road";
import { bridgeStandardResultPorts, confirmStandardResult } from "../standardResults";
import { newManuscriptExecutor } from "./manuscripts";
import { parsed, proposal } from "./suggestions.testkit";

type Row = Record<string, unknown>;

// The copy is only registered, never opened in an editor session.
const runtime: CandidateRuntime = {
  activate: async (input) => ({ ok: true, handle: `handle:${input.receiptId}`, sessionKey: `key:${input.targetPath}`, runtimeGeneration: 1 }),
  hasBinding: () => true,
  close: async () => "closed",
};

let backend: HeadlessBridge | undefined;

describe.skipIf(!existsSync(headlessBinary))("a suggested new manuscript against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-ai-new-manuscript-", { window: "main" });
  });
  afterAll(() => backend?.stop());

  it("saves an experiment's new manuscript beside its provisioned one and the store settles it confirmed", async () => {
    await call("provisioning_runtime_mark_main_window_ready", {}).catch(() => undefined);
    const root = join(backend!.home, "root");
    mkdirSync(root);
    await call("configure_managed_root_first_time", { selectedPath: root });
    const folderName = projectFolderName("p1", "Bearing study");
    const project: ProjectWorkspace = { projectId: "p1", folderName, absolutePath: `${root}/projects/${folderName}`, pathIdentityKey: `${root}/projects/${folderName}` };
    const times = { createdLocalDate: "2026-01-05", createdLocalTime: "0930" };
    const workspace = experimentWorkspace({ managedRoot: root, projectWorkspace: project, ...times, creationTitleIdentity: "bearing-test", experimentId: "exp-1" });
    const { id: _e, ...record } = normalizeExperiment({ id: "exp-1", projectId: "p1", title: "Bearing test", ...times, workspaceTitleIdentity: "bearing-test" });
    await collectionRepository("experiments").create(record, { id: "exp-1", createdAt: "2026-01-05T09:30:00.000Z" });
    const provisioned = await createMainlineClient(mainlinePorts).provision({
      scope: { ownerType: "experiment", ownerId: "exp-1", scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: "experiment-provisioning-exp-1", ownerType: "experiment", ownerId: "exp-1", scope: "primary" },
      expectedDirectoryPath: workspace.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: workspace.defaultFilePath }],
      physical: [{
        manuscriptChannel: "primary", command: "provision_experiment_manuscript",
        args: { configuredRoot: root, projectWorkspace: project.absolutePath, targetWorkspace: workspace.absolutePath, defaultFilePath: workspace.defaultFilePath, initialContent: "# Bearing test\n" },
      }],
    });
    expect(provisioned.errors).toEqual([]);

    const body = "# 新方案\r\n\r\nTry the second buffer.";
    const snapshot = await parsed("m1", [{
      ...proposal("m1", "m1-r1", 1, "NEW_MANUSCRIPT", { module: "experiment", entityType: "experiment", projectId: "p1", entityId: "exp-1", manuscriptChannel: "primary" }, { body },
        { selectedExperimentIds: ["exp-1"] }),
      category: "MANUSCRIPT_RESULT",
    }]);
    const driver = new SaveAsDriver(bridgeSaveAsBackend, runtime, verifyWrittenTarget);
    const executor = newManuscriptExecutor("experiment", { ...windowSuggestedManuscripts, driver });
    const outcome = await confirmStandardResult("m1", snapshot.standardResults[0]!, bridgeStandardResultPorts({ "experiment/NEW_MANUSCRIPT": executor }));
    expect(outcome, JSON.stringify(outcome)).toMatchObject({ kind: "ok" });

    const read = (await call("db_read_ai_conversation", { conversationId: "m1" })) as { standardResults: Row[] };
    expect(read.standardResults[0]).toMatchObject({ disposition: "CONFIRMED", effectReceipt: { module: "experiment", entityType: "fileRef", operation: "NEW_MANUSCRIPT" } });
    const folder = dirname(workspace.defaultFilePath);
    const copies = readdirSync(folder).filter((name) => /\.ai-[0-9a-f]{8}\.md$/.test(name));
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(folder, copies[0]!), "utf8")).toBe("# 新方案\n\nTry the second buffer.\n");
    expect(readFileSync(workspace.defaultFilePath, "utf8")).toBe("# Bearing test\n");
    const binding = await call<{ binding: Row }>("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId: "exp-1", manuscriptChannel: "primary" });
    const fileRefId = (read.standardResults[0]!.effectReceipt as Row).entityId;
    expect(binding.binding.currentFileRefId).not.toBe(fileRefId);
  });
});
