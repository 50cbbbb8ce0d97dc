// The window's mainline client: the bridge, this window's planning owner permits, the guarded file
// reference and binding services.
import { CodedError } from "../../data/dataSourceMode";
import { call } from "../../bridge/bridge";
import { ownerLifecycleReaders, planningAuthorityPort } from "../authority";
import { fileRefService } from "../windowFileRefService";
import { manuscriptBindingService } from "../windowManuscriptBindings";
import { createMainlineClient, type BindingRow, type MainlineClientPorts } from "./mainlineClient";

const bindingOf = (feedback: { data?: unknown }): BindingRow | undefined =>
  ((feedback.data as { identity?: { binding?: BindingRow | null } } | undefined)?.identity?.binding ?? undefined) || undefined;

export const windowMainlinePorts: MainlineClientPorts = {
  call: (command, payload) => call(command, payload),
  // A readiness inspection of this window holds the owner's permit for a moment: wait for it
  // instead of failing the provisioning as busy. Provisioning never holds another permit here.
  acquire: async (request) => {
    const result = await planningAuthorityPort.acquireWhenFree(request);
    return result.status === "Validated" ? { permit: result.handle } : { refusal: result.code };
  },
  readLease: (permit) => planningAuthorityPort.readPermitLease(permit),
  release: (permit) => planningAuthorityPort.release(permit),
  registerFileRef: async (input, permit) => {
    const { fileRef, state } = await fileRefService.registerAndReadbackFileRef(input, permit);
    return { fileRef: fileRef as never, state };
  },
  upsertBindingDefaults: async (input, permit) => {
    const feedback = await manuscriptBindingService.upsertProvisionedDefaults(
      input.ownerType, input.ownerId, input.defaultFolderFileRefId, input.defaultManuscriptFileRefId, input.manuscriptChannel, permit,
    );
    const binding = bindingOf(feedback);
    if (feedback.status === "error" || !binding) {
      throw new CodedError(feedback.messages.find((message) => message.code)?.code ?? "MANUSCRIPT_BINDING_WRITE_FAILED");
    }
    return { binding, changed: feedback.status !== "skipped" };
  },
  readBinding: async (ownerType, ownerId, manuscriptChannel) => {
    const identity = await manuscriptBindingService.resolveIdentity({ ownerType, ownerId, manuscriptChannel });
    if (identity.status === "error") throw new CodedError(identity.errors[0] ?? "MANUSCRIPT_BINDING_PERSISTENCE_FAILURE");
    return (identity.binding as BindingRow | null | undefined) ?? undefined;
  },
  // The owner records keep no workspace copy of their own: converging them means the owner still exists.
  convergeOwnerMetadata: async (scope) => {
    if (!(await ownerLifecycleReaders.readOwner(scope.ownerType, scope.ownerId))) throw new CodedError("PROVISIONING_OWNER_NOT_FOUND");
    return "preserved";
  },
};

export const mainlineClient = createMainlineClient(windowMainlinePorts);
