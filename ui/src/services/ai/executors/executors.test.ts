import { describe, expect, it } from "vitest";
import type { ThreadStandardResult } from "../conversationSnapshot";
import { NoEffectError, type EffectReceipt } from "../standardResults";
import { batchParentExperiment } from "./experiments";
import { recordExecutors, type ExecutorServices } from "./index";

type Row = Record<string, unknown>;
const claim = { authorizationId: "auth-1", fingerprint: "vx13-a6-0000abcd" };
const T1 = "2026-12-14T10:00:00.000Z";
const T2 = "2026-12-14T11:00:00.000Z";

function proposal(module: string, entityType: string, action: string, extra: Row = {}): ThreadStandardResult {
  return {
    id: "sr-1", ordinal: 1, category: "DATA_OPERATION", action, state: "PENDING", parseCallAttemptId: "parse-1",
    target: { module, entityType, projectId: "p1", ...extra }, visiblePayload: {}, visiblePayloadFingerprint: "vx13-a6-00000001",
  };
}

/** Fake services that keep every call and answer with a stored record built from the input. */
function fakes() {
  const calls: { service: string; args: unknown[] }[] = [];
  const stored = (input: Row, id: string): Row => ({ id, projectId: "p1", updatedAt: T2, ...input });
  const record = <T,>(service: string, id: string, wrap: (row: Row) => T) => async (...args: unknown[]): Promise<T> => {
    calls.push({ service, args });
    const input = (typeof args[0] === "string" ? args[1] : args[0]) as Row;
    return wrap(stored(input, typeof args[0] === "string" ? args[0] : id));
  };
  const read = (id: string) => async () => ({ id, projectId: "p1", updatedAt: T1, experimentId: "e1" });
  const layer = (name: string) => ({ create: record(`${name}.create`, `${name}-new`, (row) => row), update: record(`${name}.update`, "", (row) => row), read: read(name) });
  const services: ExecutorServices = {
    planning: {
      createTask: record("createTask", "task-new", (data) => ({ status: "success", data })),
      getTaskById: read("task"), updateTask: record("updateTask", "", (data) => ({ status: "success", data })),
      createRouteNode: record("createRouteNode", "route-new", (data) => ({ status: "success", data })),
      getRouteNodeById: read("route"), updateRouteNode: record("updateRouteNode", "", (data) => ({ status: "success", data })),
      createReviewWithTargets: record("createReviewWithTargets", "review-new", (data) => ({ status: "success", data })),
      getReviewById: read("review"), updateReview: record("updateReview", "", (data) => ({ status: "success", data })),
    },
    outputs: {
      resultItem: layer("resultItem"), finding: layer("finding"), outputCandidate: layer("outputCandidate"), outputGap: layer("outputGap"), researchOutput: layer("researchOutput"),
    },
    experiments: {
      getExperimentById: read("experiment"),
      createExperiment: record("createExperiment", "experiment-new", (row) => ({ record: row })),
      updateExperiment: record("updateExperiment", "", (row) => ({ record: row })),
    },
    experimentRuns: {
      getById: read("run"),
      createExperimentRun: record("createExperimentRun", "run-new", (row) => ({ record: { ...row, projectId: "p1" } })),
      updateExperimentRun: record("updateExperimentRun", "", (row) => ({ record: { experimentId: "e1", ...row } })),
    },
    literature: {
      getLiteratureById: read("literature"),
      createLiteratureWithOperation: async (input, binding) => {
        calls.push({ service: "createLiteratureWithOperation", args: [input, binding] });
        return { status: "success", literature: { id: "literature-sr-1", primaryProjectId: null, updatedAt: T2, authors: [{ name: "Li" }], ...input, aiMetadata: { standardResultOperation: binding } } };
      },
      updateLiteratureWithExpectedUpdatedAtAndOperation: async (id, patch, expected, binding) => {
        calls.push({ service: "updateLiteratureWithExpectedUpdatedAtAndOperation", args: [id, patch, expected, binding] });
        return { id, primaryProjectId: "p1", updatedAt: T2, ...patch, aiMetadata: { standardResultOperation: { ...(binding as Row), appliedUpdatedAt: T2 } } };
      },
    },
  };
  return { calls, services };
}

