// The source reader of the window's outputs: reviews come from the planning facade, other sources from their collections.
import { planningService } from "./planningFacade";
import { collectionSourceReader } from "./outputSourceLinkService";

export const readSource = collectionSourceReader((id) => planningService.getReviewById(id));
