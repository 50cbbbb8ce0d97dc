import { describe, expect, it } from "vitest";
import { ManuscriptBlockCode as C, parseManuscriptBlocks, renderManuscriptBlocks, rewriteManuscriptBlocks } from "./blockCodec";

const M = (s: string, e: string) => (content: string) => `<!-- VORLIX_${s} -->\n${content}<!-- VORLIX_${e} -->`;
const meta = M("META_SNAPSHOT_START", "META_SNAPSHOT_END");
const outline = M("OUTLINE_START", "OUTLINE_END");
const body = M("BODY_START", "BODY_END");
const doc = (...parts: string[]) => `${parts.join("\n\n")}\n`;
const codes = (text: string) => parseManuscriptBlocks(text).diagnostics.map((d) => d.code);

describe("parseManuscriptBlocks", () => {
  it("reads an empty text as missing with the three missing errors", () => {
    const result = parseManuscriptBlocks("");
    expect(result.status).toBe("missing");
    expect(result.newlineStyle).toBe("none");
    expect(result.outsideContent).toBe("");
    expect(result.diagnostics.map((d) => [d.code, d.message])).toEqual([
      [C.metaMissing, "metaSnapshot block is missing."], [C.outlineMissing, "outline block is missing."], [C.bodyMissing, "body block is missing."],
    ]);
  });

  it("reads the contents of a well-formed document verbatim", () => {
    const result = parseManuscriptBlocks(doc(meta("a: 1\n"), outline(""), body("# T\r\n\ntext\n")));
    expect(result.status).toBe("valid");
    expect([result.metaSnapshot, result.outline, result.body]).toEqual(["a: 1", "", "# T\r\n\ntext"]);
    expect(result.blocks.outline.status).toBe("valid-empty");
    expect(result.newlineStyle).toBe("mixed");
    expect(codes(doc(meta("a\n"), outline(""), body("b\n")))).toEqual([]);
  });

  it.each([
    ["backtick fence", "```md\n<!-- VORLIX_BODY_START -->\n```\n"],
    ["tilde fence", "~~~\n<!-- VORLIX_BODY_END -->\n~~~~\n"],
  ])("ignores markers inside a %s", (_label, fenced) => {
    const result = parseManuscriptBlocks(doc(meta("a\n"), outline("b\n"), body(`${fenced}c\n`)));
    expect(result.status).toBe("valid");
    expect(result.body).toContain("VORLIX");
  });

  it("hides every marker after an unclosed fence", () => {
    const result = parseManuscriptBlocks(doc(meta("a\n"), "```\ncode", outline("b\n"), body("c\n")));
    expect(result.status).toBe("missing");
    expect(result.diagnostics.map((d) => d.code)).toEqual(expect.arrayContaining([C.unclosedFence, C.outlineMissing, C.bodyMissing]));
  });

  it("treats a backtick run followed by a backtick as no fence", () => {
    expect(parseManuscriptBlocks(doc(meta("```a`\n"), outline("b\n"), body("c\n"))).status).toBe("valid");
  });

  it("recognises indented markers and refuses a marker with trailing text", () => {
    const indented = doc(meta("a\n"), outline("b\n"), body("c\n")).replace("<!-- VORLIX_BODY_START", "\t    <!-- VORLIX_BODY_START");
    expect(parseManuscriptBlocks(indented).status).toBe("valid");
    const malformed = doc(meta("a\n"), outline("b\n"), body("c\n<!-- VORLIX_BODY_END --> x\n"));
    expect(parseManuscriptBlocks(malformed).status).toBe("invalid");
    expect(codes(malformed)).toContain(C.markerMalformed);
  });

  it.each([
    ["two body starts", doc(meta("a\n"), outline("b\n"), body("<!-- VORLIX_BODY_START -->\n")), "ambiguous", [C.duplicate, C.ambiguous]],
    ["a body end before its start", doc(meta("a\n"), outline("b\n"), "<!-- VORLIX_BODY_END -->\nx\n<!-- VORLIX_BODY_START -->"), "invalid", [C.orderInvalid, C.overlapped]],
    ["a missing end marker", doc(meta("a\n"), outline("b\n"), "<!-- VORLIX_BODY_START -->\nx"), "invalid", [C.endMissing]],
    ["a nested outline", doc(meta(`${outline("x\n")}\n`), body("c\n")), "invalid", [C.nested]],
  ])("judges %s", (_label, text, status, expected) => {
    const result = parseManuscriptBlocks(text);
    expect(result.status).toBe(status);
    expect(result.diagnostics.map((d) => d.code)).toEqual(expect.arrayContaining(expected));
  });

  it("demotes blocks in the wrong order but keeps their contents", () => {
    const result = parseManuscriptBlocks(doc(body("c\n"), outline("b\n"), meta("a\n")));
    expect(result.status).toBe("invalid");
    expect(Object.values(result.blocks).map((b) => b.status)).toEqual(["invalid", "invalid", "invalid"]);
    expect(result.diagnostics.filter((d) => d.code === C.orderInvalid)).toHaveLength(1);
    expect([result.metaSnapshot, result.outline, result.body]).toEqual(["a", "b", "c"]);
  });

  it("counts white-space-only blocks as valid-empty and warns about outside content", () => {
    expect(parseManuscriptBlocks(doc(meta("  \n\n"), outline(""), body("\t\n"))).status).toBe("valid-empty");
    const outside = parseManuscriptBlocks(`\uFEFFintro\n${doc(meta("a\n"), outline("b\n"), body("c\n"))}`);
    expect(outside.hasBom).toBe(true);
    expect(outside.outsideContent).toBe("\uFEFFintro\n\n\n");
    expect(outside.diagnostics.map((d) => d.code)).toEqual([C.outsideContent]);
  });

  it("never throws on odd input", () => {
    for (const value of [undefined, null, 42, {}, "\r", "\n\n\n", "<!--VORLIX_BODY_START-->"]) expect(() => parseManuscriptBlocks(value)).not.toThrow();
  });
});

