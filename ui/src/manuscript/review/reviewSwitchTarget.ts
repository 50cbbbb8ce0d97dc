// The target of a review's "切换文稿": picked with "切换 Markdown 文稿" in the review's workspace
// folder, registered as a manuscript of the review, and opened as an independent session (the
// independent editor's own when it already holds that file). The current file is ignored.
import type { OpenResult } from "../../services/markdownFileClient";
import type { SwitchTarget, TargetSelection } from "../workspace/switchTargetSelection";
import { classifyPickedManuscript, registerPickedManuscript, resolveReviewWorkspace, type RegistrationPorts } from "./reviewWorkspace";
import { textField } from "../../data/row";

export interface ReviewSwitchTargetDeps {
  ports: RegistrationPorts;
  pick(title: string, defaultPath?: string): Promise<OpenResult | { ok: false; errorCode: string }>;
  openIndependent(reviewId: string, fileRefId: string, consumerId: string): Promise<{ status: "success"; handle: string; session: { sessionKey: string }; fileName: string } | { status: "error" }>;
  currentFileRefId(): string | undefined;
  /** The independent editor's manuscript, if one is open. */
  independent(): SwitchTarget | undefined;
}

/** Answers the selection and, when the session was opened only for the switch, its handle. */
export async function selectReviewSwitchTarget(deps: ReviewSwitchTargetDeps, reviewId: string): Promise<{ selection: TargetSelection; temporary?: string }> {
  const workspace = await resolveReviewWorkspace(deps.ports, reviewId);
  if (workspace.status === "error") return { selection: { status: "failed", code: workspace.code } };
  const picked = classifyPickedManuscript(await deps.pick("切换 Markdown 文稿", workspace.path), workspace.path);
  if (picked.status === "error") return { selection: picked.code === "MANUSCRIPT_PICKER_CANCELED" ? { status: "canceled" } : { status: "failed", code: picked.code } };
  const registered = await registerPickedManuscript(deps.ports, reviewId, picked);
  if (registered.status === "error") return { selection: { status: "failed", code: registered.code } };
  const fileRefId = textField(registered.fileRef.id);
  if (fileRefId === deps.currentFileRefId()) return { selection: { status: "ignored" } };
  const held = deps.independent();
  if (held?.fileRefId === fileRefId) return { selection: { status: "selected", target: held } };
  const opened = await deps.openIndependent(reviewId, fileRefId, `review:${reviewId}:formal-switch-target`);
  if (opened.status !== "success") return { selection: { status: "failed", code: "REVIEW_MANUSCRIPT_FORMAL_SWITCH_TARGET_OPEN_FAILED" } };
  return { selection: { status: "selected", target: { handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId } }, temporary: opened.handle };
}
