// The Literature page's rules without React: form and record mapping, filters and their
// adjustment after a save, the detail aggregation with its degradation, statistics and previews.
import { type FormMode, optionalFields, touchedFields } from "../../data/editPatch";
import { fileNameOf } from "../../data/paths/display";
import { isBlank, trimWhiteSpace } from "../../data/paths/text";
import { authorNames, EXTERNAL_ID_SOURCES, KNOWLEDGE_FIELDS, knowledgeTexts, OUTLINE_FIELDS, outlineTexts, textOf, writeCustomTexts } from "../../services/literatureRecords";
import type { OperationPreview } from "../../shell/operationConfirmation";
import { pageText, vocabularyLabel, type PageTextKey } from "./literatureTexts";
import type { Row } from "../../data/row";

export interface LiteratureFilters {
  primaryProjectId: string;
  keyword: string;
  readingStatus: string;
  importance: string;
  tag: string;
  archiveStatus: "active" | "all" | "archived";
}

export const INITIAL_FILTERS: LiteratureFilters = { primaryProjectId: "", keyword: "", readingStatus: "", importance: "", tag: "", archiveStatus: "active" };

export const OUTLINE_FORM_KEYS = ["researchProblem", "applicationObject", "methodOverview", "mainConclusion", "limitations", "other"] as const;
type OutlineFormKey = `outline${Capitalize<(typeof OUTLINE_FORM_KEYS)[number]>}`;

export interface LiteratureForm extends Record<OutlineFormKey, string> {
  title: string;
  authors: string;
  year: string;
  venue: string;
  publicationType: string;
  doi: string;
  url: string;
  pdfPath: string;
  localFilePath: string;
  bibtexKey: string;
  citationKey: string;
  externalIdsText: string;
  keywords: string;
  tags: string;
  importance: string;
  readingStatus: string;
  primaryProjectId: string;
  abstract: string;
  researchTraceDisplayChecked: boolean;
}

const outlineFormKey = (key: (typeof OUTLINE_FORM_KEYS)[number]): OutlineFormKey => `outline${key[0]!.toUpperCase()}${key.slice(1)}` as OutlineFormKey;

export function emptyLiteratureForm(): LiteratureForm {
  const form = {
    title: "", authors: "", year: "", venue: "", publicationType: "", doi: "", url: "", pdfPath: "", localFilePath: "", bibtexKey: "", citationKey: "",
    externalIdsText: "", keywords: "", tags: "", importance: "", readingStatus: "unread", primaryProjectId: "", abstract: "", researchTraceDisplayChecked: false,
  } as LiteratureForm;
  for (const key of OUTLINE_FORM_KEYS) form[outlineFormKey(key)] = "";
  return form;
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.map(textOf).filter((item) => item !== "") : []);

export function literatureFormOf(entry: Row, traceChecked: boolean): LiteratureForm {
  const form = emptyLiteratureForm();
  for (const field of ["title", "venue", "publicationType", "doi", "url", "pdfPath", "localFilePath", "bibtexKey", "citationKey", "importance", "abstract"] as const) form[field] = textOf(entry[field]);
  form.authors = authorNames(entry).join(AUTHOR_SEPARATOR);
  form.year = entry.year === undefined || entry.year === null ? "" : String(entry.year);
  form.externalIdsText = (Array.isArray(entry.externalIds) ? (entry.externalIds as Row[]) : [])
    .map((external) => [external.source, external.id, external.url].map(textOf).filter((part) => part !== "").join("|")).filter(Boolean).join("\n");
  form.keywords = texts(entry.keywords).join(LIST_SEPARATOR);
  form.tags = texts(entry.tags).join(LIST_SEPARATOR);
  form.readingStatus = textOf(entry.readingStatus) || "unread";
  form.primaryProjectId = textOf(entry.primaryProjectId);
  const outline = outlineTexts(entry);
  for (const key of OUTLINE_FORM_KEYS) form[outlineFormKey(key)] = outline[key] ?? "";
  form.researchTraceDisplayChecked = traceChecked;
  return form;
}

