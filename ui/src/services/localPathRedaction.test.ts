import { describe, expect, it } from "vitest";
import { cleanLines, cleanText, redactLocalPaths } from "./localPathRedaction";

describe("local path redaction", () => {
  it.each([
    ["data in C:\\lab\\run1.csv today", "data in [local path] today"],
    ["see \\\\server\\share\\x.txt", "see [local path]"],
    ["open file:///home/a/b.md now", "open [local path] now"],
    ["stored at /home/ana/exp/data.h5", "stored at [local path]"],
    ["mounted /media/usb/run and /srv/x", "mounted [local path] and [local path]"],
    ["in ~/data/run.csv", "in [local path]"],
    ["路径：/opt/lab/a.txt", "路径：[local path]"],
    ["quoted \"/root/secret file\"", "quoted \"[local path] file\""],
    ["and/or 1/2 stays, a/b stays", "and/or 1/2 stays, a/b stays"],
    ["a lone / stays", "a lone / stays"],
  ])("%s", (input, expected) => expect(redactLocalPaths(input)).toBe(expected));

  it("collapses white space only when asked and drops empty lines", () => {
    expect(cleanText("  a \n  b  ")).toBe("a \n  b");
    expect(cleanText("  a \n  b  ", { collapse: true })).toBe("a b");
    expect(cleanLines(["x /tmp/y", "", "  ", 3])).toBe("x [local path]\n3");
  });
});
