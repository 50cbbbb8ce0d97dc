// The read-only view of one literature entry: link summaries, file path items, the bounded read
// context with its field states and provenance, and the Markdown context summary. Pure: callers
// pass what they read.
import { authorNames, customText, knowledgeTexts, outlineTexts, textOf } from "./literatureRecords";
import { cleanContextText, importantLinks, missingReferenceWarning, pathByName } from "./literatureContextText";
import type { CurrentManuscriptStatus } from "./literatureManuscriptService";
import type { ReferenceResolution } from "./entityLinkService";
import { missingReferenceKey } from "./entityContextService";
import type { Row } from "../data/row";

export interface MissingReference {
  sourceType: string;
  sourceId: string;
  targetType: string;
  targetId: string;
  relationType: string;
  reason: string;
  message: string;
}

export interface LinkSummary extends Row {
  linkId: string;
  targetType: string;
  targetId: string;
  target: Row & { sourceAvailable: boolean; missingReason?: string; missingReference?: MissingReference };
}

const firstSection = (sections: unknown): string => {
  const found = (Array.isArray(sections) ? (sections as Row[]) : []).find((section) => cleanContextText(section?.content));
  return textOf(found?.content);
};

// Title, subtitle and status of a resolved target, by type.
function targetFields(type: string, record: Row): Row {
  switch (type) {
    case "project": case "route": case "routeNode": return { title: record.title, subtitle: record.description };
    case "task": return { title: record.title, subtitle: record.description, routeId: record.routeNodeId };
    case "review": return { title: record.title, subtitle: firstSection(record.outlineSections) };
    case "experiment": return { title: record.title, subtitle: record.purposeAndQuestion };
    case "experimentRun": return { title: record.title || record.runLabel, subtitle: record.resultSummary };
    case "resultMetric": return { title: record.name, subtitle: [textOf(record.value), textOf(record.unit)].filter(Boolean).join(" ") };
    case "fileRef": return { title: record.title, subtitle: record.path };
    case "resultItem": return { title: record.title, subtitle: record.summary };
    case "finding": return { title: record.title, subtitle: record.summary, status: record.maturity };
    case "outputCandidate": case "outputGap": return { title: record.title, subtitle: record.description };
    case "output": return { title: record.outputName, subtitle: record.description };
    default: return { title: record.title };
  }
}

/** One link summarised against its resolved target. */
export function summarizeLink(link: Row, literature: Row | undefined, resolved: { resolution: ReferenceResolution; record?: Row } | undefined): LinkSummary {
  const targetType = textOf(link.targetType);
  const targetId = textOf(link.targetId);
  const base = {
    linkId: textOf(link.id), literatureId: textOf(link.literatureId), literatureTitle: cleanContextText(literature?.title, 300), targetType, targetId,
    relationType: textOf(link.relationType), role: cleanContextText(link.role), strength: textOf(link.strength) || undefined, confidence: textOf(link.confidence) || undefined,
    description: cleanContextText(link.description, 280), note: cleanContextText(link.note, 280),
  };
  if (!resolved) {
    return { ...base, target: { targetType, targetId, sourceAvailable: false, missingReason: "Target type has no concrete resolver." } };
  }
  if (!resolved.resolution.valid || !resolved.record) {
    const missing = resolved.resolution.missingReference;
    const missingReference: MissingReference = {
      sourceType: "literature", sourceId: base.literatureId, targetType, targetId, relationType: base.relationType,
      reason: missing?.reason ?? "target_not_found", message: missing?.message ?? "Target object could not be resolved.",
    };
    return { ...base, target: { targetType, targetId, sourceAvailable: false, missingReason: missingReference.message, missingReference } };
  }
  const fields = targetFields(targetType, resolved.record);
  return {
    ...base,
    target: {
      targetType, targetId, title: cleanContextText(fields.title, 180) ?? targetId, subtitle: cleanContextText(fields.subtitle, 280),
      status: textOf(fields.status ?? resolved.record.status) || undefined, projectId: textOf(resolved.record.projectId) || undefined,
      routeId: textOf(fields.routeId ?? resolved.record.routeId) || undefined, taskId: textOf(resolved.record.taskId) || undefined, sourceAvailable: true,
    },
  };
}

