import { describe, expect, it } from "vitest";
import { bindingErrorCode, resolveBindingIdentity } from "./manuscriptBindingService";

const key = { ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary" };
const ref = (id: string, extra: Record<string, unknown> = {}) => ({ id, ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", ...extra });
const folder = ref("fold", { resourceKind: "folder", fileRole: "defaultFolder", manuscriptChannel: "" });
const binding = { id: "b1", ...key, defaultFolderFileRefId: "fold", defaultManuscriptFileRefId: "doc", currentFileRefId: "doc", deletedAt: null };

describe("binding slot statuses", () => {
  it.each([
    ["all three slots resolve", binding, [folder, ref("doc")], "resolved", ["resolved", "resolved", "resolved"], []],
    ["the current slot names a folder", { ...binding, currentFileRefId: "fold" }, [folder, ref("doc")], "invalid", ["resolved", "resolved", "invalid"],
      ["MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH", "MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH"]],
    ["an external current manuscript of another owner", { ...binding, currentFileRefId: "ext" }, [folder, ref("doc"), ref("ext", { ownerId: "e2", locationMode: "external" })], "invalid",
      ["resolved", "resolved", "invalid"], ["MANUSCRIPT_BINDING_OWNER_MISMATCH"]],
    ["missing, unknown and deleted slots", { ...binding, defaultFolderFileRefId: null, defaultManuscriptFileRefId: "gone", currentFileRefId: "old" }, [ref("old", { deletedAt: "t" })], "invalid",
      ["missing", "metadata-not-found", "metadata-deleted"], ["MANUSCRIPT_BINDING_REQUIRED_SLOT_MISSING", "MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND", "MANUSCRIPT_BINDING_FILE_REF_DELETED"]],
    ["a deleted binding", { ...binding, deletedAt: "t" }, [folder, ref("doc")], "invalid", ["resolved", "resolved", "resolved"], ["MANUSCRIPT_BINDING_DELETED"]],
    ["no binding", null, [], "not-found", ["missing", "missing", "missing"], ["MANUSCRIPT_BINDING_NOT_FOUND"]],
  ])("%s", (_label, stored, fileRefs, status, slots, errors) => {
    const identity = resolveBindingIdentity(key, { binding: stored, fileRefs });
    expect(identity.status).toBe(status);
    expect(identity.identityResolved).toBe(status === "resolved");
    expect(identity.slots.map((slot) => slot.status)).toEqual(slots);
    expect(identity.errors).toEqual(errors);
    expect(identity.warnings).toEqual(["MANUSCRIPT_BINDING_OWNER_SCOPE_UNKNOWN"]);
  });

  it.each([
    ["MANUSCRIPT_BINDING_STALE_EXPECTED_STATE: changed", "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE"],
    ["Refused: RUN_SWITCH_RECOVERY_BLOCKED", "RUN_SWITCH_RECOVERY_BLOCKED"],
    ["lower case only", "MANUSCRIPT_BINDING_WRITE_FAILED"],
  ])("a write failure %s carries code %s", (message, code) => expect(bindingErrorCode(message)).toBe(code));
});
