import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { subscribeRefreshEvents } from "../data/refreshEvents";
import { call, CommandRejection } from "../bridge/bridge";
import { answeringOutOfOrder } from "./inOrderPool.testkit";
import { CURRENT, custody, FakeBackend, finalization, observation, operation, targetRef } from "./interruptedSaveAs.testkit";
import { InterruptedSaveAsIncidentStore, TARGET_NOT_VERIFIED, type InterruptedSaveAsPorts } from "./interruptedSaveAs";
import { auditModuleOfOwner, operationLogCollection, type OperationLogStore } from "./interruptedSaveAsAudit";
import {
  TARGET_FILE_REF_MISMATCH,
  TARGET_PHYSICAL_IDENTITY_MISMATCH,
  TARGET_VERIFICATION_FAILED,
  isInterruptedIncident,
  verifyInterruptedTarget,
  type SaveAsCustodyView,
  type SaveAsFinalizationView,
  type SaveAsOperationView,
} from "./interruptedSaveAsVerification";

type Row = Record<string, unknown>;

let backend: FakeBackend;
let refs: Map<string, Row>;

const ports = (overrides: Partial<InterruptedSaveAsPorts> = {}): InterruptedSaveAsPorts => ({
  invoke: backend.invoke,
  readFileRef: async (id) => refs.get(id),
  operationLogs: operationLogCollection,
  now: () => "2025-03-01T10:00:00.000Z",
  ...overrides,
});

const newStore = (overrides: Partial<InterruptedSaveAsPorts> = {}) => new InterruptedSaveAsIncidentStore(ports(overrides), "save-as-session-s1");

beforeEach(() => {
  window.localStorage.clear();
  backend = new FakeBackend();
  refs = new Map([["file-ref-target", targetRef()]]);
});

afterEach(() => {
  delete (window as unknown as { __MARLUNE__?: unknown }).__MARLUNE__;
  vi.restoreAllMocks();
});

describe("interrupted save-as scan: containment", () => {
  const pendingOperation = (overrides: Partial<SaveAsOperationView> = {}) =>
    operation({ operationId: "op-2", revision: 11, stage: "p4_presentation_pending", reconciliationState: "none", blockingCode: null, ...overrides });

  it("contains a presentation-completed finalization of an earlier process with the expected revisions", async () => {
    backend.pending = [finalization({ operationId: "op-2", revision: 4, receiptId: "receipt-2" })];
    backend.operations.set("op-2", pendingOperation());
    backend.custodies.set("op-2", custody({ revision: 9, custodyState: "active", currentCustodyAuthority: "candidate", receiptId: "receipt-2" }));

    await newStore().scan();

    const contained = backend.sent.filter((entry) => entry.command === "contain_interrupted_save_as_finalization");
    expect(contained.map((entry) => entry.payload)).toEqual([
      { input: { operationId: "op-2", expectedOperationRevision: 11, expectedFinalizationRevision: 4, expectedCustodyRevision: 9, receiptId: "receipt-2" } },
    ]);
    expect(backend.sent.find((entry) => entry.command === "list_pending_save_as_finalizations")?.payload).toEqual({ limit: 100 });
    expect(backend.sent.find((entry) => entry.command === "list_interrupted_save_as_finalizations")?.payload).toEqual({ limit: 100 });
  });

  it.each<[string, Partial<SaveAsFinalizationView>, Partial<SaveAsOperationView> | null, boolean]>([
    ["of the current process", {}, { producerProcessGeneration: CURRENT }, true],
    ["whose operation is past presentation", {}, { stage: "finalized" }, true],
    ["not yet presentation completed", { finalizationState: "presentation_pending" }, {}, true],
    ["without an operation", {}, null, true],
    ["without custody", {}, {}, false],
  ])("leaves a pending finalization %s alone", async (_label, finOverrides, opOverrides, withCustody) => {
    backend.pending = [finalization({ operationId: "op-2", ...finOverrides })];
    if (opOverrides) backend.operations.set("op-2", pendingOperation(opOverrides));
    if (withCustody) backend.custodies.set("op-2", custody());

    await newStore().scan();

    expect(backend.commands()).not.toContain("contain_interrupted_save_as_finalization");
  });

  it("fails the scan when the backend names no process generation, containing nothing", async () => {
    backend.pending = [finalization({ operationId: "op-2" })];
    backend.operations.set("op-2", pendingOperation());
    backend.custodies.set("op-2", custody());
    const invoke = backend.invoke;
    backend.invoke = async <T,>(command: string, payload?: Row) =>
      command === "observe_save_as_process_generation" ? ({ processGeneration: "  " } as T) : invoke<T>(command, payload);
    const store = newStore();

    await expect(store.scan()).rejects.toThrow("SAVE_AS_INTERRUPTED_PROCESS_GENERATION_UNAVAILABLE");
    expect(backend.commands()).not.toContain("contain_interrupted_save_as_finalization");
    expect(store.getSnapshot().lastError).toBe("SAVE_AS_INTERRUPTED_PROCESS_GENERATION_UNAVAILABLE");
  });
});

