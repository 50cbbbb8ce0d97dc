// The containment scanner of save-as operations with an unknown atomic commit and the application's
// notice over it, both over a fake desktop bridge that keeps the operations in memory.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { D2_UNKNOWN_STALE_PERMIT, SaveAsD2ContainmentScanner, type SaveAsD2Operation } from "../services/saveAsD2Containment";
import { answeringOutOfOrder } from "../services/inOrderPool.testkit";
import { SaveAsInterruptedNotice } from "./SaveAsInterruptedNotice";
import { reactTestRoot } from "./reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Row = Record<string, unknown>;

const operation = (operationId: string, overrides: Partial<SaveAsD2Operation> = {}): SaveAsD2Operation => ({
  operationId,
  revision: 4,
  commitFenceRevision: 2,
  stage: "d2_commit_unknown",
  updatedAt: "2025-03-01T09:00:00.000Z",
  producerProcessGeneration: "generation-before",
  operationGeneration: 1,
  ownerType: "literature",
  ownerId: "literature-1",
  channel: "literature_outline",
  sourceWindowRole: "main",
  sourceFileRefId: "file-ref-source",
  sourcePathIdentityKey: "/root/notes/source.md",
  sourceRevision: "rev-1",
  sourceRuntimeGeneration: 3,
  snapshotSha256: "d".repeat(64),
  snapshotByteLength: 120,
  encodingContractVersion: "utf8-v1",
  newlineContractVersion: "lf-v1",
  targetDisplayPath: `/root/notes/${operationId}.md`,
  targetPathIdentityKey: `/root/notes/${operationId}.md`,
  targetLocationMode: "managed",
  targetParentPathIdentityKey: "/root/notes",
  targetParentPhysicalIdentityHash: "e".repeat(64),
  d1CommitState: "committed",
  d2CommitState: "unknown",
  reconciliationState: "none",
  claimToken: null,
  claimRevision: null,
  claimProcessGeneration: null,
  observationGeneration: 5,
  observationRevision: 6,
  blockingCode: null,
  containmentFenceToken: null,
  ...overrides,
});

const conflict = (code: string) => ({ category: "conflict", code, reason: "stale", retryable: true, mustReread: true });

/** Save-as operations in memory behind window.__MARLUNE__; every command sent is recorded. */
class FakeBackend {
  sent: { command: string; payload: Row }[] = [];
  operations = new Map<string, SaveAsD2Operation>();
  dismissed = new Set<string>();
  integrityFailed = new Set<string>();
  refuseContain = new Set<string>();
  failing = new Set<string>();
  /** While set, the visible list answers only when it resolves, with the list as it was asked. */
  visibleGate: Promise<void> | null = null;
  /** Runs after every read-back, so a test can move an operation between the two reads. */
  afterReadback: (operationId: string) => void = () => {};

  constructor(...operations: SaveAsD2Operation[]) {
    for (const entry of operations) this.operations.set(entry.operationId, entry);
  }

  private inStages = (...stages: string[]) => [...this.operations.values()].filter((entry) => stages.includes(entry.stage));

  private change(operationId: string, patch: Partial<SaveAsD2Operation>): SaveAsD2Operation {
    const current = this.operations.get(operationId)!;
    const next = { ...current, revision: current.revision + 1, updatedAt: `${current.updatedAt}+`, ...patch };
    this.operations.set(operationId, next);
    return next;
  }

