import { describe, expect, it } from "vitest";
import { createPreviewRenderer } from "./markdownPreview";

const render = createPreviewRenderer("图片", { skipRawHtml: true });

describe("manuscript preview", () => {
  it.each([
    ["marker comments", "<!-- VORLIX_META_SNAPSHOT_START -->\n{\"a\":1}\n<!-- VORLIX_META_SNAPSHOT_END -->\n\n# 正文\n", ["<h1>正文</h1>"], ["VORLIX", "&lt;!--"]],
    ["a script block", "前文\n\n<script>alert(1)</script>\n\n后文\n", ["<p>前文</p>", "<p>后文</p>"], ["script", "alert"]],
    ["event-handler tags", "<img src=x onerror=alert(1)>\n\n一段 <b onclick=\"x()\">加粗</b> 文字\n", ["<p>一段 加粗 文字</p>"], ["onerror", "onclick", "<b", "&lt;"]],
    ["an image", "![曲线](https://example.org/a.png)\n", ["<p>[图片: 曲线]</p>"], ["<img", "example.org"]],
  ])("%s: keeps the text, shows no markup of it", (_label, markdown, shown, hidden) => {
    const html = render(markdown);
    for (const text of shown) expect(html).toContain(text);
    for (const text of hidden) expect(html).not.toContain(text);
  });

  it("renders a body of marker lines and HTML alone as nothing", () => {
    expect(render("<!-- VORLIX_META_SNAPSHOT_START -->\n<!-- VORLIX_META_SNAPSHOT_END -->\n<div onclick=x>\n</div>\n").trim()).toBe("");
  });

  it("keeps tables, task lists and footnotes", () => {
    const html = render("| a | b |\n| - | - |\n| 1 | 2 |\n\n- [x] done\n\nnote[^1]\n\n[^1]: foot\n");
    expect(html).toContain("<table>");
    expect(html).toContain('type="checkbox"');
    expect(html).toContain("footnote");
  });
});
