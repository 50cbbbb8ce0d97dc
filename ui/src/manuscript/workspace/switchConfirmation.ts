// The text that asks before another registered manuscript becomes the current one: what stays
// unchanged, and which outline fields the target brings or leaves empty.
import type { OutlineDescriptor } from "../../data/outline/descriptors";

const TARGET = "确认将“{filename}”设为当前{owner}。默认稿保持不变，文稿正文内容保留，文件不会移动、改名或删除；结构化纲要仅按当前文稿切换规则更新。";
const FIELDS = "结构化纲要可导入字段（{importedCount}）：{importedLabels}；缺失字段（{missingCount}）：{missingLabels}。缺失字段按空值处理，不继承原稿。";
const NOTICES = " 内容提示：{notices}（不阻断切换）。";

/** Replaces {name} placeholders by value; an unknown placeholder stays as written. */
export function fillPlaceholders(template: string, values: Readonly<Record<string, string | number>>): string {
  return template.replace(/\{([A-Za-z]+)\}/g, (whole, name: string) => (Object.hasOwn(values, name) ? String(values[name]) : whole));
}

export function switchConfirmationText(input: {
  fileName: string;
  ownerDisplayName: string;
  descriptor: Pick<OutlineDescriptor, "fields">;
  /** Stable keys of the fields the preflight sets from the target. */
  importedKeys: readonly string[];
  notices?: readonly string[];
  /** The texts of another language; the Chinese ones by default. */
  templates?: { target: string; fields: string; notices: string; none: string; separator: string };
}): string {
  const t = input.templates ?? { target: TARGET, fields: FIELDS, notices: NOTICES, none: "无", separator: "、" };
  const owner = /^[A-Za-z]/.test(input.ownerDisplayName) && !input.templates ? ` ${input.ownerDisplayName}` : input.ownerDisplayName;
  const imported = input.descriptor.fields.filter((field) => input.importedKeys.includes(field.stableKey)).map((field) => field.displayLabel);
  const missing = input.descriptor.fields.filter((field) => !input.importedKeys.includes(field.stableKey)).map((field) => field.displayLabel);
  const notices = (input.notices ?? []).filter((notice) => notice !== "");
  const second = fillPlaceholders(t.fields, {
    importedCount: imported.length, importedLabels: imported.join(t.separator) || t.none, missingCount: missing.length, missingLabels: missing.join(t.separator) || t.none,
  }) + (notices.length ? fillPlaceholders(t.notices, { notices: notices.join("；") }) : "");
  return `${fillPlaceholders(t.target, { filename: input.fileName, owner })}\n\n${second}`;
}
