// Why the selected entry's manuscripts are closed to writes, when the readiness read says so: the
// entry is archived, or its project is archived, gone or refused without the catalog saying which. The detail then says what is so, not that
// something failed, and says why "打开编辑器" and "AI分析" are disabled.
import type { TextKey } from "../../i18n/types";
import { NOT_WRITABLE_REFUSALS, notWritableBlocker } from "../../data/authority/notWritable";
import { isArchivedProject } from "../../services/planningService";
import type { Catalog, ManagementDetail } from "./literatureModel";

export type ReadOnlyReason = "entryArchived" | "projectArchived" | "entryAndProjectArchived" | "projectGone" | "projectUnwritable";

export function readOnlyReasonOf(detail: ManagementDetail | undefined, catalog: Catalog): ReadOnlyReason | undefined {
  const code = notWritableBlocker(detail?.detailContext?.provisioningReadiness);
  if (!detail || !code) return undefined;
  if (code === NOT_WRITABLE_REFUSALS.ownerArchived) return "entryArchived";
  // From here the refusal is the project's: it takes no writes whatever the catalog can tell.
  const relation = detail.projectRelation;
  if (relation.status === "orphaned") return "projectGone";
  // A catalog that could not be read cannot tell an archived project from a deleted one.
  if (relation.status !== "ready" || catalog.status !== "ready") return "projectUnwritable";
  const project = catalog.projects.find((candidate) => candidate.id === relation.projectId);
  if (!project || !isArchivedProject(project)) return "projectUnwritable";
  // The authority checks the project before the entry, so an archived entry is told by its row.
  return detail.baseLiterature.isArchived === true ? "entryAndProjectArchived" : "projectArchived";
}

/** A result item drawn from an entry whose project takes no writes would be stored in that project. */
export const closesGeneration = (reason: ReadOnlyReason | undefined): boolean => reason !== undefined && reason !== "entryArchived";

const READ_ONLY_NOTICE: Partial<Record<ReadOnlyReason, TextKey>> = {
  entryArchived: "literatureArchivedNotice",
  projectArchived: "literatureProjectArchivedNotice",
  entryAndProjectArchived: "literatureEntryAndProjectArchivedNotice",
};

/**
 * The detail's notice for an archived entry or one of an archived project, in place of the generic
 * one. A gone or unreadable project keeps the relation's own notice, which already says so.
 */
export function readOnlyNoticeKey(detail: ManagementDetail | undefined, reason: ReadOnlyReason | undefined): TextKey | undefined {
  const relation = detail?.projectRelation.status;
  if (!reason || relation === "orphaned" || relation === "unavailable") return undefined;
  return READ_ONLY_NOTICE[reason];
}

/** Why a card's "打开编辑器" and "AI分析" are disabled. */
export const READ_ONLY_ACTIONS: Record<ReadOnlyReason, TextKey> = {
  entryArchived: "literatureArchivedActions",
  projectArchived: "literatureProjectArchivedActions",
  entryAndProjectArchived: "literatureEntryAndProjectArchivedActions",
  projectGone: "literatureProjectGoneActions",
  projectUnwritable: "literatureProjectUnwritableActions",
};