const split = (text: string, separators: RegExp): string[] => text.split(separators).map(trimWhiteSpace).filter((part) => part !== "");

// Authors are separated by semicolons only, as the field says: a comma may belong to a name ("Smith, John").
const AUTHOR_SEPARATOR = "; ";
const AUTHOR_SPLIT = /[;；\r\n]+/;
const LIST_SEPARATOR = ", ";
const LIST_SPLIT = /[,，\r\n]+/;

/** The authors a save sends, one per name; a name the entry already has keeps that author's other fields. */
function authorsOf(text: string, loaded: Row | undefined): Row[] {
  const unused = (Array.isArray(loaded?.authors) ? (loaded.authors as unknown[]) : []).filter((author) => authorNames({ authors: [author] }).length === 1);
  return split(text, AUTHOR_SPLIT).map((name) => {
    const index = unused.findIndex((author) => authorNames({ authors: [author] })[0] === name);
    if (index < 0) return { name };
    const [kept] = unused.splice(index, 1);
    return typeof kept === "object" && kept ? (kept as Row) : { name };
  });
}

/** External ids from "source|id|url" lines: an unknown source is "other"; a line without an id is dropped. */
export function parseExternalIds(text: string): Row[] {
  return text.split(/\r?\n/).flatMap((line) => {
    const parts = line.split("|").map(trimWhiteSpace);
    if (parts.every((part) => part === "")) return [];
    const source = (EXTERNAL_ID_SOURCES as readonly string[]).includes(parts[0]!) ? parts[0]! : "other";
    const id = parts[1] || parts[0] || "";
    if (id === "") return [];
    return [{ source, id, ...(parts[2] ? { url: parts[2] } : {}) }];
  });
}

const OUTLINE_SOURCES = OUTLINE_FORM_KEYS.map(outlineFormKey);

/**
 * The record a save sends; the project only when creating or when it changed. Editing sends only the
 * fields whose text the person changed (emptied ones as cleared), so what the form cannot show as
 * stored (external ids, custom fields, a year kept as text, an unknown choice) is kept as it was.
 */
export function literatureRecordFromForm(form: LiteratureForm, loaded?: Row): Row {
  const mode = loaded ? "edit" : "create";
  const opened = loaded ? literatureFormOf(loaded, form.researchTraceDisplayChecked) : undefined;
  const year = trimWhiteSpace(form.year);
  const outline = OUTLINE_FORM_KEYS.filter((key) => !opened || form[outlineFormKey(key)] !== opened[outlineFormKey(key)]);
  const record: Row = {
    title: trimWhiteSpace(form.title),
    authors: authorsOf(form.authors, loaded), keywords: split(form.keywords, LIST_SPLIT), tags: split(form.tags, LIST_SPLIT),
    externalIds: parseExternalIds(form.externalIdsText),
    readingStatus: form.readingStatus || "unread",
    customFields: writeCustomTexts(loaded?.customFields, Object.fromEntries(outline.map((key) => [OUTLINE_FIELDS[key], form[outlineFormKey(key)]]))),
    ...optionalFields({
      venue: form.venue, doi: form.doi, url: form.url, pdfPath: form.pdfPath, localFilePath: form.localFilePath, bibtexKey: form.bibtexKey, citationKey: form.citationKey,
      abstract: form.abstract, publicationType: form.publicationType, importance: form.importance,
    }, mode),
  };
  // A year that is not a number is not sent; an emptied one clears.
  if (/^-?\d+(\.\d+)?$/.test(year)) record.year = Number(year);
  else if (year === "") Object.assign(record, optionalFields({ year }, mode));
  const sent = touchedFields(record, form, opened, { externalIds: ["externalIdsText"], customFields: OUTLINE_SOURCES });
  const project = trimWhiteSpace(form.primaryProjectId) || null;
  if (!loaded || project !== (textOf(loaded.primaryProjectId) || null)) sent.primaryProjectId = project;
  return sent;
}

export type NotesForm = Record<keyof typeof KNOWLEDGE_FIELDS, string> & { researchTraceDisplayChecked: boolean };

