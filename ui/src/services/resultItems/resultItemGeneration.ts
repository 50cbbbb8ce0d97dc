// Result items drawn from a literature entry's reading outline or project notes, or from a review:
// the draft the user edits (local paths redacted, snapshots bounded) and the confirmed create of the
// item with its primary source link, stored together.
import { cutText, isBlank, trimWhiteSpace } from "../../data/paths/text";
import { cleanText, redactLocalPaths } from "../localPathRedaction";
import { authorNames, outlineTexts, textOf } from "../literatureRecords";
import { createPrimaryLinkedResultItem, type PrimaryLinkedItemPorts } from "./primaryLinkedItem";
import type { Row } from "../../data/row";

export type ResultItemTrigger = "literatureOutline" | "literatureProjectNote" | "review";

export interface GeneratedResultItemDraft {
  trigger: ResultItemTrigger;
  sourceType: "literature" | "review";
  sourceId: string;
  sourceTitle: string;
  projectId: string;
  resultItemTitle: string;
  summary: string;
  structuredSummary: Row;
  sourceSummarySnapshot: string;
  sourceNote: string;
  resultType: "document" | "text";
  duplicateHint?: string;
}

export interface ResultItemGenerationPorts extends PrimaryLinkedItemPorts {
  countResultItemsUsingSource(sourceType: string, sourceId: string): Promise<number>;
}

/** The person's confirmation. */
export interface GenerationOptions {
  confirmedByUser?: boolean;
}

export const SNAPSHOT_LIMIT = 900;
export const TRIGGER_FIELD_NAME = "literatureReviewOutputGenerationTrigger";

const title = (value: unknown): string => cleanText(value, { collapse: true });
const bounded = (value: string): string => cutText(trimWhiteSpace(redactLocalPaths(value)), SNAPSHOT_LIMIT);
const lines = (values: readonly (string | undefined)[]): string => values.filter((line): line is string => !!line && !isBlank(line)).join("\n");
const labelled = (label: string, value: unknown): string | undefined => (isBlank(textOf(value)) ? undefined : `${label}${trimWhiteSpace(textOf(value))}`);

async function duplicateHint(ports: ResultItemGenerationPorts, sourceType: string, sourceId: string): Promise<string | undefined> {
  const count = await ports.countResultItemsUsingSource(sourceType, sourceId);
  return count > 0 ? `Existing ResultItem records already use this ${sourceType} source: ${count}.` : undefined;
}

/**
 * The literature entry a draft is built from. Its outline comes from the record itself: the
 * detail's outline is a display text whose paths already read "[local path redacted]".
 */
export interface LiteratureDraftSource {
  literature: Row;
}

async function literatureDraft(source: LiteratureDraftSource | null | undefined, trigger: "literatureOutline" | "literatureProjectNote", ports: ResultItemGenerationPorts): Promise<GeneratedResultItemDraft> {
  const literature = source?.literature;
  if (!literature) throw new Error("Literature was not found.");
  const projectId = trimWhiteSpace(textOf(literature.primaryProjectId));
  if (projectId === "") throw new Error("Cannot determine a project for this literature-generated ResultItem.");
  const sourceTitle = title(literature.title);
  const outline = { abstract: textOf(literature.abstract), ...outlineTexts(literature) } as Row;
  const [heading, note] = trigger === "literatureOutline" ? ["文献纲要结果：", "来源于文献纲要："] : ["专属课题笔记结果：", "来源于文献专属课题笔记："];
  const sourceId = String(literature.id);
  return {
    trigger, sourceType: "literature", sourceId, sourceTitle, projectId,
    resultItemTitle: title(`${heading}${sourceTitle}`), summary: "", structuredSummary: {},
    sourceSummarySnapshot: bounded(lines([
      labelled("作者：", authorNames(literature).join(", ")), labelled("年份：", literature.year), labelled("来源期刊/会议：", literature.venue),
      labelled("阅读状态：", literature.readingStatus), textOf(outline.abstract), textOf(outline.researchProblem), textOf(outline.methodOverview), textOf(outline.mainConclusion),
    ])),
    sourceNote: bounded(`${note}${sourceTitle}`), resultType: "document",
    ...(await duplicateHint(ports, "literature", sourceId).then((hint) => (hint ? { duplicateHint: hint } : {}))),
  };
}

