import { describe, expect, it } from "vitest";
import { resolveBindingIdentity } from "../../services/manuscriptBindingService";
import { ManuscriptBlockMarkers } from "../blockCodec";
import { ExplicitFileGateway } from "../explicitGateway";
import { fakeSessions } from "../fakeBackend";
import { IndependentOpenCoordinator } from "../workspace/independentOpenCoordinator";
import { reviewContextSummary } from "./reviewContextSummary";
import {
  availableReviewManuscripts, independentOpenFeedback, repairReviewCurrentManuscript, reviewIndependentOpenPorts, reviewIndependentOpenRequest, type ReviewLookupPorts,
} from "./reviewIndependentOpen";
import { ReviewManuscriptSessions } from "./reviewManuscriptSessions";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const FOLDER = `${ROOT}/projects/p/reviews/r1`;
const CURRENT = `${FOLDER}/review.md`;
const ref = (id: string, path: string, locationMode: string, over: Row = {}): Row => ({
  id, ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode, path, pathIdentityKey: path, ...over,
});
const folder = { id: "f-folder", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: FOLDER, pathIdentityKey: FOLDER };

/** A review with its folder and current manuscript, files on a fake disk, and a page that answers questions with `answer`. */
function world(pickedPath: string | undefined, answer: boolean) {
  const refs: Row[] = [folder, ref("f-md", CURRENT, "managed")];
  const binding = { id: "b", ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", defaultFolderFileRefId: "f-folder", defaultManuscriptFileRefId: "f-md", currentFileRefId: "f-md", updatedAt: "b1" };
  const fake = fakeSessions("# current\n", CURRENT);
  const review = { id: "r1", projectId: "p", reviewType: "stage", updatedAt: "u1" };
  const ports: ReviewLookupPorts & ConstructorParameters<typeof ReviewManuscriptSessions>[1] = {
    readReviewIdentity: async () => review,
    getReviewById: async () => review,
    resolveIdentity: async (key) => resolveBindingIdentity(key, { binding, fileRefs: refs }),
    getFileRef: async (id) => refs.find((r) => r.id === id && !r.deletedAt),
    getDeletedFileRef: async () => undefined,
    configuredRoot: async () => ROOT,
    managedRoot: async () => ROOT,
    validateManagedFolder: async (input) => ({ path: input.folderPath }),
    readMarkdownFile: async (path) => {
      const file = fake.backend.files.get(path);
      return file ? { ok: true as const, content: file.content, fileName: path.split("/").pop()!, sizeBytes: file.content.length } : { ok: false as const, errorCode: "not_found" };
    },
    registerFileRef: async (input) => {
      const stored = ref(`f-${refs.length}`, String(input.path), String(input.locationMode), { source: input.source });
      refs.push(stored);
      return { fileRef: stored, state: "created" as const };
    },
    listFileRefsIncludingDeleted: async () => refs,
    readBinding: async () => binding,
  };
  const sessions = new ReviewManuscriptSessions(fake.sessions, ports);
  const log: string[] = [];
  const request = reviewIndependentOpenRequest({
    reviewId: "r1", sessions,
    pick: async () => (pickedPath ? { ok: true, path: pickedPath, fileName: pickedPath.split("/").pop()! } : { ok: false, errorCode: "canceled" }),
    read: (file) => new ExplicitFileGateway(fake.backend).read({ file }),
    workspace: async () => ({ initialDirectory: FOLDER, configuredRoot: ROOT }),
    currentEditor: () => undefined,
    independentEditor: () => undefined,
    openCurrent: async () => { log.push("open-current"); return true; },
    closeEditor: async () => true,
    present: (handle, fileName) => { log.push(`present:${fileName}:${fake.sessions.getSession(handle)?.windowRole}`); return true; },
    focus: () => undefined,
    decideDirty: async () => "discard",
    ask: async (question, fileName) => { log.push(`ask:${question.replace("{file}", fileName)}`); return answer; },
  });
  const run = async () => independentOpenFeedback(await new IndependentOpenCoordinator(reviewIndependentOpenPorts(ports)).execute(request));
  return { refs, fake, log, run };
}

describe("opening another manuscript of a review", () => {
  it.each([
    ["an external file after the registration is confirmed", "/home/ana/notes.md", true,
      { severity: "success", message: "复盘文稿已打开。" }, ["ask:是否登记并打开“notes.md”？该操作只创建 FileRef 元数据，不改变当前稿或文件内容。", "present:notes.md:independent"], "external"],
    ["a declined registration", "/home/ana/notes.md", false, { severity: "info", message: "已取消打开，未产生持久化副作用。" }, ["ask:是否登记并打开“notes.md”？该操作只创建 FileRef 元数据，不改变当前稿或文件内容。"], undefined],
    ["a cancelled picker", undefined, true, { severity: "info", message: "已取消打开，未产生持久化副作用。" }, [], undefined],
    ["a file nested below the workspace folder", `${FOLDER}/sub/deep.md`, true,
      { severity: "error", message: "独立文稿打开未完成：", detail: "MANUSCRIPT_PICKER_INVALID_SELECTION" }, ["ask:是否登记并打开“deep.md”？该操作只创建 FileRef 元数据，不改变当前稿或文件内容。"], undefined],
    ["a file whose standard blocks do not parse", "/home/ana/broken.md", true, { severity: "error", message: "独立文稿打开未完成：", detail: "REVIEW_MANUSCRIPT_PARSE_INVALID" }, [], undefined],
    ["the current manuscript while its editor is closed", CURRENT, true, { severity: "success", message: "复盘文稿已打开。" }, ["open-current"], undefined],
  ] as const)("%s", async (_name, picked, answer, feedback, log, registeredMode) => {
    const w = world(picked, answer);
    w.fake.backend.put("/home/ana/notes.md", "# notes\n");
    w.fake.backend.put(`${FOLDER}/sub/deep.md`, "# deep\n");
    w.fake.backend.put("/home/ana/broken.md", `${ManuscriptBlockMarkers.body.start}\nno end`);
    expect(await w.run()).toEqual(feedback);
    expect(w.log).toEqual(log);
    const registered = w.refs.slice(2);
    expect(registered.map((r) => r.locationMode)).toEqual(registeredMode ? [registeredMode] : []);
    if (registeredMode) expect(registered[0]).toMatchObject({ source: "imported", fileRole: "manuscript" });
  });
});

describe("the review's manuscripts and the repair of its current one", () => {
  it("lists live manuscripts of the review with the current one first, and refuses the repair", async () => {
    const refs = [
      ref("a", `${FOLDER}/a.md`, "managed", { title: "甲稿" }), ref("cur", CURRENT, "managed"), ref("gone", `${FOLDER}/b.md`, "managed", { deletedAt: "x" }),
      ref("ext", "/home/ana/c.md", "external"), { ...folder }, ref("other", `${FOLDER}/o.md`, "managed", { ownerId: "r2" }),
    ];
    expect(availableReviewManuscripts(refs, "r1", "cur")).toEqual([
      { fileRefId: "cur", displayName: "review.md", locationMode: "managed", isCurrent: true },
      { fileRefId: "a", displayName: "甲稿", locationMode: "managed", isCurrent: false },
      { fileRefId: "ext", displayName: "c.md", locationMode: "external", isCurrent: false },
    ]);
    expect(await repairReviewCurrentManuscript()).toMatchObject({ status: "error", error: { code: "REVIEW_MANUSCRIPT_CURRENT_REPAIR_REQUIRES_SEPARATE_AUTHORITY" } });
  });
});

describe("the review's context insert", () => {
  const review = {
    id: "r1", title: "  第一季度复盘 ", reviewType: "stage", periodLabel: "Q1", periodStart: "2026-01-01", periodEnd: "2026-03-31",
    outlineSections: [{ key: "stage_summary", content: "完成采样，数据在 /home/ana/raw/q1.csv\n\n\n\n待分析" }, { key: "next_plan", content: "  " }],
  };
  const targets = [
    { targetType: "routeNode", targetId: "rt1", title: "采样路线", sourceBoundary: "directTarget" as const, missing: false },
    { targetType: "experiment", targetId: "e1", title: "剂量实验", sourceBoundary: "directTarget" as const, missing: false },
    { targetType: "experiment", targetId: "e2", sourceBoundary: "directTarget" as const, missing: true },
  ];

  it("gives the review's facts, its objects by kind and every section of its type, with local paths redacted", () => {
    const summary = reviewContextSummary({ review, projectTitle: "发酵课题", targets });
    expect(summary.split("\n").slice(0, 12)).toEqual([
      "## 复盘上下文摘要", "", "- 复盘：第一季度复盘", "- 课题：发酵课题", "- 类型：阶段复盘", "- 周期：Q1（2026-01-01 至 2026-03-31）",
      "- 关联路线：采样路线", "- 关联任务：无", "- 关联实验：剂量实验", "- 关联Run：无", "- 关联文献：无", "",
    ]);
    expect(summary).toContain("### 阶段摘要\n\n完成采样，数据在 [local path]\n\n待分析");
    expect(summary).toContain("### 下一步计划\n\n未填写");
    expect(summary.match(/^### /gm)).toHaveLength(7);
  });

  it.each([
    ["a missing review", undefined, "REVIEW_CONTEXT_SUMMARY_NOT_FOUND"],
    ["a deleted review", { ...review, deletedAt: "x" }, "REVIEW_CONTEXT_SUMMARY_NOT_FOUND"],
    ["an unknown type", { ...review, reviewType: "weekly" }, "REVIEW_CONTEXT_SUMMARY_TYPE_INVALID"],
  ])("has none for %s", (_name, row, code) => {
    expect(() => reviewContextSummary({ review: row, targets })).toThrow(code);
  });
});
