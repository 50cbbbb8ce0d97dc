// The window's file reference service: the guarded repository, the owner guard of this window's
// records and the local file actions under the names pages call.
import { call } from "../bridge/bridge";
import { mountedManuscriptLifecycle } from "./authority";
import { createFileRefService } from "./fileRefService";
import { fileRefRepository } from "./fileRefRepository";
import * as localFileActions from "./localFileActions";
import { readConfiguredManagedRoot } from "./managedRoot";

const service = createFileRefService({
  repository: fileRefRepository,
  assertOwnerWritable: async (ownerType, ownerId) => void (await mountedManuscriptLifecycle.validateFileRefOwner(ownerType, ownerId)),
  inspectLocalPath: (input) => call("inspect_local_path", input),
  readManagedRoot: readConfiguredManagedRoot,
});

export const fileRefService = {
  ...service,
  selectFile: localFileActions.selectFile,
  selectFolder: localFileActions.selectFolder,
  openPath: localFileActions.openPath,
  openFile: localFileActions.openFile,
  openFolder: localFileActions.openFolder,
  locatePath: localFileActions.openContainingFolder,
  revealInFolder: localFileActions.revealInFolder,
  copyPath: localFileActions.copyPath,
  resolveFileRefOpenKind: localFileActions.resolveFileRefOpenKind,
};