describe("interrupted save-as scan: incidents", () => {
  it("makes a verified incident of an interrupted finalization and announces each state", async () => {
    const store = newStore();
    const seen: { scanning: boolean; count: number }[] = [];
    const unsubscribe = store.subscribe((state) => seen.push({ scanning: state.scanning, count: state.incidents.length }));

    const result = await store.scan("startup");
    expect(result).toBe(store.getSnapshot());
    unsubscribe();
    await store.scan();

    expect(seen).toEqual([{ scanning: true, count: 0 }, { scanning: false, count: 1 }]);
    expect(result.lastError).toBeNull();
    expect(result.incidents).toEqual([
      {
        operation: operation(),
        finalization: finalization(),
        custody: custody(),
        detectedAt: "2025-03-01T10:00:00.000Z",
        detectedProcessGeneration: CURRENT,
        physicalTargetVerified: true,
        verificationError: null,
      },
    ]);
    expect(backend.sent.find((entry) => entry.command === "observe_save_as_target_candidate")?.payload).toEqual({ targetPath: "/root/notes/copy.md" });
  });

  it("keeps the list order and drops the finalizations that are not incidents", async () => {
    backend.interrupted = [finalization({ operationId: "op-3" }), finalization({ operationId: "op-gone" }), finalization()];
    backend.operations.set("op-3", operation({ operationId: "op-3" }));
    backend.custodies.set("op-3", custody());

    const { incidents } = await newStore().scan();

    expect(incidents.map((incident) => incident.operation.operationId)).toEqual(["op-3", "op-1"]);
  });
});

describe("interrupted save-as scan: many operations, their replies out of order", () => {
  const ids = Array.from({ length: 12 }, (_, index) => `op-${index + 2}`);

  // Operations of an earlier process waiting for presentation; containing one blocks it.
  beforeEach(() => {
    backend.pending = ids.map((operationId) => finalization({ operationId }));
    backend.interrupted = ids.map((operationId) => finalization({ operationId }));
    for (const id of ids) {
      backend.operations.set(id, operation({ operationId: id, stage: "p4_presentation_pending", reconciliationState: "none", blockingCode: null }));
      backend.custodies.set(id, custody());
    }
    const invoke = backend.invoke;
    backend.invoke = async <T,>(command: string, payload: Row = {}) => {
      if (command === "contain_interrupted_save_as_finalization") {
        const id = String((payload.input as Row).operationId);
        backend.operations.set(id, operation({ operationId: id }));
      }
      return invoke<T>(command, payload);
    };
  });

  it("contains, lists and logs the operations in the listed order", async () => {
    const commands = answeringOutOfOrder(backend.invoke);
    const logs = answeringOutOfOrder((method: keyof OperationLogStore, ...args: unknown[]) =>
      (operationLogCollection[method] as (...a: unknown[]) => Promise<Row | undefined>)(...args),
    );
    const created: string[] = [];
    const store: OperationLogStore = {
      getById: (id) => logs.invoke("getById", id),
      getDeletedById: (id) => logs.invoke("getDeletedById", id),
      create: (record, options) => {
        created.push(options.id);
        return logs.invoke("create", record, options) as Promise<Row>;
      },
      update: (id, patch) => logs.invoke("update", id, patch),
    };

    const { incidents, lastError } = await newStore({ invoke: commands.invoke, operationLogs: store }).scan("startup");

    expect(commands.mostInFlight).toBeGreaterThan(1);
    expect(logs.mostInFlight).toBeGreaterThan(1);
    expect(lastError).toBeNull();
    const contained = backend.sent.filter((entry) => entry.command === "contain_interrupted_save_as_finalization");
    expect(contained.map((entry) => (entry.payload.input as Row).operationId)).toEqual(ids);
    expect(incidents.map((incident) => incident.operation.operationId)).toEqual(ids);
    expect(incidents.every((incident) => incident.physicalTargetVerified)).toBe(true);
    expect(created).toEqual(ids.map((id) => `save-as-interrupted-${id}`));
  });

  it("raises the earliest failing read-back, contains nothing and keeps the earlier incidents", async () => {
    const pending = backend.pending;
    backend.pending = [];
    backend.interrupted = [finalization()];
    const invoke = backend.invoke;
    const unreadable = new Set<string>();
    const replies = answeringOutOfOrder(async <T,>(command: string, payload: Row = {}): Promise<T> => {
      if (command === "readback_save_as_candidate_custody" && unreadable.has(String(payload.operationId)))
        throw new CommandRejection(`SAVE_AS_CUSTODY_UNREADABLE: ${String(payload.operationId)}`);
      return invoke<T>(command, payload);
    });
    const store = newStore({ invoke: replies.invoke });
    expect((await store.scan()).incidents).toHaveLength(1);

    backend.pending = pending;
    for (const id of ["op-5", "op-9"]) unreadable.add(id);
    await expect(store.scan("startup")).rejects.toThrow("SAVE_AS_CUSTODY_UNREADABLE: op-5");

    expect(backend.commands()).not.toContain("contain_interrupted_save_as_finalization");
    expect(store.getSnapshot()).toMatchObject({ scanning: false, lastError: "SAVE_AS_CUSTODY_UNREADABLE: op-5" });
    expect(store.getSnapshot().incidents.map((incident) => incident.operation.operationId)).toEqual(["op-1"]);
  });
});

