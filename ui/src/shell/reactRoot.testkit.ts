// A React root on a fresh container for every test of the calling file, unmounted and removed after
// each: `const dom = reactTestRoot();` at the top, then `dom.root` and `dom.container` in the tests.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

export interface ReactTestRoot {
  readonly root: Root;
  readonly container: HTMLDivElement;
}

export function reactTestRoot(): ReactTestRoot {
  const dom = {} as { root: Root; container: HTMLDivElement };
  beforeEach(() => {
    dom.container = document.createElement("div");
    document.body.append(dom.container);
    dom.root = createRoot(dom.container);
  });
  afterEach(() => {
    act(() => dom.root.unmount());
    dom.container.remove();
  });
  return dom;
}
