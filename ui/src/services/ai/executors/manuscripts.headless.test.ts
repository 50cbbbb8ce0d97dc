// A confirmed suggested new manuscript against a real marlune-headless process: the owner's managed
// manuscript is provisioned through the mainline commands, the window's ports read it, the save-as
// driver writes the copy and the store settles the executor's receipt. Only the session runtime is
// stood in. Skipped when the binary has not been built.
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { collectionRepository } from "../../../data/collections/repository";
import { experimentRunWorkspace, experimentWorkspace, type ProjectWorkspace } from "../../../data/paths/experimentWorkspace";
import { managedPlacement, projectFolderName } from "../../../data/paths/managedPaths";
import { windowSuggestedManuscripts } from "../../../manuscriptWindows/workspace/windowSuggestedManuscripts";
import { call } from "../../../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../../bridge/headlessBridge.testkit";
import { normalizeExperiment, normalizeRun } from "../../experimentRecords";
import { createLiteratureMainlineProvisioning } from "../../literatureMainline";
import { managedMarkdownFileClient } from "../../markdownFileClient";
import { createMainlineClient } from "../../provisioning/mainlineClient";
import { ports as mainlinePorts } from "../../provisioning/mainlinePorts.testkit";
import { SaveAsDriver } from "../../saveAs/driver";
import { bridgeSaveAsBackend, verifyWrittenTarget, type CandidateRuntime } from "../../saveAs/road";
import { bridgeStandardResultPorts, confirmStandardResult } from "../standardResults";
import { experimentService } from "../../windowExperimentServices";
import { experimentUpdateExecutor } from "./experiments";
import { withManuscriptEffects } from "./manuscriptEffects";
import { newManuscriptExecutor } from "./manuscripts";
import { quickCandidateExecutor } from "./quickCandidates";
import { parsed, proposal } from "./suggestions.testkit";

