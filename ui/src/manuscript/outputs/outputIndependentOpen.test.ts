import { describe, expect, it } from "vitest";
import type { OpenResult } from "../../services/markdownFileClient";
import { ExplicitFileGateway } from "../explicitGateway";
import { fakeSessions } from "../fakeBackend";
import { IndependentOpenCoordinator } from "../workspace/independentOpenCoordinator";
import type { OutputDocumentSnapshot } from "./outputDocumentSnapshot";
import { openOutputIndependentManuscript } from "./outputIndependentOpen";
import { OutputManuscriptSessions } from "./outputManuscriptSessions";
import { OutputManuscriptWorkspace } from "./outputManuscriptWorkspace";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const FOLDER = `${ROOT}/projects/p1/outputs/g1`;
const CURRENT = `${FOLDER}/output-gap.md`;
const NOTES = `${FOLDER}/notes.md`;
const BROKEN = `${FOLDER}/broken.md`;

function world(picked: OpenResult) {
  const refs: Row[] = [{
    id: "r1", ownerType: "outputGap", ownerId: "g1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path: CURRENT, pathIdentityKey: CURRENT,
  }];
  const binding: Row = { id: "b1", ownerType: "outputGap", ownerId: "g1", manuscriptChannel: "primary", currentFileRefId: "r1", updatedAt: "u1" };
  const fake = fakeSessions("# 缺口\n", CURRENT);
  fake.backend.put(NOTES, "# 笔记\n");
  fake.backend.put(BROKEN, "<!-- VORLIX_BODY_END -->\nx\n<!-- VORLIX_BODY_START -->\n");
  const sessions = new OutputManuscriptSessions(fake.sessions, {
    readOwner: async (_type, id) => ({ record: { id }, deleted: false }),
    readBinding: async () => binding,
    getFileRef: async (id) => refs.find((r) => r.id === id),
    getDeletedFileRef: async () => undefined,
    configuredRoot: async () => ROOT,
  });
  const continued = (options: { continuation: () => void }) => {
    options.continuation();
    return { status: "continued" as const };
  };
  const workspace = new OutputManuscriptWorkspace({
    sessions, subscribeSessions: (listener) => fake.sessions.subscribe(listener),
    coordinator: { requestSequence: continued, requestParticipant: continued },
    readOwner: async () => ({ id: "g1" }),
    ensureProvisioned: async () => ({ completionState: "complete", retryable: false, errors: [] }),
    readSnapshot: async () => ({ displayTitle: "缺少对照组" }) as OutputDocumentSnapshot,
    readWorkspaceFolder: async () => ({ path: FOLDER, pathIdentity: FOLDER, summary: FOLDER }),
    confirmExternalWrite: async () => true,
  });
  const questions: string[] = [];
  const coordinator = new IndependentOpenCoordinator({
    lookup: async () => ({ fileRefs: refs, binding }),
    register: async (owner, preview) => {
      const row = {
        id: `r${refs.length + 1}`, ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript",
        locationMode: preview.locationMode, path: preview.absolutePath, pathIdentityKey: preview.pathIdentityKey,
      };
      refs.push(row);
      return row;
    },
  });
  const ports = {
    coordinator, sessions,
    pick: async () => picked,
    read: (file: Parameters<ExplicitFileGateway["read"]>[0]["file"]) => new ExplicitFileGateway(fake.backend).read({ file }),
    managedRoot: async () => ROOT,
    confirm: async (question: string) => {
      questions.push(question);
      return true;
    },
    requestParticipant: continued,
    subscribeLeave: () => () => undefined,
  };
  return { workspace, ports, refs, questions, fake };
}

const pick = (path: string): OpenResult => ({ ok: true, path, fileName: path.split("/").pop()! }) as OpenResult;

describe("independent output manuscript open", () => {
  it("needs an open manuscript", async () => {
    const { workspace, ports } = world(pick(NOTES));
    expect(await openOutputIndependentManuscript(workspace, ports)).toEqual({ status: "error", error: "No Outputs manuscript is open." });
  });

  it("registers a picked file after the question and presents it beside the current editor", async () => {
    const { workspace, ports, refs, questions } = world(pick(NOTES));
    await workspace.openOutputManuscript("outputGap", "g1");
    expect(await openOutputIndependentManuscript(workspace, ports)).toEqual({ status: "success" });
    expect(questions).toEqual(['Register and open "notes.md"? This creates FileRef metadata only and does not change the current manuscript or file bytes.']);
    expect(refs.map((r) => [r.path, r.locationMode])).toContainEqual([NOTES, "managed"]);
    expect(workspace.getState().independentSession).toMatchObject({ fileName: "notes.md", locationMode: "managed" });
    expect(workspace.readIndependentSession()?.draftRawText).toBe("# 笔记\n");
    expect(workspace.getState().session?.fileName).toBe("output-gap.md");
  });

  it.each([
    ["a cancelled picker", { ok: false, errorCode: "canceled" } as OpenResult, { status: "skipped" }],
    ["a text whose standard blocks are invalid", pick(BROKEN), { status: "error", error: "OUTPUT_MANUSCRIPT_STRUCTURE_INVALID" }],
  ])("opens nothing for %s", async (_name, picked, answer) => {
    const { workspace, ports, refs } = world(picked);
    await workspace.openOutputManuscript("outputGap", "g1");
    expect(await openOutputIndependentManuscript(workspace, ports)).toEqual(answer);
    expect(workspace.getState().independentSession).toBeUndefined();
    expect(refs).toHaveLength(1);
  });
});
