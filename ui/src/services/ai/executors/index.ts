// Every record executor of the assistant's suggestions, by "module/action" of their target, over the
// services the pages use.
import type { StandardResultExecutor } from "../standardResults";
import type { taskCreateExecutor } from "../standardResults";
import {
  experimentCreateExecutor, experimentRunCreateExecutor, experimentRunUpdateExecutor, experimentUpdateExecutor, type ConversationResults, type ExperimentRunWrites, type ExperimentWrites,
} from "./experiments";
import { literatureExecutor, type LiteratureWrites } from "./literature";
import { withManuscriptEffects } from "./manuscriptEffects";
import { NEW_MANUSCRIPT_ADAPTERS, newManuscriptExecutor, type NewManuscriptPorts } from "./manuscripts";
import { outputExecutor, type OutputWrites } from "./outputs";
import { quickCandidateExecutor } from "./quickCandidates";
import { reviewCreateExecutor, reviewUpdateExecutor, routeCreateExecutor, routeUpdateExecutor, taskCreateFromProposal, taskUpdateExecutor, type PlanningWrites } from "./planning";
import { OUTPUT_LAYERS } from "../../outputLayers";

export interface ExecutorServices {
  planning: PlanningWrites & Parameters<typeof taskCreateExecutor>[0];
  outputs: OutputWrites;
  experiments: ExperimentWrites;
  experimentRuns: ExperimentRunWrites;
  literature: LiteratureWrites;
  /** The conversation's results, for a run whose experiment was proposed in the same answer. */
  conversationResults?: ConversationResults;
  /** The save-as road that writes a suggested new manuscript; without it none is executed. */
  manuscripts?: NewManuscriptPorts;
}

export function recordExecutors(services: ExecutorServices): Record<string, StandardResultExecutor> {
  const { planning, experiments, experimentRuns, literature } = services;
  const executors: Record<string, StandardResultExecutor> = {
    "task/CREATE": taskCreateFromProposal(planning),
    "task/UPDATE": taskUpdateExecutor(planning),
    "route/CREATE": routeCreateExecutor(planning),
    "route/UPDATE": routeUpdateExecutor(planning),
    "review/CREATE": reviewCreateExecutor(planning),
    "review/UPDATE": reviewUpdateExecutor(planning),
    "experiment/CREATE": experimentCreateExecutor(experiments),
    "experiment/UPDATE": experimentUpdateExecutor(experiments),
    "experimentRun/CREATE": experimentRunCreateExecutor(experimentRuns, services.conversationResults),
    "experimentRun/UPDATE": experimentRunUpdateExecutor(experimentRuns),
    "literature/CREATE": literatureExecutor("CREATE", literature),
    "literature/UPDATE": literatureExecutor("UPDATE", literature),
  };
  for (const layer of OUTPUT_LAYERS) {
    executors[`${layer}/CREATE`] = outputExecutor(layer, "CREATE", services.outputs[layer]);
    executors[`${layer}/UPDATE`] = outputExecutor(layer, "UPDATE", services.outputs[layer]);
  }
  const manuscripts = services.manuscripts;
  if (manuscripts) {
    // A record suggestion may also ask for new manuscripts of its record.
    for (const [key, executor] of Object.entries(executors)) executors[key] = withManuscriptEffects(executor, manuscripts);
    for (const module of Object.keys(NEW_MANUSCRIPT_ADAPTERS)) executors[`${module}/NEW_MANUSCRIPT`] = newManuscriptExecutor(module, manuscripts);
    // An output record's new manuscript comes only from a quick analysis of it.
    for (const layer of OUTPUT_LAYERS) executors[`${layer}/NEW_MANUSCRIPT`] = quickCandidateExecutor(layer, manuscripts);
  }
  return executors;
}