import type { ProvisioningOwnerType } from "../../../data/provisioning/identity";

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

  let managedRoot: string | undefined;
  async function configuredRoot(): Promise<string> {
    if (managedRoot) return managedRoot;
    await call("provisioning_runtime_mark_main_window_ready", {}).catch(() => undefined);
    const root = join(backend!.home, "root");
    mkdirSync(root);
    await call("configure_managed_root_first_time", { selectedPath: root });
    return (managedRoot = root);
  }

  async function confirm(conversationId: string, module: string, target: Row, body: string, selections: Row): Promise<Row> {
    const snapshot = await parsed(conversationId, [{ ...proposal(conversationId, `${conversationId}-r1`, 1, "NEW_MANUSCRIPT", target, { body }, selections), category: "MANUSCRIPT_RESULT" }]);
    const driver = new SaveAsDriver(bridgeSaveAsBackend, runtime, verifyWrittenTarget);
    const executor = newManuscriptExecutor(module, { ...windowSuggestedManuscripts, driver });
    const outcome = await confirmStandardResult(conversationId, snapshot.standardResults[0]!, bridgeStandardResultPorts({ [`${module}/NEW_MANUSCRIPT`]: executor }));
    expect(outcome, JSON.stringify(outcome)).toMatchObject({ kind: "ok" });
    const read = (await call("db_read_ai_conversation", { conversationId })) as { standardResults: Row[] };
    expect(read.standardResults[0]).toMatchObject({ disposition: "CONFIRMED", effectReceipt: { module, entityType: "fileRef", operation: "NEW_MANUSCRIPT" } });
    return read.standardResults[0]!.effectReceipt as Row;
  }

  const copiesIn = (folder: string) => readdirSync(folder).filter((name) => /\.ai-[0-9a-f]{8}\.md$/.test(name));

  const times = { createdLocalDate: "2026-01-05", createdLocalTime: "0930" };
  async function projectWorkspace(): Promise<ProjectWorkspace> {
    const root = await configuredRoot();
    const folderName = projectFolderName("p1", "Bearing study");
    return { projectId: "p1", folderName, absolutePath: `${root}/projects/${folderName}`, pathIdentityKey: `${root}/projects/${folderName}` };
  }

  /** An experiment with its provisioned managed manuscript; answers that manuscript's path. */
  async function provisionedExperiment(id: string): Promise<string> {
    return (await provisionedExperimentWorkspace(id)).defaultFilePath;
  }
  async function provisionedExperimentWorkspace(id: string) {
    const root = await configuredRoot();
    const project = await projectWorkspace();
    const workspace = experimentWorkspace({ managedRoot: root, projectWorkspace: project, ...times, creationTitleIdentity: `bearing-${id}`, experimentId: id });
    const { id: _e, ...record } = normalizeExperiment({ id, projectId: "p1", title: "Bearing test", ...times, workspaceTitleIdentity: `bearing-${id}` });
    await collectionRepository("experiments").create(record, { id, createdAt: "2026-01-05T09:30:00.000Z" });
    const provisioned = await createMainlineClient(mainlinePorts).provision({
      scope: { ownerType: "experiment", ownerId: id, scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: `experiment-provisioning-${id}`, ownerType: "experiment", ownerId: id, scope: "primary" },
      expectedDirectoryPath: workspace.absolutePath,
      expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: workspace.defaultFilePath }],
      physical: [{
        manuscriptChannel: "primary", command: "provision_experiment_manuscript",
        args: { configuredRoot: root, projectWorkspace: project.absolutePath, targetWorkspace: workspace.absolutePath, defaultFilePath: workspace.defaultFilePath, initialContent: "# Bearing test\n" },
      }],
    });
    expect(provisioned.errors).toEqual([]);
    return workspace;
  }

  /** A managed entry of a review or output owner with its provisioned primary manuscript. */
  async function provisionedEntry(ownerType: ProvisioningOwnerType, ownerId: string, ownerTitle: string, fileName: string, initialContent: string, collectionFolder?: string) {
    const root = await configuredRoot();
    const placement = { root, createdAt: "2026-01-05", ownerType, ownerId, ownerTitle, projectId: "p1", projectTitle: "Bearing study" };
    const directory = managedPlacement(collectionFolder ? { ...placement, collectionFolder } : placement).absolutePath;
    const bodyPath = `${directory}/${fileName}`;
    const provisioned = await createMainlineClient(mainlinePorts).provision({
      scope: { ownerType, ownerId, scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: `${ownerType}-provisioning-${ownerId}`, ownerType, ownerId, scope: "primary" },
      expectedDirectoryPath: directory, expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: bodyPath }],
      physical: [{
        manuscriptChannel: "primary", command: "provision_managed_entry",
        args: { ownerType, manuscriptChannel: "primary", configuredRoot: root, targetDirectory: directory, bodyPath, initialContent, allowCreateBody: true },
      }],
    });
    expect(provisioned.errors).toEqual([]);
    return { directory, bodyPath };
  }

  it("saves an experiment's new manuscript beside its provisioned one and the store settles it confirmed", async () => {
    const manuscript = await provisionedExperiment("exp-1");
    const receipt = await confirm("m1", "experiment", { module: "experiment", entityType: "experiment", projectId: "p1", entityId: "exp-1", manuscriptChannel: "primary" },
      "# 新方案\r\n\r\nTry the second buffer.", { selectedExperimentIds: ["exp-1"] });
    const folder = dirname(manuscript);
    const copies = copiesIn(folder);
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(folder, copies[0]!), "utf8")).toBe("# 新方案\n\nTry the second buffer.\n");
    expect(readFileSync(manuscript, "utf8")).toBe("# Bearing test\n");
    const binding = await call<{ binding: Row }>("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId: "exp-1", manuscriptChannel: "primary" });
    expect(binding.binding.currentFileRefId).not.toBe(receipt.entityId);
  });

  it("saves a literature outline's new manuscript with both channels untouched and the store settles it confirmed", async () => {
    const root = await configuredRoot();
    const record = { title: "Vinegar fish sauce", abstract: "Sugar and vinegar", readingStatus: "unread", authors: [], tags: [], primaryProjectId: "p1" };
    await collectionRepository("literatures").create(record, { id: "lit-1", createdAt: "2026-01-05T09:30:00.000Z" });
    const client = createMainlineClient(mainlinePorts);
    const defaults = async (channel: string) => {
      const binding = await mainlinePorts.readBinding("literature", "lit-1", channel);
      return binding ? { defaultFolderFileRefId: binding.defaultFolderFileRefId ?? undefined, defaultManuscriptFileRefId: binding.defaultManuscriptFileRefId ?? undefined } : undefined;
    };
    const provision = createLiteratureMainlineProvisioning({
      provision: (request) => client.provision(request),
      getLiterature: (id) => collectionRepository("literatures").getById(id),
      readManagedRoot: async () => ({ root }),
      readBindingDefaults: (_id, channel) => defaults(channel),
      fillEmptyManuscript: async (fileRefId, content) => {
        const path = String((await collectionRepository("fileRefs").getById(fileRefId))!.path);
        if (readFileSync(path, "utf8") === "") await managedMarkdownFileClient.writeCurrentManuscriptFileAtomic({ filePath: path, content, locationMode: "managed", configuredRoot: root });
      },
    });
    expect((await provision("lit-1")).status).toBe("success");
    const pathOf = async (channel: string) => String((await collectionRepository("fileRefs").getById((await defaults(channel))!.defaultManuscriptFileRefId!))!.path);
    const outline = await pathOf("literature_outline");
    const notes = await pathOf("dedicated_notes");
    const before = [readFileSync(outline, "utf8"), readFileSync(notes, "utf8")];

    const tuple = {
      literatureId: "lit-1", projectAssociationKind: "assigned", canonicalProjectId: "p1", conversationProjectEligibilityDisposition: "allowed_same_project",
      lifecycleEligibility: "eligible", selectionOrder: 0, normalizedProjectionFingerprint: "np",
    };
    await confirm("m2", "literature", { module: "literature", entityType: "literature", projectId: "p1", entityId: "lit-1", primaryProjectId: "p1", manuscriptChannel: "literature_outline" },
      "# Outline\n\n1. Sugar first", { selectedLiteratureIds: ["lit-1"], literatureAssociationTuples: [tuple] });
    const copies = copiesIn(dirname(outline));
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(dirname(outline), copies[0]!), "utf8")).toBe("# Outline\n\n1. Sugar first\n");
    expect([readFileSync(outline, "utf8"), readFileSync(notes, "utf8")]).toEqual(before);
  });

  it("saves a run's new manuscript beside the run's provisioned one and the store settles it confirmed", async () => {
    const root = await configuredRoot();
    const parent = await provisionedExperimentWorkspace("exp-run-parent");
    const run = { experimentId: "exp-run-parent", projectId: "p1", title: "Run 1", ...times, workspaceTitleIdentity: "run-1" };
    const { id: _r, ...record } = normalizeRun({ id: "run-1", ...run });
    await collectionRepository("experimentRuns").create(record, { id: "run-1", createdAt: "2026-01-05T09:30:00.000Z" });
    const workspace = experimentRunWorkspace({
      managedRoot: root, projectWorkspace: await projectWorkspace(), parentExperimentId: "exp-run-parent", parentExperimentWorkspace: parent, ...times, creationTitleIdentity: "run-1", runId: "run-1",
    });
    const provisioned = await createMainlineClient(mainlinePorts).provision({
      scope: { ownerType: "experimentRun", ownerId: "run-1", scopeKind: "channel", manuscriptChannel: "primary" },
      authorityRequest: { intent: "provisioningWrite", requestId: "experiment-run-provisioning-run-1", ownerType: "experimentRun", ownerId: "run-1", scope: "primary" },
      expectedDirectoryPath: workspace.absolutePath, expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: workspace.defaultFilePath }],
      parentWorkspacePath: parent.absolutePath,
      physical: [{
        manuscriptChannel: "primary", command: "provision_experiment_run_manuscript",
        args: {
          configuredRoot: root, projectWorkspace: (await projectWorkspace()).absolutePath, parentExperimentWorkspace: parent.absolutePath,
          targetWorkspace: workspace.absolutePath, defaultFilePath: workspace.defaultFilePath, initialContent: "# Run 1\n",
        },
      }],
    });
    expect(provisioned.errors).toEqual([]);
    const target = {
      module: "experimentRun", entityType: "experimentRun", projectId: "p1", entityId: "run-1", parentExperimentId: "exp-run-parent", parentExperimentLabel: "Bearing test",
      projectLabel: "Bearing study", manuscriptChannel: "primary",
    };
    await confirm("m3", "experimentRun", target, "# Run notes\n\nLoad held.", {
      selectedExperimentRunIds: ["run-1"], experimentRunParentRelations: [{ runId: "run-1", parentExperimentId: "exp-run-parent", projectId: "p1", selectionOrder: 0 }],
    });
    const copies = copiesIn(dirname(workspace.defaultFilePath));
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(dirname(workspace.defaultFilePath), copies[0]!), "utf8")).toBe("# Run notes\n\nLoad held.\n");
    expect(readFileSync(workspace.defaultFilePath, "utf8")).toBe("# Run 1\n");
  });

  it("saves a review's new manuscript in the review's folder and the store settles it confirmed", async () => {
    const { directory, bodyPath } = await provisionedEntry("review", "rev-1", "Weekly review", "review.md", "# Weekly review\n");
    const receipt = await confirm("m4", "review", { module: "review", entityType: "review", projectId: "p1", entityId: "rev-1", manuscriptChannel: "primary" }, "# Next week\n\nSample again.", {});
    expect(receipt).toMatchObject({ service: "reviewCandidateService.saveCandidate", canonicalReadback: { reviewId: "rev-1", operationId: "m4-r1", candidateRequestId: "m4-r1" } });
    const copies = copiesIn(directory);
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(directory, copies[0]!), "utf8")).toBe("# Next week\n\nSample again.\n");
    expect(readFileSync(bodyPath, "utf8")).toBe("# Weekly review\n");
  });

  it("saves a quick analysis's suggested finding manuscript beside the analysed one under the run's authorization, settled confirmed", async () => {
    await collectionRepository("findings").create({ projectId: "p1", title: "Load holds", summary: "", status: "pending_confirmation" }, { id: "fd-1", createdAt: "2026-01-05T09:30:00.000Z" });
    // Output manuscripts are provisioned empty.
    const { directory, bodyPath } = await provisionedEntry("finding", "fd-1", "Load holds", "finding.md", "", "outputs");
    const binding = (await mainlinePorts.readBinding("finding", "fd-1", "primary"))!;
    const quick = {
      ownerType: "finding", ownerId: "fd-1", channel: "primary", projectOrScopeId: "p1", sourceFileRefId: binding.currentFileRefId, sourceDirectoryFileRefId: binding.defaultFolderFileRefId,
      whitelistFingerprint: "vx13-a6-0000000a",
    };
    const authorization = {
      field: "quickAnalysisRunAuthorization", quickAnalysisRunId: "run-7", quickAnalysisAutoContextBudgetRemaining: 1, quickAnalysisContextCapabilityState: "CONTEXT_ALLOWED",
      quickAnalysisAuthorizationSource: "USER_CLICKED_AI_ANALYSIS", quickAnalysisProjectId: "p1", quickAnalysisOwnerType: "finding", quickAnalysisOwnerId: "fd-1",
      quickAnalysisChannel: "primary", quickAnalysisSourceFileRefId: quick.sourceFileRefId, quickAnalysisSourceDirectoryFileRefId: quick.sourceDirectoryFileRefId,
      quickAnalysisWhitelistFingerprint: quick.whitelistFingerprint, module: "ai", entityType: "system", entityId: "run-7", sourceKind: "systemGenerated", isVerified: true,
      quickAnalysisAutoContextBudgetLimit: 1,
    };
    const target = { module: "finding", entityType: "finding", projectId: "p1", entityId: "fd-1", manuscriptChannel: "primary" };
    const result: Row = { ...proposal("m6", "m6-r1", 1, "NEW_MANUSCRIPT", target, { body: "# Load holds\n\nAt 40 N too." }), category: "MANUSCRIPT_RESULT" };
    const snapshot = await parsed("m6", [{ ...result, source: { ...(result.source as Row), quickAnalysisTarget: quick } }], [authorization]);
    const driver = new SaveAsDriver(bridgeSaveAsBackend, runtime, verifyWrittenTarget);
    const executor = quickCandidateExecutor("finding", { ...windowSuggestedManuscripts, driver });
    const outcome = await confirmStandardResult("m6", snapshot.standardResults[0]!, bridgeStandardResultPorts({ "finding/NEW_MANUSCRIPT": executor }));
    expect(outcome, JSON.stringify(outcome)).toMatchObject({ kind: "ok" });
    const read = (await call("db_read_ai_conversation", { conversationId: "m6" })) as { standardResults: Row[] };
    expect(read.standardResults[0]).toMatchObject({
      disposition: "CONFIRMED", authorizationId: "quick-analysis-run-authorization:run-7", effectReceipt: { module: "finding", service: "candidateManuscriptService.saveCandidate" },
    });
    const copies = copiesIn(directory);
    expect(copies).toHaveLength(1);
    expect(readFileSync(join(directory, copies[0]!), "utf8")).toBe("# Load holds\n\nAt 40 N too.\n");
    expect(readFileSync(bodyPath, "utf8")).toBe("");
    expect((await mainlinePorts.readBinding("finding", "fd-1", "primary"))!.currentFileRefId).toBe(binding.currentFileRefId);
  });

  it("settles a record change with its requested manuscripts, and manuscripts alone as an aggregate", async () => {
    const manuscript = await provisionedExperiment("exp-effects");
    const driver = new SaveAsDriver(bridgeSaveAsBackend, runtime, verifyWrittenTarget);
    const ports = { ...windowSuggestedManuscripts, driver };
    const target = { module: "experiment", entityType: "experiment", projectId: "p1", entityId: "exp-effects" };
    const snapshot = await parsed("m5", [
      proposal("m5", "m5-r1", 1, "UPDATE", target, { title: "Bearing test, second buffer", manuscriptEffects: [{ channel: "primary", body: "# Second buffer\n\nPlan." }] }, { selectedExperimentIds: ["exp-effects"] }),
      proposal("m5", "m5-r2", 2, "UPDATE", target, { manuscriptEffects: [{ channel: "primary", body: "# Third buffer\n" }] }, { selectedExperimentIds: ["exp-effects"] }),
    ]);
    const executor = withManuscriptEffects(experimentUpdateExecutor(experimentService), ports);
    for (const result of snapshot.standardResults) {
      const outcome = await confirmStandardResult("m5", result, bridgeStandardResultPorts({ "experiment/UPDATE": executor }));
      expect(outcome, JSON.stringify(outcome)).toMatchObject({ kind: "ok" });
    }
    const read = (await call("db_read_ai_conversation", { conversationId: "m5" })) as { standardResults: Row[] };
    expect(read.standardResults.map((row) => [row.disposition, (row.effectReceipt as Row).service])).toEqual([
      ["CONFIRMED", "experimentService.updateExperiment"], ["CONFIRMED", "aiStandardResultAdapterService.aggregateParentReceipt"],
    ]);
    expect((await collectionRepository("experiments").getById("exp-effects"))!.title).toBe("Bearing test, second buffer");
    const folder = dirname(manuscript);
    expect(copiesIn(folder).map((name) => readFileSync(join(folder, name), "utf8")).sort()).toEqual(["# Second buffer\n\nPlan.", "# Third buffer\n"]);
    expect(readFileSync(manuscript, "utf8")).toBe("# Bearing test\n");
  });
});
