// Yes/no questions asked in the application's own dialog instead of the browser's blocking box:
// a caller awaits `askConfirmation` and gets true (confirmed) or false. Questions asked together
// are shown one after another, each answered once; with no dialog host left to show them, the open
// ones are answered false so no caller waits forever.

export interface ConfirmQuestion {
  id: number;
  message: string;
}

interface Pending extends ConfirmQuestion {
  answer: (confirmed: boolean) => void;
}

const queue: Pending[] = [];
const listeners = new Set<() => void>();
let counter = 0;
let hosts = 0;

const notify = () => listeners.forEach((listener) => listener());

/** The question the dialog shows now, if any. */
export const currentConfirmQuestion = (): ConfirmQuestion | undefined => queue[0];

export function subscribeConfirmQuestions(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Asks `message`; the promise settles with the user's answer. */
export function askConfirmation(message: string): Promise<boolean> {
  return new Promise<boolean>((answer) => {
    counter += 1;
    queue.push({ id: counter, message, answer });
    if (queue.length === 1) notify();
  });
}

/** Answers the shown question; a stale id (already answered) is ignored. */
export function answerConfirmQuestion(id: number, confirmed: boolean): void {
  if (queue[0]?.id !== id) return;
  queue.shift()!.answer(confirmed);
  notify();
}

/** Held by each mounted dialog host; when the last one lets go, the open questions are declined. */
export function retainConfirmQuestionHost(): () => void {
  hosts += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    hosts -= 1;
    if (hosts > 0 || queue.length === 0) return;
    for (const open of queue.splice(0)) open.answer(false);
    notify();
  };
}
