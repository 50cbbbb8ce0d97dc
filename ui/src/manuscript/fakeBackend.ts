// An in-memory stand-in for the explicit manuscript commands and the writable admission, for tests.
import { ManuscriptSessionTable } from "../data/lifecycle/manuscriptSessionTable";
import type { Invoked } from "../bridge/bridge";
import { ExplicitFileGateway } from "./explicitGateway";
import { resolveDurableFile } from "./manuscriptIdentity";
import type { NativePort } from "./nativePort";
import { ManuscriptSessionRuntime } from "./sessionRuntime";
import { WritableAdmissionClient } from "./writableAdmission";

interface FakeFile { content: string; inode: number; version: number }

export class FakeBackend implements NativePort {
  readonly files = new Map<string, FakeFile>();
  readonly calls: string[] = [];
  readonly admissions = new Map<string, { path: string; refs: number; inode: number }>();
  /** Replies to override per command (once each). */
  readonly overrides = new Map<string, (payload: Record<string, unknown>) => Invoked<unknown>>();
  private nextInode = 1;
  private gate: Promise<void> | undefined;
  private openGate: (() => void) | undefined;

  put(path: string, content: string, replace = false): void {
    const old = this.files.get(path);
    this.files.set(path, { content, inode: replace || !old ? this.nextInode++ : old.inode, version: (old?.version ?? 0) + 1 });
  }

  /** Holds every following save until release() is called. */
  holdSaves(): void {
    this.gate = new Promise((resolve) => { this.openGate = resolve; });
  }

  releaseSaves(): void {
    this.openGate?.();
    this.gate = undefined;
  }

  async invoke<T>(cmd: string, payload: Record<string, unknown> = {}): Promise<Invoked<T>> {
    this.calls.push(cmd);
    const override = this.overrides.get(cmd);
    if (override) {
      this.overrides.delete(cmd);
      return override(payload) as Invoked<T>;
    }
    const ok = (value: unknown): Invoked<T> => ({ kind: "ok", value: value as T });
    const reject = (code: string): Invoked<T> => ({ kind: "rejected", rejection: code });
    const path = String(payload.filePath ?? (payload.target as { filePath?: string } | undefined)?.filePath ?? "");
    switch (cmd) {
      case "read_explicit_manuscript_file": {
        const file = this.files.get(path);
        return ok(file ? this.snapshot(path, file, null) : { status: "error", errorCode: "MANUSCRIPT_FILE_NOT_FOUND", writeApplied: null });
      }
      case "save_explicit_manuscript_file_atomic": {
        if (this.gate) await this.gate;
        const file = this.files.get(path);
        if (!file) return ok({ status: "error", errorCode: "MANUSCRIPT_FILE_NOT_FOUND", writeApplied: false });
        if (this.revision(file) !== payload.expectedRevision) return ok({ status: "error", errorCode: "MANUSCRIPT_REVISION_CONFLICT", writeApplied: false });
        if (file.content === payload.content) return ok(this.snapshot(path, file, false));
        this.put(path, String(payload.content), true);
        return ok(this.snapshot(path, this.files.get(path)!, true));
      }
      case "manuscript_writable_admit": {
        for (const a of this.admissions.values()) if (a.path === path && a.refs > 0) return reject("MANUSCRIPT_ADMISSION_TARGET_CONFLICT");
        const proof = `proof-${this.admissions.size + 1}`;
        this.admissions.set(proof, { path, refs: 1, inode: this.files.get(path)?.inode ?? 0 });
        return ok({ proof, referenceCount: 1 });
      }
      case "manuscript_writable_retain": {
        const a = this.admissions.get(String(payload.proof));
        if (!a || a.refs === 0) return reject("MANUSCRIPT_ADMISSION_PROOF_STALE");
        a.refs += 1;
        return ok({ proof: payload.proof, referenceCount: a.refs });
      }
      case "manuscript_writable_renew": {
        const a = this.admissions.get(String(payload.proof));
        if (!a || a.refs === 0) return reject("MANUSCRIPT_ADMISSION_PROOF_STALE");
        const file = this.files.get(path);
        if (!file || this.revision(file) !== payload.expectedRevision) return reject("MANUSCRIPT_ADMISSION_TARGET_CHANGED");
        a.inode = file.inode;
        return ok({ valid: true });
      }
      case "manuscript_writable_release": {
        const a = this.admissions.get(String(payload.proof));
        if (!a || a.refs === 0) return reject("MANUSCRIPT_ADMISSION_PROOF_STALE");
        a.refs -= 1;
        return ok({ released: true, finalRelease: a.refs === 0, referenceCount: a.refs });
      }
      case "manuscript_writable_detach_window":
        this.admissions.clear();
        return ok({ releasedCount: 0 });
      default:
        return reject("UNKNOWN_COMMAND");
    }
  }

  liveReferences(): number {
    return [...this.admissions.values()].reduce((sum, a) => sum + a.refs, 0);
  }

  private revision(file: FakeFile): string {
    return `manuscript-physical-v2:${file.inode}:${file.version}`;
  }

  private snapshot(path: string, file: FakeFile, writeApplied: boolean | null) {
    return {
      status: "success", content: file.content, fileName: path.split("/").pop(), pathIdentity: path, physicalIdentity: `inode-${file.inode}`,
      revision: this.revision(file), byteLength: new TextEncoder().encode(file.content).length, encoding: "utf-8", writeApplied, recoveryRequired: null, errorCode: null,
    };
  }
}

export const FAKE_PATH = "/data/e1/record.md";
export const fakeFile = resolveDurableFile({
  fileRefId: "ref-1", absolutePath: FAKE_PATH, pathIdentity: FAKE_PATH, fileName: "record.md", locationMode: "managed", resourceKind: "file", fileRole: "manuscript",
});

/** A session runtime over a fake backend holding one file. */
export function fakeSessions(content: string, path = FAKE_PATH) {
  const backend = new FakeBackend();
  backend.put(path, content);
  const table = new ManuscriptSessionTable();
  const sessions = new ManuscriptSessionRuntime(new ExplicitFileGateway(backend), new WritableAdmissionClient(backend), table);
  return { backend, table, sessions };
}

/** The same with the experiment's current session of that file open. */
export async function openFakeSession(content: string) {
  const fake = fakeSessions(content);
  const opened = await fake.sessions.open({
    owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" }, target: { file: fakeFile }, accessMode: "writable", windowRole: "current", consumerId: "editor",
  });
  return { ...fake, handle: opened.data!.handle };
}
