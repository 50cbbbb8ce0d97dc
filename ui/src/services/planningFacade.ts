// The window's planning service, page models and context services, over the window's planning
// repository and the record collections the research context reads.
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { collectionRepository } from "../data/collections/repository";
import { getEffectiveDataSourceMode } from "../data/dataSourceMode";
import { nowIso } from "../data/clock";
import { newId } from "../data/ids";
import { hasBridge } from "../bridge/bridge";
import { acquirePlanningOwnerAuthority, planningRepository, releasePlanningOwnerAuthority } from "./authority";
import { ReviewDeleteSafetyService } from "./reviewDeleteSafety";
import { createReviewLifecycleClient } from "./reviewLifecycleClient";
import { EntityContextService, type ContextCollection, type ContextRecordReader } from "./entityContextService";
import { PlanningPageModels } from "./planningPageModels";
import { PlanningService } from "./planningService";
import { ResearchContextService } from "./researchContextService";
import { reviewManuscriptProvisioningService } from "./reviews/windowReviewServices";

const readCollection = (name: ContextCollection) => new EntityCollectionRepository(COLLECTIONS[name]).list();

const durableStore = () => hasBridge() && getEffectiveDataSourceMode() === "sqlite";
const recycleEntries = () => collectionRepository("recycleEntries");

export const reviewLifecycleClient = createReviewLifecycleClient(durableStore);
export const reviewDeleteSafetyService = new ReviewDeleteSafetyService({
  client: reviewLifecycleClient,
  repository: planningRepository,
  authority: { acquire: acquirePlanningOwnerAuthority, release: releasePlanningOwnerAuthority },
  readRecycleEntry: (id) => recycleEntries().getById(id) as Promise<Record<string, unknown> | undefined>,
  listRecycleEntries: () => recycleEntries().list() as Promise<Record<string, unknown>[]>,
  listReviewFileRefs: async (reviewId) =>
    ((await collectionRepository("fileRefs").list()) as Record<string, unknown>[]).filter((ref) => ref.ownerType === "review" && ref.ownerId === reviewId),
  durableStore,
  now: nowIso,
  newActionId: () => newId("review-lifecycle-action"),
});

export const planningService = new PlanningService(planningRepository, nowIso, { deleteSafety: reviewDeleteSafetyService, manuscripts: reviewManuscriptProvisioningService });
const contextReader: ContextRecordReader = { planning: () => planningService.snapshot(), list: readCollection };

export const planningPageModels = new PlanningPageModels(planningService, readCollection);
export const entityContextService = new EntityContextService(contextReader);
export const researchContextService = new ResearchContextService(planningService, contextReader);