/** Missing references of the summaries, without duplicates, with their warnings. */
export function collectMissingReferences(summaries: readonly LinkSummary[]): { missingReferences: MissingReference[]; warnings: string[] } {
  const seen = new Set<string>();
  const missingReferences: MissingReference[] = [];
  for (const summary of summaries) {
    const reference = summary.target.missingReference;
    if (!reference) continue;
    const key = missingReferenceKey(reference);
    if (seen.has(key)) continue;
    seen.add(key);
    missingReferences.push(reference);
  }
  return { missingReferences, warnings: missingReferences.map(missingReferenceWarning) };
}

const LINKED_GROUPS: Record<string, string> = {
  project: "linkedProjects", route: "linkedRoutes", task: "linkedTasks", experiment: "linkedExperiments", experimentRun: "linkedExperimentRuns",
  resultMetric: "linkedResultMetrics", finding: "linkedFindings", outputCandidate: "linkedOutputCandidates", outputGap: "linkedOutputGaps",
  output: "linkedOutputs", review: "linkedReviews",
};

const INTRO_LIMITS = { title: 300, venue: 240, doi: 180, url: 500, venueRank: 100, venueNote: 400 };
const OUTLINE_LIMITS: Record<string, number> = { abstract: 1800, researchProblem: 1000, applicationObject: 800, methodOverview: 1400, mainConclusion: 1400, limitations: 1000, other: 1000 };
const KNOWLEDGE_LIMITS: Record<string, number> = { projectSummary: 1200, projectRelevance: 1200, relatedObjectNotes: 1200, reusableMethods: 1200, comparableConclusions: 1200, other: 1000 };

export function introOf(literature: Row): Row {
  const authors = (Array.isArray(literature.authors) ? (literature.authors as Row[]) : []).slice(0, 30).flatMap((author) => {
    const name = cleanContextText(typeof author === "object" && author ? author.name : author, 160);
    if (!name) return [];
    const affiliation = cleanContextText(author?.affiliation, 220);
    const orcid = cleanContextText(author?.orcid, 80);
    return [{ name, ...(affiliation ? { affiliation } : {}), ...(orcid ? { orcid } : {}) }];
  });
  return {
    title: cleanContextText(literature.title, INTRO_LIMITS.title), authors, year: typeof literature.year === "number" ? literature.year : undefined,
    venue: cleanContextText(literature.venue, INTRO_LIMITS.venue), publicationType: textOf(literature.publicationType) || undefined,
    doi: cleanContextText(literature.doi, INTRO_LIMITS.doi), url: cleanContextText(literature.url, INTRO_LIMITS.url), importance: textOf(literature.importance) || undefined,
    keywords: (Array.isArray(literature.keywords) ? literature.keywords : []).slice(0, 30).flatMap((keyword) => cleanContextText(keyword, 100) ?? []),
    venueRank: cleanContextText(customText(literature, "venueRank"), INTRO_LIMITS.venueRank), venueNote: cleanContextText(customText(literature, "venueNote"), INTRO_LIMITS.venueNote),
  };
}

const bounded = (values: Row, limits: Record<string, number>): Row =>
  Object.fromEntries(Object.entries(limits).map(([key, limit]) => [key, cleanContextText(values[key], limit)]));

export const structuredOutlineOf = (literature: Row): Row => bounded({ abstract: literature.abstract, ...outlineTexts(literature) }, OUTLINE_LIMITS);
export const knowledgeDepositOf = (literature: Row): Row => bounded(knowledgeTexts(literature), KNOWLEDGE_LIMITS);

