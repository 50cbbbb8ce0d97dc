import { beforeEach, describe, expect, it } from "vitest";
import { getResearcherProfile, normalizeResearcherProfile, splitProfileList, updateResearcherProfile } from "./planningResearcherProfile";

beforeEach(() => localStorage.clear());

describe("researcher profile", () => {
  it("normalises texts, vocabularies and lists", () => {
    const profile = normalizeResearcherProfile({ nickname: "  ", discipline: " 生态学 ", role: "wizard", currentStage: "paper_writing", aiVisibility: "public", researchKeywords: [" soil ", "", "soil", 3, "microbes"] });
    expect(profile).toMatchObject({ discipline: "生态学", currentStage: "paper_writing", aiVisibility: "summary_only", researchKeywords: ["soil", "microbes"] });
    expect(profile.nickname).toBeUndefined();
    expect(profile.role).toBeUndefined();
    expect(splitProfileList("a, b，c、d\n\n e ")).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("keeps createdAt over updates and reads unparsable storage as no profile", () => {
    const first = updateResearcherProfile({ nickname: "Lin" }).profile;
    const second = updateResearcherProfile({ role: "phd", createdAt: "1999-01-01T00:00:00.000Z" });
    expect(second.profile).toMatchObject({ nickname: "Lin", role: "phd", createdAt: first.createdAt });
    expect(second.feedback.refreshKeys).toEqual(expect.arrayContaining(["researcherProfile.changed", "aiContext.changed", "global.changed"]));
    localStorage.setItem("vorlix.researcherProfile.v1", "{broken");
    expect(getResearcherProfile()).toBeUndefined();
  });
});
