import { beforeEach, describe, expect, it } from "vitest";
import { deleteBackward, deleteForward, findArchiveBlock, insertAtSelection, replaceRange, sharedEnds } from "./rawEditing";
import { MarkdownTemplateStore, readUserTemplates, TEMPLATE_STORAGE_KEY } from "./templateStore";

const BEGIN = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const END = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

describe("raw editing", () => {
  it("deletes a whole surrogate pair backwards and forwards", () => {
    const text = "a😀b";
    expect(deleteBackward(text, 3, 3)).toEqual({ text: "ab", caret: 1 });
    expect(deleteForward(text, 1, 1)).toEqual({ text: "ab", caret: 1 });
    expect(deleteBackward(text, 0, 4)).toEqual({ text: "", caret: 0 });
  });

  it.each([
    ["at the end of a line-less text", "abc", undefined, "T", "abc\n\nT"],
    ["between two paragraphs", "a\n\nb", { start: 2, end: 2 }, "T", "a\nT\nb"],
    ["replacing a selection inside a word", "abcd", { start: 1, end: 3 }, "T", "a\n\nT\n\nd"],
    ["into an empty draft", "", undefined, "T", "T"],
  ])("inserts %s with empty-line separation", (_label, draft, selection, markdown, expected) => {
    const result = insertAtSelection(draft, markdown, selection);
    expect(result.ok && result.edit.text).toBe(expected);
  });

  it("moves an insertion out of the archive block and refuses archive marker lines", () => {
    const draft = `intro\n${BEGIN}\n- a: 1\n${END}\nrest`;
    const block = findArchiveBlock(draft)!;
    expect(draft.slice(block.start, block.end)).toBe(`${BEGIN}\n- a: 1\n${END}\n`);
    const inside = insertAtSelection(draft, "T\n", { start: block.start + 60, end: block.start + 60 });
    expect(inside.ok && inside.edit.text).toBe(`intro\nT\n${BEGIN}\n- a: 1\n${END}\nrest`);
    expect(insertAtSelection(draft, `x\n${END}\n`)).toEqual({ ok: false, code: "ARCHIVE_PROTOCOL_CONTROL_LINE_REJECTED" });
    expect(insertAtSelection(draft, "")).toEqual({ ok: false, code: "INSERTION_SOURCE_EMPTY" });
    expect(findArchiveBlock(`${draft}\n${END}`)).toBeUndefined();
    expect(findArchiveBlock(`<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | do not edit -->\r\nx\r${END}`)).toBeDefined();
  });
});

describe("shared ends of two drafts", () => {
  const naive = (a: string, b: string) => {
    let prefix = 0;
    const max = Math.min(a.length, b.length);
    while (prefix < max && a[prefix] === b[prefix]) prefix += 1;
    let suffix = 0;
    while (suffix < max - prefix && a[a.length - 1 - suffix] === b[b.length - 1 - suffix]) suffix += 1;
    return { prefix, suffix };
  };
  const long = Array.from({ length: 3 * 4096 + 17 }, (_, i) => String.fromCharCode(0x61 + (i % 23))).join("");

  it("finds the same span as a scan of every character, at and around block edges", () => {
    const cases: [string, string][] = [["", ""], ["", "a"], ["same", "same"], ["aaa", "aaaa"], ["aaaa", "aa"], ["abc", "xyz"], ["段落😀", "段落😀文字"]];
    for (const at of [0, 1, 4095, 4096, 4097, 8192, long.length - 4096, long.length - 1, long.length]) {
      cases.push([long, replaceRange(long, at, at, "Z").text], [long, replaceRange(long, at, Math.min(at + 1, long.length), "").text], [long, replaceRange(long, at, Math.min(at + 5000, long.length), "Q").text]);
    }
    cases.push([long, long + long], [long + long, long], [long, "x" + long.slice(1)]);
    const large = long.repeat(40);
    for (const at of [0, 70000, large.length - 4097, large.length]) cases.push([large, replaceRange(large, at, Math.min(at + 3, large.length), "段").text]);
    for (const [a, b] of cases) {
      expect(sharedEnds(a, b), `${a.length} → ${b.length}`).toEqual(naive(a, b));
      expect(sharedEnds(b, a)).toEqual(naive(b, a));
    }
  });
});

describe("markdown template store", () => {
  let data: Record<string, string>;
  const storage = () => ({ getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => void (data[k] = v) }) as unknown as Storage;
  const store = new MarkdownTemplateStore(() => "zh-CN", storage);
  beforeEach(() => { data = {}; });

  it("reads damaged storage as no user templates and skips foreign entries", () => {
    data[TEMPLATE_STORAGE_KEY] = "{not json";
    expect(readUserTemplates(storage())).toEqual([]);
    data[TEMPLATE_STORAGE_KEY] = JSON.stringify({ version: 1, templates: [
      { id: "a", scope: "common", name: "n", body: "b", source: "builtIn" },
      { id: "b", scope: "nowhere", name: "n", body: "b", source: "user" },
      { id: "c", scope: "reviewRecord", name: "n", body: "b", source: "user", status: "odd" },
    ] });
    expect(readUserTemplates(storage()).map((t) => [t.id, t.status])).toEqual([["c", "active"]]);
  });

  it("offers common templates to experiments but not to the literature outline scopes", async () => {
    await store.create({ scope: "common", name: " mine ", body: " ## x " });
    expect(store.list("experimentRecord").map((t) => t.name)).toEqual(["实验记录模板", "通用记录模板", "mine"]);
    expect(store.list("literatureOutline")).toEqual([]);
  });

  it("copies a built-in template with the suffix and manages user templates", async () => {
    const builtIn = store.list("experimentRecord")[0]!;
    const copy = await store.copy(builtIn, "experimentRecord", "副本");
    expect(copy).toMatchObject({ name: "实验记录模板 副本", source: "user", body: builtIn.body });
    expect(copy.id).toMatch(/^user-md-template-\d+-[0-9a-z]{6}$/);
    expect(await store.update(copy.id, { name: " ", description: "d" })).toMatchObject({ name: "实验记录模板 副本", description: "d" });
    await expect(store.update("nope", {})).rejects.toThrow("Markdown template not found.");
    await expect(store.create({ scope: "common", name: "x", body: "  " })).rejects.toThrow("Markdown template name and body are required.");
    await store.delete(copy.id, "reviewRecord");
    expect(readUserTemplates(storage())).toHaveLength(1);
    await store.reset("experimentRecord");
    expect(readUserTemplates(storage())).toEqual([]);
  });

  it("writes the built-in bodies in the interface language", async () => {
    const en = new MarkdownTemplateStore(() => "en-US", storage);
    expect(en.list("experimentRunRecord")[0]!.body.split("\n\n")[0]).toBe("## Run conditions");
    await expect(new MarkdownTemplateStore(() => "zh-CN", () => undefined).create({ scope: "common", name: "a", body: "b" })).rejects.toThrow("Markdown template storage is unavailable.");
  });
});
