// The window's output manuscript service: the mainline client, this window's records and planning
// snapshot, the managed root and the binding service.
import { publishServiceWrite } from "../data/refreshEvents";
import { readOwnerRecord, readPlanningProject } from "./authority";
import { readConfiguredManagedRoot } from "./managedRoot";
import { createOutputManuscriptService } from "./outputManuscript";
import { mainlineClient } from "./provisioning/windowMainline";
import { manuscriptBindingService } from "./windowManuscriptBindings";

export const { ensureOutputManuscript } = createOutputManuscriptService({
  provision: (request) => mainlineClient.provision(request),
  readOwner: readOwnerRecord,
  readProject: readPlanningProject,
  readManagedRoot: readConfiguredManagedRoot,
  hasDefaultManuscript: async (layer, id) => !!(await manuscriptBindingService.resolveIdentity({ ownerType: layer, ownerId: id })).binding?.defaultManuscriptFileRefId,
  publish: (feedback) => publishServiceWrite(feedback) ?? feedback,
});
