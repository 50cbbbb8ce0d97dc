// The review result-item dialog over the real result-item create and the local collections: the item
// and its source link are one list, refused whole by the store; the dialog says in the page's language
// that nothing was saved and keeps its fields, and confirming again with them corrected stores one
// item with what is typed then, and its source link.
import { afterEach, describe, expect, it, vi } from "vitest";
import { listRefusals } from "../../data/collections/recordWrites.testkit";
import { feedbackStore } from "../../data/feedbackStore";
import { click, storedCollection, type, until } from "../pageTestKit";
import { $, usePageHarness } from "./pageHarness";
import { ReviewResultItemDialog } from "./ReviewResultItemDialog";

vi.mock("../../data/collections/recordWrites", async (importOriginal) => (await import("../../data/collections/recordWrites.testkit")).refusableLists(importOriginal));
vi.mock("../../services/reviews/windowReviewServices", async () => {
  const { createReviewResultItems } = await import("../../services/reviews/reviewResultItems");
  const { resultItemGenerationService } = await import("../../services/resultItems/windowResultItemGeneration");
  const review = { id: "rv-1", title: "Q3", projectId: "project-1", reviewType: "periodic", periodLabel: "Q3", outlineSections: [{ key: "a", content: "Yields rose" }] };
  return { reviewResultItems: createReviewResultItems({ readReview: async () => review, generation: resultItemGenerationService }) };
});

const harness = usePageHarness(() => undefined);
afterEach(() => void (listRefusals.length = 0));
const field = <T extends HTMLElement>(selector: string) => $<T>(`[data-testid="review-result-dialog"] ${selector}`);

describe("the review result-item dialog", { timeout: 20_000 }, () => {
  it.each([
    ["zh-CN", "failed to save SQLite record: database is locked", "生成结果项失败。 数据库正忙，未保存任何内容；请稍后重试。", "结果项已创建，可在成果页查看： 复盘结果：Q3（更正）"],
    ["en-US", "failed to save SQLite record: database or disk is full", "Failed to generate result. The disk is full and the database cannot be written; nothing was saved.",
      "Result created. View it in Outputs: 复盘结果：Q3（更正）"],
  ])("says in %s that a refused confirm stored nothing; confirming again with every field corrected stores one item with them and its link", async (language, refusal, said, done) => {
    localStorage.setItem("tessary.language", language);
    const closed = vi.fn();
    await harness.mount(<ReviewResultItemDialog reviewId="rv-1" reviewTitle="Q3" current={{ is: () => true }} projectId="project-1" onClose={closed} onCreated={() => undefined} />, "/reviews");
    await until(() => !!field('button[type="submit"]'));
    listRefusals.push(refusal);
    await click(field('button[type="submit"]'));
    await until(() => !!field('[role="alert"]'));
    expect([field('[role="alert"]')?.textContent, storedCollection("resultItems"), storedCollection("outputSourceLinks")]).toEqual([said, [], []]);
    const [summary, note] = [...document.querySelectorAll<HTMLTextAreaElement>('[data-testid="review-result-dialog"] textarea')];
    await type(field<HTMLInputElement>("input"), "复盘结果：Q3（更正）");
    await type(summary!, "Corrected summary");
    await type(note!, "Corrected note");
    await click(field('button[type="submit"]'));
    await until(() => closed.mock.calls.length === 1);
    const items = storedCollection("resultItems");
    expect(items.map((item) => [item.title, item.summary, item.deletedAt])).toEqual([["复盘结果：Q3（更正）", "Corrected summary", null]]);
    expect(storedCollection("outputSourceLinks").map((link) => [link.ownerId, link.sourceNote])).toEqual([[items[0]?.id, "Corrected note"]]);
    expect(feedbackStore.all().some((entry) => entry.title === done)).toBe(true);
  });
});
