// Picking the file a save-as writes: the source's folder and name proposed, the native Markdown
// save dialog asked, its answer mapped onto the save-as codes.
import type { SaveDialogResult, SavePathRequest } from "../markdownFileClient";

export interface TargetSource {
  /** The source file's absolute path; absent when the manuscript has no file yet. */
  sourcePath?: string;
  /** The owner's workspace folder named by its binding, proposed when there is no source file. */
  ownerFolder?: string;
}

export type TargetSelection =
  | { status: "selected"; path: string; requestToken: string; placement: "source-folder" | "owner-folder"; suggestedFilename: string }
  | { status: "canceled"; requestToken: string }
  | { status: "error"; errorCode: string };

const parentOf = (path: string): string => {
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : "";
};
const nameOf = (path: string): string => path.slice(path.lastIndexOf("/") + 1);

export async function selectTarget(
  pick: (request: SavePathRequest) => Promise<SaveDialogResult>,
  input: { frozenSource: TargetSource; dialogRequestGeneration: number; pickerTitle: string; ownerFallbackFilename: string },
): Promise<TargetSelection> {
  const { sourcePath, ownerFolder } = input.frozenSource;
  const fromSource = sourcePath ? parentOf(sourcePath) : "";
  const folder = fromSource || ownerFolder || "";
  if (folder === "") return { status: "error", errorCode: "SAVE_AS_PATH_INVALID" };
  const suggestedFilename = sourcePath ? nameOf(sourcePath) : input.ownerFallbackFilename;
  const requestToken = `save-as-target-${input.dialogRequestGeneration}`;
  const answer = await pick({ title: input.pickerTitle, suggestedFileName: suggestedFilename, defaultDirectory: folder, requestToken });
  switch (answer.status) {
    case "SELECTED":
      return { status: "selected", path: answer.path, requestToken, placement: fromSource ? "source-folder" : "owner-folder", suggestedFilename };
    case "CANCELLED":
      return { status: "canceled", requestToken };
    case "PATH_INVALID":
      return { status: "error", errorCode: "SAVE_AS_PATH_INVALID" };
    case "BUSY":
      return { status: "error", errorCode: "SAVE_AS_GUARD_CONFLICT" };
    case "CAPABILITY_DENIED":
      return { status: "error", errorCode: "SAVE_AS_PERMISSION_DENIED" };
    default:
      return { status: "error", errorCode: "SAVE_AS_PICKER_FAILED" };
  }
}
