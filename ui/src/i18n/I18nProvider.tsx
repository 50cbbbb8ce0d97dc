// The language provider at the root of the interface.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { localStore } from "../data/storage";
import { LANGUAGE_STORAGE_KEY, parseLanguage, pickByLanguage, translate } from "./dictionary";
import type { Language, TextKey } from "./types";

export interface I18nValue {
  language: Language;
  setLanguage: (language: Language) => void;
  t: (key: TextKey) => string;
  /** A specified text pair, chosen by the language. */
  pick: (zh: string, en: string) => string;
}

const I18nContext = createContext<I18nValue | undefined>(undefined);

function initialLanguage(): Language {
  const storage = localStore();
  if (!storage) return "zh-CN";
  try {
    return parseLanguage(storage.getItem(LANGUAGE_STORAGE_KEY));
  } catch {
    return "zh-CN";
  }
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(initialLanguage);
  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    localStore()?.setItem(LANGUAGE_STORAGE_KEY, next);
  }, []);
  const value = useMemo<I18nValue>(
    () => ({
      language,
      setLanguage,
      t: (key) => translate(language, key),
      pick: (zh, en) => pickByLanguage(language, zh, en),
    }),
    [language, setLanguage],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider.");
  return value;
}
