// @vitest-environment node
// The driver's whole road against the real backend: marlune-headless on a fresh profile.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { SaveAsDriver, type FrozenSource } from "./driver";
import { readRows, type CandidateRuntime, type SaveAsBackend } from "./road";

const BIN = process.env.MARLUNE_HEADLESS ?? join(__dirname, "../../../../build/marlune-headless");

class Headless implements SaveAsBackend {
  private readonly proc: ChildProcessWithoutNullStreams;
  private buffer = "";
  private next = 1;
  private readonly waiting = new Map<number, (line: Record<string, unknown>) => void>();
  readonly log: string[] = [];
  constructor(dataHome: string) {
    this.proc = spawn(BIN, [], { env: { ...process.env, XDG_DATA_HOME: dataHome } });
    this.proc.stdout.on("data", (chunk: Buffer) => {
      this.buffer += chunk.toString("utf8");
      for (let nl = this.buffer.indexOf("\n"); nl >= 0; nl = this.buffer.indexOf("\n")) {
        const line = JSON.parse(this.buffer.slice(0, nl)) as Record<string, unknown>;
        this.buffer = this.buffer.slice(nl + 1);
        if (typeof line.id === "number") this.waiting.get(line.id)?.(line);
      }
    });
  }
  async send(command: string, payload: Record<string, unknown>): Promise<unknown> {
    const id = this.next++;
    const reply = await new Promise<Record<string, unknown>>((resolve) => {
      this.waiting.set(id, resolve);
      this.proc.stdin.write(`${JSON.stringify({ id, cmd: command, payload, window: "main" })}\n`);
    });
    this.log.push(`${command} ${JSON.stringify("err" in reply ? reply.err : "ok")}`);
    if ("err" in reply) throw reply.err;
    return reply.ok;
  }
  close(): void { this.proc.stdin.end(); }
}

const runtime: CandidateRuntime = {
  activate: async (input) => ({ ok: true, handle: `handle:${input.receiptId}`, sessionKey: `key:${input.targetPath}`, runtimeGeneration: 1 }),
  hasBinding: () => true,
  close: async () => "closed",
};

const owner = { ownerType: "experiment", ownerId: "exp-1", channel: "primary" };

async function frozenOf(source: string, text: string): Promise<FrozenSource> {
  return {
    snapshotId: `snap:${source}`, rawText: text, snapshotSha256: createHash("sha256").update(text).digest("hex"), snapshotByteLength: Buffer.byteLength(text),
    encodingContractVersion: "utf-8", newlineContractVersion: "lf", sourcePath: source,
    identity: { sourceFileRefId: null, sourcePathIdentityKey: `path:${source}`, sourceRevision: "r1", sourceRuntimeGeneration: 1 },
  };
}

function request(driver: SaveAsDriver, frozen: FrozenSource, target: string) {
  return driver.invoke({
    owner, sourceWindowRole: "current", sourceRuntimeHandle: "rt-1", freeze: async () => frozen, currentSourceIdentity: () => frozen.identity,
    ownerWritable: () => true, selectTarget: async () => ({ status: "selected", path: target, requestToken: "t", placement: "source-folder", suggestedFilename: "copy.md" }),
    classifyTarget: async () => ({ ok: true }), createConsumerId: (id) => `consumer:${id}`, present: () => true,
  });
}

describe.runIf(existsSync(BIN))("the save-as road through marlune-headless", () => {
  const home = mkdtempSync(join(tmpdir(), "save-as-road-"));
  const backend = new Headless(home);
  const driver = new SaveAsDriver(backend, runtime);
  driver.registry.mount(owner);
  const source = join(home, "source.md");
  writeFileSync(source, "on disk\n");
  afterAll(() => backend.close());

  it("writes the frozen text to a new file, registers it for the owner and finalizes the operation", async () => {
    const text = "# Copy\n\nfrozen text 中文\n";
    const target = join(home, "copy.md");
    const answer = await request(driver, await frozenOf(source, text), target);
    expect(answer, backend.log.join("\n")).toMatchObject({ status: "success", targetFileName: "copy.md" });
    expect(readFileSync(target, "utf8")).toBe(text);
    expect(readFileSync(source, "utf8")).toBe("on disk\n");
    const { op, custody, fin } = await readRows(backend, (answer as { operationId: string }).operationId);
    expect(op).toMatchObject({ stage: "completed", d1CommitState: "confirmed", d2CommitState: "confirmed" });
    expect(custody).toMatchObject({ currentCustodyAuthority: "installed_session" });
    expect(fin).toMatchObject({ finalizationState: "finalized" });
    const fileRef = await backend.send("db_get_record", { tableName: "file_refs", id: String(op!.targetFileRefId) });
    expect(fileRef).toMatchObject({ owner_type: "experiment", owner_id: "exp-1", manuscript_channel: "primary", file_role: "manuscript", path: target });
  });

  it("compensates a copy its owner refuses to install, keeping the written file", async () => {
    const refusing: SaveAsDriver = new SaveAsDriver(backend, {
      ...runtime,
      activate: async (input) => {
        const answer = await runtime.activate(input);
        if (answer.ok) refusing.registry.protect(answer.handle);
        return answer;
      },
    });
    refusing.registry.mount(owner);
    const target = join(home, "refused.md");
    const answer = await request(refusing, await frozenOf(source, "refused\n"), target);
    expect(answer, backend.log.join("\n")).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_FINALIZATION_COMPENSATED", writeApplied: true } });
    const { op, custody, fin } = await readRows(backend, (answer as { operationId: string }).operationId);
    expect(op).toMatchObject({ stage: "finalization_compensated" });
    expect(custody).toMatchObject({ custodyState: "cleanup_resolved" });
    expect(fin).toMatchObject({ finalizationState: "compensated" });
    expect(readFileSync(target, "utf8")).toBe("refused\n");
  });

  it("refuses an existing target without touching it and leaves nothing to recover", async () => {
    const target = join(home, "taken.md");
    writeFileSync(target, "keep me\n");
    const answer = await request(driver, await frozenOf(source, "other\n"), target);
    expect(answer).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_TARGET_ALREADY_EXISTS", writeApplied: false } });
    expect(readFileSync(target, "utf8")).toBe("keep me\n");
    expect(await driver.listUnresolved(owner)).toEqual([]);
    // The guard was released: a new request for another file goes through.
    expect(await request(driver, await frozenOf(source, "again\n"), join(home, "again.md"))).toMatchObject({ status: "success" });
  });
});
