import { describe, expect, it } from "vitest";
import {
  canonicalizeLiteratureBlocks,
  LiteratureCodecError,
  literatureCodecDiagnostics,
  literatureMetaValuesFromRecord,
  parseLiteratureMeta,
  parseLiteratureOutlineBlock,
  readLegacyLiteratureBlocks,
  renderLiteratureMeta,
  renderLiteratureNotes,
  renderLiteratureOutline,
  validateLiteratureBlocks,
} from "./literatureCodec";

const META = renderLiteratureMeta({ title: "Vinegar  fish", authors: "Li, Wang", year: "2024", publicationType: "journal_article", keywords: "a, b" });
const OUTLINE = renderLiteratureOutline({ abstract: "An abstract.\n\nSecond paragraph.", researchProblem: "Problem", other: "More" });
const NOTES = renderLiteratureNotes({ projectSummary: "Why it matters", comparableConclusions: "Compare" });

function thrown(run: () => unknown): LiteratureCodecError {
  try {
    run();
  } catch (error) {
    if (error instanceof LiteratureCodecError) return error;
    throw error;
  }
  throw new Error("expected a LiteratureCodecError");
}

describe("literature v2 codec", () => {
  it("renders META in the fixed shape and reads its values back", () => {
    expect(META.split("\n").slice(0, 6)).toEqual(["<!-- VORLIX_LITERATURE_META_CODEC:v2 -->", "", "# 文献信息", "", "<!-- VORLIX_FIELD:title -->", "- 标题：Vinegar  fish"]);
    expect(META).toContain("<!-- VORLIX_FIELD:venue -->\n- 来源：未填写");
    expect(parseLiteratureMeta(META)).toEqual({
      title: "Vinegar  fish", authors: "Li, Wang", year: "2024", publicationType: "journal_article", venue: "", doi: "", url: "", importance: "", keywords: "a, b",
    });
  });

  it("renders the outline with its group and keeps values through a round trip, empty ones absent", () => {
    expect(OUTLINE).toContain("<!-- VORLIX_GROUP:research_problem_and_object -->\n### 研究问题和对象\n\n<!-- VORLIX_FIELD:research_problem -->\n#### 研究问题\n\nProblem");
    expect(OUTLINE).toContain("<!-- VORLIX_FIELD:application_object -->\n#### 应用对象\n\n<!-- VORLIX_FIELD:method_overview -->");
    expect(parseLiteratureOutlineBlock(OUTLINE, "literature_outline")).toEqual({ abstract: "An abstract.\n\nSecond paragraph.", researchProblem: "Problem", other: "More" });
    expect(parseLiteratureOutlineBlock(NOTES.replace(/\n/g, "\r\n"), "dedicated_notes")).toEqual({ projectSummary: "Why it matters", comparableConclusions: "Compare" });
  });

  it("reads the record's META values folded and joined", () => {
    const values = literatureMetaValuesFromRecord({
      title: "  A\t title ", authors: [{ name: " Li  Hua " }, { name: "" }, { name: "Wang" }], year: 2020, keywords: ["x ", "", " y  z"], importance: " core ",
    });
    expect(values).toMatchObject({ title: "A title", authors: "Li Hua, Wang", year: "2020", keywords: "x, y z", importance: "core", venue: "" });
  });

  it("accepts any bullet, colon and label, and reads the placeholder as empty", () => {
    const meta = META.replace("- 标题：Vinegar  fish", "* Title: 未填写").replace("- 作者：Li, Wang", "  - Authors： Li\n  and Wang");
    expect(parseLiteratureMeta(meta)).toMatchObject({ title: "", authors: "Li\n  and Wang" });
    const outline = OUTLINE.replace("#### 研究问题", "## Whatever label");
    expect(parseLiteratureOutlineBlock(outline, "literature_outline")).toMatchObject({ researchProblem: "Problem" });
  });

  it.each([
    ["no version marker", META.replace("<!-- VORLIX_LITERATURE_META_CODEC:v2 -->", ""), "LITERATURE_CODEC_VERSION_MISSING", "Literature codec version marker is missing."],
    ["two version markers", `<!-- VORLIX_LITERATURE_META_CODEC:v2 -->\n${META}`, "LITERATURE_CODEC_AMBIGUOUS", "Literature codec version marker is duplicated."],
    ["another version", META.replace(":v2", ":v3"), "LITERATURE_CODEC_VERSION_UNSUPPORTED", "Literature codec version is unsupported."],
    ["an unknown field", `${META}\n<!-- VORLIX_FIELD:isbn -->\n- ISBN：1`, "LITERATURE_CODEC_FIELD_UNKNOWN", "Unknown Literature codec field: isbn."],
    ["a malformed field marker", `${META}\n<!-- VORLIX_FIELD:Bad Key -->`, "LITERATURE_CODEC_INVALID", "Malformed Literature field marker."],
    ["a group in META", `${META}\n<!-- VORLIX_GROUP:research_problem_and_object -->`, "LITERATURE_CODEC_INVALID", "Unknown Literature codec group: research_problem_and_object."],
    ["a missing field", META.replace("<!-- VORLIX_FIELD:doi -->", ""), "LITERATURE_CODEC_FIELD_MISSING", "Required Literature codec field is missing: doi."],
    ["a duplicated field", `${META}\n<!-- VORLIX_FIELD:url -->\n- URL：x`, "LITERATURE_CODEC_FIELD_DUPLICATE", "Literature codec field is duplicated: url."],
    ["plain text as a value", META.replace("- 年份：2024", "2024"), "LITERATURE_CODEC_INVALID", "Literature META field has invalid visible syntax: year."],
  ])("META with %s fails %s", (_case, text, code, message) => {
    const error = thrown(() => parseLiteratureMeta(text));
    expect(error.message).toBe(`${code}: ${message}`);
    expect(literatureCodecDiagnostics(error)[0]).toMatchObject({ code, message });
  });

  it("refuses an outline of the other channel, a foreign group and a text never converted", () => {
    const mismatch = thrown(() => parseLiteratureOutlineBlock(NOTES, "literature_outline"));
    expect(mismatch.diagnostics[0]).toEqual({
      code: "LITERATURE_CODEC_CHANNEL_MISMATCH", message: "Literature codec channel does not match literature_outline.", details: { expectedChannel: "literature_outline", markerCount: 1 },
    });
    const group = thrown(() => parseLiteratureOutlineBlock(`${NOTES}\n<!-- VORLIX_GROUP:research_problem_and_object -->`, "dedicated_notes"));
    expect(group.code).toBe("LITERATURE_CODEC_INVALID");
    expect(thrown(() => parseLiteratureOutlineBlock("### Abstract\nold", "dedicated_notes")).message).toBe("LITERATURE_CODEC_CUTOVER_REQUIRED: 需要先执行 Literature 文稿格式转换。");
  });

  it("validates both blocks together and canonicalizes them", () => {
    expect(thrown(() => validateLiteratureBlocks({ metaSnapshot: "# old", outline: "### old", channel: "literature_outline" })).code).toBe("LITERATURE_CODEC_CUTOVER_REQUIRED");
    expect(thrown(() => validateLiteratureBlocks({ metaSnapshot: META, outline: "### old", channel: "literature_outline" })).message).toBe(
      "LITERATURE_CODEC_VERSION_MISSING: Literature v2 文稿缺少 META 或 OUTLINE codec marker。",
    );
    const loose = META.replace("- 标题：Vinegar  fish", "* Title:   Vinegar  fish  ") + "\n\n\n";
    expect(canonicalizeLiteratureBlocks({ metaSnapshot: loose, outline: OUTLINE, channel: "literature_outline" })).toEqual({ metaSnapshot: META, outline: OUTLINE });
  });

  it("turns foreign errors into one invalid diagnostic", () => {
    expect(literatureCodecDiagnostics(new Error("boom"))).toEqual([{ code: "LITERATURE_CODEC_INVALID", message: "boom" }]);
  });
});

