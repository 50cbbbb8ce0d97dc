import type { zhCN } from "./zh-CN";

export type TextKey = keyof typeof zhCN;
export type Dictionary = Record<TextKey, string>;
export type Language = "zh-CN" | "en-US";
