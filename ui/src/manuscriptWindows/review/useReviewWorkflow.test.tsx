// A review selected while its manuscript is still being set up: the page's refresh key (updatedAt,
// manuscript count, workspace flag) is complete before the binding is written, so the binding's
// own write must bring the readiness up to date.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import type { Row } from "../../data/row";
import { I18nProvider } from "../../i18n/I18nProvider";
import { until } from "../../pages/pageTestKit";
import { createManuscriptBindingService } from "../../services/manuscriptBindingService";
import { useReviewWorkflow, type ReviewManuscriptWorkflowProps } from "./useReviewWorkflow";
import type { WindowReviewManuscripts } from "./windowReviewManuscripts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ref = (id: string, path: string, folder: boolean): Row => ({
  id, ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", resourceKind: folder ? "folder" : "file", fileRole: folder ? "defaultFolder" : "manuscript",
  locationMode: "managed", path, pathIdentityKey: normalizePathIdentity(path), title: "复盘文稿", updatedAt: "t0",
});

// The review's file references are registered already; its binding is not written yet.
function world() {
  const refs = [ref("folder-1", "/root/r1", true), ref("ms-1", "/root/r1/review.md", false)];
  let binding: Row | null = null;
  let writes = 0;
  const bindings = createManuscriptBindingService({
    read: async () => ({ binding, fileRefs: refs }),
    write: async (input) => {
      const next = { ...(binding ?? { id: input.bindingId, ownerType: "review", ownerId: "r1", manuscriptChannel: "primary" }), updatedAt: `t${++writes}` } as Row;
      if (input.operation === "upsertDefaults") Object.assign(next, { defaultFolderFileRefId: input.defaultFolderFileRefId, defaultManuscriptFileRefId: input.defaultManuscriptFileRefId });
      if (input.operation === "setCurrent") next.currentFileRefId = input.fileRefId;
      binding = next;
      return { changed: true, binding };
    },
    isFileRefReferencedByBinding: async () => false,
    assertOwnerWritable: async () => undefined,
  });
  const manuscripts = {
    ports: {
      readReviewIdentity: async () => ({ id: "r1" }), getReviewById: async () => ({ id: "r1" }), resolveIdentity: bindings.resolveIdentity,
      getFileRef: async (id: string) => refs.find((r) => r.id === id), listFileRefsIncludingDeleted: async () => refs,
    },
    independentOpen: { cancelOwner: () => undefined },
  } as unknown as WindowReviewManuscripts;
  return { bindings, manuscripts };
}

let root: Root | undefined;
let host: HTMLDivElement | undefined;
afterEach(async () => {
  const mounted = root;
  root = undefined;
  if (mounted) await act(async () => mounted.unmount());
  host?.remove();
});

let seen: ReturnType<typeof useReviewWorkflow>["snapshot"] | undefined;
function Probe(props: ReviewManuscriptWorkflowProps) {
  seen = useReviewWorkflow(props).snapshot;
  return null;
}

describe("the selected review's manuscript readiness", () => {
  it("becomes ready when the review's binding is written after the page's detail was read", async () => {
    const { bindings, manuscripts } = world();
    host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    // The key the page gives already counts the manuscript and the workspace folder.
    const props = { reviewId: "r1", refreshKey: "t0|1|1", disabled: false, openEditorLabel: "", retryLabel: "", retryText: "", onChanged: () => undefined, manuscripts };
    await act(async () => root!.render(<I18nProvider><Probe {...props} /></I18nProvider>));
    await until(() => seen?.state !== undefined);
    expect(seen?.state).toMatchObject({ canOpenCurrent: false, canRetryProvisioning: true });

    await act(async () => {
      await bindings.upsertProvisionedDefaults("review", "r1", "folder-1", "ms-1", "primary");
      await bindings.setCurrentManuscript("review", "r1", "ms-1", "primary");
    });
    await until(() => seen?.state?.canOpenCurrent === true);
    expect(seen?.state).toMatchObject({ provisioningStatus: "ready", currentFileRefId: "ms-1", currentFilename: "review.md" });
  });
});