function linkedObjects(summaries: readonly LinkSummary[]): Row {
  const all = summaries.filter((summary) => summary.targetType in LINKED_GROUPS).map((summary) => {
    const missing = !summary.target.sourceAvailable;
    return {
      linkId: summary.linkId, targetType: summary.targetType, targetId: summary.targetId, targetTitle: cleanContextText(summary.target.title, 180) ?? summary.targetId,
      status: summary.target.status, relationType: summary.relationType, role: summary.role, description: cleanContextText(summary.description, 280),
      confidence: summary.confidence, isMissing: missing,
      ...(missing ? { warning: cleanContextText(summary.target.missingReason, 500) ?? `Linked ${summary.targetType} is unavailable.` } : {}),
    };
  });
  const groups = Object.fromEntries(Object.entries(LINKED_GROUPS).map(([type, name]) => [name, all.filter((entry) => entry.targetType === type)]));
  const warnings = all.flatMap((entry) => (entry.warning ? [entry.warning] : []));
  return { all, ...groups, warnings, partial: all.some((entry) => entry.isMissing) };
}

function filePaths(literature: Row, fileRefs: readonly Row[]): Row {
  const id = textOf(literature.id);
  const types = fileRefs.map((ref) => textOf(ref.fileType) || "other");
  const distribution: Record<string, number> = {};
  for (const type of types) distribution[type] = (distribution[type] ?? 0) + 1;
  const items: Row[] = fileRefs.slice(0, 20).map((ref) => {
    const hasPath = cleanContextText(ref.path) !== undefined;
    return {
      id: ref.id, displayName: cleanContextText(ref.title) ?? pathByName(ref.path), fileType: textOf(ref.fileType) || "other", description: cleanContextText(ref.description),
      pathSummary: pathByName(ref.path), canOpen: hasPath, canCopyPath: hasPath, canRevealInFolder: hasPath,
    };
  });
  const sourcePath = (path: unknown, suffix: string, fileType: string): Row[] =>
    cleanContextText(path) ? [{ id: `${id}:${suffix}`, displayName: pathByName(path), fileType, pathSummary: pathByName(path), canOpen: true, canCopyPath: true, canRevealInFolder: true }] : [];
  return {
    hasPdf: types.includes("pdf"), hasSupplement: types.includes("supplement"), hasExternalNote: types.includes("external_note"),
    hasImageOrScreenshot: types.some((type) => type === "image" || type === "screenshot"),
    hasCodeOrDataReference: types.some((type) => type === "code_or_data" || type === "code" || type === "data_folder"),
    fileCount: fileRefs.length, fileTypeDistribution: distribution,
    items: [...items, ...sourcePath(literature.pdfPath, "source-pdf-path", "pdf"), ...sourcePath(literature.localFilePath, "source-local-file-path", "other")],
    fullPathsExcludedFromAiReadyContext: true, fileBodiesIncluded: false,
  };
}

const INTRO_FIELDS = ["title", "authors", "year", "venue", "publicationType", "doi", "url", "keywords"];
const OUTLINE_FIELD_NAMES: Record<string, string> = {
  researchProblem: "outlineResearchProblem", applicationObject: "outlineApplicationObject", methodOverview: "outlineMethodOverview",
  mainConclusion: "outlineMainConclusion", limitations: "outlineLimitations",
};
const KNOWLEDGE_FIELD_NAMES: Record<string, string> = {
  projectSummary: "knowledgeProjectSummary", projectRelevance: "knowledgeProjectRelevance", relatedObjectNotes: "knowledgeRelatedObjectNotes",
  reusableMethods: "knowledgeReusableMethods", comparableConclusions: "knowledgeComparableConclusions", knowledgeOther: "knowledgeOther",
};

const hasValue = (value: unknown): boolean => (Array.isArray(value) ? value.length > 0 : value !== undefined && value !== null && value !== "");

