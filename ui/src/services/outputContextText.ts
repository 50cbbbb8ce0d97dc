// The context structure an output editor window shows: the output's brief, project and outline,
// with internal marks and local paths left out.
import { trimWhiteSpace } from "../data/paths/text";

const INTERNAL_MARK = /<!--\s*vorlix\b[\s\S]*?-->/giu;
const DRIVE_PATH = /[A-Za-z]:[\\/][^\s，；）)]*/gu;
const POSIX_PATH = /(^|\s)\/[^\s/，；）)]+(?:\/[^\s，；）)]*)+/gu;

export function cleanContextValue(value: unknown): string {
  const text = trimWhiteSpace(typeof value === "string" ? value : "")
    .replace(INTERNAL_MARK, "[内部标记已省略]")
    .replace(DRIVE_PATH, "[本地路径已省略]")
    .replace(POSIX_PATH, (_match, lead: string) => `${lead}[本地路径已省略]`);
  return trimWhiteSpace(text) === "" ? "未填写" : trimWhiteSpace(text);
}

export function outputContextStructure(brief: string, projectTitle: string, outline: readonly { label: string; value: string }[]): string {
  return [
    "## 成果上下文摘要",
    `- 简要说明：${cleanContextValue(brief)}`,
    `- 所属课题：${cleanContextValue(projectTitle)}`,
    ...outline.map((entry) => `- ${entry.label}：${cleanContextValue(entry.value)}`),
  ].join("\n");
}
