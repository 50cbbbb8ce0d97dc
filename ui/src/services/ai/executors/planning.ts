// Tasks, route nodes and reviews proposed by the assistant, written through the planning service
// the planning pages use.
import { taskCreateExecutor, type StandardResultExecutor } from "../standardResults";
import { failureCode, pick, proposalFields, receiptOf, runCreate, runUpdate, targetOf, writtenRecord } from "./kit";
import type { Row } from "../../../data/row";

interface WriteAnswer {
  data?: Row;
  feedback?: { messages?: { message?: string }[]; errors?: string[]; skipped?: string[] };
}

export interface PlanningWrites {
  getTaskById(id: string): Promise<Row | undefined>;
  updateTask(id: string, patch: Row): Promise<WriteAnswer>;
  getRouteNodeById(id: string): Promise<Row | undefined>;
  createRouteNode(input: Row): Promise<WriteAnswer>;
  updateRouteNode(id: string, patch: Row): Promise<WriteAnswer>;
  getReviewById(id: string): Promise<Row | undefined>;
  createReviewWithTargets(input: Row): Promise<WriteAnswer>;
  updateReview(id: string, patch: Row): Promise<WriteAnswer>;
}

const reasonOf = (answer: WriteAnswer): string | undefined => answer.feedback?.messages?.[0]?.message || answer.feedback?.errors?.[0];

/** The route node as the settlement reads it: always these fifteen keys. */
export const ROUTE_READBACK_KEYS = [
  "id", "projectId", "parentNodeId", "title", "description", "objective", "expectedOutput", "nodeType", "status",
  "startDate", "endDate", "timeLabel", "showInGantt", "resultNote", "updatedAt",
] as const;

const REVIEW_READBACK_KEYS = ["id", "projectId", "title", "reviewType", "periodStart", "periodEnd", "periodLabel", "updatedAt"] as const;

/** The task creation, given only the fields a service may receive. */
export function taskCreateFromProposal(planning: Parameters<typeof taskCreateExecutor>[0]): StandardResultExecutor {
  const create = taskCreateExecutor(planning);
  return async (result, payload, claim) => create(result, proposalFields(result, payload, targetOf(result)), claim);
}

export function taskUpdateExecutor(planning: Pick<PlanningWrites, "getTaskById" | "updateTask">): StandardResultExecutor {
  return async (result, payload) => {
    const target = targetOf(result);
    const code = failureCode("task", "UPDATE");
    const patch = proposalFields(result, payload, target);
    const id = target.entityId!;
    const answer = await runUpdate(code, target, () => planning.getTaskById(id), () => planning.updateTask(id, patch));
    const task = writtenRecord(code, answer.data, reasonOf(answer));
    return receiptOf({ module: "task", entityType: "task", operation: "UPDATE", service: "planningService.updateTask" }, task.id, { ...task });
  };
}

export function routeCreateExecutor(planning: Pick<PlanningWrites, "createRouteNode">): StandardResultExecutor {
  return async (result, payload) => {
    const target = targetOf(result);
    const code = failureCode("route", "CREATE");
    const input = { ...proposalFields(result, payload, target), projectId: target.projectId };
    const answer = await runCreate(code, () => planning.createRouteNode(input));
    const route = writtenRecord(code, answer.data, reasonOf(answer));
    return receiptOf({ module: "route", entityType: "routeNode", operation: "CREATE", service: "planningService.createRouteNode" }, route.id, pick(route, ROUTE_READBACK_KEYS));
  };
}

export function routeUpdateExecutor(planning: Pick<PlanningWrites, "getRouteNodeById" | "updateRouteNode">): StandardResultExecutor {
  return async (result, payload) => {
    const target = targetOf(result);
    const code = failureCode("route", "UPDATE");
    const patch = proposalFields(result, payload, target);
    const id = target.entityId!;
    const answer = await runUpdate(code, target, () => planning.getRouteNodeById(id), () => planning.updateRouteNode(id, patch));
    const route = writtenRecord(code, answer.data, reasonOf(answer));
    return receiptOf({ module: "route", entityType: "routeNode", operation: "UPDATE", service: "planningService.updateRouteNode" }, route.id, pick(route, ROUTE_READBACK_KEYS));
  };
}

/** The review a failure of the review service names as stored (with its links, in one commit) before its content was refused. */
const storedReviewId = (error: unknown): string | undefined => {
  const failure = error as { firstLayerCommitted?: unknown; reviewId?: unknown } | null;
  return failure?.firstLayerCommitted === true && typeof failure.reviewId === "string" ? failure.reviewId : undefined;
};

export function reviewCreateExecutor(planning: Pick<PlanningWrites, "createReviewWithTargets" | "getReviewById">): StandardResultExecutor {
  return async (result, payload) => {
    const target = targetOf(result);
    const code = failureCode("review", "CREATE");
    const input = { ...proposalFields(result, payload, target), projectId: target.projectId };
    // An incomplete manuscript is reported on the answer; the review itself is the proposed effect.
    // Stored without its content, it is still that effect: it settles with what a read of it finds.
    const answer = await runCreate(code, () => planning.createReviewWithTargets(input), (error) => storedReviewId(error) !== undefined).catch(async (error: unknown) => {
      const id = storedReviewId(error);
      const stored = id ? await planning.getReviewById(id).catch(() => undefined) : undefined;
      if (!stored) throw error;
      return { data: stored } as WriteAnswer;
    });
    const review = writtenRecord(code, answer.data, reasonOf(answer));
    return receiptOf({ module: "review", entityType: "review", operation: "CREATE", service: "planningService.createReviewWithTargets" }, review.id, pick(review, REVIEW_READBACK_KEYS));
  };
}

export function reviewUpdateExecutor(planning: Pick<PlanningWrites, "getReviewById" | "updateReview">): StandardResultExecutor {
  return async (result, payload) => {
    const target = targetOf(result);
    const code = failureCode("review", "UPDATE");
    const patch = proposalFields(result, payload, target);
    const id = target.entityId!;
    const answer = await runUpdate(code, target, () => planning.getReviewById(id), () => planning.updateReview(id, patch));
    const review = writtenRecord(code, answer.data, reasonOf(answer));
    // The update answers to this suggestion: the readback names it.
    return receiptOf({ module: "review", entityType: "review", operation: "UPDATE", service: "planningService.updateReview" }, review.id,
      { ...pick(review, REVIEW_READBACK_KEYS), resultCorrelationId: result.id });
  };
}
