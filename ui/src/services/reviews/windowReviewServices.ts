// The window's review services: manuscript provisioning under this window's planning authority,
// path records over the window's file reference service, and the restore-side reads.
import { collectionRepository } from "../../data/collections/repository";
import { readReviewStructuredStates } from "../../data/review/structuredState";
import { acquirePlanningOwnerAuthority, planningRepository, releasePlanningOwnerAuthority } from "../authority";
import { fileRefService } from "../windowFileRefService";
import { createReviewFileRefService } from "./reviewFileRefService";
import { createReviewManuscriptProvisioningService, mainlineNotConnected, type ReviewProvisioningPorts } from "./reviewManuscriptProvisioning";
import { createReviewRestoreQueries } from "./reviewRestore";

let mainline: Pick<ReviewProvisioningPorts, "provisionManagedEntry"> = mainlineNotConnected;

/** Plugs the manuscript mainline client in; until then provisioning answers that it is not connected. */
export function connectReviewMainline(port: Pick<ReviewProvisioningPorts, "provisionManagedEntry">): void {
  mainline = port;
}

export const reviewManuscriptProvisioningService = createReviewManuscriptProvisioningService({
  acquire: acquirePlanningOwnerAuthority,
  release: releasePlanningOwnerAuthority,
  readReviewType: async (reviewId) => (await readReviewStructuredStates([reviewId]))[0]?.reviewType,
  provisionManagedEntry: (request) => mainline.provisionManagedEntry(request),
});

export const reviewFileRefService = createReviewFileRefService(fileRefService);

export const reviewRestoreQueries = createReviewRestoreQueries({
  readPlanning: () => planningRepository.getPlanningFirstLayerData(),
  listRecycleEntries: () => collectionRepository("recycleEntries").list() as Promise<Record<string, unknown>[]>,
});