export function notesFormOf(entry: Row | undefined, traceChecked: boolean): NotesForm {
  const values = knowledgeTexts(entry);
  return {
    projectSummary: values.projectSummary ?? "", projectRelevance: values.projectRelevance ?? "", relatedObjectNotes: values.relatedObjectNotes ?? "",
    reusableMethods: values.reusableMethods ?? "", comparableConclusions: values.comparableConclusions ?? "", other: values.other ?? "", researchTraceDisplayChecked: traceChecked,
  };
}

/**
 * The entry's custom fields with the notes the person changed since `opened` written; the others stay
 * as stored. Nothing when no note changed.
 */
export function notesCustomFields(entry: Row, form: NotesForm, opened: NotesForm): Row[] | undefined {
  const changed = Object.entries(KNOWLEDGE_FIELDS).flatMap(([key, name]) => {
    const field = key as keyof typeof KNOWLEDGE_FIELDS;
    return form[field] === opened[field] ? [] : [[name, form[field]] as const];
  });
  return changed.length === 0 ? undefined : writeCustomTexts(entry.customFields, Object.fromEntries(changed));
}

/** The filters after a save, so that the saved entry stays listed. */
export function adjustFiltersAfterSave(filters: LiteratureFilters, entry: Row): LiteratureFilters {
  const next = { ...filters };
  const project = textOf(entry.primaryProjectId);
  if (next.primaryProjectId && next.primaryProjectId !== project) next.primaryProjectId = project;
  const keyword = trimWhiteSpace(next.keyword).toLowerCase();
  const haystack = [textOf(entry.title), ...authorNames(entry), textOf(entry.abstract), textOf(entry.venue), textOf(entry.doi), ...texts(entry.keywords)];
  if (keyword && !haystack.some((text) => text.toLowerCase().includes(keyword))) next.keyword = "";
  if (next.readingStatus && entry.readingStatus !== next.readingStatus) next.readingStatus = "";
  if (next.importance && entry.importance !== next.importance) next.importance = "";
  if (next.tag && !texts(entry.tags).includes(next.tag)) next.tag = "";
  if (entry.isArchived === true && next.archiveStatus === "active") next.archiveStatus = "all";
  if (entry.isArchived !== true && next.archiveStatus === "archived") next.archiveStatus = "active";
  return next;
}

export function emptyListTextKey(filters: LiteratureFilters): "literatureProjectEmpty" | "literatureFilterEmpty" | "literatureEmpty" {
  if (filters.primaryProjectId) return "literatureProjectEmpty";
  const changed = (["keyword", "readingStatus", "importance", "tag", "archiveStatus"] as const).some((key) => filters[key] !== INITIAL_FILTERS[key]);
  return changed ? "literatureFilterEmpty" : "literatureEmpty";
}

/** The three statistics of the statistics list. */
export function statisticsOf(rows: readonly Row[], overview: Row | undefined): { count: number; activity: number; progress: string } {
  const count = (status: string) => rows.filter((row) => row.readingStatus === status).length;
  return { count: rows.length, activity: Number(overview?.totalReadingActivityCount ?? 0) || 0, progress: [count("intensive_read"), count("summarized"), count("reused")].join("/") };
}

export type Catalog = { status: "ready"; projects: Row[] } | { status: "unavailable"; reason?: string };

/** The project an analysis of the entry expects: its own, else the project filter when the catalog names it. */
export function analysisProjectOf(entry: Row | undefined, filterProjectId: string, catalog: Catalog): string | undefined {
  const own = trimWhiteSpace(textOf(entry?.primaryProjectId));
  if (own) return own;
  return catalog.status === "ready" && filterProjectId !== "" && catalog.projects.some((project) => project.id === filterProjectId) ? filterProjectId : undefined;
}

export type ProjectRelation =
  | { status: "unassigned" }
  | { status: "ready"; projectId: string; projectTitle: string }
  | { status: "orphaned"; projectId: string }
  | { status: "unavailable"; projectId: string; reason: string };

