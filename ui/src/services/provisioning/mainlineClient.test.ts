import { describe, expect, it } from "vitest";
import type { PermitHandle } from "../../data/authority/planningAuthority";
import {
  canonicalPlacementIdentityHash, canonicalResourceIdentityHash, parentSharedIdentityHash, stepEvidenceHash, type ProvisioningScope,
} from "../../data/provisioning/identity";
import { CommandRejection } from "../../bridge/bridge";
import { createMainlineClient, type MainlineClientPorts, type MainlineProvisioningRequest } from "./mainlineClient";
import type { MainlineFinishInput, MainlineOperationResult, MainlineStepEvidence, ProvisionReply } from "./wire";

const DIR = "/root/projects/p_1/2026-01/05/experiment/2026-01-05_0900_exp_abc_title";
const BODY = `${DIR}/experiment.md`;
const KINDS = [
  "ensure-directory", "ensure-manuscript", "register-folder-fileref", "register-manuscript-fileref", "establish-binding", "converge-default-current", "converge-owner-metadata",
] as const;

const scope: ProvisioningScope = { ownerType: "experiment", ownerId: "exp-1", scopeKind: "channel", manuscriptChannel: "primary" };

const request = (extra: Partial<MainlineProvisioningRequest> = {}): MainlineProvisioningRequest => ({
  scope,
  authorityRequest: { intent: "provisioningWrite", requestId: "experiment-provisioning-exp-1", ownerType: "experiment", ownerId: "exp-1", scope: "primary" },
  expectedDirectoryPath: DIR,
  expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: BODY }],
  physical: [{ manuscriptChannel: "primary", command: "provision_experiment_manuscript", args: { targetWorkspace: DIR, defaultFilePath: BODY } }],
  label: "Experiment manuscript",
  ...extra,
});

const steps = (converged = 0, ids: Record<string, string> = {}): MainlineStepEvidence[] =>
  KINDS.map((stepKind, index) => ({
    stepKind, stepScope: "primary", boundary: index < converged ? "converged" : "intended", effectOutcome: index < converged ? "created" : "unobserved",
    observedIdentityHash: null, resourceRecordId: index < converged ? (ids[stepKind] ?? null) : null,
  }));

const result = (extra: Partial<MainlineOperationResult> = {}): MainlineOperationResult => ({
  operationId: "op-1", rootOperationId: "op-1", intent: "create-default", operationStatus: "active", resultClassification: null, nextAction: null,
  ready: false, resumed: false, canonicalResourceIdentityHash: "r", canonicalPlacementIdentityHash: "p", steps: steps(), ...extra,
});

const COMPLETED = result({ operationStatus: "terminal-completed", resultClassification: "completed", nextAction: "none", ready: true });

interface Fake {
  log: string[];
  payloads: Record<string, unknown[]>;
  ports: MainlineClientPorts;
}

