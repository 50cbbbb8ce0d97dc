import { beforeEach, describe, expect, it, vi } from "vitest";
import { getResearcherProfile, normalizeResearcherProfile, splitProfileList, updateResearcherProfile } from "./planningResearcherProfile";

// The backend's answer to the room check; every other command has no backend here.
const disk = vi.hoisted(() => ({ answer: { kind: "ok", value: true } as { kind: string; value?: boolean; rejection?: unknown }, asked: [] as unknown[] }));
vi.mock("../bridge/bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge/bridge")>()),
  invoke: async (cmd: string, payload: Record<string, unknown>) => {
    if (cmd !== "web_storage_has_room") return { kind: "no-bridge" };
    disk.asked.push(payload.bytes);
    return disk.answer;
  },
}));

const KEY = "vorlix.researcherProfile.v1";

beforeEach(() => {
  localStorage.clear();
  disk.answer = { kind: "ok", value: true };
  disk.asked = [];
});

describe("researcher profile", () => {
  it("normalises texts, vocabularies and lists", () => {
    const profile = normalizeResearcherProfile({ nickname: "  ", discipline: " 生态学 ", role: "wizard", currentStage: "paper_writing", aiVisibility: "public", researchKeywords: [" soil ", "", "soil", 3, "microbes"] });
    expect(profile).toMatchObject({ discipline: "生态学", currentStage: "paper_writing", aiVisibility: "summary_only", researchKeywords: ["soil", "microbes"] });
    expect(profile.nickname).toBeUndefined();
    expect(profile.role).toBeUndefined();
    expect(splitProfileList("a, b，c、d\n\n e ")).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("keeps createdAt over updates and reads unparsable storage as no profile", async () => {
    const first = (await updateResearcherProfile({ nickname: "Lin" })).profile;
    const second = await updateResearcherProfile({ role: "phd", createdAt: "1999-01-01T00:00:00.000Z" });
    expect(second.profile).toMatchObject({ nickname: "Lin", role: "phd", createdAt: first.createdAt });
    expect(second.feedback.refreshKeys).toEqual(expect.arrayContaining(["researcherProfile.changed", "aiContext.changed", "global.changed"]));
    localStorage.setItem(KEY, "{broken");
    expect(getResearcherProfile()).toBeUndefined();
  });

  it.each([
    ["no room", { kind: "ok", value: false }, "PLANNING_REPOSITORY_DISK_FULL"],
    ["a room check the backend refuses", { kind: "rejected", rejection: "failed to read the free space of /x: Input/output error" }, "PLANNING_REPOSITORY_WRITE_FAILED"],
  ])("refuses a save on %s, leaving the stored profile as it was, and stores it once there is room", async (_label, answer, code) => {
    await updateResearcherProfile({ nickname: "Before" });
    const before = localStorage.getItem(KEY);
    disk.answer = answer;
    disk.asked = [];
    await expect(updateResearcherProfile({ nickname: "After" })).rejects.toThrow(code);
    expect(localStorage.getItem(KEY)).toBe(before);
    expect(getResearcherProfile()?.nickname).toBe("Before");
    disk.answer = { kind: "ok", value: true };
    await updateResearcherProfile({ nickname: "After" });
    expect(getResearcherProfile()?.nickname).toBe("After");
    // Each time asked for the whole text it writes, two bytes a character.
    expect(disk.asked).toEqual([2 * localStorage.getItem(KEY)!.length, 2 * localStorage.getItem(KEY)!.length]);
  });

  it("stores nothing, not even a default profile, when the first save finds no room", async () => {
    disk.answer = { kind: "ok", value: false };
    await expect(updateResearcherProfile({ nickname: "First" })).rejects.toThrow("PLANNING_REPOSITORY_DISK_FULL");
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});