export function projectRelationOf(row: Row, catalog: Catalog): ProjectRelation {
  const projectId = trimWhiteSpace(textOf(row.primaryProjectId));
  if (projectId === "") return { status: "unassigned" };
  if (catalog.status !== "ready") return { status: "unavailable", projectId, reason: catalog.reason || "PLANNING_AUTHORITY_UNAVAILABLE" };
  const project = catalog.projects.find((candidate) => candidate.id === projectId);
  return project ? { status: "ready", projectId, projectTitle: textOf(project.title) } : { status: "orphaned", projectId };
}

export type DegradationKind = "project-reference-orphaned" | "planning-authority-unavailable" | "physical-file-missing" | "manuscript-readiness-degraded" | "detail-aggregation-failed";

export interface ManagementDetail {
  status: "ready" | "degraded";
  baseLiterature: Row;
  detailContext: Row | null;
  projectRelation: ProjectRelation;
  manuscriptReadiness: "ready" | "missing" | "degraded" | "blocked";
  capabilities: { canViewBaseDetail: boolean; canEditMetadata: boolean; canDelete: true; canOpenOutline: boolean; canOpenNotes: boolean; canRepairRelation: false };
  degradationKinds: DegradationKind[];
}

export type SelectionResult =
  | { status: "empty"; selectedLiteratureId?: undefined }
  | { status: "ready" | "degraded"; selectedLiteratureId: string; detailContext: Row | null; managementDetail: ManagementDetail }
  | { status: "error"; selectedLiteratureId: string; code: string; message: string };

const relationKind = (relation: ProjectRelation): DegradationKind | undefined =>
  relation.status === "orphaned" ? "project-reference-orphaned" : relation.status === "unavailable" ? "planning-authority-unavailable" : undefined;

const channelReady = (detail: Row, channel: string): boolean =>
  ((((detail.provisioningReadiness as Row)?.channels as Row)?.[channel] as Row)?.readiness as Row)?.currentResourceReady === "ready";

/** The management detail of one row from its loaded detail, or from the failure of that load. */
export async function aggregateDetail(row: Row, catalog: Catalog, loadDetail: (id: string) => Promise<Row | null>): Promise<SelectionResult> {
  const id = textOf(row.id);
  const relation = projectRelationOf(row, catalog);
  const capabilities = (outline: boolean, notes: boolean) =>
    ({ canViewBaseDetail: true, canEditMetadata: true, canDelete: true as const, canOpenOutline: outline, canOpenNotes: notes, canRepairRelation: false as const });
  let detail: Row | null;
  try {
    detail = await loadDetail(id);
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    const fileMissing = /MANUSCRIPT_RESOURCE_MISSING|FILE.*MISSING|PHYSICAL.*MISSING/i.test(message);
    const kind: DegradationKind = relationKind(relation) ?? (fileMissing ? "physical-file-missing" : /MANUSCRIPT|FILE_REF|BINDING|READINESS/i.test(message) ? "manuscript-readiness-degraded" : "detail-aggregation-failed");
    const managementDetail: ManagementDetail = {
      status: "degraded", baseLiterature: row, detailContext: null, projectRelation: relation, manuscriptReadiness: fileMissing ? "missing" : "blocked",
      capabilities: capabilities(false, false), degradationKinds: [kind],
    };
    return { status: "degraded", selectedLiteratureId: id, detailContext: null, managementDetail };
  }
  if (!detail) return { status: "error", selectedLiteratureId: id, code: "LITERATURE_SELECTION_DETAIL_MISSING", message: "" };
  if (textOf((detail.literature as Row | undefined)?.id) !== id) return { status: "error", selectedLiteratureId: id, code: "LITERATURE_SELECTION_DETAIL_MISMATCH", message: "" };
  const outline = channelReady(detail, "literature_outline");
  const notes = channelReady(detail, "dedicated_notes");
  const blockers = (((detail.provisioningReadiness as Row)?.blockers as Row[]) ?? []);
  const whole = (detail.provisioningReadiness as Row | undefined)?.readiness as Row | undefined;
  // An entry is whole only when both channels are and the inspection of the entry as a whole agrees
  // (one shared folder, every slot verified).
  const wholeReady = !whole || (whole.defaultResourceReady === "ready" && whole.currentResourceReady === "ready");
  const readiness = outline && notes && wholeReady ? "ready" : blockers.some((blocker) => blocker?.code === "MANUSCRIPT_RESOURCE_MISSING") ? "missing" : "degraded";
  const kinds: DegradationKind[] = [
    ...(relationKind(relation) ? [relationKind(relation)!] : []),
    ...(readiness === "missing" ? ["physical-file-missing" as const] : readiness === "degraded" ? ["manuscript-readiness-degraded" as const] : []),
  ];
  const status = kinds.length > 0 ? "degraded" : "ready";
  const managementDetail: ManagementDetail = {
    status, baseLiterature: (detail.literature as Row) ?? row, detailContext: detail, projectRelation: relation, manuscriptReadiness: readiness,
    capabilities: capabilities(outline, notes), degradationKinds: kinds,
  };
  return { status, selectedLiteratureId: id, detailContext: detail, managementDetail };
}

