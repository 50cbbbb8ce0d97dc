// Shared by the AI panel's tests: fake ports that answer at once with two projects, two
// conversations and six tasks, and a promise the test settles itself.
import type { AiPanelPorts } from "./panelPorts";

type Row = Record<string, unknown>;

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

export const snapshotOf = (id: string): Row => ({ conversation: { id }, messages: [], callAttempts: [], standardResults: [] });
export const tasks = ["t1", "t2", "t3", "t4", "t5", "t6"].map((id) => ({ type: "task", id, label: `任务 ${id}` }));

export function fakePorts(overrides: Partial<AiPanelPorts> = {}): AiPanelPorts {
  const empty = { route: [], task: tasks, experiment: [], run: [], literature: [], review: [], resultItem: [], finding: [], outputCandidate: [], outputGap: [], researchOutput: [] };
  return {
    providerStatus: async () => ({ provider: "mock", model: "mock-1", eligibility: "eligible", localConfigurationState: "valid" }),
    nickname: async () => "小林",
    listAttachments: async () => ({ fileRefs: [], limit: 3, supportedExtensions: ["md", "txt"] }),
    listProjects: async () => [
      { id: "p1", title: "课题一", updatedAt: "2026-12-01T00:00:00.000Z", active: true },
      { id: "p2", title: "课题二", updatedAt: "2026-12-10T00:00:00.000Z", active: true },
    ],
    listConversations: async () => [
      { id: "c-new", updatedAt: "2026-12-14T08:00:00.000Z", firstUserMessage: "最新的问题" },
      { id: "c-old", updatedAt: "2026-01-01T08:00:00.000Z", firstUserMessage: "旧问题" },
    ],
    readConversation: async (id) => snapshotOf(id),
    createConversation: async () => ({ id: "c-created" }),
    listObjects: async () => empty,
    buildContext: async (request) => ({
      context: { contextDetail: request.contextDetail, markdown: "# 课题", objects: [...request.objects], materialFileRefIds: [] },
      associated: { included: 0, missing: 0 },
    }),
    ...overrides,
  };
}