const UPDATE = { entityId: "x1" };
// key, target extras, payload, the service called with its arguments, readback fields the settlement compares, readback size
const cases: [string, Row, Row, string, unknown[], Row, number | undefined][] = [
  ["task/CREATE", { entityId: undefined }, { title: "T", id: "forged" }, "createTask", [{ title: "T", projectId: "p1" }], { id: "task-new", projectId: "p1" }, undefined],
  ["task/UPDATE", UPDATE, { title: "T", id: "forged" }, "updateTask", ["x1", { title: "T" }], { id: "x1", projectId: "p1" }, undefined],
  ["route/CREATE", {}, { title: "R", _vorlix: { proposalRef: "proposal-1" } }, "createRouteNode", [{ title: "R", projectId: "p1" }], { id: "route-new", projectId: "p1" }, 15],
  ["route/UPDATE", UPDATE, { title: "R", projectId: "p1" }, "updateRouteNode", ["x1", { title: "R" }], { id: "x1", projectId: "p1" }, 15],
  ["review/CREATE", {}, { title: "W" }, "createReviewWithTargets", [{ title: "W", projectId: "p1" }], { id: "review-new", projectId: "p1" }, undefined],
  ["review/UPDATE", UPDATE, { title: "W" }, "updateReview", ["x1", { title: "W" }], { id: "x1", projectId: "p1", resultCorrelationId: "sr-1" }, undefined],
  ["finding/CREATE", {}, { title: "F", summary: "s" }, "finding.create", [{ title: "F", summary: "s", projectId: "p1" }],
    { id: "finding-new", projectId: "p1", resultId: "sr-1", authorizationId: "auth-1", confirmedPayloadFingerprint: claim.fingerprint, title: "F", brief: "s", updatedAt: T2 }, 9],
  ["outputGap/CREATE", {}, { title: "G" }, "outputGap.create", [{ title: "G", confirmedByUser: true, projectId: "p1" }], { id: "outputGap-new", title: "G", brief: "" }, 9],
  ["researchOutput/CREATE", {}, { outputName: "O", description: "d" }, "researchOutput.create", [{ outputName: "O", description: "d", projectId: "p1" }], { title: "O", brief: "d" }, 9],
  ["outputCandidate/UPDATE", UPDATE, { title: "C" }, "outputCandidate.update", ["x1", { title: "C" }], { id: "x1", resultId: "sr-1", authorizationId: "auth-1" }, 9],
  ["resultItem/UPDATE", UPDATE, { title: "I" }, "resultItem.update", ["x1", { title: "I" }], { id: "x1", title: "I" }, 9],
  ["experiment/CREATE", {}, { title: "E" }, "createExperiment", [{ title: "E", projectId: "p1" }],
    { id: "experiment-new", operationId: "sr-1", authorizationId: "auth-1", confirmedPayloadFingerprint: claim.fingerprint }, undefined],
  ["experiment/UPDATE", UPDATE, { title: "E" }, "updateExperiment", ["x1", { title: "E" }], { id: "x1", operationId: "sr-1" }, undefined],
  ["experimentRun/CREATE", { parentExperimentId: "e1" }, { title: "Run", projectId: "p1" }, "createExperimentRun", [{ title: "Run", experimentId: "e1" }], { id: "run-new", experimentId: "e1", operationId: "sr-1" }, undefined],
  ["experimentRun/UPDATE", { ...UPDATE, parentExperimentId: "e1", expectedUpdatedAt: T1 }, { title: "Run" }, "updateExperimentRun", ["x1", { title: "Run" }, { expectedUpdatedAt: T1 }],
    { id: "x1", experimentId: "e1" }, undefined],
  ["literature/CREATE", { primaryProjectId: null }, { title: "L", primaryProjectId: "p9", keywords: ["k"] }, "createLiteratureWithOperation", [{ title: "L", keywords: ["k"] }],
    { id: "literature-sr-1", projectId: "p1", primaryProjectId: null, operationKey: "a16-lit-create:sr-1:auth-1", resultId: "sr-1", authorizationId: "auth-1", appliedUpdatedAt: T2, authorNames: ["Li"] }, 21],
  ["literature/UPDATE", { ...UPDATE, primaryProjectId: "p1", expectedUpdatedAt: T1 }, { title: "L" }, "updateLiteratureWithExpectedUpdatedAtAndOperation", ["x1", { title: "L" }, T1],
    { id: "x1", primaryProjectId: "p1", operationKey: "a16-lit-update:sr-1:auth-1", updatedAt: T2, appliedUpdatedAt: T2 }, 21],
];

