// An owner's editor windows over the page. They are dialogs like any other: drawn in the modal
// layer, outside the interface's root, which is inert while one is open, so neither the keyboard nor
// a stray click reaches the hidden page. Of the current and the independent window the one in front
// is drawn last and takes input; the one behind it is inert.
import { useEffect, useRef, type ComponentProps, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { ModalLayer } from "../shell/ModalLayer";

type Slot = "current" | "independent";

const isShown = (node: ReactNode) => node !== undefined && node !== null && node !== false && node !== true && node !== "";

/** Gives the focus to the window when it is not already inside it; a window under something else waits. */
export function focusEditorWindow(target: HTMLElement | null | undefined): void {
  if (!target || target.closest("[inert]") || target.contains(document.activeElement)) return;
  target.focus();
}

export function EditorWindowsLayer({ current, independent, front }: { current: ReactNode; independent: ReactNode; front: Slot }) {
  const shown: Record<Slot, boolean> = { current: isShown(current), independent: isShown(independent) };
  const both = shown.current && shown.independent;
  const top: Slot = shown[front] ? front : front === "current" ? "independent" : "current";
  const slots = useRef<Partial<Record<Slot, HTMLDivElement | null>>>({});
  // A window coming to the front (or left alone when the other closes) takes the focus.
  useEffect(() => focusEditorWindow(slots.current[top]?.querySelector<HTMLElement>(".manuscript-editor-window")), [top, both]);
  if (!shown.current && !shown.independent) return null;
  const slot = (key: Slot, node: ReactNode) => shown[key] && (
    <div key={key} ref={(element) => { slots.current[key] = element; }} className="manuscript-editor-layer" inert={both && key !== top}>{node}</div>
  );
  return <ModalLayer>{top === "independent" ? [slot("current", current), slot("independent", independent)] : [slot("independent", independent), slot("current", current)]}</ModalLayer>;
}

/**
 * A workspace result ("manuscript-workspace-toast") shows beside the page and over an open editor:
 * like the toasts it lives in the document body, so it can still be dismissed while an editor holds
 * the page inert.
 */
export function WorkspaceToast(props: ComponentProps<"p">) {
  return createPortal(<p {...props} />, document.body);
}
