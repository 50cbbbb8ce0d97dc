// The window's independent-open coordinator and what every page's independent open shares: the
// preview helper in the owner's workspace folder, the durable file of a registered reference, and
// the dirty decision through the leave coordinator.
import { editorLifecycleCoordinator, untilContinued } from "../../shell/leaveCoordinator";
import { manuscriptBindingClient } from "../../services/fileRefRepository";
import { markdownFileClient } from "../../services/markdownFileClient";
import { fileRefService } from "../../services/windowFileRefService";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import { resolveDurableFile } from "../../manuscript/manuscriptIdentity";
import { configuredManagedRoot } from "../windowManuscripts";
import { IndependentOpenCoordinator, type IndependentOwner } from "../../manuscript/workspace/independentOpenCoordinator";
import { createPreviewHelper } from "../../manuscript/workspace/previewHelper";
import { type Row, textField } from "../../data/row";

const bindingOf = async (owner: IndependentOwner): Promise<Row | null> =>
  ((await manuscriptBindingClient.readIdentityRecords(owner.ownerType, owner.ownerId, owner.channel)) as { binding?: Row | null } | null)?.binding ?? null;

/** The path of the owner's workspace folder (its binding's default folder); undefined when it has none. */
export async function ownerWorkspaceFolder(owner: IndependentOwner): Promise<string | undefined> {
  const folderId = textField((await bindingOf(owner))?.defaultFolderFileRefId);
  const folder = folderId ? await fileRefService.getById(folderId) : undefined;
  return folder ? textField(folder.path) : undefined;
}

/** The window's one coordinator, over the owner's file references and their registration. */
export const independentOpenCoordinator = new IndependentOpenCoordinator({
  lookup: async (owner) => ({
    fileRefs: await fileRefService.getFileRefsByOwnerIncludingDeleted(owner.ownerType, owner.ownerId),
    binding: await bindingOf(owner),
  }),
  register: async (owner, preview) => (await fileRefService.registerAndReadbackFileRef({
    ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel, resourceKind: "file", fileRole: "manuscript",
    locationMode: preview.locationMode, fileType: "markdown", path: preview.absolutePath, title: preview.fileName, source: "user",
  })).fileRef,
});

/** Picks and previews a Markdown file in the owner's workspace folder (the binding's default folder). */
export function windowPreviewHelper(owner: IndependentOwner, title: string, validateRawText?: (rawText: string) => string | undefined) {
  const gateway = new ExplicitFileGateway();
  return createPreviewHelper({
    title,
    resolveWorkspace: async () => {
      const folder = await ownerWorkspaceFolder(owner);
      return { ...(folder !== undefined ? { initialDirectory: folder } : {}), configuredRoot: await configuredManagedRoot() };
    },
    pick: (pickerTitle, defaultPath) => markdownFileClient.selectMarkdownFile(pickerTitle, defaultPath),
    read: (file) => gateway.read({ file }),
    ...(validateRawText ? { validateRawText } : {}),
  });
}

/** The session file of a registered manuscript reference, or undefined when it is gone. */
export async function registeredManuscriptFile(fileRefId: string) {
  const stored = await fileRefService.getById(fileRefId);
  if (!stored) return undefined;
  const mode = textField(stored.locationMode) === "managed" ? "managed" : "external";
  return resolveDurableFile({
    // The name is the path's last part: a save-as registers its copy with the whole path as title.
    fileRefId, absolutePath: stored.path, pathIdentity: stored.pathIdentityKey, fileName: textField(stored.path).slice(textField(stored.path).lastIndexOf("/") + 1) || undefined,
    locationMode: mode, resourceKind: "file", fileRole: "manuscript",
    configuredRoot: mode === "managed" ? await configuredManagedRoot() : null,
  });
}

/**
 * Asks the leave coordinator about an editor with unsaved text before another file replaces it.
 * Its dialog saves or discards (the editor is then clean and goes like a discarded one); any
 * answer but a continuation means cancel.
 */
export async function decideDirtyThroughLeaveCoordinator(participantId: string): Promise<"discard" | "cancel"> {
  const continued = await untilContinued((continuation) => editorLifecycleCoordinator.requestParticipant({
    participantId, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "application", continuation,
  }));
  return continued ? "discard" : "cancel";
}
