// The window's manuscript workspace services over the backend.
import { mountedManuscriptLifecycle } from "../../services/authority";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { managedMarkdownFileClient } from "../../services/markdownFileClient";
import { configuredManagedRoot } from "../windowManuscripts";
import { createGenericManuscriptService } from "../../manuscript/workspace/genericManuscriptService";
import type { Row } from "../../data/row";

export const genericManuscriptService = createGenericManuscriptService({
  assertOwnerWritable: async (ownerType, ownerId) => void (await mountedManuscriptLifecycle.validateFileRefOwner(ownerType, ownerId)),
  readBinding: async (ownerType, ownerId, channel) => ((await manuscriptBindingClient.readIdentityRecords(ownerType, ownerId, channel)) as { binding?: Row | null } | null)?.binding ?? null,
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  managedRoot: configuredManagedRoot,
  readManuscriptFile: (input) => managedMarkdownFileClient.readManuscriptFile(input),
  writeCurrentManuscriptFileAtomic: (input) => managedMarkdownFileClient.writeCurrentManuscriptFileAtomic(input),
});
