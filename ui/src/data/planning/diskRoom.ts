// Whether the disk under the window's local storage can take a store of some size. The web view
// writes local storage to disk after the page's own write has succeeded in memory, and never tells
// the page when that fails; so a save asks the backend first.
import { CommandRejection, invoke } from "../../shell/bridge";

/** Answers false when the disk has no room for `text`; true where no backend holds the storage. */
export type DiskRoomCheck = (text: string) => Promise<boolean>;

export const webStorageHasRoom: DiskRoomCheck = async (text) => {
  // The web view keeps each value as UTF-16.
  const result = await invoke<boolean>("web_storage_has_room", { bytes: text.length * 2 });
  if (result.kind === "rejected") throw new CommandRejection(result.rejection);
  return result.kind === "no-bridge" || result.value !== false;
};
