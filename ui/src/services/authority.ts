// The window's one planning authority port, over the planning envelope store.
import { PlanningAuthorityPort } from "../data/authority/planningAuthority";
import { planningEnvelopeStore } from "../data/planning/envelope";

export const planningAuthorityPort = new PlanningAuthorityPort({
  readEnvelope: () => planningEnvelopeStore.readEnvelope(),
  now: () => performance.now(),
});
