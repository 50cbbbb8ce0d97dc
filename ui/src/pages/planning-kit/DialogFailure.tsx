// Why a dialog's save failed, shown inside the dialog and brought into its view: a long form may be
// scrolled elsewhere, and the failure toast narrows the dialog as it appears.
import { useEffect, useRef } from "react";

export function DialogFailure({ text, testId }: { text: string | undefined; testId: string }) {
  const shown = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (!text) return undefined;
    // After the frame in which the toast has narrowed the dialog.
    const frame = requestAnimationFrame(() => shown.current?.scrollIntoView?.({ block: "center" }));
    return () => cancelAnimationFrame(frame);
  }, [text]);
  return text ? <p ref={shown} className="planning-error" role="alert" data-testid={testId}>{text}</p> : null;
}
