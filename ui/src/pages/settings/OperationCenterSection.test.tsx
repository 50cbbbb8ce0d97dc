// The recycle bin of the operation center over fake services: what a line says for each kind of
// entry, and no "empty" line while the review part lists an entry.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { createRecycleBinService, type DeletedEntitySummary } from "../../services/recycleBinService";
import { normalizeWriteFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { lifecycleErrorOf, lifecycleFailureText } from "../../data/lifecycle/lifecycleCodes";
import { RecordWritesRefused } from "../../data/collections/recordWrites";
import { CommandRejection } from "../../bridge/bridge";
import { feedbackStore, pushWriteFeedback } from "../../data/feedbackStore";
import { reactTestRoot } from "../../shell/reactRoot.testkit";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import { lifecycleDriver, NOW } from "../../services/reviewLifecycle.testkit";
import { OperationCenterSection } from "./OperationCenterSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A list given as an Error makes its read fail.
const bin = vi.hoisted(() => ({
  entries: [] as unknown[], reviews: [] as unknown[] | Error, pending: [] as unknown[] | Error,
  restore: undefined as undefined | ((target: { entityType: string; entityId: string }) => unknown),
  permanentlyDelete: undefined as undefined | ((target: { entityType: string; entityId: string }) => unknown),
  reviewRestore: undefined as undefined | (() => unknown),
  reviewSoftDelete: undefined as undefined | (() => unknown),
  // The stopped review actions as a lifecycle backend lists them now, and a review's restore capability.
  pendingOf: undefined as undefined | (() => unknown[]),
  capability: undefined as undefined | { canRestore: boolean; userMessage: string },
}));
const answer = async (list: unknown[] | Error) => {
  if (list instanceof Error) throw list;
  return list;
};
vi.mock("../../services/operationLogService", async (importOriginal) => ({ ...(await importOriginal<object>()), listOperationLogs: async () => [] }));
vi.mock("../../services/windowRecycleBin", () => ({
  recycleBinService: {
    listRecentlyDeleted: async () => bin.entries, restoreDeletedEntity: async (target: { entityType: string; entityId: string }) => bin.restore?.(target),
    permanentlyDeleteEntity: async (target: { entityType: string; entityId: string }) => bin.permanentlyDelete?.(target),
  },
}));
vi.mock("../../services/planningFacade", () => ({ reviewDeleteSafetyService: { restoreDeletedReview: async () => bin.reviewRestore?.(), softDeleteReview: async () => bin.reviewSoftDelete?.() }, reviewLifecycleClient: { listPending: () => answer(bin.pendingOf?.() ?? bin.pending) } }));
vi.mock("../../services/reviews/windowReviewServices", () => ({
  reviewRestoreQueries: { queryReviewRecycleEntries: () => answer(bin.reviews), resolveReviewRestoreCapability: async () => bin.capability ?? { canRestore: true, userMessage: "" } },
}));

const dom = reactTestRoot();
beforeEach(() => {
  localStorage.clear();
  bin.entries = [];
  bin.reviews = [];
  bin.pending = [];
  bin.restore = undefined;
  bin.permanentlyDelete = undefined;
  bin.reviewRestore = undefined;
  bin.reviewSoftDelete = undefined;
  bin.pendingOf = undefined;
  bin.capability = undefined;
});

const entry = (entityType: string, title: string, canRestore = true): DeletedEntitySummary => ({
  entityType, entityId: `${entityType}-1`, title, summary: "", module: "m", deletedAt: "2026-05-01T10:00:00.000Z", canRestore, knownImpactSummary: [], restoreStatus: "not_started", refreshKeys: [],
});

// What the section hands the page's feedback area.
const handed: WriteFeedback[] = [];
async function renderSection() {
  handed.length = 0;
  await act(async () => dom.root.render(<I18nProvider><OperationCenterSection onFeedback={(feedback) => void handed.push(feedback)} /></I18nProvider>));
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}
const lines = (testId: string) => [...dom.container.querySelectorAll(`[data-testid="${testId}"]`)];

describe("the recycle bin of the operation center", () => {
  it.each([
    ["zh-CN", "回收站为空"],
    ["en-US", "The recycle bin is empty"],
  ])("is called empty only when nothing at all is listed (%s)", async (language, empty) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await renderSection();
    expect([...dom.container.querySelectorAll("p")].filter((p) => p.textContent === empty)).toHaveLength(1);
  });

  it("lists a deleted review without calling the bin empty", async () => {
    bin.reviews = [{ id: "entry-1", entityId: "r1", title: "第一季度复盘", restoreStatus: "not_started", canRestore: true }];
    await renderSection();
    expect([lines("review-recycle-entry").map((li) => li.querySelector("strong")!.textContent), dom.container.textContent!.includes("回收站为空")]).toEqual([["第一季度复盘"], false]);
  });

  it("does not call the bin empty above a stopped review deletion", async () => {
    bin.pending = [{ lifecycleActionId: "a1", operationType: "review_soft_delete", reviewId: "r1" }];
    await renderSection();
    expect([lines("review-pending-action").map((card) => card.textContent), lines("recycle-empty")]).toEqual([["有一项复盘删除尚未完成。 · 可以继续完成删除。继续完成复盘删除"], []]);
  });

  it.each([
    ["zh-CN", "deleted reviews", "复盘回收站条目加载失败：Review entries unreadable."],
    ["en-US", "stopped review actions", "Deleted reviews failed to load:Review actions unreadable."],
  ])("shows a failed read in the review part, not an empty bin, and reads again on retry (%s, %s)", async (language, _what, shown) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    if (language === "zh-CN") bin.reviews = new Error("Review entries unreadable.");
    else bin.pending = new Error("Review actions unreadable.");
    await renderSection();
    const failure = dom.container.querySelector('[data-testid="review-recycle"] [data-testid="page-load-failure"]');
    expect([failure?.querySelector("strong")?.textContent + (failure?.querySelector("p")?.textContent ?? ""), lines("recycle-empty")]).toEqual([shown, []]);
    bin.reviews = [{ id: "entry-1", entityId: "r1", title: "第一季度复盘", restoreStatus: "not_started", canRestore: true }];
    bin.pending = [];
    await act(async () => (dom.container.querySelector('[data-testid="review-recycle"] [data-testid="page-load-retry"]') as HTMLButtonElement).click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect([lines("review-recycle-entry").length, dom.container.querySelector('[data-testid="review-recycle"] [data-testid="page-load-failure"]')]).toEqual([1, null]);
  });

  it.each([
    ["zh-CN", "有一项复盘恢复尚未完成。 · 复盘回收站条目尚未读取，读取后才能确认能否继续恢复。重试"],
    ["en-US", "A review restore has not finished. · Its state cannot be checked until the deleted reviews are read.Retry"],
  ])("does not call a stopped restore's entry missing while the deleted reviews failed to read, and its retry reads them (%s)", async (language, shown) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    bin.reviews = new Error("Review entries unreadable.");
    bin.pending = [{ lifecycleActionId: "a2", operationType: "review_restore", reviewId: "r1", exactRecycleEntryId: "entry-1", sourceDeleteActionId: "a1" }];
    await renderSection();
    expect(lines("review-pending-action").map((card) => card.textContent)).toEqual([shown]);
    bin.reviews = [{ id: "entry-1", entityId: "r1", createdByLifecycleActionId: "a1", title: "第一季度复盘", restoreStatus: "in_progress", canRestore: false }];
    await act(async () => (dom.container.querySelector('[data-testid="review-pending-retry"]') as HTMLButtonElement).click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect([lines("review-pending-action")[0]?.querySelector("button")?.textContent, dom.container.querySelector('[data-testid="review-recycle"] [data-testid="page-load-failure"]')])
      .toEqual([language === "zh-CN" ? "继续完成复盘恢复" : "Continue the review restore", null]);
  });

  it.each([
    ["zh-CN", "已恢复。", "无法恢复: 该记录已不存在或已不在回收站中。"],
    ["en-US", "Restored.", "Cannot restore: This record no longer exists or is no longer in the recycle bin."],
  ])("tells each restore's answer on the line it was asked on (%s)", async (language, restored, refused) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const literature = { ...entry("literature", "Vinegar fish"), recycleEntryId: "entry-l" };
    const run = entry("experimentRun", "Second run");
    const metric = entry("resultMetric", "Unbalance");
    bin.entries = [literature, run, metric];
    bin.restore = ({ entityType }) => {
      if (entityType === "resultMetric") return normalizeWriteFeedback({ status: "skipped", operation: "recycleBin.restore", skipped: ["deleted_entity_not_found"], messages: [{ severity: "warning", message: "Entity does not exist or is not currently deleted.", code: "deleted_entity_not_found" }] });
      // The entry's line comes back marked restored; the run had no entry and is no longer listed.
      bin.entries = entityType === "literature" ? [{ ...literature, restoreStatus: "restored", canRestore: false, cannotRestoreReason: "Entity has already been restored." }, run, metric] : (bin.entries as DeletedEntitySummary[]).filter((e) => e.entityType !== entityType);
      return normalizeWriteFeedback({ status: "success", operation: "recycleBin.restore", messages: [{ severity: "success", message: "restored." }] });
    };
    await renderSection();
    const restore = async (title: string) => {
      await act(async () => (lines("recycle-entry").find((li) => li.querySelector("strong")!.textContent === title)!.querySelector('[data-testid="recycle-restore"]') as HTMLButtonElement).click());
      await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    };
    const said = () => lines("recycle-entry").map((li) => [
      li.querySelector("strong")!.textContent, [...li.querySelectorAll("p")].slice(1).map((p) => p.textContent).join(" | "), !!li.querySelector('[data-testid="recycle-restore"]'),
    ]);
    await restore("Vinegar fish");
    await restore("Second run");
    await restore("Unbalance");
    expect(said()).toEqual([["Vinegar fish", restored, false], ["Second run", restored, false], ["Unbalance", refused, true]]);
    // The skipped restore's entry leads with what its line says, the service's words after it.
    const skipped = handed.find((feedback) => feedback.status === "skipped");
    expect(skipped && pushWriteFeedback(skipped, "settings").summary).toBe(refused);
  });

  // The bin's own service over the store's refusals as the backend sends them: the lifecycle
  // commands' "LIFECYCLE_TRANSACTION_FAILED: …" (read through the lifecycle client's error), the
  // record store's "failed to restore SQLite record: …", and the review lifecycle's feedback.
  describe("a refused restore or permanent delete", () => {
    const LOCKED = "database is locked";
    const lifecycleRefusal = (words: string) => new Error(lifecycleFailureText(lifecycleErrorOf(`LIFECYCLE_TRANSACTION_FAILED: ${words}`).error));
    const service = (refusal: () => Error) => createRecycleBinService({
      entries: { list: async () => [], getById: async () => undefined, create: async () => ({}) as never, update: async () => ({}) as never },
      collection: () => ({
        getById: async () => undefined, listDeleted: async () => [], getDeletedById: async (id: string) => ({ id, title: id, deletedAt: "2026-05-01T10:00:00.000Z" }) as never,
      }),
      assertWritable: async () => {},
      lifecycleRestore: async () => { throw refusal(); },
      lifecycleHardDelete: async () => { throw refusal(); },
      applyWrites: async () => { throw refusal(); },
      publish: (feedback) => feedback,
    });
    // The review lifecycle's answer to a rejected command, as reviewDeleteSafety builds it.
    const reviewRefused = (operation: string, text: string) => normalizeWriteFeedback({ status: "error", operation, errors: [text], messages: [{ severity: "error", message: text, code: text }] });

    it.each<[string, string, "recycle-restore" | "recycle-permanent-delete", () => Error, string, string]>([
      ["zh-CN", "experiment", "recycle-restore", () => lifecycleRefusal(LOCKED), "无法恢复: 数据库正忙，未恢复任何内容；请稍后重试。", `LIFECYCLE_TRANSACTION_FAILED: ${LOCKED}`],
      ["en-US", "experiment", "recycle-restore", () => lifecycleRefusal(LOCKED), "Cannot restore: The database is busy; nothing was restored. Please try again in a moment.", `LIFECYCLE_TRANSACTION_FAILED: ${LOCKED}`],
      ["en-US", "experimentRun", "recycle-permanent-delete", () => lifecycleRefusal(LOCKED), "Cannot delete permanently: The database is busy; nothing was deleted. Please try again in a moment.", `LIFECYCLE_TRANSACTION_FAILED: ${LOCKED}`],
      ["zh-CN", "resultMetric", "recycle-restore", () => new RecordWritesRefused(0, `failed to save SQLite record: ${LOCKED}`), "无法恢复: 数据库正忙，未恢复任何内容；请稍后重试。", `failed to save SQLite record: ${LOCKED}`],
      ["zh-CN", "literature", "recycle-restore", () => new RecordWritesRefused(2, "failed to save SQLite record: attempt to write a readonly database"), "无法恢复: 数据库文件只读，无法写入，未恢复任何内容。", "failed to save SQLite record: attempt to write a readonly database"],
      ["en-US", "fileRef", "recycle-permanent-delete", () => new RecordWritesRefused(1, "failed to save SQLite record: database or disk is full"), "Cannot delete permanently: The disk is full and the database cannot be written; nothing was deleted.", "failed to save SQLite record: database or disk is full"],
      ["zh-CN", "experimentRun", "recycle-restore", () => lifecycleRefusal("attempt to write a readonly database"), "无法恢复: 数据库文件只读，无法写入，未恢复任何内容。", "LIFECYCLE_TRANSACTION_FAILED: attempt to write a readonly database"],
    ])("%s, %s, %s: said on its line in the page's words, the store's words kept in the feedback entry", async (language, entityType, action, refusal, said, words) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      bin.entries = [entry(entityType, "Vinegar trial")];
      const real = service(refusal);
      bin.restore = (target) => real.restoreDeletedEntity({ ...target, confirmedByUser: true });
      bin.permanentlyDelete = (target) => real.permanentlyDeleteEntity({ ...target, confirmedByUser: true });
      const pushed: WriteFeedback[] = [];
      await act(async () => dom.root.render(<I18nProvider><OperationCenterSection onFeedback={(feedback) => void pushed.push(feedback)} /></I18nProvider>));
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      await act(async () => (lines("recycle-entry")[0]!.querySelector(`[data-testid="${action}"]`) as HTMLButtonElement).click());
      await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      const entered = pushWriteFeedback(pushed[0]!, "settings");
      onTestFinished(() => feedbackStore.dismiss(entered.id));
      expect({ line: lines("recycle-refused").map((p) => p.textContent), kept: lines("recycle-entry").length, summary: entered.summary, words: entered.details.includes(words) })
        .toEqual({ line: [said], kept: 1, summary: said, words: true });
    });

    it.each([
      ["zh-CN", "无法恢复: 数据库正忙，未恢复任何内容；请稍后重试。", "数据库正忙，未删除任何内容；请稍后重试。"],
      ["en-US", "Cannot restore: The database is busy; nothing was restored. Please try again in a moment.", "The database is busy; nothing was deleted. Please try again in a moment."],
    ])("on a review's line and a stopped review delete's line (%s)", async (language, restoreRefused, deleteRefused) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      bin.reviews = [{ id: "entry-1", entityId: "r1", title: "第一季度复盘", restoreStatus: "not_started", canRestore: true }];
      bin.pending = [{ lifecycleActionId: "a1", operationType: "review_soft_delete", reviewId: "r2" }];
      bin.reviewRestore = () => reviewRefused("review.restore", `failed to save SQLite record: ${LOCKED}`);
      bin.reviewSoftDelete = () => reviewRefused("review.softDelete", `failed to save SQLite record: ${LOCKED}`);
      await renderSection();
      await act(async () => (lines("review-recycle-entry")[0]!.querySelector('[data-testid="review-recycle-restore"]') as HTMLButtonElement).click());
      await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      const restored = lines("review-recycle-refused").map((p) => p.textContent);
      await act(async () => (lines("review-pending-action")[0]!.querySelector("button") as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      expect([restored, lines("review-recycle-refused").map((p) => p.textContent)]).toEqual([[restoreRefused], [deleteRefused]]);
    });
  });

  // The review restore and delete driven by the lifecycle driver over a lifecycle backend and a
  // planning store in memory, a command refused as a locked database refuses it after the planning
  // change: the line says what stands, and what it offers finishes the action once.
  describe("a review action refused after its planning change", () => {
    const LOCKED = new CommandRejection({ code: "review_lifecycle_storage_failure", message: "operation log begin failed: database is locked", retryable: true });
    const confirm = async () => {
      await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    };
    const pressRestore = async () => {
      await act(async () => (lines("review-recycle-entry")[0]!.querySelector('[data-testid="review-recycle-restore"]') as HTMLButtonElement).click());
      await confirm();
    };
    const pressContinue = async () => {
      await act(async () => (lines("review-pending-action")[0]!.querySelector("button") as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    };

    it.each([
      ["zh-CN", "again", "数据库正忙，复盘已回到列表中，但恢复尚未完成；再次点击“恢复”或“继续完成复盘恢复”即可完成；请稍后重试。"],
      ["en-US", "continued", "The database is busy; the review is back in the list but its restore has not finished; “Restore” or “Continue the review restore” finishes it. Please try again in a moment."],
    ] as const)("%s: a restore says the review is back and its restore unfinished; restored %s, it finishes once", async (language, then, said) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      const driver = lifecycleDriver({ id: "r1", projectId: "p1", title: "第一季度复盘", updatedAt: "t0", deletedAt: "t0" });
      const entry = { id: "entry-1", entityType: "review", entityId: "r1", createdByLifecycleActionId: "d1", title: "第一季度复盘", restoreStatus: "not_started", canRestore: true, revision: 0 };
      driver.entries.set("entry-1", entry);
      bin.reviews = [entry];
      bin.pendingOf = () => [...driver.backend.actions.values()].filter((action) => !action.terminalResult);
      bin.reviewRestore = () => driver.service.restoreDeletedReview("r1", { confirmedByUser: true, exactRecycleEntryId: "entry-1", sourceDeleteActionId: "d1" });
      driver.backend.failOn.recordOperationLog = LOCKED;
      await renderSection();
      await pressRestore();
      // Said as it stands: the review live in the planning store, its restore action unfinished.
      expect(lines("review-recycle-refused").map((p) => p.textContent)).toEqual([said]);
      expect([driver.envelope().snapshot.reviews[0]!.deletedAt, [...driver.backend.actions.values()].map((action) => action.terminalResult)]).toEqual([undefined, [null]]);
      expect(lines("review-pending-action")).toHaveLength(1);
      driver.backend.failOn = {};
      // The review reads as restored now; restoring its entry again still finishes the action.
      bin.capability = { canRestore: false, userMessage: "Review has already been restored." };
      if (then === "again") await pressRestore();
      else await pressContinue();
      expect([...driver.backend.actions.values()].map((action) => [action.currentStage, action.terminalResult])).toEqual([["completed", "completed"]]);
      expect([driver.commits.length, lines("review-recycle-refused").length, lines("review-pending-action").length]).toEqual([1, 0, 0]);
    });

    it.each([
      ["zh-CN", "数据库正忙，复盘已从列表中删除，但删除尚未完成；再次点击“继续完成复盘删除”即可完成；请稍后重试。"],
      ["en-US", "The database is busy; the review was removed from the list but its deletion has not finished; “Continue the review deletion” finishes it. Please try again in a moment."],
    ])("a delete's continuation refused again says the review is off the list and its delete unfinished (%s)", async (language, said) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      const driver = lifecycleDriver();
      driver.backend.failOn.recordOperationLog = LOCKED;
      await driver.service.softDeleteReview("r1", { confirmedByUser: true });
      bin.pendingOf = () => [...driver.backend.actions.values()].filter((action) => !action.terminalResult);
      bin.reviewSoftDelete = () => driver.service.softDeleteReview("r1", { confirmedByUser: true, lifecycleActionId: "review-lifecycle-action-u1" });
      await renderSection();
      await pressContinue();
      expect(lines("review-recycle-refused").map((p) => p.textContent)).toEqual([said]);
      expect(driver.envelope().snapshot.reviews[0]!.deletedAt).toBe(NOW);
      driver.backend.failOn = {};
      await pressContinue();
      expect([...driver.backend.actions.values()].map((action) => action.terminalResult)).toEqual(["completed"]);
      expect([driver.commits.length, lines("review-pending-action").length]).toEqual([1, 0]);
    });
  });

  it.each([
    ["zh-CN", "当前版本暂不支持在界面中恢复。"],
    ["en-US", "Restoring it from the interface is not supported yet."],
  ])("says on an output object's line why it is not restored here (%s)", async (language, said) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    bin.entries = ["resultItem", "finding", "outputCandidate", "outputGap", "output"].map((type) => entry(type, `deleted ${type}`)).concat(entry("experiment", "deleted experiment"));
    await renderSection();
    const shown = lines("recycle-entry").map((li) => [li.querySelector("strong")!.textContent, li.querySelector('[data-testid="recycle-not-restorable-here"]')?.textContent ?? null, !!li.querySelector('[data-testid="recycle-restore"]')]);
    expect(shown).toEqual([
      ...["resultItem", "finding", "outputCandidate", "outputGap", "output"].map((type) => [`deleted ${type}`, said, false]),
      ["deleted experiment", null, true],
    ]);
  });

  // Settings as it stands in the window: the page's notices at the top of what scrolls, the bin far
  // below. Lines are 100 px tall from 400 px down the page, a notice 207 px, the window 700 px.
  describe("a line acted on in a window of 700 px", () => {
    const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
    beforeEach(() => {
      vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
        const scroller = dom.container.querySelector<HTMLElement>('[data-testid="scroller"]')!;
        if (this === scroller) return rect(0, 700);
        const line = this.closest('[data-testid="recycle-entry"]');
        if (!line) return rect(0, 0);
        const notices = dom.container.querySelectorAll(".write-feedback-panel > *").length * 207;
        return rect(400 + notices + lines("recycle-entry").indexOf(line) * 100 - scroller.scrollTop, 100);
      });
    });
    afterEach(() => {
      vi.restoreAllMocks();
      for (const shown of [...feedbackStore.all()]) feedbackStore.dismiss(shown.id);
    });

    async function renderInWindow() {
      const area = <WriteFeedbackArea viewer={{ page: "settings", wholePage: true }} />;
      await act(async () => dom.root.render(<I18nProvider><div data-testid="scroller" style={{ overflowY: "auto" }}>{area}<OperationCenterSection onFeedback={(feedback) => void pushWriteFeedback(feedback, "settings")} /></div></I18nProvider>));
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    }
    const actOn = async (title: string, action: string) => {
      await act(async () => (lines("recycle-entry").find((li) => li.querySelector("strong")!.textContent === title)!.querySelector(`[data-testid="${action}"]`) as HTMLButtonElement).click());
      await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    };
    const lineTop = (title: string) => lines("recycle-entry").find((li) => li.querySelector("strong")!.textContent === title)!.getBoundingClientRect().top;

    it.each([
      ["zh-CN", "已恢复。"],
      ["en-US", "Restored."],
    ])("keeps a restored line where it stood while the notice lands above, and gives its answer the focus (%s)", async (language, restored) => {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
      const run = entry("experimentRun", "Second run");
      bin.entries = [entry("literature", "Vinegar fish"), run, entry("resultMetric", "Unbalance")];
      bin.restore = ({ entityType }) => {
        bin.entries = (bin.entries as DeletedEntitySummary[]).filter((e) => e.entityType !== entityType);
        return normalizeWriteFeedback({ status: "success", operation: "recycleBin.restore", messages: [{ severity: "success", message: "Second run restored." }] });
      };
      await renderInWindow();
      expect(lineTop("Second run")).toBe(500);
      await actOn("Second run", "recycle-restore");
      expect([dom.container.querySelector(".write-feedback-panel")?.textContent?.includes("Second run restored."), lineTop("Second run"), document.activeElement?.textContent])
        .toEqual([true, 500, restored]);
    });

    it.each<[string, "field" | "wheel" | "key", number, string]>([
      // name, what the person does while the restore runs, where they scroll to, where the focus ends
      ["leaves the focus and the view where the person put them, in a field they went to", "field", 0, "field"],
      ["leaves the view where the person's wheel put it, the answer out of it unfocused", "wheel", 1000, "BODY"],
      ["leaves the view where the person's keys put it, the answer out of it unfocused", "key", 1000, "BODY"],
      ["leaves the view where the person's wheel put it, and focuses the answer still in it", "wheel", 200, "已恢复。"],
    ])("during a slow restore, %s", async (_name, does, scrollTo, ends) => {
      bin.entries = [entry("literature", "Vinegar fish"), entry("experimentRun", "Second run")];
      let finish = () => {};
      bin.restore = ({ entityType }) => new Promise((resolve) => {
        finish = () => {
          bin.entries = (bin.entries as DeletedEntitySummary[]).filter((e) => e.entityType !== entityType);
          resolve(normalizeWriteFeedback({ status: "success", operation: "recycleBin.restore", messages: [{ severity: "success", message: "Second run restored." }] }));
        };
      });
      const field = document.body.appendChild(document.createElement("input"));
      try {
        await renderInWindow();
        await actOn("Second run", "recycle-restore");
        const scroller = dom.container.querySelector<HTMLElement>('[data-testid="scroller"]')!;
        if (does === "field") {
          field.dispatchEvent(new Event("pointerdown", { bubbles: true }));
          field.focus();
          field.dispatchEvent(new Event("pointerup", { bubbles: true }));
        } else {
          document.body.dispatchEvent(new Event(does === "wheel" ? "wheel" : "keydown", { bubbles: true }));
        }
        scroller.scrollTop = scrollTo;
        await act(async () => finish());
        await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
        const focus = document.activeElement as HTMLElement;
        expect([dom.container.textContent?.includes("已恢复。"), scroller.scrollTop, focus === field ? "field" : focus === document.body ? "BODY" : focus.textContent]).toEqual([true, scrollTo, ends]);
      } finally {
        field.remove();
      }
    });

    it("gives the next line's control the focus when the line acted on goes", async () => {
      bin.entries = [entry("literature", "Vinegar fish"), entry("experimentRun", "Second run"), entry("resultMetric", "Unbalance")];
      bin.permanentlyDelete = ({ entityType }) => {
        bin.entries = (bin.entries as DeletedEntitySummary[]).filter((e) => e.entityType !== entityType);
        return normalizeWriteFeedback({ status: "success", operation: "recycleBin.permanentDelete", messages: [{ severity: "success", message: "Second run permanently deleted." }] });
      };
      await renderInWindow();
      await actOn("Second run", "recycle-permanent-delete");
      expect([lines("recycle-entry").length, lineTop("Unbalance"), document.activeElement === lines("recycle-entry")[1]!.querySelector('[data-testid="recycle-restore"]')]).toEqual([2, 500, true]);
    });
  });
});
