// The window's planning service and page models, over the window's planning repository and the
// record collections the evidence counts read.
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { planningRepository } from "./authority";
import { PlanningPageModels, type EvidenceSources } from "./planningPageModels";
import { PlanningService } from "./planningService";

const list = (name: keyof typeof COLLECTIONS) => new EntityCollectionRepository(COLLECTIONS[name]).list();

async function readEvidence(): Promise<EvidenceSources> {
  const [experiments, experimentRuns, literature, resultItems, findings, outputCandidates, outputGaps, outputs] = await Promise.all([
    list("experiments"), list("experimentRuns"), list("literatures"), list("resultItems"), list("findings"), list("outputCandidates"), list("outputGaps"), list("outputs"),
  ]);
  return { experiments, experimentRuns, literature, resultItems, findings, outputCandidates, outputGaps, outputs };
}

export const planningService = new PlanningService(planningRepository);
export const planningPageModels = new PlanningPageModels(planningService, readEvidence);