const SERVICES: Record<string, string> = {
  "task/CREATE": "planningService.createTask",
  "task/UPDATE": "planningService.updateTask", "route/CREATE": "planningService.createRouteNode", "route/UPDATE": "planningService.updateRouteNode",
  "review/CREATE": "planningService.createReviewWithTargets", "review/UPDATE": "planningService.updateReview", "finding/CREATE": "outputConversionService.createFinding",
  "outputGap/CREATE": "outputConversionService.createOutputGapForDeposition", "researchOutput/CREATE": "outputService.create",
  "outputCandidate/UPDATE": "outputConversionService.updateOutputCandidate", "resultItem/UPDATE": "outputConversionService.updateResultItem",
  "experiment/CREATE": "experimentService.createExperiment", "experiment/UPDATE": "experimentService.updateExperiment",
  "experimentRun/CREATE": "experimentRunService.createExperimentRun", "experimentRun/UPDATE": "experimentRunService.updateExperimentRun",
  "literature/CREATE": "literatureService.createLiteratureWithOperation", "literature/UPDATE": "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation",
};

const ENTITY_TYPES: Record<string, string> = { route: "routeNode" };

describe("record executors", () => {
  it.each(cases)("%s calls its page service and reports the receipt the settlement checks", async (key, extra, payload, service, args, readback, size) => {
    const [module, action] = key.split("/") as [string, string];
    const { calls, services } = fakes();
    const receipt: EffectReceipt = await recordExecutors(services)[key]!(proposal(module, ENTITY_TYPES[module] ?? module, action, extra), payload, claim);
    const call = calls.find((entry) => entry.service === service)!;
    expect(call.args.slice(0, args.length)).toEqual(args);
    expect(receipt).toMatchObject({ module, entityType: ENTITY_TYPES[module] ?? module, operation: action, service: SERVICES[key], entityId: readback.id ?? receipt.entityId });
    expect(receipt.canonicalReadback).toMatchObject(readback);
    if (size !== undefined) expect(Object.keys(receipt.canonicalReadback)).toHaveLength(size);
    if (module === "literature") {
      const binding = call.args.at(-1) as Row;
      expect(binding).toMatchObject({ version: 1, action, resultId: "sr-1", authorizationId: "auth-1", confirmedPayloadFingerprint: claim.fingerprint });
      expect(Object.keys(receipt.canonicalReadback.structuredState as Row)).toEqual(["literature_outline", "dedicated_notes"]);
    }
  });

  it("refuses before calling a service: a project move, a requested manuscript, a missing parent, an unknown or foreign record", async () => {
    const { calls, services } = fakes();
    const executors = recordExecutors(services);
    const refusals: [string, ThreadStandardResult, Row, string][] = [
      ["task/UPDATE", proposal("task", "task", "UPDATE", UPDATE), { projectId: "p2" }, "TASK_UPDATE_FAILED"],
      ["task/CREATE", proposal("task", "task", "CREATE"), { title: "T", manuscriptEffects: [{ channel: "primary", body: "x" }] }, "STANDARD_RESULT_EFFECT_UNSUPPORTED"],
      ["finding/CREATE", proposal("finding", "finding", "CREATE"), { title: "F", manuscriptEffects: [{ channel: "primary", body: "x" }] }, "STANDARD_RESULT_EFFECT_UNSUPPORTED"],
      ["finding/CREATE", proposal("finding", "finding", "CREATE"), { title: "长".repeat(267) }, "FINDING_CREATE_FAILED"],
      ["outputGap/UPDATE", proposal("outputGap", "outputGap", "UPDATE", UPDATE), { title: " \u3000" }, "OUTPUT_GAP_UPDATE_FAILED"],
      ["experimentRun/CREATE", proposal("experimentRun", "experimentRun", "CREATE"), { title: "Run" }, "EXPERIMENT_RUN_CREATE_FAILED"],
      ["experimentRun/UPDATE", proposal("experimentRun", "experimentRun", "UPDATE", { ...UPDATE, parentExperimentId: "e2" }), { title: "Run" }, "EXPERIMENT_RUN_UPDATE_FAILED"],
    ];
    for (const [key, result, payload, code] of refusals) {
      const error = await executors[key]!(result, payload, claim).catch((e: unknown) => e);
      expect(error, key).toBeInstanceOf(NoEffectError);
      expect((error as NoEffectError).code, key).toBe(code);
    }
    services.planning.getRouteNodeById = async () => undefined;
    const missing = await recordExecutors(services)["route/UPDATE"]!(proposal("route", "routeNode", "UPDATE", UPDATE), { title: "R" }, claim).catch((e: unknown) => e);
    expect(missing).toBeInstanceOf(NoEffectError);
    services.planning.getTaskById = async (id) => ({ id, projectId: "p2", updatedAt: T1 });
    const foreign = await recordExecutors(services)["task/UPDATE"]!(proposal("task", "task", "UPDATE", UPDATE), { title: "T" }, claim).catch((e: unknown) => e);
    expect(foreign).toMatchObject({ name: "NoEffectError", code: "TASK_UPDATE_FAILED" });
    expect(calls).toEqual([]);
  });

  it("fails as no effect only when the service proves nothing was written", async () => {
    const { services } = fakes();
    const route = proposal("route", "routeNode", "UPDATE", UPDATE);
    // A refused update that left the record as it was.
    services.planning.updateRouteNode = async () => {
      throw new Error("RouteNode startDate cannot be later than endDate.");
    };
    await expect(recordExecutors(services)["route/UPDATE"]!(route, { endDate: "2020-01-01" }, claim)).rejects.toMatchObject({ name: "NoEffectError", code: "ROUTE_UPDATE_FAILED", message: "RouteNode startDate cannot be later than endDate." });
    // A failure after the record moved: the outcome is open and the claim must stay.
    let updatedAt = T1;
    services.planning.getRouteNodeById = async (id) => ({ id, projectId: "p1", updatedAt });
    services.planning.updateRouteNode = async () => {
      updatedAt = T2;
      throw new Error("reply lost");
    };
    const open = await recordExecutors(services)["route/UPDATE"]!(route, { title: "R" }, claim).catch((e: unknown) => e);
    expect(open).not.toBeInstanceOf(NoEffectError);
    // A create whose record was stored before a later step failed.
    services.outputs.finding.create = async () => {
      throw new Error("finding was submitted but is not readable from the current persistence source.");
    };
    const unread = await recordExecutors(services)["finding/CREATE"]!(proposal("finding", "finding", "CREATE"), { title: "F" }, claim).catch((e: unknown) => e);
    expect(unread).not.toBeInstanceOf(NoEffectError);
    // A review stored with its links (one planning commit) before its content was refused is the
    // proposed effect: it settles with what a read of it finds; unreadable, the outcome stays open.
    // A refused planning commit stored nothing.
    const review = () => recordExecutors(services)["review/CREATE"]!(proposal("review", "review", "CREATE"), { title: "W" }, claim).catch((e: unknown) => e);
    services.planning.createReviewWithTargets = async () => {
      throw Object.assign(new Error("second layer"), { firstLayerCommitted: true, reviewId: "review-9" });
    };
    services.planning.getReviewById = async (id) => ({ id, projectId: "p1", title: "W", updatedAt: T1 });
    expect(await review()).toMatchObject({ entityId: "review-9", canonicalReadback: { id: "review-9", title: "W" } });
    services.planning.getReviewById = async () => undefined;
    expect(await review()).toMatchObject({ message: "second layer" });
    expect(await review()).not.toBeInstanceOf(NoEffectError);
    services.planning.createReviewWithTargets = async () => {
      throw new Error("PLANNING_REPOSITORY_DISK_FULL");
    };
    expect(await review()).toMatchObject({ name: "NoEffectError", code: "REVIEW_CREATE_FAILED" });
    // An experiment stored before its workspace failed is the proposed effect: it settles.
    services.experiments.createExperiment = async () => {
      throw Object.assign(new Error("workspace incomplete"), { experiment: { id: "experiment-9", projectId: "p1" } });
    };
    expect(await recordExecutors(services)["experiment/CREATE"]!(proposal("experiment", "experiment", "CREATE"), { title: "E" }, claim)).toMatchObject({ entityId: "experiment-9" });
  });
});

