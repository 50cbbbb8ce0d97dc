// For headless tests: the mainline client's ports calling the backend's lease, record and binding
// commands directly, as the window's permits and guarded services would.
import type { PermitHandle } from "../../data/authority/planningAuthority";
import { leaseRequestsFor, type AuthorityLeaseRequest } from "../../data/authority/leaseRequests";
import { collectionRepository } from "../../data/collections/repository";
import { call } from "../../bridge/bridge";
import { fileRefRecordOfInput } from "../fileRefService";
import type { BindingRow, MainlineClientPorts } from "./mainlineClient";

const leases = new WeakMap<PermitHandle, { token: string; requests: AuthorityLeaseRequest[] }>();
export const ports: MainlineClientPorts = {
  call: (command, payload) => call(command, payload),
  acquire: async (request) => {
    const requests = leaseRequestsFor(request);
    const lease = await call<{ token: string }>("owner_authority_try_acquire_many", { requestId: request.requestId, requests });
    const permit: PermitHandle = { leaseRequests: requests };
    leases.set(permit, { token: lease.token, requests });
    return { permit };
  },
  readLease: (permit) => leases.get(permit)!,
  release: (permit) => call("owner_authority_release", { token: leases.get(permit)!.token }),
  registerFileRef: async (input) => {
    const created = await collectionRepository("fileRefs").create(fileRefRecordOfInput(input));
    return { fileRef: created as never, state: "created" };
  },
  upsertBindingDefaults: async (input) => {
    const reply = await call<{ binding: BindingRow; changed: boolean }>("db_write_manuscript_binding", {
      input: {
        ...input, operation: "upsertDefaults", bindingId: `manuscript-binding-${input.ownerId}-${input.manuscriptChannel}`, occurredAt: new Date().toISOString(),
        expected: { exists: false, updatedAt: null, defaultFolderFileRefId: null, defaultManuscriptFileRefId: null, currentFileRefId: null },
      },
    });
    return reply;
  },
  readBinding: async (ownerType, ownerId, manuscriptChannel) =>
    (await call<{ binding?: BindingRow | null }>("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel })).binding ?? undefined,
  convergeOwnerMetadata: async () => "preserved",
};
