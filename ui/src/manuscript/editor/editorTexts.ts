// The editor window's and the manuscript workspaces' texts are written in Chinese in the code and
// looked up by that text among the dictionary's "editor_" entries; a text without an entry shows as
// written (the dictionary test holds every literal the code hands to `tr`).
import { translate } from "../../i18n/dictionary";
import type { TextKey } from "../../i18n/types";
import { zhCN } from "../../i18n/zh-CN";

export const EDITOR_KEY_PREFIX = "editor_";

const KEY_OF_TEXT: ReadonlyMap<string, TextKey> = new Map(
  (Object.keys(zhCN) as TextKey[]).filter((key) => key.startsWith(EDITOR_KEY_PREFIX)).map((key) => [zhCN[key], key]),
);

/** The dictionary key of an editor text, if it has one. */
export const editorTextKey = (zh: string): TextKey | undefined => KEY_OF_TEXT.get(zh);

export const translateEditorText = (language: string, zh: string): string => {
  const key = language === "zh-CN" ? undefined : KEY_OF_TEXT.get(zh);
  return key ? translate(language, key) : zh;
};

/** The title of the native save dialog a save-as opens, in the person's language. */
export const saveAsDialogTitle = (language: string): string => translate(language, "saveAsDialogTitle");

const WINDOW_TITLES: Record<string, string> = {
  "experiment/primary": "实验记录",
  "experimentRun/primary": "实验运行记录",
  "literature/literature_outline": "文献纲要",
  "literature/dedicated_notes": "文献专属笔记",
  "review/primary": "复盘记录",
};
const OUTPUT_TITLES: Record<string, string> = { resultItem: "结果资产", finding: "关键发现", outputCandidate: "候选成果", outputGap: "成果缺口", researchOutput: "正式成果" };

export function editorWindowTitle(ownerType: string, channel: string, entryKind: "current" | "independent"): string {
  const title = WINDOW_TITLES[`${ownerType}/${channel}`] ?? OUTPUT_TITLES[ownerType] ?? "文稿编辑器";
  return entryKind === "independent" ? `${title}（独立编辑）` : title;
}