/** A fake bridge and fake write ports that log every call in order. */
function fake(options: {
  begin?: MainlineOperationResult | (() => never);
  finish?: MainlineOperationResult | (() => never);
  reply?: ProvisionReply | (() => never);
  refuse?: string;
  failAt?: string;
} = {}): Fake {
  const log: string[] = [];
  const payloads: Record<string, unknown[]> = {};
  const permit = Object.freeze({ leaseRequests: [] }) as PermitHandle;
  const answer = <T>(value: T | (() => never) | undefined, fallback: T): T => (typeof value === "function" ? (value as () => never)() : (value ?? fallback));
  const fails = (name: string) => {
    if (options.failAt === name) throw Object.assign(new Error(`${name} failed`), { code: `${name.toUpperCase()}_FAILED` });
  };
  let binding: { id: string; defaultFolderFileRefId: string | null; defaultManuscriptFileRefId: string | null; currentFileRefId: string | null } | undefined;
  const ports: MainlineClientPorts = {
    call: async <T>(command: string, payload: Record<string, unknown>) => {
      log.push(command);
      (payloads[command] ??= []).push(structuredClone(payload));
      if (command === "provisioning_mainline_begin") return answer(options.begin, result()) as T;
      if (command === "provisioning_mainline_finish") return answer(options.finish, COMPLETED) as T;
      return answer(options.reply, { status: "success", directoryPath: DIR, bodyPath: BODY, createdDirectory: true, createdBody: false, reusedBody: true }) as T;
    },
    acquire: async () => {
      log.push("acquire");
      return options.refuse ? { refusal: options.refuse } : { permit };
    },
    readLease: () => ({ token: "lease-1", requests: [{ key: { kind: "managedRoot" }, mode: "read" }] }),
    release: async () => void log.push("release"),
    registerFileRef: async (input) => {
      log.push(`register:${input.fileRole}`);
      (payloads.register ??= []).push(input);
      fails(`register:${input.fileRole}`);
      const id = input.fileRole === "defaultFolder" ? "fr-folder" : "fr-body";
      return { fileRef: { id, path: input.path, pathIdentityKey: input.path }, state: input.fileRole === "defaultFolder" ? "created" : "reused" };
    },
    upsertBindingDefaults: async (input) => {
      log.push("upsertDefaults");
      fails("upsertDefaults");
      binding = { id: "mb-1", defaultFolderFileRefId: input.defaultFolderFileRefId, defaultManuscriptFileRefId: input.defaultManuscriptFileRefId, currentFileRefId: input.defaultManuscriptFileRefId };
      return { binding, changed: true };
    },
    readBinding: async () => {
      log.push("readBinding");
      return binding;
    },
    convergeOwnerMetadata: async () => {
      log.push("owner");
      fails("owner");
      return "preserved";
    },
  };
  return { log, payloads, ports };
}

const finishInput = (f: Fake) => (f.payloads.provisioning_mainline_finish?.[0] as { input: MainlineFinishInput } | undefined)?.input;

