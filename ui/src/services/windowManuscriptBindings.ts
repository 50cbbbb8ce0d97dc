// The window's manuscript binding service over the binding commands and this window's owner guard.
import { mountedManuscriptLifecycle } from "./authority";
import { manuscriptBindingClient } from "./fileRefRepository";
import { createManuscriptBindingService } from "./manuscriptBindingService";

export const manuscriptBindingService = createManuscriptBindingService({
  read: manuscriptBindingClient.readIdentityRecords,
  write: manuscriptBindingClient.writeBinding,
  isFileRefReferencedByBinding: manuscriptBindingClient.isFileRefReferencedByBinding,
  assertOwnerWritable: async (ownerType, ownerId) => void (await mountedManuscriptLifecycle.validateFileRefOwner(ownerType, ownerId)),
});
