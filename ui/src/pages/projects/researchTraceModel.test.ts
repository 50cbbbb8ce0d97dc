import { describe, expect, it } from "vitest";
import { addDays } from "../../services/planningDates";
import {
  buildTraceDisplayModel, checkboxPreferenceAction, layoutResearchTrace, routeDisplayedByDefault, selectResearchTrace, traceDay, type TraceSources,
} from "./researchTraceModel";

const today = "2025-06-30";
const project = { id: "p", title: "P", createdAt: "2025-01-01T00:00:00.000Z" };
const pref = (target_type: string, target_id: string, visibility: string) => ({ target_type, target_id, visibility });
const select = (sources: Omit<TraceSources, "project">) => selectResearchTrace("p", { project, ...sources }, today, "now");

describe("research trace selection", () => {
  it("applies project, archive, preference and default rules in order", () => {
    const selection = select({
      routes: [
        { id: "past", projectId: "p", startDate: "2025-02-01" },
        { id: "future", projectId: "p", startDate: "2025-08-01" },
        { id: "future-pinned", projectId: "p", startDate: "2025-08-01" },
        { id: "other", projectId: "q", startDate: "2025-02-01" },
        { id: "arch", projectId: "p", captureState: "archived", startDate: "2025-02-01" },
      ],
      reviews: [
        { id: "stage", projectId: "p", reviewType: "stage", createdAt: "2025-03-01T00:00:00.000Z" },
        { id: "weekly", projectId: "p", reviewType: "weekly", createdAt: "2025-03-01T00:00:00.000Z" },
        { id: "weekly-pinned", projectId: "p", reviewType: "weekly", periodEnd: "2025-03-02" },
      ],
      outputCandidates: [{ id: "c-hidden", projectId: "p", createdAt: "2025-04-01T00:00:00.000Z" }],
      tasks: [{ id: "t", projectId: "p", dueDate: "2025-04-02" }],
      literature: [{ id: "l", primaryProjectId: "p", createdAt: "2025-04-03", isArchived: false }],
      preferences: [pref("route", "future-pinned", "pinned"), pref("review", "weekly-pinned", "pinned"), pref("outputCandidate", "c-hidden", "hidden"), pref("literature", "l", "pinned")],
    });
    expect(selection.events.map((e) => `${e.eventType}:${e.targetId}`)).toEqual([
      "projectCreated:p", "routeStarted:past", "reviewRecorded:stage", "reviewRecorded:weekly-pinned", "literatureRecorded:l",
    ]);
    expect(selection.hiddenSummary).toMatchObject({ hiddenByProject: 1, hiddenArchivedOrDeleted: 1, hiddenByPreference: 1, hiddenByDefaultPolicy: 3, hiddenFutureDate: 1 });
    expect(selection.events.find((e) => e.targetId === "stage")?.traceDisplayPriority).toBe(90);
    expect(selection.events.find((e) => e.targetId === "weekly-pinned")?.traceDisplayPriority).toBe(30);
    expect([selection.rangeStart, selection.rangeEnd, selection.partial]).toEqual(["2025-02-01", today, false]);
  });

  it("warns on missing and invalid days and on a missing project", () => {
    const selection = selectResearchTrace("p", {
      outputCandidates: [{ id: "a", projectId: "p" }, { id: "b", projectId: "p", createdAt: "2025-02-30" }, { id: "c", projectId: "p", createdAt: "2025-02-03 10:00" }],
    }, today, "now");
    expect(selection.warnings.map((w) => w.code)).toEqual(["missingProject", "missingDate", "invalidDate", "invalidDate"]);
    expect(selection.warnings[2]?.message).toBe("candidateCreated skipped because date is invalid: 2025-02-30.");
    expect(selection.partial).toBe(true);
  });

  it("keeps 70 of 80 events (creation and 79 pinned tasks) by importance", () => {
    const tasks = Array.from({ length: 79 }, (_, i) => ({ id: `t${String(i).padStart(2, "0")}`, projectId: "p", dueDate: addDays("2025-01-02", i) }));
    const selection = select({ tasks, preferences: tasks.map((t) => pref("task", t.id, "pinned")) });
    expect(selection.visibleCount).toBe(70);
    expect(selection.hiddenSummary.overLimit).toBe(10);
    expect(selection.partial).toBe(true);
    expect(selection.events[0]?.eventType).toBe("projectCreated");
    // Later events win among equals, so the ten earliest tasks are dropped.
    expect(selection.events[1]?.targetId).toBe("t10");
    expect(selection.events.map((e) => e.renderOrder)).toEqual(Array.from({ length: 70 }, (_, i) => i + 1));
  });

  it.each([
    ["2025-01-01", true], ["2025-01-01T10:00:00Z", true], ["2025-01-01x", false], ["2025-13-01", false], ["2025-01-01T99:00:00Z", false],
  ])("day source %s valid=%s", (source, ok) => expect(traceDay(source).ok).toBe(ok));
});

