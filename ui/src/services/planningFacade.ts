// The window's planning service and page models, over the window's planning repository.
import { planningRepository } from "./authority";
import { PlanningPageModels } from "./planningPageModels";
import { PlanningService } from "./planningService";

export const planningService = new PlanningService(planningRepository);
export const planningPageModels = new PlanningPageModels(planningService);
