// The read-only literature views: one entry's detail, the literature of a project, route node,
// task, experiment or output candidate, the reading workload and the bounded AI literature context.
// Reads only; every text that leaves is cleaned.
import { shortPathDisplay } from "../data/paths/display";
import type { ReferenceResolution } from "./entityLinkService";
import { cleanContextText } from "./literatureContextText";
import type { CurrentManuscriptStatus } from "./literatureManuscriptService";
import {
  buildReadContext,
  collectMissingReferences,
  importantLinks,
  introOf,
  knowledgeDepositOf,
  readonlyContextItems,
  structuredOutlineOf,
  summarizeLink,
  type LinkSummary,
} from "./literatureReadContext";
import type { BindingIdentity } from "./manuscriptBindingService";
import { UNRESOLVED_TARGET_TYPES } from "./literatureLinkService";
import { READING_STATUSES, textOf } from "./literatureRecords";
import type { Row } from "../data/row";

export interface LiteratureContextPorts {
  getLiterature(id: string): Promise<Row | undefined>;
  /** Live entries, archived ones included. */
  listLiteratures(): Promise<Row[]>;
  listLinks(): Promise<Row[]>;
  /** One entry's live links, in the whole list's order. */
  linksOf(literatureId: string): Promise<Row[]>;
  fileRefsOf(literatureId: string): Promise<Row[]>;
  bindingIdentity(literatureId: string, channel: "literature_outline" | "dedicated_notes"): Promise<BindingIdentity>;
  manuscriptStatus(literatureId: string, channel: "literature_outline" | "dedicated_notes"): Promise<CurrentManuscriptStatus>;
  readiness(literatureId: string): Promise<Row>;
  resolveTarget(targetType: string, targetId: string): Promise<{ resolution: ReferenceResolution; record?: Row }>;
  /** Ids of the objects an experiment holds: runs, metrics, file references, result items, findings. */
  experimentScope(experimentId: string): Promise<{ targets: { type: string; id: string }[] }>;
  /** The live findings and result items around an output candidate. */
  outputCandidateScope(candidateId: string): Promise<{ targets: { type: string; id: string }[] }>;
}

/**
 * The findings and result items around an output candidate: live findings that support or use it,
 * live result items it uses and live result items that are evidence for those findings.
 */
export function outputCandidateTargets(
  candidateId: string, relations: readonly Row[], liveFindingIds: ReadonlySet<string>, liveResultItemIds: ReadonlySet<string>,
): { type: string; id: string }[] {
  const findingIds = new Set(relations
    .filter((relation) => relation.targetId === candidateId && relation.sourceType === "finding" && ["supports", "uses"].includes(String(relation.relationType)))
    .map((relation) => String(relation.sourceId))
    .filter((id) => liveFindingIds.has(id)));
  const itemIds = new Set(relations
    .filter((relation) => relation.sourceType === "resultItem" && (
      (relation.targetId === candidateId && relation.relationType === "uses") || (relation.relationType === "evidence_for" && findingIds.has(String(relation.targetId)))))
    .map((relation) => String(relation.sourceId))
    .filter((id) => liveResultItemIds.has(id)));
  return [...[...findingIds].map((id) => ({ type: "finding", id })), ...[...itemIds].map((id) => ({ type: "resultItem", id }))];
}

const STATUS_COUNTS = { intensiveReadCount: "intensive_read", summarizedCount: "summarized", reusedCount: "reused", discardedCount: "discarded" } as const;

export function readingStatsOf(literatures: readonly Row[], members: Row = {}): Row {
  const distribution: Record<string, number> = {};
  for (const literature of literatures) {
    const status = textOf(literature.readingStatus) || "unread";
    distribution[status] = (distribution[status] ?? 0) + 1;
  }
  return {
    ...members, activityCount: 0, totalDurationMinutes: 0, averageDurationMinutes: 0, readingStatusDistribution: distribution,
    ...Object.fromEntries(Object.entries(STATUS_COUNTS).map(([key, status]) => [key, distribution[status] ?? 0])),
  };
}

const relationCounts = (links: readonly Row[]): Record<string, number> => {
  const counts: Record<string, number> = {};
  for (const link of links) counts[textOf(link.relationType)] = (counts[textOf(link.relationType)] ?? 0) + 1;
  return counts;
};

