// Work that should wait until what is on the page now has been drawn.

/** Runs `callback` once the next frame is out (in a task after the frame); returns its cancel. */
export function afterNextFrame(callback: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(callback, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/** Runs `callback` once `count` frames from now are out, one after the other; returns its cancel. */
export function afterFrames(count: number, callback: () => void): () => void {
  let cancel = afterNextFrame(() => {
    cancel = count > 1 ? afterFrames(count - 1, callback) : () => undefined;
    if (count <= 1) callback();
  });
  return () => cancel();
}