describe("interrupted finalization shape", () => {
  it.each<[string, Partial<SaveAsOperationView>, Partial<SaveAsFinalizationView>, Partial<SaveAsCustodyView>]>([
    ["operation stage", { stage: "p4_presentation_pending" }, {}, {}],
    ["reconciliation state", { reconciliationState: "resolved" }, {}, {}],
    ["blocking code", { blockingCode: "SAVE_AS_OTHER" }, {}, {}],
    ["finalization state", {}, { finalizationState: "finalized" }, {}],
    ["custody state", {}, {}, { custodyState: "active" }],
    ["custody authority", {}, {}, { currentCustodyAuthority: "candidate" }],
    ["missing source reference", { sourceFileRefId: "" }, {}, {}],
    ["missing target reference", { targetFileRefId: "" }, { candidateFileRefId: "" }, { candidateFileRefId: "" }],
    ["finalization candidate", {}, { candidateFileRefId: "file-ref-other" }, {}],
    ["custody candidate", {}, {}, { candidateFileRefId: "file-ref-other" }],
    ["owner type", {}, { ownerType: "review" }, {}],
    ["owner id", {}, { ownerId: "literature-2" }, {}],
    ["channel", {}, { channel: "dedicated_notes" }, {}],
    ["receipt", {}, {}, { receiptId: "receipt-other" }],
  ])("skips a mismatching %s", (_label, op, fin, cus) => {
    expect(isInterruptedIncident(operation(op), finalization(fin), custody(cus))).toBe(false);
  });

  it("accepts the consistent triple and refuses missing read-backs", () => {
    expect(isInterruptedIncident(operation(), finalization(), custody())).toBe(true);
    expect(isInterruptedIncident(null, finalization(), custody())).toBe(false);
    expect(isInterruptedIncident(operation(), finalization(), null)).toBe(false);
  });
});

