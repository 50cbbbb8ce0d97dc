// The standard blocks an output draft is settled to before its switch: added when missing, rewritten
// when present, refused when broken; nothing of the text outside them is lost.
import { describe, expect, it } from "vitest";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { renderManuscriptBlocks } from "../blockCodec";
import { OUTPUT_SETTLE_TEXTS, settleOutputDraft } from "./outputStandardHeader";

const descriptor = findOutlineDescriptor({ ownerType: "finding", channel: "primary" });
const facts = {
  projectId: "p1", projectTitle: "湿地课题", briefDescription: "夜间排放升高",
  structuredSummary: [{ key: "content", value: "夜间排放升高" }, { key: "supportingEvidence", value: "通量塔" }, { key: "other", value: "" }],
};
const HEADER = "<!-- VORLIX_DOCUMENT_SCHEMA:outputs-manuscript@1 -->\n<!-- VORLIX_PROJECT_ID:p1 -->\n## 简介\n\n### 内容简介\n夜间排放升高\n\n### 所属课题\n湿地课题";

describe("output standard blocks before a switch", () => {
  it.each([
    ["an empty draft", ""],
    ["free text without blocks", "# 我的稿\n正文\n"],
    ["blocks with an old header", renderManuscriptBlocks({ metaSnapshot: "旧简介", outline: "旧纲要", body: "正文留着" })],
  ])("settles %s: header and outline from the owner, the rest kept", (_name, raw) => {
    const settled = settleOutputDraft(raw, descriptor, facts);
    if (!settled.ok) throw new Error(settled.message);
    expect(settled.text).toContain(`<!-- VORLIX_META_SNAPSHOT_START -->\n${HEADER}\n<!-- VORLIX_META_SNAPSHOT_END -->`);
    expect(settled.text).toContain("### 发现内容\n\n夜间排放升高\n\n### 支撑证据\n\n通量塔\n");
    expect(settled.text).not.toContain("旧纲要");
    for (const kept of ["正文留着", "# 我的稿\n正文"]) if (raw.includes(kept)) expect(settled.text).toContain(kept);
    // Settling twice changes nothing more.
    expect(settleOutputDraft(settled.text, descriptor, facts)).toEqual(settled);
  });

  it("fills empty header values and refuses broken blocks with the draft's text", () => {
    const settled = settleOutputDraft("", descriptor, { ...facts, projectTitle: " ", briefDescription: "" });
    expect(settled.ok && settled.text).toContain("### 内容简介\n未填写\n\n### 所属课题\n未填写");
    expect(settleOutputDraft("<!-- VORLIX_OUTLINE_START -->\n纲要\n", descriptor, facts)).toEqual({ ok: false, message: OUTPUT_SETTLE_TEXTS.draft });
  });
});
