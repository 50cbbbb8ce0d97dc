// The window's road for a suggested new manuscript: the window's save-as driver, the owner's binding
// and the registered files read through the same gateway the editors use.
import type { NewManuscriptPorts } from "../../services/ai/executors/manuscripts";
import { bridgeSaveAsBackend } from "../../services/saveAs/road";
import { fileRefRepository } from "../../services/fileRefRepository";
import { experimentRunService } from "../../services/windowExperimentServices";
import { literatureService } from "../../services/windowLiteratureServices";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import { registeredManuscriptFile } from "./windowIndependentOpen";
import { windowSaveAsDriver } from "./windowSaveAs";
import type { Row } from "../../data/row";

const gateway = new ExplicitFileGateway();

async function snapshotOf(fileRefId: string) {
  const file = await registeredManuscriptFile(fileRefId).catch(() => undefined);
  if (!file) return undefined;
  const read = await gateway.read({ file });
  return read.status === "success" && read.data ? { file, snapshot: read.data.snapshot } : undefined;
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

export const windowSuggestedManuscripts: NewManuscriptPorts = {
  driver: windowSaveAsDriver,
  readOperation: async (operationId) => ((await bridgeSaveAsBackend.send("readback_save_as_operation", { operationId })) as Row | null) ?? null,
  async ownerState(owner) {
    const binding = await manuscriptBindingService.getBindingByOwner(owner.ownerType, owner.ownerId, owner.channel).catch(() => undefined);
    const currentFileRefId = text(binding?.currentFileRefId);
    const current = currentFileRefId ? await snapshotOf(currentFileRefId) : undefined;
    if (!binding || !currentFileRefId || !current) return undefined;
    const defaultManuscriptFileRefId = text(binding.defaultManuscriptFileRefId) ?? "";
    const standing = defaultManuscriptFileRefId && defaultManuscriptFileRefId !== currentFileRefId ? await snapshotOf(defaultManuscriptFileRefId) : current;
    const run = owner.ownerType === "experimentRun" ? await experimentRunService.getById(owner.ownerId).catch(() => undefined) : undefined;
    const literature = owner.ownerType === "literature" ? ((await literatureService.getLiteratureById(owner.ownerId).catch(() => undefined)) as Row | undefined) : undefined;
    return {
      ...(literature ? { primaryProjectId: text(literature.primaryProjectId) ?? null } : {}),
      bindingId: String(binding.id ?? ""), currentText: current.snapshot.rawText, ...(text(run?.experimentId) ? { parentId: String(run!.experimentId) } : {}),
      bindingUpdatedAt: String(binding.updatedAt ?? ""), defaultFolderFileRefId: text(binding.defaultFolderFileRefId) ?? null,
      defaultPath: standing?.file.absolutePath ?? "", defaultText: standing?.snapshot.rawText ?? "",
      currentFileRefId, defaultManuscriptFileRefId, currentPath: current.file.absolutePath,
      currentPathIdentityKey: current.file.pathIdentity, currentLocationMode: current.file.locationMode, currentRevision: current.snapshot.revision,
    };
  },
  manuscriptCount: async (owner) =>
    ((await fileRefRepository.list()) as Row[]).filter((ref) =>
      ref.ownerType === owner.ownerType && ref.ownerId === owner.ownerId && ref.manuscriptChannel === owner.channel && ref.fileRole === "manuscript" && !ref.deletedAt).length,
  physicalText: async (fileRefId) => (await snapshotOf(fileRefId))?.snapshot.rawText,
};