describe("physical verification of the written target", () => {
  const verify = (ref: Row | undefined, observe: () => Promise<Row>) =>
    verifyInterruptedTarget(operation(), { readFileRef: async () => ref, observeTarget: observe });
  const observed = (overrides: Row) => async () => observation(overrides);

  it.each<[string, Row | undefined, () => Promise<Row>, string | null]>([
    ["a matching target", targetRef(), observed({}), null],
    ["no file reference", undefined, observed({}), TARGET_FILE_REF_MISMATCH],
    ["a deleted file reference", targetRef({ deletedAt: "2025-02-01T00:00:00.000Z" }), observed({}), TARGET_FILE_REF_MISMATCH],
    ["a reference of another owner", targetRef({ ownerId: "literature-9" }), observed({}), TARGET_FILE_REF_MISMATCH],
    ["a reference of another owner type", targetRef({ ownerType: "experiment" }), observed({}), TARGET_FILE_REF_MISMATCH],
    ["a reference on another channel", targetRef({ manuscriptChannel: "dedicated_notes" }), observed({}), TARGET_FILE_REF_MISMATCH],
    ["a reference with another path identity", targetRef({ pathIdentityKey: "/root/notes/other.md" }), observed({}), TARGET_FILE_REF_MISMATCH],
    ["a target that no longer exists", targetRef(), observed({ targetExists: false, targetPhysicalIdentityHash: null }), TARGET_PHYSICAL_IDENTITY_MISMATCH],
    ["a target replaced on disk", targetRef(), observed({ targetPhysicalIdentityHash: "b".repeat(64) }), TARGET_PHYSICAL_IDENTITY_MISMATCH],
    ["an observation of another path", targetRef(), observed({ proposedTargetPathIdentity: "/root/x.md" }), TARGET_PHYSICAL_IDENTITY_MISMATCH],
    ["a hash that is not lower-case hex", targetRef(), observed({ targetPhysicalIdentityHash: "A".repeat(64) }), TARGET_PHYSICAL_IDENTITY_MISMATCH],
    ["a failing observation", targetRef(), async () => Promise.reject(new Error("SAVE_AS_PATH_INVALID")), TARGET_VERIFICATION_FAILED],
  ])("answers %s", async (_label, ref, observe, expected) => {
    expect(await verify(ref, observe)).toEqual({ physicalTargetVerified: expected === null, verificationError: expected });
  });

  it("answers a failing file reference read as a failed verification", async () => {
    const result = await verifyInterruptedTarget(operation(), {
      readFileRef: () => Promise.reject(new Error("db down")),
      observeTarget: async () => observation(),
    });
    expect(result).toEqual({ physicalTargetVerified: false, verificationError: TARGET_VERIFICATION_FAILED });
  });

  it("keeps an unverified incident in the scan with its error", async () => {
    backend.observed = observation({ targetPhysicalIdentityHash: "c".repeat(64) });
    const { incidents } = await newStore().scan();
    expect(incidents.map((incident) => [incident.physicalTargetVerified, incident.verificationError])).toEqual([[false, TARGET_PHYSICAL_IDENTITY_MISMATCH]]);
  });
});

describe("detected audit log", () => {
  it("records one log per operation under its fixed id, however often it is detected", async () => {
    const store = newStore();
    await store.scan("startup");
    const first = await operationLogCollection.getById("save-as-interrupted-op-1");
    await newStore().scan("pending_scan");

    const logs = (await new EntityCollectionRepository(COLLECTIONS.operationLogs).list()).filter((log) => log.target && (log.target as Row).entityType === "manuscriptSaveAsOperation");
    expect(logs).toHaveLength(1);
    expect(logs[0]).toEqual(first);
    expect(first).toMatchObject({
      id: "save-as-interrupted-op-1",
      operationType: "custom",
      source: "system",
      module: "literature",
      status: "success",
      riskLevel: "high",
      target: { entityType: "manuscriptSaveAsOperation", entityId: "op-1", title: "Interrupted Save As reconciliation" },
      summary: "Cross-process Save As interruption was contained for explicit reconciliation.",
      confirmation: { required: false, confirmedByUser: false },
      isRecoverable: true,
      actorId: "local_system",
      actorLabel: "Local system",
      refreshKeys: ["operationLog.changed"],
      feedback: {
        status: "success",
        message: "Save As interruption audit recorded.",
        refreshKeys: ["operationLog.changed"],
        details: {
          confirmationSource: "startup_or_pending_scan",
          appSessionId: "save-as-session-s1",
          processGeneration: CURRENT,
          selectedAction: "detected",
          trigger: "startup",
          operationId: "op-1",
          receiptId: "receipt-1",
          ownerType: "literature",
          ownerId: "literature-1",
          channel: "literature_outline",
          sourceFileRefId: "file-ref-source",
          targetFileRefId: "file-ref-target",
          result: "INTERRUPTED_MANUAL_RECONCILIATION_REQUIRED",
        },
      },
    });
  });

  it("announces the logs of one scan's detections once, and nothing when they all exist", async () => {
    for (const id of ["op-2", "op-3"]) {
      backend.operations.set(id, operation({ operationId: id }));
      backend.custodies.set(id, custody());
    }
    backend.interrupted = ["op-1", "op-2", "op-3"].map((operationId) => finalization({ operationId }));
    const announced: string[][] = [];
    const subscription = subscribeRefreshEvents((event) => announced.push(event.keys));
    try {
      await newStore().scan("startup");
      expect(announced).toEqual([["operationLog.changed"]]);
      for (const id of ["op-1", "op-2", "op-3"]) expect(await operationLogCollection.getById(`save-as-interrupted-${id}`)).toBeDefined();

      await newStore().scan("pending_scan");
      expect(announced).toHaveLength(1);
    } finally {
      subscription.unsubscribe();
    }
  });

  it.each([
    ["literature", "literature"],
    ["researchOutput", "output"],
    ["resultItem", "outputConversion"],
    ["finding", "outputConversion"],
    ["outputCandidate", "outputConversion"],
    ["outputGap", "outputConversion"],
    ["review", "review"],
    ["experiment", "experiment"],
    ["experimentRun", "experiment"],
  ])("files an owner of type %s under the module %s", (ownerType, module) => {
    expect(auditModuleOfOwner(ownerType)).toBe(module);
  });

  it("finishes the scan when the log cannot be written", async () => {
    const failing: OperationLogStore = {
      getById: async () => undefined,
      getDeletedById: async () => undefined,
      create: () => Promise.reject(new Error("disk full")),
      update: () => Promise.reject(new Error("disk full")),
    };
    const store = newStore({ operationLogs: failing });
    const state = await store.scan();
    expect(state).toMatchObject({ scanning: false, lastError: null });
    expect(state.incidents).toHaveLength(1);
  });
});

