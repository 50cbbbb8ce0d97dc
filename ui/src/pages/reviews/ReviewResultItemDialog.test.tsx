// The review result-item dialog over the real result-item create and the local collections: a create
// that fails after its item was stored says in the page's language whether the item was kept, and
// confirming again leaves one item with its source link.
import { describe, expect, it, vi } from "vitest";
import { collectionRepository } from "../../data/collections/repository";
import { feedbackStore } from "../../shell/feedbackStore";
import { click, storedCollection, until } from "../pageTestKit";
import { $, usePageHarness } from "./pageHarness";
import { ReviewResultItemDialog } from "./ReviewResultItemDialog";

vi.mock("../../services/reviews/windowReviewServices", async () => {
  const { createReviewResultItems } = await import("../../services/reviews/reviewResultItems");
  const { resultItemGenerationService } = await import("../../services/resultItems/windowResultItemGeneration");
  const review = { id: "rv-1", title: "Q3", projectId: "project-1", reviewType: "periodic", periodLabel: "Q3", outlineSections: [{ key: "a", content: "Yields rose" }] };
  return { reviewResultItems: createReviewResultItems({ readReview: async () => review, generation: resultItemGenerationService }) };
});

const harness = usePageHarness(() => undefined);
const live = () => storedCollection("resultItems").filter((item) => !item.deletedAt);

describe("the review result-item dialog", { timeout: 20_000 }, () => {
  it.each([
    ["zh-CN", false, "生成结果项失败。 database is locked 未保留任何结果资产。", 0, "结果项已创建，可在成果页查看： 复盘结果：Q3"],
    ["en-US", true, "The database is busy; the result asset “复盘结果：Q3” was stored but is not yet linked to its source; confirming again adds the source link to this item and creates no second one. Please try again in a moment.", 1,
      "The result asset is complete with its source link."],
  ])("says in %s what a confirm refused at its source link left (removal fails: %s); confirming again leaves one linked item", async (language, removalFails, said, kept, done) => {
    localStorage.setItem("tessary.language", language);
    const closed = vi.fn();
    await harness.mount(<ReviewResultItemDialog reviewId="rv-1" reviewTitle="Q3" current={{ is: () => true }} projectId="project-1" onClose={closed} onCreated={() => undefined} />, "/reviews");
    await until(() => !!$('[data-testid="review-result-dialog"] button[type="submit"]'));
    if (removalFails) vi.spyOn(collectionRepository("resultItems"), "softDelete").mockRejectedValueOnce(new Error("database is locked"));
    // The database refuses the source link right after the item's write.
    vi.spyOn(collectionRepository("outputSourceLinks"), "create").mockRejectedValueOnce(new Error("database is locked"));
    await click($('[data-testid="review-result-dialog"] button[type="submit"]'));
    await until(() => !!$('[data-testid="review-result-dialog"] [role="alert"]'));
    expect([$('[data-testid="review-result-dialog"] [role="alert"]')?.textContent, live().length]).toEqual([said, kept]);
    await click($('[data-testid="review-result-dialog"] button[type="submit"]'));
    await until(() => closed.mock.calls.length === 1);
    const items = live();
    const links = storedCollection("outputSourceLinks").filter((link) => !link.deletedAt);
    expect([items.length, links.map((link) => link.ownerId)]).toEqual([1, [items[0]?.id]]);
    expect(feedbackStore.all().some((entry) => entry.title === done)).toBe(true);
  });
});