export function createResultItemGenerationService(ports: ResultItemGenerationPorts) {
  async function buildReviewResultItemDraft(review: Row | null | undefined): Promise<GeneratedResultItemDraft> {
    if (!review) throw new Error("Review was not found.");
    const projectId = trimWhiteSpace(textOf(review.projectId));
    if (projectId === "") throw new Error("Cannot determine a project for this review-generated ResultItem.");
    const sourceTitle = title(review.title);
    const sections = (Array.isArray(review.outlineSections) ? (review.outlineSections as Row[]) : [])
      .filter((section) => !isBlank(textOf(section?.content)))
      .slice(0, 4)
      .map((section) => `${textOf(section.key)}: ${trimWhiteSpace(textOf(section.content))}`);
    const range = isBlank(textOf(review.periodStart)) && isBlank(textOf(review.periodEnd)) ? undefined : `日期范围：${textOf(review.periodStart)} - ${textOf(review.periodEnd)}`;
    const sourceId = String(review.id);
    return {
      trigger: "review", sourceType: "review", sourceId, sourceTitle, projectId,
      resultItemTitle: title(`复盘结果：${sourceTitle}`), summary: "", structuredSummary: {},
      sourceSummarySnapshot: bounded(lines([labelled("复盘类型：", review.reviewType), labelled("周期：", review.periodLabel), range, ...sections])),
      sourceNote: bounded(`来源于复盘：${sourceTitle}`), resultType: "text",
      ...(await duplicateHint(ports, "review", sourceId).then((hint) => (hint ? { duplicateHint: hint } : {}))),
    };
  }

  async function createFromDraft(draft: GeneratedResultItemDraft, options: GenerationOptions): Promise<{ resultItem: Row; sourceLink: Row }> {
    if (options.confirmedByUser !== true) throw new Error("User confirmation is required before creating a ResultItem.");
    const itemTitle = title(draft.resultItemTitle);
    if (itemTitle === "") throw new Error("结果项标题不能为空。");
    const sourceTitle = title(draft.sourceTitle);
    const item = {
      projectId: draft.projectId, sourceType: draft.sourceType, sourceId: draft.sourceId, title: itemTitle, resultType: draft.resultType, status: "pending_review",
      structuredSummary: draft.structuredSummary ?? {}, summary: trimWhiteSpace(redactLocalPaths(draft.summary ?? "")), tags: [],
      customFields: [{ id: `literature-review-output-generation:${TRIGGER_FIELD_NAME}`, name: TRIGGER_FIELD_NAME, value: draft.trigger, valueType: "text", group: "outputGeneration" }],
    };
    const linkOf = (itemId: string): Row => ({
      projectId: draft.projectId, ownerType: "resultItem", ownerId: itemId, sourceType: draft.sourceType, sourceId: draft.sourceId, relationType: "primary",
      sourceTitleSnapshot: sourceTitle, sourceSummarySnapshot: bounded(draft.sourceSummarySnapshot ?? ""), sourceNote: bounded(draft.sourceNote ?? ""),
    });
    return createPrimaryLinkedResultItem(ports, item, linkOf);
  }

  return {
    buildLiteratureOutlineResultItemDraft: (source: LiteratureDraftSource | null | undefined) => literatureDraft(source, "literatureOutline", ports),
    buildLiteratureProjectNoteResultItemDraft: (source: LiteratureDraftSource | null | undefined) => literatureDraft(source, "literatureProjectNote", ports),
    buildReviewResultItemDraft,
    createResultItemFromLiteratureOutline: (draft: GeneratedResultItemDraft, options: GenerationOptions) => createFromDraft({ ...draft, trigger: "literatureOutline" }, options),
    createResultItemFromLiteratureProjectNote: (draft: GeneratedResultItemDraft, options: GenerationOptions) => createFromDraft({ ...draft, trigger: "literatureProjectNote" }, options),
    createResultItemFromReview: (draft: GeneratedResultItemDraft, options: GenerationOptions) => createFromDraft({ ...draft, trigger: "review" }, options),
  };
}

export type ResultItemGenerationService = ReturnType<typeof createResultItemGenerationService>;