describe("scan runs and failures", () => {
  const LISTS: [string, string, string] = ["observe_save_as_process_generation", "list_pending_save_as_finalizations", "list_interrupted_save_as_finalizations"];
  // Replies of commands sent together come back in reverse: the last sent answers first.
  const answeringInReverse = (invoke: InterruptedSaveAsPorts["invoke"]): InterruptedSaveAsPorts["invoke"] => {
    let sent = 0;
    return async <T,>(command: string, payload?: Row) => {
      const turns = 20 - sent++;
      const reply = invoke<T>(command, payload);
      reply.catch(() => undefined);
      for (let turn = 0; turn < turns; turn++) await null;
      return reply;
    };
  };

  it("sends its three reads before any answer, and lists again after a containment made new incidents", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const invoke = backend.invoke;
    backend.invoke = async <T,>(command: string, payload: Row = {}) => {
      if (command === "contain_interrupted_save_as_finalization") {
        const id = String((payload.input as Row).operationId);
        backend.operations.set(id, operation({ operationId: id }));
        backend.interrupted = [...backend.interrupted, finalization({ operationId: id })];
      }
      const reply = invoke<T>(command, payload);
      if (command === "observe_save_as_process_generation") await gate;
      return reply;
    };
    const store = newStore();
    const plain = store.scan();
    await Promise.resolve();
    expect(backend.commands()).toEqual(LISTS);
    release();
    expect((await plain).incidents.map((incident) => incident.operation.operationId)).toEqual(["op-1"]);
    expect(backend.commands().filter((command) => command === LISTS[2])).toHaveLength(1);

    backend.pending = [finalization({ operationId: "op-2" })];
    backend.operations.set("op-2", operation({ operationId: "op-2", stage: "p4_presentation_pending", reconciliationState: "none", blockingCode: null }));
    backend.custodies.set("op-2", custody());
    backend.sent = [];
    const { incidents } = await store.scan();
    expect(incidents.map((incident) => incident.operation.operationId)).toEqual(["op-1", "op-2"]);
    const order = backend.commands();
    expect(order.lastIndexOf(LISTS[2])).toBeGreaterThan(order.indexOf("contain_interrupted_save_as_finalization"));
  });

  it.each([
    [LISTS, LISTS[0]],
    [LISTS.slice(1), LISTS[1]],
    [LISTS.slice(2), LISTS[2]],
  ])("raises the first failing read in the order of the scan whatever order the replies come in (%#)", async (missing, raised) => {
    for (const command of missing) backend.missing.add(command);
    const store = newStore({ invoke: answeringInReverse(backend.invoke) });
    await expect(store.scan()).rejects.toThrow(`Command ${raised} not found`);
    expect(store.getSnapshot().lastError).toBe(`Command ${raised} not found`);
    expect(backend.commands()).not.toContain("contain_interrupted_save_as_finalization");
  });

  it("hands callers during a scan the running scan", async () => {
    const store = newStore();
    const first = store.scan("startup");
    const second = store.scan("pending_scan");
    expect(second).toBe(first);
    await first;
    expect(backend.commands().filter((command) => command === "observe_save_as_process_generation")).toHaveLength(1);

    await store.scan();
    expect(backend.commands().filter((command) => command === "observe_save_as_process_generation")).toHaveLength(2);
  });

  it("keeps the earlier incidents, sets lastError and raises a missing command to the caller", async () => {
    const shell = { invoke: vi.fn(backend.invoke) };
    (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = shell;
    const store = newStore({ invoke: call });
    await store.scan();
    expect(store.getSnapshot().incidents).toHaveLength(1);

    backend.missing.add("list_pending_save_as_finalizations");
    await expect(store.scan()).rejects.toThrow("Command list_pending_save_as_finalizations not found");

    const state = store.getSnapshot();
    expect(state.scanning).toBe(false);
    expect(state.lastError).toBe("Command list_pending_save_as_finalizations not found");
    expect(state.incidents).toHaveLength(1);

    backend.missing.clear();
    await store.scan();
    expect(store.getSnapshot().lastError).toBeNull();
  });
});