/** The states of the read context's sections and fields. */
export function fieldStatesOf(intro: Row, outline: Row, knowledge: Row, linkedCount: number, manuscriptReady: boolean, fileCount: number, hasPdf: boolean): Row[] {
  const outlineCount = Object.values(outline).filter(hasValue).length;
  const knowledgeCount = Object.values(knowledge).filter(hasValue).length;
  const section = (field: string, status: string, extra: Row = {}): Row => ({ field, status, hasValue: status !== "missing", requiresUserConfirmation: false, ...extra });
  const states: Row[] = [
    hasValue(intro.title) ? section("introSection", "implemented") : section("introSection", "warning", { warning: "Literature intro is missing its required title." }),
    section("structuredOutlineSection", outlineCount === 7 ? "implemented" : outlineCount > 0 ? "partial" : "missing", { requiresUserConfirmation: true }),
    section("knowledgeDepositSection", knowledgeCount === 6 ? "implemented" : knowledgeCount > 0 || linkedCount > 0 ? "partial" : "missing", { requiresUserConfirmation: true }),
  ];
  const values: Row = { ...intro, ...outline, ...knowledge, knowledgeOther: knowledge.other };
  const field = (name: string, target: string): Row => {
    const present = hasValue(values[name]);
    if (name === "title" && !present) return { field: name, status: "warning", hasValue: false, requiresUserConfirmation: true, futureAiSuggestionTarget: target, warning: "title is required but unavailable." };
    return { field: name, status: present ? "implemented" : "missing", hasValue: present, requiresUserConfirmation: true, futureAiSuggestionTarget: target };
  };
  for (const name of [...INTRO_FIELDS, "abstract"]) states.push(field(name, `Literature.${name}`));
  for (const [name, custom] of Object.entries({ ...OUTLINE_FIELD_NAMES, ...KNOWLEDGE_FIELD_NAMES })) states.push(field(name, `Literature.customFields.${custom}`));
  states.push(
    manuscriptReady
      ? { field: "currentManuscriptBody", status: "requires_user_confirmation", hasValue: false, requiresUserConfirmation: true, warning: "Current Markdown body is not read by selectors and requires a future explicit user-confirmed read." }
      : { field: "currentManuscriptBody", status: "not_available", hasValue: false, requiresUserConfirmation: false },
    { field: "pdfContent", status: "not_available", hasValue: false, requiresUserConfirmation: false, warning: hasPdf ? "PDF exists, but content is not loaded by design." : "PDF content is not part of the default AI-ready context." },
    {
      field: "absoluteFilePaths", status: "not_available", hasValue: false, requiresUserConfirmation: false,
      warning: fileCount > 0 ? "Absolute file path hidden from AI-ready context by design." : "Absolute file paths are not part of the default AI-ready context.",
    },
  );
  return states;
}

export const READ_CONTEXT_LIMITATIONS = [
  "PDF and local file bodies are not included.", "Full local paths are excluded.",
  "Current Markdown body is excluded unless a future explicit user-confirmed flow reads it.", "This context is read-only and does not execute AI or business writes.",
];