  invoke = async (command: string, payload: Row = {}): Promise<unknown> => {
    this.sent.push({ command, payload });
    if (this.failing.has(command)) throw new Error(`${command} failed`);
    const input = (payload.input ?? {}) as Row;
    const id = String(input.operationId ?? payload.operationId ?? "");
    switch (command) {
      case "list_reconcilable_save_as_operations":
        return this.inStages("d2_commit_unknown");
      case "readback_save_as_operation": {
        const found = this.operations.get(id) ?? null;
        this.afterReadback(id);
        return found;
      }
      case "contain_unknown_save_as_d2":
        if (this.refuseContain.has(id)) throw conflict("D2_UNKNOWN_COMPETING_OPERATION");
        return { operation: this.change(id, { stage: "d2_reconciliation_contained", reconciliationState: "contained", containmentFenceToken: `fence-${id}` }) };
      case "list_visible_save_as_d2_containment": {
        const listed = this.inStages("d2_reconciliation_contained", "d2_reconciliation_conflict").filter((entry) => !this.dismissed.has(entry.operationId));
        if (this.visibleGate) await this.visibleGate;
        return listed;
      }
      case "list_reconciled_terminal_save_as_d2_operations":
        return this.inStages("d2_reconciled_terminal");
      case "audit_terminal_save_as_d2_integrity": {
        const incident = this.integrityFailed.has(id);
        return { operation: this.operations.get(id), integrityState: incident ? "incident" : "verified", incidentCode: incident ? "TARGET_REPLACED" : null, fileUseAllowed: !incident };
      }
      case "confirm_contained_save_as_d2": {
        if ((input.expected as Row).revision !== this.operations.get(id)?.revision) throw conflict("SAVE_AS_OPERATION_REVISION_CONFLICT");
        return { operation: this.change(id, { stage: "d2_reconciled_terminal", reconciliationState: "resolved" }), result: "file_ref_reconciled_non_success" };
      }
      case "dismiss_contained_save_as_d2_notice":
        if (input.expectedOperationRevision !== this.operations.get(id)?.revision) throw conflict("SAVE_AS_OPERATION_REVISION_CONFLICT");
        this.dismissed.add(id);
        return { dismissed: true };
      default:
        throw new Error(`Command ${command} not found`);
    }
  };

  payloadsOf = (command: string) => this.sent.filter((entry) => entry.command === command).map((entry) => entry.payload);
}

let backend: FakeBackend;
const install = (fake: FakeBackend) => {
  backend = fake;
  (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = { invoke: fake.invoke };
};

afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
});

describe("containment scan", () => {
  it("contains an unknown commit from the second of two agreeing reads, then lists contained before integrity incidents", async () => {
    const unknown = operation("op-unknown");
    install(new FakeBackend(
      unknown,
      operation("op-terminal-bad", { stage: "d2_reconciled_terminal" }),
      operation("op-terminal-good", { stage: "d2_reconciled_terminal" }),
    ));
    backend.integrityFailed.add("op-terminal-bad");
    const scanner = new SaveAsD2ContainmentScanner();

    const snapshot = await scanner.scan();

    expect(backend.payloadsOf("readback_save_as_operation")).toEqual([{ operationId: "op-unknown" }, { operationId: "op-unknown" }]);
    const [contained] = backend.payloadsOf("contain_unknown_save_as_d2");
    expect(contained).toEqual({
      input: {
        operationId: "op-unknown",
        actionId: "contain:op-unknown:4:2",
        expected: {
          revision: 4, commitFenceRevision: 2, stage: "d2_commit_unknown", d1CommitState: "committed", d2CommitState: "unknown",
          reconciliationState: "none", claimToken: null, claimRevision: null, claimProcessGeneration: null,
          observationGeneration: 5, observationRevision: 6,
          identity: {
            operationGeneration: 1, producerProcessGeneration: "generation-before", ownerType: "literature", ownerId: "literature-1",
            channel: "literature_outline", sourceWindowRole: "main", sourceFileRefId: "file-ref-source", sourcePathIdentityKey: "/root/notes/source.md",
            sourceRevision: "rev-1", sourceRuntimeGeneration: 3, snapshotSha256: unknown.snapshotSha256, snapshotByteLength: 120,
            encodingContractVersion: "utf8-v1", newlineContractVersion: "lf-v1", targetDisplayPath: "/root/notes/op-unknown.md",
            targetPathIdentityKey: "/root/notes/op-unknown.md", targetLocationMode: "managed", targetParentPathIdentityKey: "/root/notes",
            targetParentPhysicalIdentityHash: unknown.targetParentPhysicalIdentityHash,
          },
        },
      },
    });
    expect(backend.payloadsOf("list_reconcilable_save_as_operations")).toEqual([{ limit: 250 }]);
    expect(snapshot.incidents.map((entry) => entry.operationId)).toEqual(["op-unknown", "op-terminal-bad"]);
    expect(snapshot).toMatchObject({ integrityIncidentOperationIds: ["op-terminal-bad"], scanning: false, error: null });
  });

  it("contains nothing when the two reads disagree, and tries again on the next scan", async () => {
    install(new FakeBackend(operation("op-1")));
    let moved = false;
    backend.afterReadback = (id) => {
      if (moved) return;
      moved = true;
      backend.operations.set(id, { ...backend.operations.get(id)!, revision: 5 });
    };
    const scanner = new SaveAsD2ContainmentScanner();

    expect((await scanner.scan()).incidents).toEqual([]);
    expect(backend.payloadsOf("contain_unknown_save_as_d2")).toEqual([]);

    expect((await scanner.scan()).incidents.map((entry) => entry.stage)).toEqual(["d2_reconciliation_contained"]);
    expect(backend.payloadsOf("contain_unknown_save_as_d2")).toMatchObject([{ input: { actionId: "contain:op-1:5:2" } }]);
  });

  it("skips a refused containment and goes on with the others", async () => {
    install(new FakeBackend(operation("op-refused"), operation("op-2")));
    backend.refuseContain.add("op-refused");

    const snapshot = await new SaveAsD2ContainmentScanner().scan();

    expect(snapshot.error).toBeNull();
    expect(snapshot.incidents.map((entry) => entry.operationId)).toEqual(["op-2"]);
  });

  it("keeps the earlier incidents with the error when a later scan fails, one scan at a time", async () => {
    install(new FakeBackend(operation("op-1")));
    const scanner = new SaveAsD2ContainmentScanner();
    const running = scanner.scan();
    expect(await scanner.scan()).toMatchObject({ scanning: true });
    await running;
    expect(backend.payloadsOf("list_reconcilable_save_as_operations")).toHaveLength(1);

    backend.failing.add("list_visible_save_as_d2_containment");
    const failed = await scanner.scan();

    expect(failed).toMatchObject({ scanning: false, error: "list_visible_save_as_d2_containment failed" });
    expect(failed.incidents.map((entry) => entry.operationId)).toEqual(["op-1"]);
  });
});