describe("start-up scan", () => {
  const loadStartup = async () => {
    vi.resetModules();
    const startup = await import("../startup");
    const { interruptedSaveAsIncidentStore } = await import("./interruptedSaveAs");
    return { runAfterMountSteps: startup.runAfterMountSteps, store: interruptedSaveAsIncidentStore };
  };

  it("starts the scan in the desktop shell and swallows its failure", async () => {
    backend.missing.add("list_pending_save_as_finalizations");
    const shell = { invoke: vi.fn((command: string, payload?: Row) => backend.invoke(command, payload)) };
    (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = shell;
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const error = vi.spyOn(console, "error");
    const { runAfterMountSteps, store } = await loadStartup();
    try {
      runAfterMountSteps();
      await vi.waitFor(() => expect(debug).toHaveBeenCalled());
      await new Promise((resolve) => setTimeout(resolve, 0));
    } finally {
      process.off("unhandledRejection", unhandled);
    }
    expect(backend.commands()).toEqual(expect.arrayContaining(["observe_save_as_process_generation", "list_pending_save_as_finalizations"]));
    expect(unhandled).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
    expect(store.getSnapshot()).toMatchObject({ scanning: false, lastError: "Command list_pending_save_as_finalizations not found" });
  });

  it("does not scan outside the desktop shell", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const { runAfterMountSteps, store } = await loadStartup();
    const scan = vi.spyOn(store, "scan");
    runAfterMountSteps();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(scan).not.toHaveBeenCalled();
    expect(debug).not.toHaveBeenCalled();
  });
});

