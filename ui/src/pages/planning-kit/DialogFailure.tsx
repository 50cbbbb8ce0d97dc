// Why a form's save failed, shown inside the form and brought into view: a long form may be scrolled
// elsewhere, and the failure toast narrows a dialog as it appears. Only while the person has left
// the view to the form since they started its save: the line lands when the save answers, and an
// editor drawn in the page must not pull the page to itself while they read or type elsewhere.
import { useEffect, useRef } from "react";
import { watchPerson, type PersonWatch } from "../../shell/inView";

export function DialogFailure({ text, testId }: { text: string | undefined; testId: string }) {
  const shown = useRef<HTMLParagraphElement>(null);
  const person = useRef<PersonWatch | undefined>(undefined);

  // Watched from the form's opening; each press or key of the person's in the form (its save among
  // them) begins the watch again. In a dialog the whole dialog is the form: the page under it is inert.
  useEffect(() => {
    const form = shown.current?.closest<HTMLElement>(".modal-layer") ?? shown.current?.parentElement;
    if (!form) return undefined;
    person.current = { line: form };
    return watchPerson(person.current, { anew: true });
  }, []);

  useEffect(() => {
    if (!text) return undefined;
    // After the frame in which the toast has narrowed the dialog.
    const frame = requestAnimationFrame(() => {
      if (!person.current?.theirs) shown.current?.scrollIntoView?.({ block: "center" });
    });
    return () => cancelAnimationFrame(frame);
  }, [text]);

  // Without a failure, a mark that tells the form it stands in.
  return text ? <p ref={shown} className="planning-error" role="alert" data-testid={testId}>{text}</p> : <p ref={shown} hidden />;
}
