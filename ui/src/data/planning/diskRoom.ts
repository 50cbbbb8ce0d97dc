// Whether the disk under the window's local storage can take a store of some size. The web view
// writes local storage to disk after the page's own write has succeeded in memory, and never tells
// the page when that fails; so a save asks the backend first.
import { CommandRejection, invoke } from "../../bridge/bridge";
import { CodedError } from "../dataSourceMode";
import { errorText } from "../writeFeedback";

/** Answers false when the disk has no room for `text`; true where no backend holds the storage. */
export type DiskRoomCheck = (text: string) => Promise<boolean>;

export const webStorageHasRoom: DiskRoomCheck = async (text) => {
  // The web view keeps each value as UTF-16.
  const result = await invoke<boolean>("web_storage_has_room", { bytes: text.length * 2 });
  if (result.kind === "rejected") throw new CommandRejection(result.rejection);
  return result.kind === "no-bridge" || result.value !== false;
};

/**
 * Stores one value of the window's local storage once the disk has room for it. Without room
 * nothing is written and the write is refused as PLANNING_REPOSITORY_DISK_FULL; a check the
 * backend cannot answer refuses it as PLANNING_REPOSITORY_WRITE_FAILED.
 */
export async function setItemWithRoom(storage: Storage, key: string, text: string): Promise<void> {
  let room: boolean;
  try {
    room = await webStorageHasRoom(text);
  } catch (error) {
    throw new CodedError("PLANNING_REPOSITORY_WRITE_FAILED", "WebStorageWriteError", errorText(error));
  }
  if (!room) throw new CodedError("PLANNING_REPOSITORY_DISK_FULL", "WebStorageWriteError");
  storage.setItem(key, text);
}
