// The lifecycle client over a fake bridge: command names and arguments, and how the pending list
// turns a rejection into the interface's own error.
import { afterEach, describe, expect, it } from "vitest";
import { createReviewLifecycleClient, ReviewLifecycleExecutionError } from "./reviewLifecycleClient";

let calls: { cmd: string; payload: Record<string, unknown> }[] = [];
function fakeShell(answer: (cmd: string) => unknown) {
  calls = [];
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => {
      calls.push({ cmd, payload });
      return answer(cmd);
    },
  };
}
afterEach(() => delete (window as { __MARLUNE__?: unknown }).__MARLUNE__);

describe("the pending list", () => {
  it("needs the durable store before it asks", async () => {
    fakeShell(() => []);
    const error = await createReviewLifecycleClient(() => false).listPending().catch((e: unknown) => e);
    expect(error).toMatchObject({ code: "review_lifecycle_durable_store_required", retryable: false });
    expect(calls).toEqual([]);
  });

  it.each([
    [{ code: "review_lifecycle_storage_failure", message: "pending action list prepare failed: x", retryable: true },
      { code: "review_lifecycle_storage_failure", retryable: true, message: "pending action list prepare failed: x" }],
    [{ code: "", retryable: "yes" }, { code: "review_lifecycle_pending_list_unavailable", retryable: false, message: "review_lifecycle_pending_list_unavailable" }],
    ["invalid args", { code: "review_lifecycle_pending_list_unavailable", retryable: false }],
  ])("maps the rejection %j", async (rejection, expected) => {
    fakeShell(() => Promise.reject(rejection));
    const error = await createReviewLifecycleClient(() => true).listPending().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ReviewLifecycleExecutionError);
    expect(error).toMatchObject(expected);
  });
});

it("sends each stage under its command with the input argument", async () => {
  fakeShell(() => ({}));
  const client = createReviewLifecycleClient(() => true);
  const expectation = { lifecycleActionId: "a", expectedRevision: 1, expectedStage: "prepared" };
  await client.complete(expectation);
  await client.readPending("r1");
  await client.readback("a");
  expect(calls).toEqual([
    { cmd: "complete_review_lifecycle_action", payload: { input: expectation } },
    { cmd: "read_pending_review_lifecycle_action", payload: { reviewId: "r1" } },
    { cmd: "readback_review_lifecycle_action", payload: { lifecycleActionId: "a" } },
  ]);
});
