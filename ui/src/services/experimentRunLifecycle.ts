// The window's experiment metadata lifecycle service, over the window's owner readers, planning
// links and manuscript sessions.
import { createExperimentRunLifecycleService } from "../data/lifecycle/experimentRunLifecycle";
import { windowManuscriptSessions } from "../data/lifecycle/manuscriptSessionTable";
import { ownerLifecycleReaders, planningRepository } from "./authority";

export const experimentRunLifecycleService = createExperimentRunLifecycleService({
  readers: ownerLifecycleReaders,
  readEntityLinks: async () => (await planningRepository.getPlanningFirstLayerData()).entityLinks,
  sessions: windowManuscriptSessions,
});
