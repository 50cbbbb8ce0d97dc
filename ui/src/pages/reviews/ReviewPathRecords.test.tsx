// Deleting a review's path record over a fake file-reference service: the question and the answer in
// the page's language, and the answer shown on Reviews with the review still selected.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { I18nProvider } from "../../i18n/I18nProvider";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { feedbackStore } from "../../data/feedbackStore";
import { reactTestRoot } from "../../shell/reactRoot.testkit";
import { ReviewPathRecords } from "./ReviewPathRecords";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// What the service answers for a record moved to the recycle area, in its own (English) words.
vi.mock("../../services/windowFileRefService", () => ({
  fileRefService: {
    deleteFileRefWithAudit: async ({ id }: { id: string }) => normalizeWriteFeedback({
      status: "success", operation: "fileRef.deleteFileRefWithAudit", data: true,
      affectedEntities: [{ type: "fileRef", id, relation: "deleted" }, { type: "review", id: "r1", relation: "owner" }],
      messages: [{ severity: "success", message: "FileRef metadata moved to recycle area. The local file was not read or deleted." }],
    }),
  },
}));

const dom = reactTestRoot();
beforeEach(() => {
  localStorage.clear();
  for (const entry of [...feedbackStore.all()]) feedbackStore.dismiss(entry.id);
});

describe("deleting a review's path record", () => {
  it.each([
    ["zh-CN", "引用的本地文件不会被读取、上传、移动或删除。", "路径记录已移入回收区，本地文件未被改动。"],
    ["en-US", "The referenced local file will not be read, uploaded, moved, or deleted.", "Path record moved to the recycle area; the local file was not touched."],
  ])("asks and answers in the page's language (%s)", async (language, warning, answer) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const record = { id: "f1", title: "Field notes", path: "/data/notes.md", createdAt: "t", updatedAt: "t" };
    await act(async () => dom.root.render(<I18nProvider><ReviewPathRecords reviewId="r1" reviewTitle="Spring review" current={{ is: () => true, begin: () => () => true }} projectId="p1" records={[record] as never} disabled={false} onChanged={() => {}} /></I18nProvider>));
    await act(async () => (dom.container.querySelector(".route-group__toggle") as HTMLButtonElement).click());
    await act(async () => (dom.container.querySelector('[data-testid="review-path-card"] .danger-button') as HTMLButtonElement).click());
    const question = document.querySelector('[role="alertdialog"]')!.textContent!;
    await act(async () => (document.querySelector('[role="alertdialog"] .danger-button') as HTMLButtonElement).click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const shown = feedbackStore.visible({ page: "reviews", projectId: "p1", ownerKeys: ["review:r1:primary"] }).map((entry) => entry.summary);
    expect([question.includes(warning), /Review path metadata|Only the Marlune/.test(question) && language === "zh-CN", shown]).toEqual([true, false, [answer]]);
  });
});
