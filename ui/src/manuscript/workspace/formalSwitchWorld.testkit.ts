// A small world for the formal switch of one owner: real sessions over an in-memory backend that
// records every command, the owner's rows, and the adapter the driver would use.
import { FakeBackend } from "../fakeBackend";
import { ExplicitFileGateway } from "../explicitGateway";
import { resolveDurableFile } from "../manuscriptIdentity";
import { ManuscriptSessionTable } from "../../data/lifecycle/manuscriptSessionTable";
import { ManuscriptSessionRuntime } from "../sessionRuntime";
import { WritableAdmissionClient } from "../writableAdmission";
import type { CurrentResolution } from "../experimentCurrentManuscript";
import type { BridgeResult, FormalSwitchBridge } from "../formalSwitch/bridgeClient";
import { experimentFormalSwitchAdapter, literatureFormalSwitchAdapter, outputFormalSwitchAdapter, reviewFormalSwitchAdapter, runFormalSwitchAdapter, type FormalSwitchOwnerPorts, type SwitchSnapshot } from "./formalSwitchAdapters";

type Row = Record<string, unknown>;
export const CURRENT = "/data/e1/current.md";
export const TARGET = "/data/e1/target.md";
const durable = (id: string, path: string) =>
  resolveDurableFile({ fileRefId: id, absolutePath: path, pathIdentity: path, fileName: path.split("/").pop()!, locationMode: "managed", resourceKind: "file", fileRole: "manuscript" });
export const refRow = (id: string, path: string, ownerType = "experiment", channel = "primary"): Row => ({
  id, ownerType, ownerId: "e1", manuscriptChannel: channel, resourceKind: "file", fileRole: "manuscript", locationMode: "managed", pathIdentityKey: path, updatedAt: "t1",
});

export function world(ownerType: "experiment" | "experimentRun" | "literature" | "review" | "finding" = "experiment", channel = "primary") {
  const backend = new FakeBackend();
  backend.put(CURRENT, "old current");
  backend.put(TARGET, "new target");
  const sessions = new ManuscriptSessionRuntime(new ExplicitFileGateway(backend), new WritableAdmissionClient(backend), new ManuscriptSessionTable());
  const state = {
    owner: { id: "e1", title: "", rating: "A", tags: ["t"] } as Row, project: { id: "p1", title: "Proj" } as Row | undefined, parent: { id: "x1" } as Row,
    binding: { currentFileRefId: "ref-cur", defaultManuscriptFileRefId: "ref-def", updatedAt: "b1" } as Row,
    refs: new Map<string, Row>([["ref-cur", refRow("ref-cur", CURRENT, ownerType, channel)], ["ref-def", refRow("ref-def", CURRENT, ownerType, channel)], ["ref-tgt", refRow("ref-tgt", TARGET, ownerType, channel)]]),
    outline: { ok: true, values: { methodSummary: " method ", other: "" } } as ReturnType<FormalSwitchOwnerPorts["parseOutline"]>,
  };
  const owner = { ownerType, ownerId: "e1", channel };
  const resolveCurrent = async (): Promise<CurrentResolution> => {
    const id = String(state.binding.currentFileRefId);
    const file = durable(id, String(state.refs.get(id)!.pathIdentityKey));
    return { status: "success", target: { file, expectedCurrentFileRefId: id, bindingRevision: String(state.binding.updatedAt) }, fileRef: state.refs.get(id)!, binding: state.binding, displayLabel: "" };
  };
  const published: unknown[] = [];
  const logged: unknown[] = [];
  const ports: FormalSwitchOwnerPorts = {
    readOwner: async () => ({ owner: state.owner, project: state.project, parent: state.parent }),
    lifecycle: async () => ({ canSwitch: true }),
    resolveCurrent, getFileRef: async (id) => state.refs.get(id),
    parseOutline: () => state.outline, sessions, consumerId: "switch-driver",
    publish: (r) => published.push(r), logFailure: async (e) => void logged.push(e),
  };
  const adapter = ownerType === "experiment" ? experimentFormalSwitchAdapter(ports)
    : ownerType === "literature" ? literatureFormalSwitchAdapter(channel as "literature_outline", ports)
    : ownerType === "review" ? reviewFormalSwitchAdapter("stage", ports)
    : ownerType === "finding" ? outputFormalSwitchAdapter("finding", ports) : runFormalSwitchAdapter(ports);
  const openTarget = async () => {
    const opened = await sessions.open({ owner, target: { file: durable("ref-tgt", TARGET) }, accessMode: "writable", windowRole: "independent", consumerId: "page" });
    return { handle: opened.data!.handle, sessionKey: opened.data!.session.sessionKey };
  };
  return { backend, sessions, state, ports, adapter, openTarget, published, logged };
}

export async function ready(w: ReturnType<typeof world>): Promise<SwitchSnapshot> {
  const answer = await w.adapter.resolveSnapshot("e1", await w.openTarget());
  if (answer.status !== "ready") throw new Error(JSON.stringify(answer));
  return answer.snapshot;
}

/** A backend bridge with nothing to recover that refuses to begin (the tests stop before it). */
export function idleSwitchBridge(): FormalSwitchBridge {
  const none = <T>(): BridgeResult<T> => ({ ok: false, code: "NOT_EXPECTED" });
  return {
    listRecoveries: async () => ({ ok: true, value: [] }), discoverRecoveries: async () => ({ ok: true, value: [] }),
    begin: async () => none(), continue: async () => none(), cleanupTarget: async () => none(), resolveActivation: async () => none(), cancelPrepared: async () => none(),
  };
}
