// The window's planning service, page models and context services, over the window's planning
// repository and the record collections the research context reads.
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { planningRepository } from "./authority";
import { EntityContextService, type ContextCollection, type ContextRecordReader } from "./entityContextService";
import { PlanningPageModels } from "./planningPageModels";
import { PlanningService } from "./planningService";
import { ResearchContextService } from "./researchContextService";

const readCollection = (name: ContextCollection) => new EntityCollectionRepository(COLLECTIONS[name]).list();

export const planningService = new PlanningService(planningRepository);
const contextReader: ContextRecordReader = { planning: () => planningService.snapshot(), list: readCollection };

export const planningPageModels = new PlanningPageModels(planningService, readCollection);
export const entityContextService = new EntityContextService(contextReader);
export const researchContextService = new ResearchContextService(planningService, contextReader);
