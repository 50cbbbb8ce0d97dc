// An owner's editor windows over the page. They are dialogs like any other: drawn in the modal
// layer, outside the interface's root, which is inert while one is open, so neither the keyboard nor
// a stray click reaches the hidden page. Of the current and the independent window the one in front
// is drawn last and takes input; the one behind it is inert.
//
// The owner's workspace results (a copy created, a switch done or refused) are drawn in the flow,
// never over a control: in the window in front, in its band above the footer, and while no window
// is open on the page beside the owner's entry. A success leaves by itself; anything else stays
// until dismissed.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { ModalLayer } from "../shell/ModalLayer";
import { useSuccessExpiry } from "../shell/toastExpiry";

type Slot = "current" | "independent";

const isShown = (node: ReactNode) => node !== undefined && node !== null && node !== false && node !== true && node !== "";

// Where an owner's results are drawn just now; a window tells its layer where its band is.
const ResultsTarget = createContext<HTMLElement | null>(null);
const ResultsBand = createContext<((element: HTMLElement | null) => void) | undefined>(undefined);

/** Gives the focus to the window when it is not already inside it; a window under something else waits. */
export function focusEditorWindow(target: HTMLElement | null | undefined): void {
  if (!target || target.closest("[inert]") || target.contains(document.activeElement)) return;
  target.focus();
}

export function EditorWindowsLayer({ current, independent, front, results }: {
  current: ReactNode;
  independent: ReactNode;
  front: Slot;
  /** The owner's workspace results (`WorkspaceResult`s). */
  results?: ReactNode;
}) {
  const shown: Record<Slot, boolean> = { current: isShown(current), independent: isShown(independent) };
  const both = shown.current && shown.independent;
  const top: Slot = shown[front] ? front : front === "current" ? "independent" : "current";
  const slots = useRef<Partial<Record<Slot, HTMLDivElement | null>>>({});
  const [bands, setBands] = useState<Partial<Record<Slot, HTMLElement | null>>>({});
  const [pageBand, setPageBand] = useState<HTMLElement | null>(null);
  const register = useMemo(() => ({
    current: (element: HTMLElement | null) => setBands((known) => (known.current === element ? known : { ...known, current: element })),
    independent: (element: HTMLElement | null) => setBands((known) => (known.independent === element ? known : { ...known, independent: element })),
  }), []);
  // A window coming to the front (or left alone when the other closes) takes the focus.
  useEffect(() => focusEditorWindow(slots.current[top]?.querySelector<HTMLElement>(".manuscript-editor-window")), [top, both]);
  const slot = (key: Slot, node: ReactNode) => shown[key] && (
    <div key={key} ref={(element) => { slots.current[key] = element; }} className="manuscript-editor-layer" inert={both && key !== top}>
      <ResultsBand.Provider value={register[key]}>{node}</ResultsBand.Provider>
    </div>
  );
  // While a window is still loading its band is not there yet; the results wait on the page beneath.
  const target = (shown[top] && bands[top]) || pageBand;
  return (
    <>
      <div ref={setPageBand} className="manuscript-workspace-results" />
      {(shown.current || shown.independent) && (
        <ModalLayer>{top === "independent" ? [slot("current", current), slot("independent", independent)] : [slot("independent", independent), slot("current", current)]}</ModalLayer>
      )}
      <ResultsTarget.Provider value={target}>{results}</ResultsTarget.Provider>
    </>
  );
}

/** The window's band for its owner's workspace results, between its text and its footer. */
export function EditorResultsBand() {
  const register = useContext(ResultsBand);
  return <div ref={register} className="manuscript-editor-results" />;
}

// The dismissed result's button goes with it: the focus moves on to the next result's control (or
// the one before), else to the window's footer, rather than dropping to the page body.
function dismissKeepingFocus(button: HTMLElement, dismiss: () => void): void {
  const result = button.closest(".manuscript-workspace-toast");
  const control = (element: Element | null | undefined) => element?.querySelector<HTMLElement>("button:not([disabled])") ?? null;
  const next = control(result?.nextElementSibling) ?? control(result?.previousElementSibling) ?? control(button.closest(".manuscript-editor-window")?.querySelector(".manuscript-editor-footer"));
  next?.focus({ preventScroll: true });
  dismiss();
}

/**
 * One workspace result of an owner, given to its `EditorWindowsLayer` as `results`. `result` is the
 * shown result itself: a new one is read afresh, and a success (or a neutral note) leaves by itself
 * after the time a success toast shows; a warning or a failure stays until dismissed. A result with
 * its own `action` (a retry) stays until that action settles it.
 */
export function WorkspaceResult({ result, testId, closeLabel, onDismiss, action, children, ...attributes }: Omit<ComponentProps<"p">, "role" | "className"> & {
  result: { severity: string };
  testId: string;
  closeLabel: string;
  onDismiss: () => void;
  action?: ReactNode;
}) {
  const target = useContext(ResultsTarget);
  const leaves = !action && (result.severity === "success" || result.severity === "info");
  useSuccessExpiry(leaves ? result : undefined, onDismiss);
  if (!target) return null;
  return createPortal(
    <p {...attributes} data-testid={testId} className={`manuscript-workspace-toast manuscript-workspace-toast--${result.severity}`} role={result.severity === "error" ? "alert" : "status"}>
      <span>{children}</span>
      {action ?? <button type="button" aria-label={closeLabel} onClick={(event) => dismissKeepingFocus(event.currentTarget, onDismiss)}>×</button>}
    </p>,
    target,
  );
}