describe("route default display and checkbox preference", () => {
  it.each([
    [{ startDate: "2025-06-30" }, true], [{ startDate: "2025-07-01" }, false], [{ completedAt: "2025-01-01T00:00:00Z", endDate: "2025-01-02" }, true],
    [{ status: "archived", startDate: "2025-01-01" }, false], [{}, false],
  ])("%o shown by default: %s", (route, shown) => expect(routeDisplayedByDefault(route, today)).toBe(shown));

  it.each([[true, true, "reset"], [true, false, "hidden"], [false, true, "pinned"], [false, false, "reset"]] as const)(
    "default %s, checked %s → %s", (byDefault, checked, action) => expect(checkboxPreferenceAction(byDefault, checked)).toBe(action),
  );
});

describe("research trace display model", () => {
  const events = (days: string[]) =>
    selectResearchTrace("p", { project, outputCandidates: days.map((d, i) => ({ id: `c${i}`, projectId: "p", createdAt: d })) }, today, "now", 1000).events;

  it("uses week ticks for history and middle and day ticks for recent over one month", () => {
    const model = buildTraceDisplayModel(events(["2025-06-01", "2025-06-15"]), "standard", today);
    expect([model.rangeStart, model.rangeEnd]).toEqual(["2025-06-01", today]);
    const granularities = new Set(model.ticks.map((t) => `${t.segment}:${t.granularity}`));
    expect([...granularities].every((g) => g === "recent:day" || g.endsWith(":week"))).toBe(true);
    expect(model.ticks.some((t) => t.segment === "recent")).toBe(true);
    for (let i = 1; i < model.ticks.length; i++) expect(model.ticks[i]!.x - model.ticks[i - 1]!.x).toBeGreaterThanOrEqual(0.018);
  });

  it("caps each segment by density: compact gives 10, 10 and 15", () => {
    const days = Array.from({ length: 180 }, (_, i) => addDays("2025-05-01", Math.floor(i / 3)));
    const model = buildTraceDisplayModel(events(days), "compact", today);
    const per = (id: string) => model.events.filter((p) => p.segment === id).length;
    expect([per("history"), per("middle"), per("recent")]).toEqual([10, 10, 15]);
    expect(model.collapsedCount).toBe(model.datedCount - 35);
  });

  it("gives the more important of two same-anchor cards the nearer slot and the other the next slot or partner lane", () => {
    const selection = select({
      researchOutputs: [{ id: "o", projectId: "p", createdAt: "2025-06-30", outputName: "Paper" }],
      outputCandidates: [{ id: "c", projectId: "p", createdAt: "2025-06-30" }],
    });
    const layout = layoutResearchTrace(buildTraceDisplayModel(selection.events, "standard", today));
    const card = (id: string) => layout.cards.find((c) => c.eventId.includes(`:${id}:`))!;
    expect(card("o").lane).toBe("upperOutcome");
    // Both sit in the middle of a zero-length range (anchor 429): slots at 191, 413, 635.
    expect(card("o").center).toBeCloseTo(413, 5);
    expect(card("c")).toMatchObject({ lane: "upperOutcome" });
    expect(card("c").center).toBeCloseTo(635, 5);
    expect(layout.overflowCount).toBe(0);
    const markers = layout.markers.map((m) => m.x).sort((a, b) => a - b);
    expect(markers[1]! - markers[0]!).toBeCloseTo(15, 5);
    expect(layout.width).toBe(layout.segments.reduce((sum, s) => sum + s.width, 0));
  });
});