describe("mainline client: step order and evidence", () => {
  it("runs every step of a new scope in plan order, reports each with its evidence and finishes ready", async () => {
    const f = fake();
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(f.log).toEqual([
      "acquire", "provisioning_mainline_begin", "provision_experiment_manuscript", "register:defaultFolder", "register:manuscript",
      "readBinding", "upsertDefaults", "readBinding", "owner", "provisioning_mainline_finish", "release",
    ]);
    const finish = finishInput(f)!;
    expect(finish).toMatchObject({ operationId: "op-1", ready: true, effectOutcomeUnknown: false, causeCode: null, expectedDirectoryPath: DIR });
    expect(finish.authority.token).toBe("lease-1");
    expect(finish.steps.map((s) => [s.stepKind, s.effectOutcome, s.resourceRecordId, s.readbackPath])).toEqual([
      ["ensure-directory", "created", null, DIR],
      ["ensure-manuscript", "reused", null, BODY],
      ["register-folder-fileref", "created", "fr-folder", DIR],
      ["register-manuscript-fileref", "reused", "fr-body", BODY],
      ["establish-binding", "created", "mb-1", null],
      ["converge-default-current", "preserved", "mb-1", null],
      ["converge-owner-metadata", "preserved", null, null],
    ]);
    const expected = await Promise.all([
      stepEvidenceHash(scope, "ensure-directory", "primary", DIR, null),
      stepEvidenceHash(scope, "ensure-manuscript", "primary", BODY, null),
      stepEvidenceHash(scope, "register-folder-fileref", "primary", DIR, "fr-folder"),
      stepEvidenceHash(scope, "register-manuscript-fileref", "primary", BODY, "fr-body"),
      stepEvidenceHash(scope, "establish-binding", "primary", "mb-1", "mb-1"),
      stepEvidenceHash(scope, "converge-default-current", "primary", "fr-folder|fr-body|fr-body", "mb-1"),
      stepEvidenceHash(scope, "converge-owner-metadata", "primary", "experiment|exp-1", null),
    ]);
    expect(finish.steps.map((s) => s.observedIdentityHash)).toEqual(expected);
    expect(answer).toMatchObject({ status: "success", completionState: "complete", errors: [] });
    expect(answer.workspace).toMatchObject({ directoryPath: DIR, folderFileRefId: "fr-folder", manuscriptFileRefIds: { primary: "fr-body" }, bindingIds: { primary: "mb-1" } });
  });

  it("registers a channel's manuscript under its display name and the folder under its file name", async () => {
    const f = fake();
    await createMainlineClient(f.ports).provision(request({ manuscriptTitles: { primary: "复盘文稿" } }));
    const registered = f.payloads.register as { fileRole: string; title?: string }[];
    expect(registered.map((input) => [input.fileRole, input.title])).toEqual([["defaultFolder", undefined], ["manuscript", "复盘文稿"]]);
  });

  it("begins with the identity kit's hashes over exactly the paths it sends, the parent hash only for a child", async () => {
    for (const parent of [null, "/root/projects/p_1/2026-01/05/experiment/parent"]) {
      const f = fake({ begin: COMPLETED });
      await createMainlineClient(f.ports).provision(request({ parentWorkspacePath: parent, expectedDirectoryPath: ` ${DIR}/` }));
      const input = (f.payloads.provisioning_mainline_begin![0] as { input: Record<string, unknown> }).input;
      expect(input).toEqual({
        ownerType: "experiment", ownerId: "exp-1", scopeKind: "channel", manuscriptChannel: "primary",
        canonicalResourceIdentityHash: await canonicalResourceIdentityHash(scope),
        canonicalPlacementIdentityHash: await canonicalPlacementIdentityHash("channel", "primary", ` ${DIR}/`, [{ manuscriptChannel: "primary", path: BODY }]),
        parentSharedIdentityHash: parent === null ? null : await parentSharedIdentityHash(parent),
        expectedDirectoryPath: ` ${DIR}/`, expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: BODY }],
        authority: { token: "lease-1", requests: [{ key: { kind: "managedRoot" }, mode: "read" }] },
      });
    }
  });

  it("skips converged steps and takes their record ids from the begin evidence", async () => {
    const f = fake({ begin: result({ intent: "retry", steps: steps(4, { "register-folder-fileref": "fr-old", "register-manuscript-fileref": "fr-old-body" }) }) });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(f.log).toEqual(["acquire", "provisioning_mainline_begin", "readBinding", "upsertDefaults", "readBinding", "owner", "provisioning_mainline_finish", "release"]);
    expect(finishInput(f)!.steps.map((s) => s.stepKind)).toEqual(["establish-binding", "converge-default-current", "converge-owner-metadata"]);
    expect(answer.workspace).toMatchObject({ folderFileRefId: "fr-old", manuscriptFileRefIds: { primary: "fr-old-body" } });
    expect(answer.completedSteps).toHaveLength(7);
  });

  it("answers a completed scope from begin without running or finishing anything", async () => {
    const f = fake({ begin: { ...COMPLETED, steps: steps(7, { "register-folder-fileref": "fr-folder" }) } });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(f.log).toEqual(["acquire", "provisioning_mainline_begin", "release"]);
    expect(answer).toMatchObject({ status: "success", workspace: { folderFileRefId: "fr-folder" } });
  });
});

