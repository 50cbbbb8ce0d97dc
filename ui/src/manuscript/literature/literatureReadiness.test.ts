import { describe, expect, it } from "vitest";
import { aggregateDetail } from "../../pages/literature/literatureModel";
import { inspectLiteratureReadiness } from "./literatureReadiness";

const now = () => "2026-01-01T00:00:00.000Z";

describe("literature readiness from the inspector", () => {
  it("passes an inspection's report through", async () => {
    const report = { readiness: { currentResourceReady: "ready" } };
    const inspector = { inspectLiterature: async (input: { ownerId: string; requestedAt: string }) => ({ ...report, input }) as never };
    expect(await inspectLiteratureReadiness(inspector, "lit-1", now)).toEqual({ ...report, input: { ownerId: "lit-1", requestedAt: now() } });
  });

  it.each([
    [new Error("PLANNING_AUTHORITY_UNAVAILABLE: no snapshot"), "PLANNING_AUTHORITY_UNAVAILABLE"],
    ["broken", "LITERATURE_READINESS_INSPECTION_UNAVAILABLE"],
  ])("an inspection that cannot run leaves everything not verified (%s), and the page degrades instead of failing", async (thrown, code) => {
    const inspector = { inspectLiterature: async () => { throw thrown; } };
    const readiness = await inspectLiteratureReadiness(inspector, "lit-1", now);
    expect(readiness).toMatchObject({
      readiness: { currentResourceReady: "not-verified", defaultResourceReady: "not-verified" },
      channels: { literature_outline: { readiness: { currentResourceReady: "not-verified" } }, dedicated_notes: { readiness: { currentResourceReady: "not-verified" } } },
      blockers: [{ code }],
    });
    const selection = await aggregateDetail({ id: "lit-1" }, { status: "ready", projects: [] } as never, async () => ({ literature: { id: "lit-1" }, provisioningReadiness: readiness }));
    expect(selection).toMatchObject({ status: "degraded", managementDetail: { manuscriptReadiness: "degraded", capabilities: { canOpenOutline: false, canOpenNotes: false } } });
  });
});