const LEGACY_META = [
  "# Literature Metadata", "", "- Title: Old paper", "- Authors: A, B", "- Year: 1999", "- Venue: J", "- Publication type: journal_article",
  "- DOI: 10.1/x", "- URL:", "- Keywords: k", "", "## Abstract", "", "Old abstract.",
].join("\n");
const LEGACY_OUTLINE = ["### Abstract", "", "### Research Problem", "P", "### Extra inside", "kept", "### Application Object", "### Method Overview", "M", "### Main Conclusion", "### Limitations", "### Other"].join("\n");

describe("legacy literature reader", () => {
  it("reads labelled items, the abstract and sections (other level-3 headings stay inside)", () => {
    const read = readLegacyLiteratureBlocks({ metaSnapshot: LEGACY_META, outline: LEGACY_OUTLINE, channel: "literature_outline" });
    expect(read.meta).toEqual({ title: "Old paper", authors: "A, B", year: "1999", venue: "J", publicationType: "journal_article", doi: "10.1/x", url: "", keywords: "k", importance: "", abstract: "Old abstract." });
    expect(read.outline).toEqual({ researchProblem: "P\n### Extra inside\nkept", methodOverview: "M" });
  });

  it("reads an item written below the abstract heading and leaves the abstract whole", () => {
    const meta = `${LEGACY_META.replace("- DOI: 10.1/x\n", "")}\n- DOI: 10.2/y`;
    const read = readLegacyLiteratureBlocks({ metaSnapshot: meta, outline: LEGACY_OUTLINE, channel: "literature_outline" });
    expect(read.meta).toMatchObject({ doi: "10.2/y", abstract: "Old abstract.\n- DOI: 10.2/y" });
  });

  it.each([
    [{ metaSnapshot: LEGACY_META.replace("- DOI: 10.1/x\n", ""), outline: LEGACY_OUTLINE }, "LITERATURE_CUTOVER_TARGET_INVALID: Legacy Literature field is missing: DOI."],
    [{ metaSnapshot: LEGACY_META.replace("- Year: 1999", "- Year: 1999\n- Year: 2000"), outline: LEGACY_OUTLINE }, "LITERATURE_CODEC_AMBIGUOUS: Legacy Literature field is duplicated: Year."],
    [{ metaSnapshot: `${LEGACY_META}\n## Abstract`, outline: LEGACY_OUTLINE }, "LITERATURE_CODEC_AMBIGUOUS: Legacy Literature heading is duplicated: ## Abstract."],
    [{ metaSnapshot: `${LEGACY_META}\n- Year: 2019`, outline: LEGACY_OUTLINE }, "LITERATURE_CODEC_AMBIGUOUS: Legacy Literature field is duplicated: Year."],
    [{ metaSnapshot: LEGACY_META, outline: LEGACY_OUTLINE.replace("### Limitations", "") }, "LITERATURE_CUTOVER_TARGET_INVALID: Legacy Literature heading is missing: ### Limitations."],
  ])("refuses %#", (input, message) => {
    expect(thrown(() => readLegacyLiteratureBlocks({ ...input, channel: "literature_outline" })).message).toBe(message);
  });

  it("refuses a channel that is not a literature channel", () => {
    expect(thrown(() => readLegacyLiteratureBlocks({ metaSnapshot: "", outline: "", channel: "primary" })).message).toBe(
      "LITERATURE_CODEC_CHANNEL_MISMATCH: Legacy Literature channel is invalid: primary.",
    );
  });
});
