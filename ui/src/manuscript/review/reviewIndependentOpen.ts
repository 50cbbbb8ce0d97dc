// Opening another Markdown file of a review beside its current manuscript: the request the shared
// independent-open protocol runs for the review, the registration of a picked file by the review's
// own rules, what the user is told about the outcome, the review's list of manuscripts and the
// refused repair of its current manuscript.
import { stripFileUrl } from "../../data/paths/display";
import type { OpenResult } from "../../services/markdownFileClient";
import { parseManuscriptBlocks } from "../blockCodec";
import type { BaselineSnapshot } from "../explicitGateway";
import type { OperationResult } from "../manuscriptCodes";
import type { resolveEphemeralFile } from "../manuscriptIdentity";
import type { IndependentOpenPorts, IndependentOpenRequest, OpenConsumer, TerminalResult } from "../workspace/independentOpenCoordinator";
import { createPreviewHelper, type PreviewWorkspace } from "../workspace/previewHelper";
import type { ReviewManuscriptSessions } from "./reviewManuscriptSessions";
import { registerPickedManuscript, type RegistrationPorts } from "./reviewWorkspace";
import { type Row, textField } from "../../data/row";

export const OPEN_PICKER_TITLE = "打开 Markdown 文稿";
export const REGISTRATION_QUESTION = "是否登记并打开“{file}”？该操作只创建 FileRef 元数据，不改变当前稿或文件内容。";
export const ACTIVATION_RETRY_QUESTION = "“{file}”的登记已保留。是否重新尝试打开？";
export const SAVE_OLD_EXTERNAL_QUESTION = "先保存旧外部文稿，再打开新目标吗？";

export const independentConsumerId = (reviewId: string) => `review:${reviewId}:independent-editor`;
export const currentConsumerId = (reviewId: string) => `review:${reviewId}:current-editor`;

/** The review's text check of a picked file: its standard blocks must parse. */
export function reviewTextRefusal(rawText: string): string | undefined {
  const parsed = parseManuscriptBlocks(rawText);
  if (parsed.status === "invalid") return "REVIEW_MANUSCRIPT_PARSE_INVALID";
  if (parsed.status === "ambiguous") return "REVIEW_MANUSCRIPT_PARSE_AMBIGUOUS";
  return undefined;
}

export interface ReviewLookupPorts extends RegistrationPorts {
  /** The review's file references, deleted ones included. */
  listFileRefsIncludingDeleted(reviewId: string): Promise<readonly Row[]>;
  /** The review's primary binding record, or null. */
  readBinding(reviewId: string): Promise<Row | null>;
}

/** What the protocol reads and writes for a review: registration goes through the review's picker rules. */
export function reviewIndependentOpenPorts(ports: ReviewLookupPorts): IndependentOpenPorts {
  return {
    lookup: async (owner) => ({ fileRefs: await ports.listFileRefsIncludingDeleted(owner.ownerId), binding: await ports.readBinding(owner.ownerId) }),
    register: async (owner, preview) => {
      const registered = await registerPickedManuscript(ports, owner.ownerId, {
        status: "selected", path: preview.absolutePath, fileName: preview.fileName, locationMode: preview.locationMode,
      });
      if (registered.status === "error") throw new Error(`${registered.code}: ${registered.message}`);
      return registered.fileRef;
    },
  };
}

/** The page's side of an independent open: its editors, dialogs and the review's services. */
export interface ReviewIndependentHost {
  reviewId: string;
  sessions: Pick<ReviewManuscriptSessions, "openIndependent">;
  pick(title: string, defaultPath?: string): Promise<OpenResult>;
  read(file: ReturnType<typeof resolveEphemeralFile>): Promise<OperationResult<{ snapshot: BaselineSnapshot }>>;
  /** The workspace folder and managed root; throws with the workspace code when the review has none. */
  workspace(): Promise<PreviewWorkspace>;
  currentEditor(): OpenConsumer | undefined;
  independentEditor(): OpenConsumer | undefined;
  openCurrent(): Promise<boolean>;
  closeEditor(consumer: OpenConsumer, decision: "save" | "discard" | "clean"): Promise<boolean>;
  present(handle: string, fileName: string, fileRefId: string): boolean;
  focus(editor: "current" | "independent"): void;
  decideDirty(consumer: OpenConsumer): Promise<"save" | "discard" | "cancel">;
  /** A yes/no question in the page's language; the text carries "{file}" where the name goes. */
  ask(question: string, fileName: string): Promise<boolean>;
}