describe("renderManuscriptBlocks", () => {
  const samples = ["", "one", "two\nlines", "ends with break\n", "\n", "中文\r\nline", "  ", "```\n<!-- VORLIX_BODY_END -->\n```"];
  it.each(samples.flatMap((a) => samples.map((b) => [a, b] as const)))("parses back %j / %j", (a, b) => {
    for (const newlineStyle of ["lf", "crlf"]) {
      const result = parseManuscriptBlocks(renderManuscriptBlocks({ metaSnapshot: a, outline: b, body: `${b}\n${a}`, newlineStyle }));
      const nl = newlineStyle === "crlf" ? "\r\n" : "\n";
      const conv = (t: string) => t.replace(/\r?\n/g, nl);
      expect([result.metaSnapshot, result.outline, result.body]).toEqual([conv(a), conv(b), conv(`${b}\n${a}`)]);
    }
  });

  it("applies the trailing newline and byte-order mark options", () => {
    expect(renderManuscriptBlocks({ trailingNewline: false, preserveBom: true })).toBe(
      "\uFEFF<!-- VORLIX_META_SNAPSHOT_START -->\n<!-- VORLIX_META_SNAPSHOT_END -->\n\n<!-- VORLIX_OUTLINE_START -->\n<!-- VORLIX_OUTLINE_END -->\n\n<!-- VORLIX_BODY_START -->\n<!-- VORLIX_BODY_END -->",
    );
  });
});

describe("rewriteManuscriptBlocks", () => {
  it("replaces one block of a CRLF file with a byte-order mark and keeps the rest", () => {
    const source = `\uFEFF${doc(meta("a\n"), "note outside", outline(""), body("old\n"))}`.replace(/\n/g, "\r\n");
    const result = rewriteManuscriptBlocks(source, { outline: "x\ny", body: "new" });
    expect(result.status).toBe("success");
    expect(result.markdown).toBe(source.replace("<!-- VORLIX_OUTLINE_START -->\r\n", "<!-- VORLIX_OUTLINE_START -->\r\nx\r\ny\r\n").replace("old", "new"));
    expect(result.diagnostics.map((d) => d.code)).toEqual([C.outsideContent]);
  });

  it("turns a mixed file into LF and keeps exactly one byte-order mark", () => {
    const result = rewriteManuscriptBlocks(`\uFEFF${doc(meta("a\r\n"), outline("b\n"), body("c\n"))}`, {}, { trailingNewline: true });
    expect(result.markdown).toBe(`\uFEFF${doc(meta("a\n"), outline("b\n"), body("c\n"))}`);
  });

  it("rebuilds a plain Markdown file in normalize mode, with or without its text", () => {
    const plain = "# Title\r\n\r\ntext\r\n";
    expect(rewriteManuscriptBlocks(plain).diagnostics.map((d) => d.code)).toEqual([C.serializeMissingSource]);
    const kept = rewriteManuscriptBlocks(plain, { body: "b" }, { mode: "normalize" });
    expect(kept.markdown).toBe(`${renderManuscriptBlocks({ body: "b", newlineStyle: "crlf", trailingNewline: false })}\r\n\r\n${plain}`);
    const dropped = rewriteManuscriptBlocks(plain, {}, { mode: "normalize", preserveOutsideContent: false });
    expect(dropped.markdown).toBe(renderManuscriptBlocks({ newlineStyle: "crlf" }));
  });

  it.each([
    ["an unknown mode", doc(meta("a\n"), outline("b\n"), body("c\n")), { mode: "loose" }, C.serializeUnsupportedMode, "Unsupported serializer mode: loose."],
    ["an ambiguous source", doc(meta("a\n"), outline("b\n"), body("c\n"), body("d\n")), {}, C.serializeAmbiguousSource, "Ambiguous standard blocks cannot be rewritten automatically."],
    ["an invalid source", doc(meta("a\n"), "<!-- VORLIX_OUTLINE_START -->", body("c\n")), { mode: "normalize" }, C.serializeInvalidSource, "Invalid standard blocks cannot be rewritten automatically."],
  ])("refuses %s with one error", (_label, source, options, code, message) => {
    const result = rewriteManuscriptBlocks(source, { body: "x" }, options);
    expect(result.status).toBe("error");
    expect(result.markdown).toBeUndefined();
    expect(result.diagnostics).toEqual([{ code, message, severity: "error" }]);
  });
});
