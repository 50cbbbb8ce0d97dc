import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { assertFileRefKind } from "./fileRefContract";
import { assertManagedRoot, isInsideOrEqual, managedPlacement, parentPath, projectFolderName, safePathSegment, shortStableId, titleSlug } from "./managedPaths";
import { normalizePathIdentity } from "./pathIdentity";
import { trimWhiteSpace } from "./text";

describe("path identity keys", () => {
  it.each([
    ["/tmp/A/../B", "/tmp/B"],
    ["/..", "/"],
    ["  /home/Ann//Notes/./x/  ", "/home/Ann/Notes/x"],
    ["/srv/a\\b", "/srv/a\\b"],
    ["/srv/%41", "/srv/%41"],
    ["file:///home/ann/My%20Notes.md", "/home/ann/My Notes.md"],
    ["C:\\Users\\A\\Docs\\..\\Notes\\", "c:/users/a/notes"],
    ["\\\\?\\C:\\X", "c:/x"],
  ])("%s → %s", (path, key) => expect(normalizePathIdentity(path)).toBe(key));

  it("refuses an empty path", () => expect(() => normalizePathIdentity(" \u3000")).toThrow("PATH_IDENTITY_INVALID"));

  it("trims Unicode White_Space, not U+FEFF", () => {
    expect(trimWhiteSpace("\u0085a\u3000")).toBe("a");
    expect(trimWhiteSpace("\ufeffa")).toBe("\ufeffa");
  });
});

describe("path identity against the backend's shared vectors", () => {
  const { cases } = JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/vectors/path_identity.json"), "utf8")) as { cases: { input: string; key: string }[] };
  // Where the interface's own rule deliberately differs from the stored file-reference key: it walks
  // "..", refuses empty paths, collapses inside network paths and keeps the case of relative texts.
  const INTERFACE_RULE: Record<string, string | Error> = {
    "/a/../B.md": "/B.md",
    "": new Error("PATH_IDENTITY_INVALID"),
    "   ": new Error("PATH_IDENTITY_INVALID"),
    "\\\\Server\\\\Share": "//server/share",
    "notes/Draft.MD": "notes/Draft.MD",
  };

  it.each(cases.map((c) => [c.input, c.key] as const))("%j", (input, key) => {
    const own = INTERFACE_RULE[input];
    if (own instanceof Error) expect(() => normalizePathIdentity(input)).toThrow(own.message);
    else expect(normalizePathIdentity(input)).toBe(own ?? key);
  });
});

describe("managed root and placement", () => {
  it.each([
    ["/", "MANAGED_ROOT_INVALID"],
    ["D:\\", "MANAGED_ROOT_INVALID"],
    ["\\\\srv\\share", "MANAGED_ROOT_INVALID"],
    ["Research", "MANAGED_ROOT_NOT_ABSOLUTE"],
    ["", "MANAGED_ROOT_MISSING"],
    [`/${"a".repeat(160)}`, "MANAGED_ROOT_TOO_LONG"],
  ])("refuses the root %s with %s", (root, code) => expect(() => assertManagedRoot(root)).toThrow(code));

  it("compares containment case-sensitively on POSIX paths", () => {
    expect(isInsideOrEqual("/home/ann/Research", "/home/ann/Research/projects/x")).toBe(true);
    expect(isInsideOrEqual("/home/ann/Research", "/home/ann/research/projects/x")).toBe(false);
    expect(isInsideOrEqual("/home/ann/Research", "/home/ann/Research2")).toBe(false);
  });

  it.each([
    ["con.txt", "_con.txt"],
    ["a:b", "a-b"],
    ["...", "item"],
  ])("safe segment of %s is %s", (value, segment) => expect(safePathSegment(value)).toBe(segment));

  it("slugs titles and shortens ids like the backend", () => {
    expect(titleSlug("My_Test  Run")).toBe("my-test-run");
    expect(shortStableId("abc")).toBe("1a47e90bdf63");
    expect(projectFolderName("p1", "x".repeat(80))).toHaveLength(64);
  });

  it("places a literature entry under the project folder", () => {
    const placement = managedPlacement({ root: "/home/ann/Research", createdAt: "2026-03-04T10:00:00.000Z", ownerType: "literature", ownerId: "lit-1", ownerTitle: "Deep Nets", projectId: "p1", projectTitle: "Fish" });
    expect(placement.relativePath).toBe(`projects/Fish_${shortStableId("p1")}/2026-03/04/literature/2026-03-04_literature_${shortStableId("lit-1")}_deep-nets`);
    expect(placement.absolutePath.startsWith("/home/ann/Research/projects/")).toBe(true);
    expect(() => managedPlacement({ root: "/r/x", createdAt: "2026-02-30", ownerType: "review", ownerId: "r", projectId: "p" })).toThrow("INVALID_DATE: Invalid calendar date: 2026-02-30.");
  });

  it.each([
    ["/home/ann/Research/notes.md", "/home/ann/Research"],
    ["/home/ann/Research//x/./a.md/", "/home/ann/Research/x"],
    ["/srv/a.md", "/srv"],
    ["D:\\Lab\\a.md", "d:/lab"],
    ["\\\\srv\\share\\a.md", "//srv/share"],
  ])("the parent of %s is %s", (path, parent) => expect(parentPath(path)).toBe(parent));

  it.each(["/x.md", "/", "C:\\x.md", "C:\\", "notes.md"])("%s has no parent", (path) =>
    expect(() => parentPath(path)).toThrow("INVALID_PATH_SEGMENT: Managed path has no parent."),
  );

  it("refuses a folder manuscript reference", () => {
    expect(() => assertFileRefKind({ resourceKind: "folder", fileRole: "manuscript", locationMode: "managed" })).toThrow("INVALID_FILE_REF_RESOURCE_KIND");
  });
});