export function reviewIndependentOpenRequest(host: ReviewIndependentHost): IndependentOpenRequest {
  const helper = createPreviewHelper({ title: OPEN_PICKER_TITLE, resolveWorkspace: host.workspace, pick: host.pick, read: host.read, validateRawText: reviewTextRefusal });
  return {
    owner: { ownerType: "review", ownerId: host.reviewId, channel: "primary" },
    presentationScope: "reviews-page",
    consumerId: independentConsumerId(host.reviewId),
    selectAndPreview: helper.selectAndPreview,
    revalidatePreview: helper.revalidatePreview,
    listIndependentConsumers: () => {
      const held = host.independentEditor();
      return held ? [held] : [];
    },
    getCurrentConsumer: host.currentEditor,
    activateCurrent: host.openCurrent,
    activateIndependent: async (fileRefId) => {
      const opened = await host.sessions.openIndependent(host.reviewId, fileRefId, independentConsumerId(host.reviewId));
      return opened.status === "success" ? { status: "success", sessionHandle: opened.handle } : { status: "failed", errorCode: opened.error.code };
    },
    closeConsumer: host.closeEditor,
    presentIndependent: host.present,
    focusCurrent: () => host.focus("current"),
    focusIndependent: () => host.focus("independent"),
    decideDirty: host.decideDirty,
    confirmRegistration: (preview) => host.ask(REGISTRATION_QUESTION, preview.fileName),
    confirmActivationRetry: (fileName) => host.ask(ACTIVATION_RETRY_QUESTION, fileName),
  };
}

export interface WorkflowFeedback {
  severity: "success" | "info" | "warning" | "error";
  /** The Chinese source text, translated as a whole. */
  message: string;
  /** Appended untranslated (a code or a status). */
  detail?: string;
}

const OPENED = new Set(["activation-succeeded", "current-session-reused", "current-session-activated", "independent-session-reused"]);
const CANCELED = new Set(["picker-cancelled", "registration-declined"]);

export function independentOpenFeedback(result: TerminalResult): WorkflowFeedback {
  if (OPENED.has(result.status)) return { severity: "success", message: "复盘文稿已打开。" };
  if (CANCELED.has(result.status)) return { severity: "info", message: "已取消打开，未产生持久化副作用。" };
  return { severity: "error", message: "独立文稿打开未完成：", detail: result.errorCode || result.status };
}

// ---- the review's manuscripts and the repair of its current one

export interface AvailableManuscript {
  fileRefId: string;
  displayName: string;
  locationMode: "managed" | "external";
  isCurrent: boolean;
}

/** The review's live manuscripts, the current one first. */
export function availableReviewManuscripts(refs: readonly Row[], reviewId: string, currentFileRefId: string | undefined): AvailableManuscript[] {
  return refs
    .filter((ref) => !ref.deletedAt && ref.ownerType === "review" && ref.ownerId === reviewId && ref.fileRole === "manuscript" && (textField(ref.manuscriptChannel) || "primary") === "primary")
    .map((ref) => ({
      fileRefId: textField(ref.id),
      displayName: textField(ref.title) || stripFileUrl(textField(ref.path)).split(/[\\/]/).filter(Boolean).pop() || textField(ref.id),
      locationMode: ref.locationMode === "external" ? "external" as const : "managed" as const,
      isCurrent: !!currentFileRefId && ref.id === currentFileRefId,
    }))
    .sort((a, b) => Number(b.isCurrent) - Number(a.isCurrent));
}

export const REPAIR_TITLE = "重新选择当前稿";
export const REPAIR_QUESTION = "当前稿身份无效。确认将“{file}”设为当前复盘文稿吗？";
export const REPAIR_CONFIRM = "确认修复";
export const REPAIR_REFUSED = {
  code: "REVIEW_MANUSCRIPT_CURRENT_REPAIR_REQUIRES_SEPARATE_AUTHORITY",
  message: "Repairing the Review current manuscript requires a separate authority.",
} as const;

/** Making a listed manuscript current outside a formal switch is refused; nothing is written. */
export async function repairReviewCurrentManuscript(): Promise<{ status: "error"; error: typeof REPAIR_REFUSED }> {
  return { status: "error", error: REPAIR_REFUSED };
}