describe("containment scan of many operations, their replies out of order", () => {
  const unknownIds = Array.from({ length: 12 }, (_, index) => `op-${index}`);
  const terminalIds = ["op-t0", "op-t1", "op-t2", "op-t3", "op-t4", "op-t5", "op-t6", "op-t7", "op-t8", "op-t9"];

  const installOutOfOrder = () => {
    const fake = new FakeBackend(
      ...unknownIds.map((id) => operation(id)),
      ...terminalIds.map((id) => operation(id, { stage: "d2_reconciled_terminal" })),
    );
    for (const id of ["op-t1", "op-t8", "op-t9"]) fake.integrityFailed.add(id);
    const replies = answeringOutOfOrder(fake.invoke);
    backend = fake;
    (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = { invoke: replies.invoke };
    return replies;
  };

  it("contains in the listed order, each from its own two reads, then lists contained before integrity incidents", async () => {
    const replies = installOutOfOrder();

    const snapshot = await new SaveAsD2ContainmentScanner().scan();

    expect(replies.mostInFlight).toBeGreaterThan(1);
    expect(backend.payloadsOf("contain_unknown_save_as_d2").map((payload) => (payload.input as Row).actionId)).toEqual(
      unknownIds.map((id) => `contain:${id}:4:2`),
    );
    const reads = backend.payloadsOf("readback_save_as_operation").map((payload) => payload.operationId);
    for (const id of unknownIds) expect(reads.filter((read) => read === id)).toHaveLength(2);
    expect(snapshot.error).toBeNull();
    expect(snapshot.incidents.map((entry) => entry.operationId)).toEqual([...unknownIds, "op-t1", "op-t8", "op-t9"]);
    expect(snapshot.integrityIncidentOperationIds).toEqual(["op-t1", "op-t8", "op-t9"]);
  });

  it("keeps the earlier incidents with the message of the first failing read-back, containing nothing", async () => {
    installOutOfOrder();
    const scanner = new SaveAsD2ContainmentScanner();
    const first = await scanner.scan();
    for (const id of ["op-a", "op-b", "op-c"]) backend.operations.set(id, operation(id));
    const invoke = backend.invoke;
    backend.invoke = async (command, payload = {}) => {
      if (command === "readback_save_as_operation" && ["op-b", "op-c"].includes(String(payload.operationId))) throw new Error(`unreadable ${String(payload.operationId)}`);
      return invoke(command, payload);
    };
    (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = { invoke: answeringOutOfOrder(backend.invoke).invoke };
    backend.sent = [];

    const failed = await scanner.scan();

    expect(failed).toMatchObject({ scanning: false, error: "unreadable op-b" });
    expect(failed.incidents).toEqual(first.incidents);
    expect(backend.payloadsOf("contain_unknown_save_as_d2")).toEqual([]);
  });
});

describe("confirm and dismiss", () => {
  const contained = (overrides: Partial<SaveAsD2Operation> = {}) =>
    operation("op-1", { stage: "d2_reconciliation_contained", reconciliationState: "contained", containmentFenceToken: "fence-op-1", ...overrides });

  it("send their action ids and scan afresh", async () => {
    install(new FakeBackend(contained()));
    const scanner = new SaveAsD2ContainmentScanner();

    await scanner.dismiss(contained());
    expect(backend.payloadsOf("dismiss_contained_save_as_d2_notice")).toEqual([
      { input: { operationId: "op-1", expectedOperationRevision: 4, expectedFenceRevision: 2, containmentFenceToken: "fence-op-1", actionId: "dismiss:op-1:fence-op-1" } },
    ]);
    expect(scanner.getSnapshot().incidents).toEqual([]);

    backend.dismissed.clear();
    const result = await scanner.confirm(contained());
    expect(backend.payloadsOf("confirm_contained_save_as_d2")).toMatchObject([
      { input: { operationId: "op-1", containmentFenceToken: "fence-op-1", actionId: "confirm:op-1:fence-op-1", expected: { revision: 4, stage: "d2_reconciliation_contained" } } },
    ]);
    expect(result.operation?.stage).toBe("d2_reconciled_terminal");
    expect(backend.payloadsOf("list_reconcilable_save_as_operations")).toHaveLength(2);
  });

  it("scan afresh after a scan that listed the operation before the dismissal", async () => {
    install(new FakeBackend(contained()));
    const scanner = new SaveAsD2ContainmentScanner();
    let release!: () => void;
    backend.visibleGate = new Promise((resolve) => (release = resolve));
    const earlier = scanner.scan();
    await vi.waitFor(() => expect(backend.payloadsOf("list_visible_save_as_d2_containment")).toHaveLength(1));

    const dismissed = scanner.dismiss(contained());
    await vi.waitFor(() => expect(backend.payloadsOf("dismiss_contained_save_as_d2_notice")).toHaveLength(1));
    backend.visibleGate = null;
    release();
    await earlier;
    await dismissed;

    expect(backend.payloadsOf("list_visible_save_as_d2_containment")).toHaveLength(2);
    expect(scanner.getSnapshot().incidents).toEqual([]);
  });

  it.each<[string, "confirm" | "dismiss", Partial<SaveAsD2Operation>]>([
    ["confirm without a fence token", "confirm", { containmentFenceToken: null }],
    ["confirm of a conflicted operation", "confirm", { stage: "d2_reconciliation_conflict" }],
    ["dismiss without a fence token", "dismiss", { containmentFenceToken: null }],
  ])("refuse a %s as a stale permit, sending nothing", async (_label, action, overrides) => {
    install(new FakeBackend(contained(overrides)));
    await expect(new SaveAsD2ContainmentScanner()[action](contained(overrides))).rejects.toThrow(D2_UNKNOWN_STALE_PERMIT);
    expect(backend.sent).toEqual([]);
  });
});

describe("the application's notice", () => {
  const dom = reactTestRoot();

  const render = async (scanner: SaveAsD2ContainmentScanner) => {
    await act(async () => dom.root.render(<SaveAsInterruptedNotice scanner={scanner} />));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  };
  const notice = () => document.querySelector<HTMLElement>('[data-testid="save-as-interrupted-notice"]');
  const dialog = () => document.querySelector<HTMLElement>(".save-as-interrupted-dialog");
  const button = (label: string) => [...document.querySelectorAll("button")].find((entry) => entry.textContent === label);
  const click = async (label: string) => {
    await act(async () => button(label)!.click());
  };

  it("shows nothing without incidents", async () => {
    install(new FakeBackend());
    await render(new SaveAsD2ContainmentScanner());
    expect(backend.payloadsOf("list_reconcilable_save_as_operations")).toHaveLength(1);
    expect(notice()).toBeNull();
  });

  it("confirms a contained operation and keeps the dialog open on the operation it returns", async () => {
    install(new FakeBackend(operation("op-1")));
    await render(new SaveAsD2ContainmentScanner());

    expect(notice()?.getAttribute("role")).toBe("status");
    expect(notice()?.textContent).toContain("Save As metadata reconciliation is contained");
    await click("Review");
    expect(dialog()?.getAttribute("aria-labelledby")).toBe("save-as-d2-containment-title");
    expect(document.getElementById("save-as-d2-containment-title")?.textContent).toBe("Interrupted Save As metadata");
    expect([...dialog()!.querySelectorAll("dt")].map((term) => term.textContent)).toEqual(["Owner", "Channel", "Target", "Stage", "Fence"]);
    expect(dialog()!.querySelector("dd")?.textContent).toBe("literature / literature-1");

    let release: () => void = () => {};
    const invoke = backend.invoke;
    (window as unknown as { __MARLUNE__: unknown }).__MARLUNE__ = {
      invoke: async (command: string, payload?: Row) => {
        if (command === "confirm_contained_save_as_d2") await new Promise<void>((resolve) => (release = resolve));
        return invoke(command, payload);
      },
    };
    await click("Confirm FileRef reconciliation");
    expect(button("Confirming…")?.disabled).toBe(true);
    expect(button("Dismiss notice")?.disabled).toBe(true);
    await act(async () => {
      release();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });

    expect(notice()).toBeNull();
    expect(dialog()?.textContent).toContain("d2_reconciled_terminal");
    expect(button("Confirm FileRef reconciliation")).toBeUndefined();
    await click("Close");
    expect(dialog()).toBeNull();
  });

  it("shows a failed dismissal's message in the dialog and keeps the incident", async () => {
    install(new FakeBackend(operation("op-1")));
    const scanner = new SaveAsD2ContainmentScanner();
    await render(scanner);
    await click("Review");
    // A second window moved the operation on since this one read it.
    backend.operations.set("op-1", { ...backend.operations.get("op-1")!, revision: 9 });

    await click("Dismiss notice");

    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("SAVE_AS_OPERATION_REVISION_CONFLICT");
    expect(scanner.getSnapshot().incidents).toHaveLength(1);
    expect(notice()).not.toBeNull();
  });

  it("offers a conflicting operation only its dismissal, never the confirmation the backend refuses", async () => {
    install(new FakeBackend(operation("op-1", { stage: "d2_reconciliation_conflict", reconciliationState: "conflict", containmentFenceToken: "fence-op-1", blockingCode: "D2_UNKNOWN_TARGET_REPLACED" })));
    await render(new SaveAsD2ContainmentScanner());
    await click("Review");
    expect([...dialog()!.querySelectorAll("button")].map((entry) => entry.textContent)).toEqual(["Dismiss notice"]);
  });

  it("offers only Close for an integrity incident, with its own texts and the conflict code", async () => {
    install(new FakeBackend(operation("op-1", { stage: "d2_reconciled_terminal", blockingCode: "D2_UNKNOWN_TARGET_REPLACED" })));
    backend.integrityFailed.add("op-1");
    await render(new SaveAsD2ContainmentScanner());

    expect(notice()?.textContent).toContain("Save As target integrity check failed");
    await click("Review");

    expect(dialog()?.textContent).toContain("A post-reconciliation physical-integrity incident was recorded.");
    expect([...dialog()!.querySelectorAll("dt")].map((term) => term.textContent)).toContain("Conflict");
    expect([...dialog()!.querySelectorAll("button")].map((entry) => entry.textContent)).toEqual(["Close"]);
  });
});