describe("keeping the existing target and cancelling", () => {
  const CONFIRM_LOG = "save-as-reconcile-confirm_preserve_existing_target-save-as-session-s1-op-1";
  const CANCEL_LOG = "save-as-reconcile-cancel-save-as-session-s1-op-1";
  const scanned = async (overrides: Partial<InterruptedSaveAsPorts> = {}) => {
    const store = newStore(overrides);
    const [incident] = (await store.scan()).incidents;
    return { store, incident: incident! };
  };
  const reconcileCalls = () => backend.sent.filter((entry) => entry.command === "reconcile_interrupted_save_as_preserving_target");

  it("compensates the old operation with its expected revisions, completes the audit log and rescans", async () => {
    const { store, incident } = await scanned();

    await store.reconcilePreservingTarget(incident);

    expect(reconcileCalls().map((entry) => entry.payload)).toEqual([
      {
        input: {
          operationId: "op-1",
          expectedOperationRevision: 7,
          expectedFinalizationRevision: 3,
          expectedCustodyRevision: 5,
          receiptId: "receipt-1",
          ownerType: "literature",
          ownerId: "literature-1",
          channel: "literature_outline",
          sourceFileRefId: "file-ref-source",
          targetFileRefId: "file-ref-target",
          targetPathIdentityKey: "/root/notes/copy.md",
        },
      },
    ]);
    expect(await operationLogCollection.getById(CONFIRM_LOG)).toMatchObject({
      source: "user",
      status: "success",
      summary: "User confirmed preservation of the existing Save As target; the old operation was compensated without installation.",
      confirmation: { required: true, confirmedByUser: true, confirmedAt: "2025-03-01T10:00:00.000Z" },
      isRecoverable: false,
      actorId: "local_user",
      actorLabel: "Local user",
      feedback: {
        status: "success",
        message: "Interrupted Save As operation compensated; existing target preserved.",
        details: { confirmationSource: "owner_local_reconciliation_ui", selectedAction: "confirm_preserve_existing_target", trigger: "explicit_retry", processGeneration: CURRENT, result: "COMPENSATED_TARGET_PRESERVED" },
      },
    });
    expect(store.getSnapshot().incidents).toEqual([]);
  });

  it("rescans after a scan that listed the incident before the keep, so the kept incident goes", async () => {
    const { store, incident } = await scanned();
    let release!: () => void;
    backend.listGate = new Promise((resolve) => (release = resolve));
    const listed = () => backend.commands().filter((command) => command === "list_interrupted_save_as_finalizations").length;
    const earlier = store.scan("pending_scan");
    await vi.waitFor(() => expect(listed()).toBe(2));

    const kept = store.reconcilePreservingTarget(incident);
    await vi.waitFor(() => expect(reconcileCalls()).toHaveLength(1));
    backend.listGate = null;
    release();
    await earlier;
    await kept;

    expect(listed()).toBe(3);
    expect(store.getSnapshot().incidents).toEqual([]);
  });

  it("raises the backend's rejection whole, marks the audit log failed and keeps the incident", async () => {
    const rejection = { category: "conflict", code: "SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT", retryable: false, mustReread: true };
    const { store, incident } = await scanned();
    backend.reconcileRejection = rejection;

    const failure = await store.reconcilePreservingTarget(incident).catch((error: unknown) => error);

    expect(failure).toBeInstanceOf(CommandRejection);
    expect((failure as CommandRejection).rejection).toBe(rejection);
    expect((failure as Error).message).toBe("SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT");
    expect(await operationLogCollection.getById(CONFIRM_LOG)).toMatchObject({
      status: "error",
      summary: "Controlled reconciliation failed after explicit preserve-target confirmation.",
      errors: ["SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT"],
      isRecoverable: false,
    });
    expect(store.getSnapshot().incidents).toEqual([incident]);
  });

  it("refuses an unverified target before any log or command", async () => {
    const { store, incident } = await scanned();
    await expect(store.reconcilePreservingTarget({ ...incident, physicalTargetVerified: false, verificationError: "SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH" }))
      .rejects.toThrow("SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH");
    await expect(store.reconcilePreservingTarget({ ...incident, physicalTargetVerified: false, verificationError: null })).rejects.toThrow(TARGET_NOT_VERIFIED);
    expect(reconcileCalls()).toEqual([]);
    expect(await operationLogCollection.getById(CONFIRM_LOG)).toBeUndefined();
  });

  it("keeps a successful compensation when its audit log cannot be amended", async () => {
    const update = vi.fn(() => Promise.reject(new Error("disk full")));
    const { store, incident } = await scanned({ operationLogs: { ...operationLogCollection, update } as OperationLogStore });
    await expect(store.reconcilePreservingTarget(incident)).resolves.toMatchObject({ stage: "finalization_compensated" });
    expect(update).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot().incidents).toEqual([]);
  });

  it("writes one cancel log per session and operation, touching nothing in the backend", async () => {
    const { store, incident } = await scanned();
    const sentBefore = backend.sent.length;

    await store.recordCancel(incident);
    await store.recordCancel(incident);

    expect(backend.sent).toHaveLength(sentBefore);
    const logs = (await new EntityCollectionRepository(COLLECTIONS.operationLogs).list()).filter((log) => String(log.id).startsWith("save-as-reconcile-"));
    expect(logs.map((log) => log.id)).toEqual([CANCEL_LOG]);
    expect(logs[0]).toMatchObject({
      status: "skipped",
      summary: "Interrupted Save As reconciliation was canceled without durable mutation.",
      confirmation: { required: true, confirmedByUser: false, cancelledByUser: true },
      skipped: ["reconciliation_cancelled"],
      isRecoverable: true,
      actorId: "local_user",
      feedback: { status: "skipped", skipped: ["reconciliation_cancelled"], details: { result: "NO_EFFECT", selectedAction: "cancel" } },
    });
    expect(store.getSnapshot().incidents).toEqual([incident]);
  });
});
