// What a suggestion card says about the change it proposes: the kind of record, what is done to it,
// and its fields by the names the pages use, in either language.
import { OBJECT_LABELS } from "../../data/toastStore";
import type { ThreadStandardResult } from "../../services/ai/conversationSnapshot";

type Pair = readonly [string, string];
type Pick = (zh: string, en: string) => string;

const ACTION_LABELS: Record<string, Pair> = {
  CREATE: ["新建", "New"],
  UPDATE: ["修改", "Update"],
  DELETE_SUGGESTION: ["删除建议", "Suggested deletion"],
  NEW_MANUSCRIPT: ["新文稿", "New manuscript"],
};

/** Record fields a suggestion's payload carries, by the names the records store them under. */
const FIELD_LABELS: Record<string, Pair> = {
  title: ["标题", "Title"],
  name: ["名称", "Name"],
  description: ["说明", "Description"],
  summary: ["摘要", "Summary"],
  brief: ["简介", "Brief"],
  status: ["状态", "Status"],
  priority: ["优先级", "Priority"],
  taskType: ["任务类型", "Task type"],
  acceptanceCriteria: ["完成标准", "Acceptance criteria"],
  completionNote: ["完成总结", "Completion note"],
  objective: ["目标", "Objective"],
  expectedOutput: ["预期产出", "Expected output"],
  nodeType: ["节点类型", "Node type"],
  resultNote: ["结果备注", "Result note"],
  startDate: ["开始日期", "Start date"],
  endDate: ["结束日期", "End date"],
  dueDate: ["截止日期", "Due date"],
  timeLabel: ["时间标签", "Time label"],
  showInGantt: ["在甘特图中显示", "Show in Gantt"],
  reviewType: ["复盘类型", "Review type"],
  periodStart: ["周期开始", "Period start"],
  periodEnd: ["周期结束", "Period end"],
  periodLabel: ["周期", "Period"],
  purposeAndQuestion: ["实验目的与问题", "Purpose and question"],
  conditionSummary: ["条件摘要", "Condition summary"],
  variableParameterSummary: ["变量与参数摘要", "Variables and parameters"],
  methodSummary: ["方法摘要", "Method summary"],
  resultSummary: ["结果摘要", "Result summary"],
  conclusionAndNextSteps: ["结论与下一步", "Conclusion and next steps"],
  conclusion: ["结论", "Conclusion"],
  other: ["其他", "Other"],
  summaryOther: ["其他", "Other"],
  problemNotes: ["问题记录", "Problem notes"],
  nextAction: ["下一步", "Next action"],
  runLabel: ["运行标签", "Run label"],
  startedAt: ["开始时间", "Started at"],
  completedAt: ["完成时间", "Completed at"],
  rating: ["评级", "Rating"],
  tags: ["标签", "Tags"],
  authors: ["作者", "Authors"],
  year: ["年份", "Year"],
  venue: ["期刊/会议", "Venue"],
  publicationType: ["文献类型", "Publication type"],
  abstract: ["摘要", "Abstract"],
  keywords: ["关键词", "Keywords"],
  doi: ["DOI", "DOI"],
  url: ["链接", "URL"],
  readingStatus: ["阅读状态", "Reading status"],
  importance: ["重要程度", "Importance"],
  outputName: ["成果名称", "Output name"],
  outputType: ["成果类型", "Output type"],
  resultType: ["结果类型", "Result type"],
  findingType: ["发现类型", "Finding type"],
  candidateType: ["候选类型", "Candidate type"],
  gapType: ["缺口类型", "Gap type"],
  confidence: ["置信度", "Confidence"],
  maturity: ["成熟度", "Maturity"],
  value: ["数值", "Value"],
  unit: ["单位", "Unit"],
  channel: ["文稿通道", "Manuscript channel"],
  body: ["正文", "Body"],
};

const FIELD_ORDER = new Map(Object.keys(FIELD_LABELS).map((key, index) => [key, index]));

/** The fields in the order of the table above (the title first), fields it does not name after them. */
export function inFieldOrder<T>(entries: readonly (readonly [string, T])[]): (readonly [string, T])[] {
  const rank = (key: string) => FIELD_ORDER.get(key) ?? FIELD_ORDER.size;
  return [...entries].sort((a, b) => rank(a[0]) - rank(b[0]));
}

/** "conditionSummary" → "Condition summary", for a field the table does not name. */
const spelledOut = (key: string): string => {
  const words = key.replace(/[_-]+/g, " ").replace(/([a-z0-9])([A-Z])/g, "$1 $2").trim().toLowerCase();
  return words === "" ? key : words[0]!.toUpperCase() + words.slice(1);
};

export function fieldLabel(pick: Pick, key: string): string {
  const pair = FIELD_LABELS[key];
  return pair ? pick(pair[0], pair[1]) : pick(key, spelledOut(key));
}

export function actionLabel(pick: Pick, action: string): string {
  const pair = ACTION_LABELS[action];
  return pair ? pick(pair[0], pair[1]) : action;
}

/** The module of the record a suggestion acts on, and that record's id unless it is to be created. */
export function resultTarget(result: ThreadStandardResult): { module: string; projectId: string; entityId?: string } {
  const raw = (result.target && typeof result.target === "object" && !Array.isArray(result.target) ? result.target : {}) as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const entityId = result.action === "CREATE" ? "" : text(raw.entityId);
  return { module: text(raw.module) || text(raw.entityType), projectId: text(raw.projectId), ...(entityId ? { entityId } : {}) };
}

export function kindLabel(pick: Pick, module: string): string {
  const pair = OBJECT_LABELS[module] ?? (module === "routeNode" ? OBJECT_LABELS.route : undefined);
  return pair ? pick(pair[0], pair[1]) : module;
}

/** The builder's object type a record module is listed under. */
export const objectTypeOf = (module: string): string => (module === "experimentRun" ? "run" : module === "routeNode" ? "route" : module);