const SUPPORT_GROUPS: readonly [string, string, readonly string[]][] = [
  ["introductionSupport", "introduction", ["background_support", "problem_source"]],
  ["relatedWorkSupport", "related_work", ["related_work", "core_related_work"]],
  ["methodSupport", "method", ["method_reference", "theory_support"]],
  ["experimentSupport", "experiment", ["baseline", "experiment_comparison", "evaluation_metric_reference", "result_interpretation"]],
  ["discussionSupport", "discussion", ["result_interpretation", "contradicts", "extends", "inspired_by"]],
  ["patentBackgroundSupport", "patent_background", ["patent_background"]],
  ["reportSupport", "report_support", ["writing_support"]],
];

export function createLiteratureContextService(ports: LiteratureContextPorts) {
  async function summarize(links: readonly Row[], literatureById: (id: string) => Row | undefined): Promise<LinkSummary[]> {
    return Promise.all(links.map(async (link) => {
      const type = textOf(link.targetType);
      const resolved = UNRESOLVED_TARGET_TYPES.has(type) ? undefined : await ports.resolveTarget(type, textOf(link.targetId));
      return summarizeLink(link, literatureById(textOf(link.literatureId)), resolved);
    }));
  }

  async function getLiteratureFileRefSummaries(literatureId: string): Promise<Row[]> {
    const [refs, outline, notes] = await Promise.all([
      ports.fileRefsOf(literatureId), ports.bindingIdentity(literatureId, "literature_outline"), ports.bindingIdentity(literatureId, "dedicated_notes"),
    ]);
    const folderOf = (identity: BindingIdentity) => (identity.identityResolved ? textOf(identity.binding?.defaultFolderFileRefId) : "");
    const sharedFolder = folderOf(outline) && folderOf(outline) === folderOf(notes) ? folderOf(outline) : "";
    const kept = refs.filter((ref) => !textOf(ref.deletedAt) && (ref.fileRole === "attachment" || (sharedFolder !== "" && ref.id === sharedFolder)));
    kept.sort((a, b) => Number(b.id === sharedFolder) - Number(a.id === sharedFolder) || textOf(b.updatedAt).localeCompare(textOf(a.updatedAt)));
    return kept.map((ref) => ({
      id: ref.id, title: cleanContextText(ref.title), fileType: textOf(ref.fileType) || "other", description: cleanContextText(ref.description), path: textOf(ref.path),
      pathSummary: shortPathDisplay(textOf(ref.path)),
      resourceKind: ref.resourceKind, fileRole: ref.fileRole, locationMode: ref.locationMode, createdAt: ref.createdAt, updatedAt: ref.updatedAt, deleted: false,
    }));
  }

  async function loadDetail(literatureId: string): Promise<Row | null> {
    const literature = await ports.getLiterature(literatureId);
    if (!literature) return null;
    const links = await ports.linksOf(literatureId);
    const [linkSummaries, fileRefs, outlineStatus, notesStatus, provisioningReadiness] = await Promise.all([
      summarize(links, () => literature), getLiteratureFileRefSummaries(literatureId),
      ports.manuscriptStatus(literatureId, "literature_outline"), ports.manuscriptStatus(literatureId, "dedicated_notes"), ports.readiness(literatureId),
    ]);
    const { missingReferences, warnings } = collectMissingReferences(linkSummaries);
    const readContext = buildReadContext({ literature, linkSummaries, fileRefs, manuscriptStatus: outlineStatus, warnings });
    const knowledgeDeposit = { ...knowledgeDepositOf(literature), linkCount: links.length, importantLinks: importantLinks(linkSummaries) };
    return {
      literature, fileRefs, manuscriptStatus: outlineStatus, currentFilenames: { literature_outline: outlineStatus, dedicated_notes: notesStatus }, provisioningReadiness,
      introSummary: introOf(literature), structuredOutlineSummary: structuredOutlineOf(literature), knowledgeDepositSummary: knowledgeDeposit,
      markdownContextSummary: {
        intro: introOf(literature), structuredOutline: structuredOutlineOf(literature), knowledgeDeposit,
        fileRefs: fileRefs.map((ref) => ({ id: ref.id, title: ref.title, fileType: ref.fileType, description: ref.description, pathSummary: ref.pathSummary })),
        linkSummaries: linkSummaries.map((summary) => ({
          linkId: summary.linkId, targetType: summary.targetType, targetId: summary.targetId, targetTitle: summary.target.title, relationType: summary.relationType,
          role: summary.role, strength: summary.strength, confidence: summary.confidence, description: summary.description, note: summary.note,
        })),
        readonlyContextItems: readonlyContextItems(literature, fileRefs, linkSummaries), manuscriptStatus: outlineStatus,
      },
      readContext, links, linkSummaries, readingStats: readingStatsOf([literature], { literatureId }), warnings, missingReferences, partial: missingReferences.length > 0,
    };
  }

  // Loads of one entry run one after another: each waits for the previous load of that entry.
  const detailQueues = new Map<string, Promise<unknown>>();
  function getLiteratureDetailContext(literatureId: string): Promise<Row | null> {
    const previous = detailQueues.get(literatureId) ?? Promise.resolve();
    const next = previous.then(() => loadDetail(literatureId), () => loadDetail(literatureId));
    const settled = next.catch(() => undefined);
    detailQueues.set(literatureId, settled);
    void settled.then(() => {
      if (detailQueues.get(literatureId) === settled) detailQueues.delete(literatureId);
    });
    return next;
  }

  async function scopeContext(scopeKey: string, scopeId: string, belongs: (literature: Row, links: Row[]) => boolean, linkFits: (link: Row) => boolean): Promise<Row> {
    const [literatures, allLinks] = await Promise.all([ports.listLiteratures(), ports.listLinks()]);
    const byLiterature = new Map<string, Row[]>();
    for (const link of allLinks) byLiterature.set(textOf(link.literatureId), [...(byLiterature.get(textOf(link.literatureId)) ?? []), link]);
    const members = literatures.filter((literature) => belongs(literature, byLiterature.get(textOf(literature.id)) ?? []));
    const memberIds = new Set(members.map((literature) => textOf(literature.id)));
    const links = allLinks.filter((link) => memberIds.has(textOf(link.literatureId)) && linkFits(link));
    const linkSummaries = await summarize(links, (id) => members.find((literature) => literature.id === id));
    const { missingReferences, warnings } = collectMissingReferences(linkSummaries);
    const groupedByRelationType: Record<string, Row[]> = {};
    for (const link of links) {
      const group = (groupedByRelationType[textOf(link.relationType)] ??= []);
      const literature = members.find((candidate) => candidate.id === link.literatureId);
      if (literature && !group.includes(literature)) group.push(literature);
    }
    const groupedByReadingStatus: Record<string, Row[]> = {};
    for (const literature of members) (groupedByReadingStatus[textOf(literature.readingStatus) || "unread"] ??= []).push(literature);
    return {
      [scopeKey]: scopeId, literatures: members, links, linkSummaries, readingStats: readingStatsOf(members, { [scopeKey]: scopeId }),
      groupedByRelationType, groupedByReadingStatus, warnings, missingReferences, partial: missingReferences.length > 0,
    };
  }

  const targets = (link: Row, type: string, id: string) => link.targetType === type && link.targetId === id;

  async function getProjectLiteratureContext(projectId: string): Promise<Row> {
    const inProject = (literature: Row, links: Row[]) => literature.primaryProjectId === projectId || links.some((link) => targets(link, "project", projectId) || link.projectId === projectId);
    const context = await scopeContext("projectId", projectId, inProject, () => true);
    return { ...context, primaryProjectLiteratures: (context.literatures as Row[]).filter((literature) => literature.primaryProjectId === projectId) };
  }

  const linkedScope = (key: string, type: string, types: readonly string[]) => (id: string) =>
    scopeContext(key, id, (_literature, links) => links.some((link) => types.includes(textOf(link.targetType)) && link.targetId === id), (link) => types.includes(textOf(link.targetType)) && link.targetId === id).then((context) => ({ ...context, scopeType: type }));

  async function getExperimentLiteratureContext(experimentId: string): Promise<Row> {
    const scope = [{ type: "experiment", id: experimentId }, ...(await ports.experimentScope(experimentId)).targets];
    const fits = (link: Row) => scope.some((target) => targets(link, target.type, target.id));
    const context = await scopeContext("experimentId", experimentId, (_literature, links) => links.some(fits), fits);
    const byRelation = (relations: readonly string[]) => (context.linkSummaries as LinkSummary[]).filter((summary) => relations.includes(textOf(summary.relationType)));
    return {
      ...context, baseline: byRelation(["baseline"]), methodReferences: byRelation(["method_reference", "theory_support"]), parameterReferences: byRelation(["parameter_reference"]),
      dataProcessingReferences: byRelation(["data_processing_reference"]), evaluationMetricReferences: byRelation(["evaluation_metric_reference"]),
      experimentComparisons: byRelation(["experiment_comparison"]), resultInterpretations: byRelation(["result_interpretation"]),
    };
  }

  async function getOutputCandidateLiteratureContext(outputCandidateId: string): Promise<Row> {
    const scope = [{ type: "outputCandidate", id: outputCandidateId }, ...(await ports.outputCandidateScope(outputCandidateId)).targets];
    const fits = (link: Row) => scope.some((target) => targets(link, target.type, target.id));
    const context = await scopeContext("outputCandidateId", outputCandidateId, (_literature, links) => links.some(fits), fits);
    const summaries = context.linkSummaries as LinkSummary[];
    const groups = Object.fromEntries(SUPPORT_GROUPS.map(([name, role, relations]) => [name, summaries.filter((summary) => summary.role === role || relations.includes(textOf(summary.relationType)))]));
    const groupedByRole: Record<string, LinkSummary[]> = {};
    for (const summary of summaries) (groupedByRole[textOf(summary.role) || "unspecified"] ??= []).push(summary);
    const gap = (gapType: string, severity: string, message: string, suggestedAction: string) =>
      ({ id: `literature-gap-${outputCandidateId}-${gapType}`, targetType: "outputCandidate", targetId: outputCandidateId, gapType, severity, message, suggestedAction });
    const empty = (name: string) => (groups[name] as unknown[]).length === 0;
    const supportGaps = [
      ...(empty("relatedWorkSupport") ? [gap("missing_related_work", "high", "Output candidate has no related-work literature support.", "Link confirmed related-work literature before drafting background sections.")] : []),
      ...(empty("methodSupport") ? [gap("missing_method_reference", "medium", "Output candidate has no method-reference literature support.", "Link method or theory-support literature used by the proposed approach.")] : []),
      ...(empty("experimentSupport") ? [gap("missing_experiment_evidence", "medium", "Output candidate has no experiment or comparison literature support.", "Link baseline, comparison, metric, or result-interpretation literature.")] : []),
      ...(empty("discussionSupport") && (context.literatures as Row[]).length === 0
        ? [gap("low_reading_context", "low", "Output candidate has little literature reading context available.", "Link discussion or interpretation literature before AI reuse.")] : []),
    ];
    return { ...context, ...groups, groupedByRole, supportGaps };
  }

  async function scopedEntries(filter: { includeArchived?: boolean; projectId?: string; routeId?: string; taskId?: string }): Promise<Row[]> {
    const scoped = !!(filter.projectId || filter.routeId || filter.taskId);
    // Both reads at once; the entries' failure is still the one reported.
    const reading = ports.listLiteratures();
    const linking = scoped ? ports.listLinks() : Promise.resolve([] as Row[]);
    linking.catch(() => undefined);
    const entries = (await reading).filter((literature) => filter.includeArchived || literature.isArchived !== true);
    if (!scoped) return entries;
    const links = await linking;
    // Thousands of entries and links: each entry's links from one pass, not one search per entry.
    const linksOf = new Map<unknown, Row[]>();
    for (const link of links) {
      const held = linksOf.get(link.literatureId);
      if (held) held.push(link);
      else linksOf.set(link.literatureId, [link]);
    }
    return entries.filter((literature) => {
      const own = linksOf.get(literature.id) ?? [];
      if (filter.projectId) return literature.primaryProjectId === filter.projectId || own.some((link) => targets(link, "project", filter.projectId!) || link.projectId === filter.projectId);
      if (filter.routeId) return own.some((link) => targets(link, "route", filter.routeId!));
      return own.some((link) => targets(link, "task", filter.taskId!));
    });
  }

  async function getLiteratureWorkloadOverview(filter: { includeArchived?: boolean; projectId?: string; routeId?: string; taskId?: string } = {}): Promise<Row> {
    const entries = await scopedEntries(filter);
    const stats = readingStatsOf(entries);
    return {
      literatureCount: entries.length, readLiteratureCount: entries.filter((literature) => (textOf(literature.readingStatus) || "unread") !== "unread").length,
      totalReadingActivityCount: 0, totalDurationMinutes: 0, readingStatusDistribution: stats.readingStatusDistribution,
      intensiveReadCount: stats.intensiveReadCount, summarizedCount: stats.summarizedCount, reusedCount: stats.reusedCount, discardedCount: stats.discardedCount,
      readingStatsByLiterature: entries.map((literature) => readingStatsOf([literature], { literatureId: literature.id })),
    };
  }

  function buildAiReadingStatsSummary(stats: readonly Row[]): Row {
    const statusDistribution: Record<string, number> = Object.fromEntries(READING_STATUSES.map((status) => [status, 0]));
    for (const entry of stats) {
      for (const [status, count] of Object.entries((entry.readingStatusDistribution as Record<string, number>) ?? {})) statusDistribution[status] = (statusDistribution[status] ?? 0) + count;
    }
    return {
      totals: { literatureCount: stats.length, activityCount: 0, totalDurationMinutes: 0 }, statusDistribution,
      warnings: ["AI-ready readingStats is aggregate-only and no longer uses legacy row-level reading activity models."],
      limitations: ["Legacy row-level reading activity schema has been removed.", "Only Literature readingStatus distribution is currently available."],
    };
  }

  async function getAiLiteratureContext(request: { literatureId?: string; outputCandidateId?: string; experimentId?: string; taskId?: string; routeId?: string; projectId?: string; includeArchived?: boolean; limit?: number } = {}): Promise<Row> {
    let entries: Row[];
    // An entry asked for by id is its own source, archived or not.
    let archivedAllowed = request.includeArchived === true;
    if (request.literatureId) {
      const literature = await ports.getLiterature(request.literatureId);
      if (!literature) {
        return {
          contextSummary: "literatures=0 | readingMinutes=0 | relations={}", literatures: [], links: [], linkSummaries: [], warnings: ["Literature AI context source was not found."], partial: true,
          limitations: ["No source context was available.", "PDF, local file bodies, full paths, and full Markdown are not included."],
        };
      }
      entries = [literature];
      archivedAllowed = true;
    } else if (request.outputCandidateId) entries = (await getOutputCandidateLiteratureContext(request.outputCandidateId)).literatures as Row[];
    else if (request.experimentId) entries = (await getExperimentLiteratureContext(request.experimentId)).literatures as Row[];
    // The first scope given wins: task, then route, then project.
    else {
      const scope = request.taskId ? { taskId: request.taskId } : request.routeId ? { routeId: request.routeId } : request.projectId ? { projectId: request.projectId } : {};
      entries = await scopedEntries({ includeArchived: request.includeArchived, ...scope });
    }
    if (!archivedAllowed) entries = entries.filter((literature) => literature.isArchived !== true);
    const raw = typeof request.limit === "number" && request.limit > 0 ? Math.floor(request.limit) : 10;
    const limit = Math.max(1, Math.min(20, raw));
    const chosen = entries.slice(0, limit);
    const contexts = await Promise.all(chosen.map(async (literature) => (await getLiteratureDetailContext(textOf(literature.id)))?.readContext as Row | undefined));
    const readContexts = contexts.filter((context): context is Row => !!context);
    const linked = readContexts.flatMap((context) => ((context.knowledgeDeposit as Row)?.linkedObjects as Row)?.all as Row[] ?? []).slice(0, 20);
    const statsSummary = buildAiReadingStatsSummary(chosen.map((literature) => readingStatsOf([literature])));
    const titles = chosen.map((literature) => cleanContextText(literature.title, 180)).filter(Boolean).slice(0, 5);
    const contextSummary = [
      `literatures=${chosen.length}`, "readingMinutes=0", `relations=${JSON.stringify(relationCounts(linked))}`, `sampleTitles=${titles.length > 0 ? titles.join("; ") : "none"}`,
    ].join(" | ");
    const warnings = [...new Set(readContexts.flatMap((context) => context.warnings as string[]).map((warning) => cleanContextText(warning, 500)!).filter(Boolean))];
    return {
      contextSummary, literatures: readContexts, links: linked, linkSummaries: linked, readingStats: statsSummary, warnings, partial: readContexts.some((context) => context.partial === true),
      limitations: [...new Set([...readContexts.flatMap((context) => context.limitations as string[]), "AI-ready literature context contains whitelisted summaries only.", `Literature collection is limited to ${limit} items.`])],
    };
  }

  return {
    getLiteratureFileRefSummaries,
    getLiteratureDetailContext,
    getProjectLiteratureContext,
    getRouteLiteratureContext: linkedScope("routeId", "route", ["route", "routeNode"]),
    getTaskLiteratureContext: linkedScope("taskId", "task", ["task"]),
    getExperimentLiteratureContext,
    getOutputCandidateLiteratureContext,
    getLiteratureWorkloadOverview,
    buildAiReadingStatsSummary,
    getAiLiteratureContext,
  };
}

export type LiteratureContextService = ReturnType<typeof createLiteratureContextService>;
