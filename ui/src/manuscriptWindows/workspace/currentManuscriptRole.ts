// What an owner's current manuscript role offers its page and the window's manuscript services it
// runs on; the editor entries and the owner switch both build on these, so they live below both.
import type { ExperimentCurrentManuscriptService } from "../../manuscript/experimentCurrentManuscript";
import type { DriverSnapshot, FormalSwitchDriver } from "../../manuscript/formalSwitch/driver";
import type { RawDraftProjectionRuntime } from "../../manuscript/rawDraftProjection";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import type { SaveAsPort } from "../../manuscript/workspace/saveAsPort";

export interface ActionResult { severity: "success" | "info" | "warning" | "error"; action: "open" | "reload" | "save"; message: string }

export interface ExperimentCurrentManuscriptRole {
  currentFileName?: string;
  descriptorError?: string;
  mainOpen: boolean;
  handle?: string;
  sessionKey?: string;
  presentationEpoch: number;
  busy: boolean;
  actionResult?: ActionResult;
  openCurrent: () => Promise<void>;
  reloadCurrent: () => void;
  closeCurrent: () => Promise<boolean>;
  dismissActionResult: () => void;
  /** Reads the current manuscript's name again; false when it could not be read. */
  refreshDescriptor: () => Promise<boolean>;
  /** Shows the session a formal switch activated as the current editor's. */
  adoptCurrent: (handle: string, sessionKey: string) => void;
}

/** The window's manuscript services; tests give their own. */
export type CurrentManuscriptService = Pick<ExperimentCurrentManuscriptService, "resolveCurrentDescriptor" | "openCurrent" | "revalidator">;

export interface WindowManuscripts {
  service: CurrentManuscriptService;
  sessions: ManuscriptSessionRuntime;
  projections: RawDraftProjectionRuntime;
  /** The experiment's context summary inserted at the caret; without it the action is unavailable. */
  contextSummary?: (experimentId: string) => Promise<string>;
  /** The owner's formal switch driver; without it "切换文稿" stays off. */
  switchDriver?: (ownerId: string, consumerId: string) => FormalSwitchDriver<DriverSnapshot>;
  /** "另存为" and the recovery of unfinished ones; without it the action is unavailable. */
  saveAs?: SaveAsPort;
}
