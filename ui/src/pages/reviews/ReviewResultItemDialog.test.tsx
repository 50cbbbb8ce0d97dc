// The review result-item dialog over the real result-item create and the local collections: a create
// that fails after its item was stored says in the page's language whether the item was kept.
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
    ["zh-CN", false, "生成结果项失败。 database is locked 未保留任何结果资产。"],
    ["en-US", true, "The result asset “复盘结果：Q3” was stored and could not be removed: database is locked store closed"],
  ])("says in %s whether an item whose read-back failed was kept (removal fails: %s); a second confirm makes one item", async (language, removalFails, said) => {
    localStorage.setItem("tessary.language", language);
    const closed = vi.fn();
    await harness.mount(<ReviewResultItemDialog reviewId="rv-1" reviewTitle="Q3" current={{ is: () => true }} projectId="project-1" onClose={closed} onCreated={() => undefined} />, "/reviews");
    await until(() => !!$('[data-testid="review-result-dialog"] button[type="submit"]'));
    if (removalFails) vi.spyOn(collectionRepository("resultItems"), "softDelete").mockRejectedValue(new Error("store closed"));
    // The database answers the read right after the item's write with an error.
    vi.spyOn(collectionRepository("resultItems"), "getById").mockRejectedValueOnce(new Error("database is locked"));
    await click($('[data-testid="review-result-dialog"] button[type="submit"]'));
    if (removalFails) {
      await until(() => closed.mock.calls.length === 1);
      expect([feedbackStore.all().some((entry) => entry.summary === said), live().length]).toEqual([true, 1]);
      return;
    }
    await until(() => !!$('[data-testid="review-result-dialog"] [role="alert"]'));
    expect([$('[data-testid="review-result-dialog"] [role="alert"]')?.textContent, live().length]).toEqual([said, 0]);
    await click($('[data-testid="review-result-dialog"] button[type="submit"]'));
    await until(() => closed.mock.calls.length === 1);
    expect(live()).toHaveLength(1);
  });
});
