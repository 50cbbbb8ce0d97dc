// The open, reveal and copy buttons of a file reference path, and the file/folder picker buttons.
// The actions live in the local file action service; every result goes back to the page.
import {
  copyPath,
  openContainingFolder,
  openFile,
  openFolder,
  openPath,
  selectFile,
  selectFolder,
  type LocalFileActionResult,
} from "../services/localFileActions";

export interface FileRefPathActionsProps {
  path: string;
  resourceKind?: "file" | "folder";
  /** How the record opens: "file", "folder" or another kind handed to the generic open. */
  openKind?: string;
  disabled?: boolean;
  labels: { open: string; reveal: string; copy: string };
  onResult?: (result: LocalFileActionResult) => void;
}

export function FileRefPathActions({ path, resourceKind, openKind = "file", disabled, labels, onResult }: FileRefPathActionsProps) {
  const isFolder = resourceKind === "folder";
  const off = disabled === true || path.trim() === "";
  const run = (action: () => Promise<LocalFileActionResult>) => () => void action().then((result) => onResult?.(result));
  const open = () => (openKind === "file" ? openFile(path) : openKind === "folder" ? openFolder(path) : openPath(path, { openKind }));
  return (
    <div className="file-ref-path-actions">
      {!isFolder && (
        <button type="button" className="secondary-button" disabled={off} onClick={run(open)}>
          {labels.open}
        </button>
      )}
      <button type="button" className="secondary-button" disabled={off} onClick={run(() => (isFolder ? openFolder(path) : openContainingFolder(path)))}>
        {labels.reveal}
      </button>
      <button type="button" className="secondary-button" disabled={off} onClick={run(() => copyPath(path))}>
        {labels.copy}
      </button>
    </div>
  );
}

export interface FileRefPathPickerProps {
  fileLabel: string;
  folderLabel: string;
  onResult: (result: LocalFileActionResult) => void;
}

export function FileRefPathPicker({ fileLabel, folderLabel, onResult }: FileRefPathPickerProps) {
  return (
    <div className="file-ref-path-picker">
      <button type="button" className="secondary-button" onClick={() => void selectFile({ title: fileLabel }).then(onResult)}>
        {fileLabel}
      </button>
      <button type="button" className="secondary-button" onClick={() => void selectFolder({ title: folderLabel }).then(onResult)}>
        {folderLabel}
      </button>
    </div>
  );
}
