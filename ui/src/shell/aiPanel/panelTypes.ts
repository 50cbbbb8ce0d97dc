// The AI panel's own vocabulary, shared by the panel's session, its controller and the views.
import type { TextKey } from "../../i18n/types";

export type Workspace = "chat" | "context-preview" | "context-edit" | "context-builder" | "operations";

/**
 * A text the panel shows, put into words when it is drawn so that it follows a language switch: a
 * fixed text (the panel's Chinese texts, a detail as the service gave it), a Chinese and English
 * pair, or a dictionary key.
 */
export type PanelText = string | readonly [zh: string, en: string] | { readonly key: TextKey };

export function panelText(text: PanelText, i18n: { t(key: TextKey): string; pick(zh: string, en: string): string }): string {
  if (typeof text === "string") return text;
  if ("key" in text) return i18n.t(text.key);
  return i18n.pick(text[0], text[1]);
}

/**
 * What a failure in the error box is about. A success ends only the failure of the same thing: an
 * answered question leaves a list that could not be read in the box.
 */
export type PanelErrorSource = "history" | "conversation" | "create" | "materials" | "objects" | "build" | "refusal" | "hosted";

export interface PanelError {
  source: PanelErrorSource;
  title: PanelText;
  message: PanelText;
  /** The conversation a hosted view's failure belongs to: the box shows it only while that one is open. */
  conversationId?: string;
}