describe("mainline client: failures reach finish and the lease is always released", () => {
  const rejected = (text: string) => () => {
    throw new CommandRejection(text);
  };
  const lost = () => {
    throw new Error("connection lost");
  };
  it.each([
    ["a provision reply with status error", { reply: { status: "error", errorCode: "PROVISIONING_DIRECTORY_CONFLICT", errorMessage: "conflict", retryable: false } }, "PROVISIONING_DIRECTORY_CONFLICT", false, 0],
    ["a provision reply with status partial", { reply: { status: "partial", directoryPath: DIR, bodyPath: BODY, errorCode: "PROVISIONING_BODY_WRITE_FAILED", retryable: true } }, "PROVISIONING_BODY_WRITE_FAILED", false, 0],
    ["a reply at another path", { reply: { status: "success", directoryPath: `${DIR}x`, bodyPath: BODY } }, "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT", false, 0],
    ["a rejected provision command", { reply: rejected("PROVISIONING_ROOT_INVALID") }, "PROVISIONING_ROOT_INVALID", false, 0],
    ["a provision command without answer", { reply: lost }, "connection lost", true, 0],
    ["a failing manuscript registration", { failAt: "register:manuscript" }, "REGISTER:MANUSCRIPT_FAILED", false, 3],
    ["a failing binding write", { failAt: "upsertDefaults" }, "UPSERTDEFAULTS_FAILED", false, 4],
  ] as const)("%s finishes not ready with its cause and the reports before it", async (_name, options, cause, unknown, reported) => {
    const f = fake({ ...(options as object), finish: result({ operationStatus: "terminal-partial", nextAction: "retry", resultClassification: "retryable" }) });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(finishInput(f)).toMatchObject({ ready: false, causeCode: cause, effectOutcomeUnknown: unknown });
    expect(finishInput(f)!.steps).toHaveLength(reported);
    expect(f.log.at(-1)).toBe("release");
    expect(answer.status).toBe("partial");
    expect(answer.errors[0]!.code).toBe(cause);
  });

  it.each([
    ["a refused permit", { refuse: "AUTHORITY_LEASE_CONFLICT" }, "authority", ["acquire"]],
    ["a refused begin", { begin: rejected("PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT") }, "begin", ["acquire", "provisioning_mainline_begin", "release"]],
    ["an owner id the identity kit refuses", {}, "identity", []],
  ] as const)("%s answers an error at its stage without finishing", async (name, options, stage, log) => {
    const f = fake(options as object);
    const answer = await createMainlineClient(f.ports).provision(name.includes("identity") ? request({ expectedDirectoryPath: "relative/dir" }) : request());
    expect(f.log).toEqual(log);
    expect(answer).toMatchObject({ status: "error", stage, completionState: "incomplete" });
  });
});

describe("mainline client: reading the finish answer", () => {
  const finished = (operationStatus: string, nextAction: string | null) =>
    result({ operationStatus, nextAction, ready: operationStatus === "terminal-completed", resultClassification: "retryable" });
  it.each([
    ["terminal-completed", "none", "success", false],
    ["terminal-failed", "retry", "error", true],
    ["terminal-partial", "retry", "partial", true],
    ["terminal-recovery-required", "recover", "partial", false],
    ["terminal-partial", "stop", "partial", false],
  ])("%s with next action %s answers %s, retryable %s", async (status, nextAction, answerStatus, retryable) => {
    const f = fake({ finish: finished(status, nextAction), failAt: status === "terminal-completed" ? undefined : "owner" });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(answer).toMatchObject({ status: answerStatus, retryable, automaticRetry: retryable });
  });

  it("a finish that fails is partial with automatic retry disabled, and still releases", async () => {
    const f = fake({ finish: () => { throw new CommandRejection("PROVISIONING_OPERATION_CAS_CONFLICT"); } });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(answer).toMatchObject({ status: "partial", retryable: false, automaticRetry: false });
    expect(answer.warnings).toEqual(["Experiment manuscript terminal confirmation is unavailable; automatic retry is disabled: PROVISIONING_OPERATION_CAS_CONFLICT"]);
    expect(f.log.at(-1)).toBe("release");
  });
});

describe("mainline client: a scope already ready", () => {
  it("runs no step and finishes nothing when begin answers ready, and says it was ready already", async () => {
    const f = fake({ begin: COMPLETED });
    const answer = await createMainlineClient(f.ports).provision(request());
    expect(f.log).toEqual(["acquire", "provisioning_mainline_begin", "release"]);
    expect(answer).toMatchObject({ status: "success", completionState: "complete", alreadyReady: true });
    expect((await createMainlineClient(fake().ports).provision(request())).alreadyReady).toBeUndefined();
  });
});

describe("mainline client: one provisioning per window", () => {
  it("runs scopes one after another and lets concurrent calls for one scope share the running one", async () => {
    const f = fake({ begin: COMPLETED });
    const client = createMainlineClient(f.ports);
    const run = request({ scope: { ...scope, ownerType: "experimentRun", ownerId: "run-1" } });
    const [a, b, c] = await Promise.all([client.provision(request()), client.provision(request()), client.provision(run)]);
    expect(a).toBe(b);
    expect(c.status).toBe("success");
    expect(f.log).toEqual(["acquire", "provisioning_mainline_begin", "release", "acquire", "provisioning_mainline_begin", "release"]);
  });
});
