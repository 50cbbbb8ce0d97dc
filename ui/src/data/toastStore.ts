// The single business-operation toast at the top right: object, action and result of a write.
import { subscribeRefreshEvents, type RefreshEvent } from "./refreshEvents";

export type ToastAction = "create" | "update" | "delete";
export type ToastResult = "success" | "failure";

export interface BusinessToast {
  objectType: string;
  action: ToastAction;
  result: ToastResult;
  id: string;
  createdAt: string;
}

let current: BusinessToast | undefined;
let counter = 0;
const listeners = new Set<() => void>();

export const getCurrentToast = (): BusinessToast | undefined => current;

export function subscribeToast(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

const notify = () => listeners.forEach((listener) => listener());

/** A failure stays until dismissed: while one is shown, later toasts are dropped. */
export function publishToast(toast: Pick<BusinessToast, "objectType" | "action" | "result">): BusinessToast | undefined {
  if (current?.result === "failure") return undefined;
  counter += 1;
  current = { ...toast, id: `business-operation-toast-${counter}`, createdAt: new Date().toISOString() };
  notify();
  return current;
}

export function dismissToast(id: string): void {
  if (current?.id !== id) return;
  current = undefined;
  notify();
}

export const OBJECT_LABELS: Record<string, [string, string]> = {
  project: ["课题", "Project"],
  researcherProfile: ["研究者档案", "Researcher profile"],
  route: ["路线", "Route"],
  task: ["任务", "Task"],
  review: ["复盘", "Review"],
  experiment: ["实验", "Experiment"],
  experimentRun: ["实验运行", "Experiment run"],
  literature: ["文献", "Literature"],
  resultItem: ["结果资产", "Result asset"],
  finding: ["关键发现", "Finding"],
  outputCandidate: ["候选成果", "Output candidate"],
  outputGap: ["成果缺口", "Output gap"],
  researchOutput: ["正式成果", "Research output"],
};
export const ACTION_LABELS: Record<ToastAction, [string, string]> = { create: ["创建", "Create"], update: ["修改", "Update"], delete: ["删除", "Delete"] };
export const RESULT_LABELS: Record<ToastResult, [string, string]> = { success: ["成功", "Succeeded"], failure: ["失败", "Failed"] };

export function toastText(toast: Pick<BusinessToast, "objectType" | "action" | "result">, zh: boolean): string {
  const pick = (pair: [string, string] | undefined, fallback: string) => (pair ? pair[zh ? 0 : 1] : fallback);
  return [pick(OBJECT_LABELS[toast.objectType], toast.objectType), pick(ACTION_LABELS[toast.action], toast.action), pick(RESULT_LABELS[toast.result], toast.result)].join(" · ");
}

const CREATE = "planning.createProject planning.createRouteNode planning.createTask planning.createReview planning.createReviewWithTargets experiment.createExperiment experimentRun.createExperimentRun literature.createLiterature outputConversion.createResultItem outputConversion.createFinding outputConversion.createOutputCandidate outputConversion.createOutputGap outputConversion.createOutputGapForDeposition output.createResearchOutput output.resultItem.create output.finding.create output.outputCandidate.create output.outputGap.create output.researchOutput.create";
const UPDATE = "planning.updateProject planning.updateRouteNode planning.updateTask planning.completeTask planning.reopenTask planning.postponeTask planning.updateReview researcherProfile.updateResearcherProfile researcherProfile.update experiment.updateExperiment experimentRun.updateExperimentRun literature.updateLiterature outputConversion.updateResultItem outputConversion.updateFinding outputConversion.updateOutputCandidate outputConversion.updateOutputGap output.updateResearchOutput output.resultItem.edit output.finding.edit output.outputCandidate.edit output.outputGap.edit output.researchOutput.edit";
const DELETE = "planning.deleteProject planning.deleteRouteNode planning.deleteTask review.softDelete experiment.deleteExperiment.safe experimentRun.deleteExperimentRun.safe literature.deleteLiterature literature.delete output.lifecycle.softDelete output.resultItem.softDelete output.finding.softDelete output.outputCandidate.softDelete output.outputGap.softDelete output.researchOutput.softDelete";

function objectTypeOf(operation: string): string[] {
  if (operation === "output.lifecycle.softDelete") return ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"];
  const lower = operation.toLowerCase();
  const order: [string, string][] = [
    ["researcherprofile", "researcherProfile"], ["experimentrun", "experimentRun"], ["routenode", "route"], ["resultitem", "resultItem"],
    ["outputcandidate", "outputCandidate"], ["outputgap", "outputGap"], ["finding", "finding"], ["researchoutput", "researchOutput"],
    ["project", "project"], ["task", "task"], ["review", "review"], ["experiment", "experiment"], ["literature", "literature"],
  ];
  return order.filter(([needle]) => lower.includes(needle)).slice(0, 1).map(([, type]) => type);
}

export interface FormalCrudRow {
  action: ToastAction;
  objectTypes: string[];
}

export const FORMAL_CRUD_OPERATIONS: ReadonlyMap<string, FormalCrudRow> = new Map(
  ([["create", CREATE], ["update", UPDATE], ["delete", DELETE]] as const).flatMap(([action, names]) =>
    names.split(" ").map((name): [string, FormalCrudRow] => [name, { action, objectTypes: objectTypeOf(name) }]),
  ),
);

/** Operations whose clean success the toast logic alone presents; their success messages are not listed. */
export function isToastPresentedSuccess(operation: string | undefined): boolean {
  const row = operation ? FORMAL_CRUD_OPERATIONS.get(operation) : undefined;
  return !!row && row.objectTypes.length === 1 && operation !== "researcherProfile.update";
}

// Raw entity types that name a toast object type under another name.
const OBJECT_TYPE_OF_ENTITY: Record<string, string> = { routeNode: "route", output: "researchOutput" };
const objectTypeOfEntity = (type: string | undefined): string | undefined => (type ? OBJECT_TYPE_OF_ENTITY[type] ?? type : undefined);

export interface DerivedToast {
  objectType: string;
  action: ToastAction;
  result: ToastResult;
}

/** The toast a write or event derives: only formal operations reported by a service write. */
export function deriveToast(
  source: string,
  operation: string | undefined,
  status: string | undefined,
  entities: readonly { type: string; relation?: string }[],
): DerivedToast | undefined {
  const row = operation ? FORMAL_CRUD_OPERATIONS.get(operation) : undefined;
  if (source !== "service.write" || !row || !["success", "partial", "error"].includes(status ?? "")) return undefined;
  if (status !== "success") {
    const single = entities.length === 1 ? objectTypeOfEntity(entities[0]?.type) : undefined;
    const objectType = row.objectTypes.length === 1 ? row.objectTypes[0] : row.objectTypes.find((type) => type === single);
    return objectType ? { objectType, action: row.action, result: "failure" } : undefined;
  }
  const relation = { create: "created", update: "updated", delete: "deleted" }[row.action];
  const matching = entities.filter((entity) => entity.relation === relation);
  if (matching.length !== 1) return undefined;
  const type = objectTypeOfEntity(matching[0]?.type);
  return type && row.objectTypes.includes(type) ? { objectType: type, action: row.action, result: "success" } : undefined;
}

/** What the feed shows for one refresh event: every derived toast but a clean formal success. */
export function toastOfRefreshEvent(event: RefreshEvent): DerivedToast | undefined {
  const toast = deriveToast(event.source, event.operation, event.writeFeedbackStatus, event.affectedEntities);
  const clean = event.errors.length === 0 && event.warnings.length === 0 && event.skipped.length === 0;
  return toast && !(toast.result === "success" && clean) ? toast : undefined;
}

let feedHolders = 0;
let feed: { unsubscribe: () => void } | undefined;

/** Takes a reference on the toast feed over the refresh events; the returned function releases it. */
export function retainToastFeed(): () => void {
  feedHolders += 1;
  feed ??= subscribeRefreshEvents((event) => {
    const toast = toastOfRefreshEvent(event);
    if (toast) publishToast(toast);
  });
  let released = false;
  return () => {
    if (released) return;
    released = true;
    feedHolders -= 1;
    if (feedHolders > 0) return;
    feed?.unsubscribe();
    feed = undefined;
  };
}
