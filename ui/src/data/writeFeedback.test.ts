import { afterEach, describe, expect, it } from "vitest";
import { publishWriteFeedback, refreshEventMatches, subscribeRefreshEvents, type RefreshEvent } from "./refreshEvents";
import { adaptToWriteFeedback, entityWriteFeedback, successFeedback, withFeedbackWarning } from "./writeFeedback";

describe("write feedback records", () => {
  it("derives scopes, keys and messages of one entity write", () => {
    const feedback = entityWriteFeedback({
      operation: "experimentRun.updateExperimentRun",
      primaryEntity: { type: "experimentRun", id: "run1", relation: "updated" },
      affectedEntities: [{ type: "output", id: "o1" }, { type: "x", id: "" }],
      warnings: ["slow"],
      skipped: ["metric_m1"],
    });
    expect(feedback.status).toBe("partial");
    expect(feedback.affectedScopes).toEqual([
      { module: "experiment", reason: "experimentRun.updateExperimentRun affected experimentRun." },
      { module: "outputConversion", researchOutputId: "o1", reason: "experimentRun.updateExperimentRun affected output." },
    ]);
    expect(feedback.refreshKeys).toEqual(["experimentRun.changed", "experiment.changed", "reviewContext.changed", "aiContext.changed", "output.researchOutput.changed"]);
    expect(feedback.messages).toEqual([{ severity: "warning", message: "slow" }, { severity: "warning", message: "Skipped: metric_m1", code: "metric_m1" }]);
  });

  it("adapts a result holding a feedback, keeping the whole value as its data", () => {
    const inner = { ...successFeedback({ operation: "" }), data: undefined };
    const value = { feedback: inner, record: { id: "t1" } };
    const feedback = adaptToWriteFeedback(value, { operation: "planning.updateTask", successMessage: "Saved." });
    expect([feedback.operation, feedback.data, feedback.messages]).toEqual(["planning.updateTask", value, [{ severity: "success", message: "Saved." }]]);
  });

  it.each<[string, unknown, object, string, string[]]>([
    ["undefined counts as success by default", undefined, {}, "success", []],
    ["undefined with voidIsSuccess false is skipped", undefined, { voidIsSuccess: false, skippedMessage: "Nothing saved." }, "skipped", ["Nothing saved."]],
    ["skipped entries with an effect are partial", { updated: true, skipped: ["a"] }, {}, "partial", ["a"]],
    ["an own error status stays", { status: "error" }, {}, "error", []],
  ])("%s", (_label, value, options, status, skipped) => {
    const feedback = adaptToWriteFeedback(value, { operation: "op", ...options });
    expect([feedback.status, feedback.skipped]).toEqual([status, skipped]);
  });

  it("adds a warning with its code and turns success into partial", () => {
    const feedback = withFeedbackWarning(successFeedback({ operation: "op" }), "late", "clock_skew");
    expect([feedback.status, feedback.partial, feedback.warnings, feedback.messages]).toEqual(["partial", true, ["late"], [{ severity: "warning", message: "late", code: "clock_skew" }]]);
  });
});

describe("refresh event bus", () => {
  const subscriptions: { unsubscribe: () => void }[] = [];
  afterEach(() => subscriptions.splice(0).forEach((s) => s.unsubscribe()));

  it("gives each subscriber its own copy with the publisher's keys appended", () => {
    const seen: RefreshEvent[] = [];
    subscriptions.push(subscribeRefreshEvents((event) => { event.keys.push("mutated"); seen.push(event); }));
    subscriptions.push(subscribeRefreshEvents((event) => seen.push(event)));
    const feedback = successFeedback({ operation: "op", refreshKeys: ["task.changed"] });
    expect(publishWriteFeedback(feedback, { id: "e1", additionalKeys: ["", "task.changed", "recycleBin.changed"], reason: "why" })).toBe(feedback);
    expect(seen.map((event) => [event.id, event.keys, event.source, event.reason, event.writeFeedbackStatus])).toEqual([
      ["e1", ["task.changed", "recycleBin.changed", "mutated"], "service.write", "why", "success"],
      ["e1", ["task.changed", "recycleBin.changed"], "service.write", "why", "success"],
    ]);
  });

  it("keeps the write result when a subscriber throws, and stops delivery there", () => {
    const reached: string[] = [];
    subscriptions.push(subscribeRefreshEvents(() => { throw new Error("broken page"); }));
    subscriptions.push(subscribeRefreshEvents((event) => reached.push(event.id)));
    const feedback = publishWriteFeedback(successFeedback({ operation: "op" }), { id: "e2" });
    expect([feedback.status, feedback.warnings, feedback.messages.at(-1)?.code]).toEqual([
      "partial", ["RefreshEvent publish failed; business write result was preserved."], "refresh_publish_failed",
    ]);
    expect(reached).toEqual([]);
  });

  it("matches an event without keys for a page watching global changes", () => {
    expect([refreshEventMatches({ keys: [] }, ["global.changed"]), refreshEventMatches({ keys: [] }, ["task.changed"])]).toEqual([true, false]);
  });
});