/**
 * A failed detail load shows the row it was picked from. When a list read after the pick lists that
 * entry again, the shown base is the listed row: a pick made from a list about to be replaced (an
 * entry archived a moment ago) must not keep showing the entry as it was.
 */
export function withListedBase(selection: SelectionResult, rows: readonly Row[]): SelectionResult {
  if (selection.status !== "degraded" || selection.detailContext) return selection;
  const listed = rows.find((row) => row.id === selection.selectedLiteratureId);
  if (!listed || listed === selection.managementDetail.baseLiterature) return selection;
  return { ...selection, managementDetail: { ...selection.managementDetail, baseLiterature: listed } };
}

/** The detail error text of a selection error. */
export function selectionErrorText(language: string, code: string, message: string): string {
  const key: Record<string, PageTextKey> = { LITERATURE_SELECTION_ROW_MISSING: "rowMissing", LITERATURE_SELECTION_DETAIL_MISSING: "detailMissing", LITERATURE_SELECTION_DETAIL_MISMATCH: "detailMismatch" };
  return key[code] ? pageText(language, key[code]!) : `${pageText(language, "detailFailed")}${message}`;
}

/** The degradation notice of a management detail, or undefined when it is ready. */
export function degradationNoticeKey(detail: ManagementDetail | undefined): PageTextKey | undefined {
  if (!detail || detail.status === "ready") return undefined;
  if (detail.projectRelation.status === "orphaned") return "noticeOrphaned";
  if (detail.projectRelation.status === "unavailable") return "noticeUnavailable";
  return detail.manuscriptReadiness === "missing" ? "noticeMissing" : "noticeDegraded";
}

/** Authors as the detail shows them: the first two joined with "、", then "等" / "et al.". */
export function authorsDisplay(language: string, entry: Row): string {
  const names = authorNames(entry);
  if (names.length === 0) return pageText(language, "notFilled");
  return names.slice(0, 2).join("、") + (names.length > 2 ? pageText(language, "etAl") : "");
}

export function deletePreviewOf(language: string, entry: Row, linkCount: number, confirmLabel: string): OperationPreview {
  const tx = (key: PageTextKey) => pageText(language, key);
  return {
    operation: "delete", target: { title: textOf(entry.title) || tx("untitled") }, summary: tx("deleteSummary"), canProceed: true, confirmLabel,
    affectedItems: linkCount > 0 ? [{ entityType: "literatureLink", entityId: textOf(entry.id), title: tx("linkedRelations"), description: String(linkCount), severity: "info" }] : [],
    warnings: [tx("deleteWarnFiles"), tx("deleteWarnRead"), tx("deleteWarnLinks")],
  };
}

export interface PathForm {
  resourceKind: "file" | "folder";
  fileType: string;
  path: string;
  title: string;
  description: string;
}

export const emptyPathForm = (): PathForm => ({ resourceKind: "file", fileType: "other", path: "", title: "", description: "" });

