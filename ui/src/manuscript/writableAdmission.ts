// The window's writable admissions: the backend lets one window at a time write a manuscript file,
// counted per handle. Each call answers the grant or the rejection code, never throws.
import type { ManuscriptFile } from "./manuscriptIdentity";
import { bridgePort, rejectionCode, type NativePort } from "./nativePort";

export interface WritableTargetRequest {
  fileRefId: string;
  filePath: string;
  expectedPathIdentity: string;
  expectedFileName: string;
  locationMode: string;
  configuredRoot: string | null;
}

export interface AdmissionGrant { proof: string; generation?: number; referenceCount?: number }
export interface AdmissionRelease { released: boolean; finalRelease?: boolean; referenceCount?: number }
export type AdmissionReply<T> = { ok: true; value: T } | { ok: false; code: string };

export function writableTarget(file: ManuscriptFile): WritableTargetRequest {
  return {
    fileRefId: file.kind === "durable" ? file.fileRefId : `ephemeral:${file.identityToken}`,
    filePath: file.absolutePath,
    expectedPathIdentity: file.pathIdentity,
    expectedFileName: file.fileName,
    locationMode: file.locationMode,
    configuredRoot: file.configuredRoot ?? null,
  };
}

export class WritableAdmissionClient {
  constructor(private readonly port: NativePort = bridgePort) {}

  acquire = (input: { requestId: string; logicalSessionKey: string; target: WritableTargetRequest }) =>
    this.call<AdmissionGrant>("manuscript_writable_admit", { ...input });
  retain = (proof: string) => this.call<AdmissionGrant>("manuscript_writable_retain", { proof });
  validate = (proof: string, target: WritableTargetRequest) => this.call<unknown>("manuscript_writable_validate", { proof, target });
  renew = (proof: string, target: WritableTargetRequest, expectedRevision?: string) =>
    this.call<unknown>("manuscript_writable_renew", { proof, target, ...(expectedRevision === undefined ? {} : { expectedRevision }) });
  release = (proof: string) => this.call<AdmissionRelease>("manuscript_writable_release", { proof });
  detachWindow = () => this.call<unknown>("manuscript_writable_detach_window", {});

  private async call<T>(cmd: string, payload: Record<string, unknown>): Promise<AdmissionReply<T>> {
    const result = await this.port.invoke<T>(cmd, payload);
    return result.kind === "ok" ? { ok: true, value: result.value } : { ok: false, code: rejectionCode(result) };
  }
}
