// What a page hands the full-window manuscript editor.
import type { ReactNode } from "react";
import type { EditorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import type { DescriptorLookupIdentity, RawDraftProjectionRuntime } from "../../manuscript/rawDraftProjection";
import type { ReadonlyContextItem } from "./EditorSidePanels";
import type { Revalidate, SessionState } from "../../manuscript/sessionRuntime";

/** A save-as action answers its running request: the window holds its lock until it settles. */
export interface FooterAction { key: string; label: string; intent?: string; disabled?: boolean; onClick: (snapshot?: unknown) => void | Promise<unknown> }

export interface ManuscriptSegmentEditorWindowProps {
  isOpen: boolean;
  lifecycle: { handle: string; presentationEpoch: number; participantId: string; readSession: () => SessionState | undefined };
  descriptorLookupIdentity: DescriptorLookupIdentity;
  entryKind: "current" | "independent";
  entityTitle?: string;
  contentIdentity: string;
  loading?: boolean;
  disabled?: boolean;
  draftReadOnly?: boolean;
  saveDisabled?: boolean;
  /** The owner's read-only context shown beside the current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
  footerLeadingActions?: FooterAction[];
  contextInsertion?: { isAvailable: boolean; resolveMarkdown: () => Promise<string>; unavailableReason?: string };
  saveFailedLabel?: string;
  currentFileName?: string;
  recoveryRailContent?: ReactNode;
  floatingFeedbackContent?: ReactNode;
  onClose: () => void | boolean | Promise<void | boolean>;
  onCancel?: () => void | boolean | Promise<void | boolean>;
  /** The page's check of its target before every save. */
  revalidate?: Revalidate;
  /** Asked before a save starts (e.g. a confirmation); false leaves everything as it is. */
  beforeSave?: () => Promise<boolean>;
  /** Told after a save that needs no message of the window's own. */
  onSaved?: () => void;
  unsavedChangesTitle?: string;
  unsavedChangesLabel?: string;
  saveChangesLabel?: string;
  discardChangesLabel?: string;
  continueEditingLabel?: string;
  savingLabel?: string;
  sessionAdapter?: RawDraftProjectionRuntime;
  coordinator?: EditorLifecycleCoordinator;
}