describe("the experiment of a run proposed in the same answer", () => {
  const envelope = (ordinal: number, extra: Row) => ({ _vorlix: { protocol: "vorlix-standard-result-proposal-v1", originalOrdinal: ordinal, ...extra } });
  const parent = (id: string, ordinal: number, extra: Row = {}): Row => ({
    id, ordinal, batchId: "b1", parseCallAttemptId: "parse-1", category: "DATA_OPERATION", action: "CREATE", disposition: "CONFIRMED",
    target: { module: "experiment", entityType: "experiment", projectId: "p1" }, originalPayload: envelope(ordinal, { proposalRef: "proposal-1" }),
    effectReceipt: { module: "experiment", entityType: "experiment", operation: "CREATE", service: "experimentService.createExperiment", entityId: `exp-${id}`, canonicalReadback: { id: `exp-${id}`, projectId: "p1", operationId: id } },
    ...extra,
  });
  const child: Row = {
    id: "run", ordinal: 3, batchId: "b1", parseCallAttemptId: "parse-1", target: { module: "experimentRun", entityType: "experimentRun", projectId: "p1" },
    originalPayload: envelope(3, { proposalRef: "proposal-3", parentProposalRef: "proposal-1" }),
  };

  it.each([
    ["the one confirmed parent", [parent("e1", 1)], "exp-e1"],
    ["two candidates", [parent("e1", 1), parent("e2", 2)], undefined],
    ["a parent not yet applied", [parent("e1", 1, { disposition: "PENDING", effectReceipt: undefined })], undefined],
    ["a parent later in the answer", [parent("e1", 4)], undefined],
    ["a parent of another answer", [parent("e1", 1, { batchId: "b0" })], undefined],
    ["a parent whose envelope names another position", [parent("e1", 1, { originalPayload: envelope(2, { proposalRef: "proposal-1" }) })], undefined],
    ["a receipt of another suggestion", [parent("e1", 1, { effectReceipt: { ...(parent("e1", 1).effectReceipt as Row), canonicalReadback: { id: "exp-e1", projectId: "p1", operationId: "other" } } })], undefined],
  ] as [string, Row[], string | undefined][])("%s", (_name, parents, expected) => {
    expect(batchParentExperiment([...parents, child], "run")).toBe(expected);
  });
});
