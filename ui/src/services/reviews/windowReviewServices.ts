// The window's review services: manuscript provisioning under this window's planning authority,
// path records over the window's file reference service, the restore-side reads and result items.
import { collectionRepository } from "../../data/collections/repository";
import { readReviewStructuredStates } from "../../data/review/structuredState";
import { acquirePlanningOwnerAuthority, planningRepository, releasePlanningOwnerAuthority } from "../authority";
import { fileRefService } from "../windowFileRefService";
import { createReviewFileRefService } from "./reviewFileRefService";
import { readConfiguredManagedRoot } from "../managedRoot";
import { mainlineClient } from "../provisioning/windowMainline";
import { manuscriptBindingService } from "../windowManuscriptBindings";
import { createReviewManagedEntry } from "./reviewManagedEntry";
import { createReviewManuscriptProvisioningService } from "./reviewManuscriptProvisioning";
import { createReviewRestoreQueries } from "./reviewRestore";
import { createReviewResultItems } from "./reviewResultItems";
import { resultItemGenerationService } from "../resultItems/windowResultItemGeneration";

const provisionManagedEntry = createReviewManagedEntry({
  provision: (request) => mainlineClient.provision(request),
  readManagedRoot: readConfiguredManagedRoot,
  hasDefaultManuscript: async (reviewId) =>
    !!(await manuscriptBindingService.resolveIdentity({ ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary" })).binding?.defaultManuscriptFileRefId,
});

export const reviewManuscriptProvisioningService = createReviewManuscriptProvisioningService({
  acquire: acquirePlanningOwnerAuthority,
  release: releasePlanningOwnerAuthority,
  readReviewType: async (reviewId) => (await readReviewStructuredStates([reviewId]))[0]?.reviewType,
  provisionManagedEntry,
});

export const reviewFileRefService = createReviewFileRefService(fileRefService);

export const reviewRestoreQueries = createReviewRestoreQueries({
  readPlanning: () => planningRepository.getPlanningFirstLayerData(),
  listRecycleEntries: () => collectionRepository("recycleEntries").list() as Promise<Record<string, unknown>[]>,
});

export const reviewResultItems = createReviewResultItems({
  readReview: async (reviewId) => (await planningRepository.getPlanningData()).reviews.find((review) => review.id === reviewId && !review.deletedAt),
  generation: resultItemGenerationService,
});