export function pathRecordOf(literatureId: string, form: PathForm, mode: FormMode): Row {
  const path = trimWhiteSpace(form.path);
  return {
    // A literature reference always names one of the two channels; one without a channel resolves to the outline.
    ownerType: "literature", ownerId: literatureId, manuscriptChannel: "literature_outline", resourceKind: form.resourceKind, fileRole: "attachment", locationMode: "external",
    fileType: form.fileType || "other", path, title: trimWhiteSpace(form.title) || fileNameOf(path), ...optionalFields({ description: form.description }, mode),
  };
}

export const isDefaultFolder = (ref: Row): boolean => ref.resourceKind === "folder" && ref.fileRole === "defaultFolder" && ref.locationMode === "managed";

export function pathDeletePreviewOf(language: string, entry: Row, ref: Row): OperationPreview {
  const tx = (key: PageTextKey) => pageText(language, key);
  return {
    operation: "delete", target: { title: textOf(ref.title) || textOf(ref.path) }, summary: tx("pathDeleteSummary"), canProceed: true,
    affectedItems: [
      { entityType: "literature", entityId: textOf(entry.id), title: textOf(entry.title) || tx("owningLiterature"), description: tx("literatureKept"), severity: "info" },
      { entityType: "fileRef", entityId: textOf(ref.id), title: textOf(ref.title) || textOf(ref.path), description: vocabularyLabel(language, "fileType", textOf(ref.fileType) || "other"), severity: "warning" },
    ],
    warnings: [tx("pathWarnHidden"), tx("pathWarnLiterature"), tx("pathWarnFile"), tx("pathWarnRead"), tx("pathWarnRestore")],
  };
}

const STRUCTURE_FIELDS: readonly [string, string, string][] = [
  ["title", "标题", "Title"], ["authors", "作者", "Authors"], ["year", "年份", "Year"], ["publicationType", "类型", "Type"], ["venue", "来源", "Source"],
  ["doi", "DOI", "DOI"], ["url", "URL", "URL"], ["importance", "重要性", "Importance"], ["keywords", "关键词", "Keywords"],
];
const STRUCTURE_OUTLINES: Record<"literature_outline" | "dedicated_notes", readonly [string, string, string][]> = {
  literature_outline: [
    ["abstract", "摘要", "Summary"], ["researchProblem", "研究问题", "Research question"], ["applicationObject", "应用对象", "Application object"],
    ["methodOverview", "方法概要", "Method overview"], ["mainConclusion", "主要结论", "Main conclusions"], ["limitations", "局限性", "Limitations"], ["other", "其他", "Other"],
  ],
  dedicated_notes: [
    ["projectSummary", "摘要", "Summary"], ["projectRelevance", "课题相关度建议", "Project relevance suggestion"], ["relatedObjectNotes", "关联对象", "Related objects"],
    ["reusableMethods", "可借鉴方法", "Reusable methods"], ["comparableConclusions", "可对比结论", "Comparable conclusions"], ["other", "其他", "Other"],
  ],
};

/** The context structure the editor inserts for the active channel; undefined without a read context. */
export function literatureContextStructure(language: string, readContext: Row | undefined, channel: "literature_outline" | "dedicated_notes"): string | undefined {
  if (!readContext) return undefined;
  const en = language === "en-US";
  const empty = en ? "Not filled in" : "未填写";
  const intro = (readContext.intro as Row | undefined) ?? {};
  const valueOf = (value: unknown): string => {
    const text = Array.isArray(value) ? value.map((item) => (typeof item === "object" && item ? textOf((item as Row).name) : textOf(item))).filter(Boolean).join(", ") : textOf(value);
    return isBlank(text) ? empty : trimWhiteSpace(text);
  };
  const section = (channel === "literature_outline" ? readContext.structuredOutline : readContext.knowledgeDeposit) as Row | undefined ?? {};
  return [
    en ? "## Literature context summary" : "## 文献上下文摘要", "",
    ...STRUCTURE_FIELDS.map(([key, zh, english]) => `- ${en ? english : zh}${en ? ": " : "："}${valueOf(intro[key])}`), "",
    ...STRUCTURE_OUTLINES[channel].flatMap(([key, zh, english], index) => [...(index > 0 ? [""] : []), `### ${en ? english : zh}`, "", valueOf(section[key])]),
  ].join("\n");
}
