// What every literature service reads from a literature record: the structured texts kept as custom
// fields, author names, vocabularies, and writing a set of structured texts back.
import { trimWhiteSpace } from "../data/paths/text";
import type { Row } from "../data/row";

export const OUTLINE_FIELDS = {
  researchProblem: "outlineResearchProblem",
  applicationObject: "outlineApplicationObject",
  methodOverview: "outlineMethodOverview",
  mainConclusion: "outlineMainConclusion",
  limitations: "outlineLimitations",
  other: "outlineOther",
} as const;

export const KNOWLEDGE_FIELDS = {
  projectSummary: "knowledgeProjectSummary",
  projectRelevance: "knowledgeProjectRelevance",
  relatedObjectNotes: "knowledgeRelatedObjectNotes",
  reusableMethods: "knowledgeReusableMethods",
  comparableConclusions: "knowledgeComparableConclusions",
  other: "knowledgeOther",
} as const;

export type OutlineKey = keyof typeof OUTLINE_FIELDS;
export type KnowledgeKey = keyof typeof KNOWLEDGE_FIELDS;

export const READING_STATUSES = ["unread", "skimmed", "reading", "intensive_read", "summarized", "reused", "discarded", "archived"] as const;
export const PUBLICATION_TYPES = [
  "journal_article", "conference_paper", "review", "book", "book_chapter", "thesis", "patent", "standard", "technical_report", "preprint", "dataset", "software", "webpage", "other",
] as const;
export const IMPORTANCE_LEVELS = ["core", "important", "useful", "background", "low", "uncertain"] as const;
export const EXTERNAL_ID_SOURCES = ["zotero", "doi", "bibtex", "ris", "endnote", "mendeley", "readpaper", "cnki", "manual", "other"] as const;

const customFields = (record: Row | undefined): Row[] => (Array.isArray(record?.customFields) ? (record.customFields as Row[]).filter((field) => !!field && typeof field === "object") : []);

/** A custom field's text by id or name; absent when it is no text or blank. */
export function customText(record: Row | undefined, name: string): string | undefined {
  const field = customFields(record).find((entry) => entry.id === name || entry.name === name);
  const value = field?.value;
  return typeof value === "string" && trimWhiteSpace(value) !== "" ? value : undefined;
}

export const outlineTexts = (record: Row | undefined): Partial<Record<OutlineKey, string>> =>
  Object.fromEntries(Object.entries(OUTLINE_FIELDS).flatMap(([key, name]) => (customText(record, name) ? [[key, customText(record, name)]] : [])));

export const knowledgeTexts = (record: Row | undefined): Partial<Record<KnowledgeKey, string>> =>
  Object.fromEntries(Object.entries(KNOWLEDGE_FIELDS).flatMap(([key, name]) => (customText(record, name) ? [[key, customText(record, name)]] : [])));

/** The record's custom fields with the named ones replaced; an empty value drops its field. */
export function writeCustomTexts(existing: unknown, values: Record<string, string | undefined>): Row[] {
  const names = new Set(Object.keys(values));
  const kept = (Array.isArray(existing) ? (existing as Row[]) : []).filter((field) => !(field && (names.has(String(field.id)) || names.has(String(field.name)))));
  const written = Object.entries(values).flatMap(([name, value]) => {
    const text = trimWhiteSpace(value ?? "");
    return text === "" ? [] : [{ id: name, name, value: text, valueType: "text" }];
  });
  return [...kept, ...written];
}

/** The author names of a record, trimmed, blank ones dropped. */
export const authorNames = (record: Row | undefined): string[] =>
  (Array.isArray(record?.authors) ? (record.authors as unknown[]) : [])
    .map((author) => trimWhiteSpace(String(typeof author === "object" && author ? ((author as Row).name ?? "") : (author ?? ""))))
    .filter((name) => name !== "");

export const textOf = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");
export const isLiveRecord = (record: Row | undefined): record is Row => !!record && !textOf(record.deletedAt);