/** The bounded read context of one entry. */
export function buildReadContext(input: { literature: Row; linkSummaries: readonly LinkSummary[]; fileRefs: readonly Row[]; manuscriptStatus: CurrentManuscriptStatus; warnings?: readonly string[] }): Row {
  const { literature, linkSummaries, fileRefs, manuscriptStatus } = input;
  const intro = introOf(literature);
  const structuredOutline = structuredOutlineOf(literature);
  const linked = linkedObjects(linkSummaries);
  const knowledgeDeposit = { ...knowledgeDepositOf(literature), linkedObjects: linked };
  const paths = filePaths(literature, fileRefs);
  const ready = manuscriptStatus.manuscriptStatus === "ready";
  const fieldStates = fieldStatesOf(intro, structuredOutline, knowledgeDepositOf(literature), (linked.all as Row[]).length, ready, fileRefs.length, paths.hasPdf === true);
  const missingFields = fieldStates.filter((state) => state.status === "missing" || state.status === "warning").map((state) => String(state.field));
  const missingTargets = linkSummaries.flatMap((summary) =>
    summary.target.missingReference ? [`Missing ${summary.targetType || "linked entity"} reference: ${summary.targetId}.`] : []);
  const warnings = [...new Set([
    ...(input.warnings ?? []), ...missingTargets, ...(linked.warnings as string[]),
    ...(paths.hasPdf ? ["PDF exists, but content was not loaded."] : []),
    ...(fileRefs.length > 0 ? ["Absolute file paths are hidden from the read-only AI-ready context."] : []),
    ...(ready ? ["Current Markdown body is not read by the default literature context."] : []),
  ].map((warning) => cleanContextText(warning, 500)!).filter(Boolean))];
  const id = textOf(literature.id);
  const provenance: Row[] = [
    { section: "intro", sourceType: "literature", sourceId: id, fields: INTRO_FIELDS },
    { section: "structuredOutline", sourceType: "literature", sourceId: id, fields: ["abstract", ...Object.values(OUTLINE_FIELD_NAMES), "outlineOther"] },
    { section: "knowledgeDeposit", sourceType: "customField", sourceId: id, fields: Object.values(KNOWLEDGE_FIELD_NAMES) },
    { section: "manuscriptBinding", sourceType: "manuscriptBinding", sourceId: id, fields: ["manuscriptStatus"] },
    ...(linked.all as Row[]).map((entry) => ({ section: "linkedObjects", sourceType: entry.targetType, sourceId: entry.targetId, fields: ["targetTitle", "relationType"] })),
    ...(paths.items as Row[]).map((item) => ({ section: "filePaths", sourceType: "fileRef", sourceId: item.id, fields: ["displayName", "pathSummary"] })),
  ];
  return {
    literatureId: id, readingStatus: textOf(literature.readingStatus) || "unread", intro, structuredOutline, knowledgeDeposit, filePaths: paths, manuscriptStatus,
    fieldStates, provenance, warnings, missingFields, partial: warnings.length > 0 || missingFields.length > 0 || linked.partial === true, limitations: READ_CONTEXT_LIMITATIONS,
  };
}

/** The readonly context items of the Markdown context summary. */
export function readonlyContextItems(literature: Row, fileRefs: readonly Row[], linkSummaries: readonly LinkSummary[]): Row[] {
  const id = textOf(literature.id);
  const outline = structuredOutlineOf(literature);
  const knowledge = knowledgeDepositOf(literature);
  const join = (values: unknown[], separator: string) => values.map((value) => cleanContextText(value)).filter(Boolean).join(separator);
  const items: Row[] = [
    { label: "Title", value: cleanContextText(literature.title, 300), source: "literature", sourceId: id },
    { label: "Authors", value: authorNames(literature).map((name) => cleanContextText(name)).join(", "), source: "literature", sourceId: id },
    { label: "Venue", value: join([literature.venue, literature.year], " "), source: "literature", sourceId: id },
    { label: "Structured outline", value: join([outline.researchProblem, outline.methodOverview, outline.mainConclusion], " | "), source: "literature", sourceId: id },
    { label: "Project-specific notes", value: join(Object.values(knowledge).slice(0, 5), " | "), source: "customField", sourceId: id },
    ...fileRefs.slice(0, 5).map((ref) => ({ label: `Path ${cleanContextText(ref.title) ?? pathByName(ref.path)}`, value: join([ref.fileType, pathByName(ref.path), ref.description], " | "), source: "fileRef", sourceId: ref.id })),
    ...linkSummaries.slice(0, 5).map((summary) => ({
      label: `Link ${cleanContextText(summary.target.title) ?? summary.targetId}`, value: join([summary.relationType, summary.role, summary.description], " | "), source: "literatureLink", sourceId: summary.linkId,
    })),
  ];
  return items.filter((item) => cleanContextText(item.value));
}

export { importantLinks };
