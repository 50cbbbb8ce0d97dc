// The thread keeps its newest message in view as it grows (a new message, an answer's next lines),
// unless the person has scrolled up to read; sending or opening a conversation follows again.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// While an answer streams, the list ends in a blank runway and the thread scrolls only once the
// answer has filled it, then by the whole runway: the web view repaints the entire visible thread
// at each scroll (it paints without compositing), which at every new line held up the next pieces.
const RUNWAY_PX = 200;
const RUNWAY_SHARE = 0.45;

// A scroll the thread made itself is reported a frame late, when the answer may already have grown
// further: only scrolls to another place than the last one it made count as the person's.
const AT_END_PX = 24;

export function useFollowNewest(shown: boolean, conversationId: string | null, streaming: boolean): {
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLOListElement | null>;
  follow: () => void;
} {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  const placed = useRef(-1);
  const runway = useRef(0);
  const growing = useRef(streaming);
  growing.current = streaming;

  const toEnd = useCallback(() => {
    const box = scroller.current;
    const list = content.current;
    if (!box || !list) return;
    const wanted = growing.current ? Math.round(Math.min(RUNWAY_PX, box.clientHeight * RUNWAY_SHARE)) : 0;
    if (wanted !== runway.current) {
      runway.current = wanted;
      list.style.paddingBottom = wanted ? `${wanted}px` : "";
    }
    if (!following.current) return;
    // The newest text still shows above the runway's end: no scroll yet.
    if (wanted && box.scrollHeight - wanted <= box.scrollTop + box.clientHeight) return;
    box.scrollTop = box.scrollHeight;
    placed.current = box.scrollTop;
  }, []);

  useEffect(() => {
    following.current = true;
    toEnd();
  }, [conversationId, toEnd]);
  // The runway comes and goes with the answer, before that frame is painted.
  useLayoutEffect(toEnd, [streaming, toEnd]);

  useEffect(() => {
    const box = scroller.current;
    const list = content.current;
    if (!shown || !box || !list) return;
    const onScroll = () => {
      if (box.scrollTop === placed.current) return;
      following.current = box.scrollHeight - runway.current - box.scrollTop - box.clientHeight < AT_END_PX;
      placed.current = -1;
    };
    box.addEventListener("scroll", onScroll, { passive: true });
    // After layout and before paint: the grown thread is shown already scrolled.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(toEnd);
    observer?.observe(list);
    observer?.observe(box);
    toEnd();
    return () => {
      box.removeEventListener("scroll", onScroll);
      observer?.disconnect();
      runway.current = 0;
    };
  }, [shown, toEnd]);

  const follow = useCallback(() => {
    following.current = true;
    toEnd();
  }, [toEnd]);
  return { scroller, content, follow };
}
