// What a selected review's readiness reads: the review the page has just read for its detail is not
// read again, and the binding identity is read once per readiness read.
import { describe, expect, it } from "vitest";
import { EditorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import type { Row } from "../../data/row";
import { ReviewWorkflowSession } from "./reviewWorkflowSession";
import type { WindowReviewManuscripts } from "./windowReviewManuscripts";

function counted(knownReview: { record: Row | undefined } | undefined) {
  const reads = { review: 0, identity: 0 };
  const ports = {
    readReviewIdentity: async () => ({ id: "r1" }),
    getReviewById: async () => (reads.review++, { id: "r1" }),
    resolveIdentity: async () => (reads.identity++, { status: "not-found", identityResolved: false, slots: [], errors: [] }),
    getFileRef: async () => undefined,
    listFileRefsIncludingDeleted: async () => [],
  };
  const manuscripts = { ports } as unknown as WindowReviewManuscripts;
  const session = new ReviewWorkflowSession("r1", manuscripts, () => ({ language: "en-US", projectId: "p1", onChanged: () => {}, knownReview }), new EditorLifecycleCoordinator());
  return { session, reads };
}

describe("review workflow session reads", () => {
  it("takes the page's review on its first readiness read only, and reads the binding identity once per read", async () => {
    const { session, reads } = counted({ record: { id: "r1" } });
    expect((await session.refresh())?.warning).not.toBe("复盘不存在或已删除。");
    expect(reads).toEqual({ review: 0, identity: 1 });
    await session.refresh();
    expect(reads).toEqual({ review: 1, identity: 2 });
  });

  it("shows a review the page read as missing as missing, and reads it itself when the page had none", async () => {
    const missing = counted({ record: undefined });
    expect((await missing.session.refresh())?.warning).toBe("复盘不存在或已删除。");
    expect(missing.reads.review).toBe(0);
    const unread = counted(undefined);
    await unread.session.refresh();
    expect(unread.reads).toEqual({ review: 1, identity: 1 });
  });
});
