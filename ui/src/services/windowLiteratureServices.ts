// The window's literature services over the generic collections, the planning service, the
// entity reference resolver and this window's manuscript sessions.
import { applyRecordWrites } from "../data/collections/recordWrites";
import { collectionRepository } from "../data/collections/repository";
import { windowManuscriptSessions } from "../data/lifecycle/manuscriptSessionTable";
import { closeOwnerCleanSessions } from "../data/lifecycle/sessionRegistry";
import { publishWriteFeedback } from "../data/refreshEvents";
import { mountedManuscriptLifecycle } from "./authority";
import { resolveEntityReference } from "./entityLinkService";
import { createLiteratureLinkService } from "./literatureLinkService";
import { createLiteratureService, type LiteratureRecord } from "./literatureService";
import { planningService } from "./planningFacade";
import { literatureManuscriptService } from "./windowLiteratureManuscripts";
import type { Row } from "../data/row";

const literatures = collectionRepository<LiteratureRecord>("literatures");
const links = collectionRepository<Row & { id: string; createdAt: string; updatedAt: string }>("literatureLinks");
const publish = (feedback: Parameters<typeof publishWriteFeedback>[0]) => publishWriteFeedback(feedback);

const records = createLiteratureService({
  literatures,
  projects: () => planningService.queryProjects({ includeArchived: true }) as Promise<Row[]>,
  provision: (id) => literatureManuscriptService.ensureProvisioned(id),
  lifecycleDecision: (literatureId, channel) => mountedManuscriptLifecycle.resolveMountedManuscriptLifecycleDecision({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel }),
  closeCleanSessions: (literatureId) => closeOwnerCleanSessions(windowManuscriptSessions, "literature", literatureId),
  applyWrites: applyRecordWrites,
  publish,
});

const linkService = createLiteratureLinkService({
  links,
  getLiterature: (id) => literatures.getById(id),
  resolveTarget: (targetType, targetId) => resolveEntityReference({ targetType, targetId }),
  applyWrites: applyRecordWrites,
  publish,
});

export const literatureService = {
  ...records,
  ...linkService,
  /** The entry with its live links; undefined for an unknown or deleted entry. */
  getLiteratureBundle: async (id: string) => {
    const literature = await literatures.getById(id);
    return literature ? { literature, links: await linkService.getLinksByLiterature(id) } : undefined;
  },
};
