// The two compiled-in dictionaries and the lookup rules of the language provider.
import { enUS } from "./en-US";
import type { Dictionary, Language, TextKey } from "./types";
import { zhCN } from "./zh-CN";

export const LANGUAGE_STORAGE_KEY = "tessary.language";
export const DICTIONARIES: Record<Language, Partial<Record<string, string>>> = { "zh-CN": zhCN satisfies Dictionary, "en-US": enUS };

/** The text of a key: the language's, else en-US, else the key itself. */
export function translate(language: string, key: TextKey | string): string {
  return DICTIONARIES[language as Language]?.[key] ?? DICTIONARIES["en-US"][key] ?? key;
}

/** The initial language: a stored "en-US" or "zh-CN", anything else (missing included) "zh-CN". */
export function parseLanguage(stored: string | null | undefined): Language {
  return stored === "en-US" || stored === "zh-CN" ? stored : "zh-CN";
}

/** Replaces the first occurrence of each {name} placeholder by its value. */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  let result = text;
  for (const [name, value] of Object.entries(values)) result = result.replace(`{${name}}`, String(value));
  return result;
}

/** Chooses a specified zh/en text pair by the current language. */
export const pickByLanguage = (language: string, zh: string, en: string): string => (language === "zh-CN" ? zh : en);
