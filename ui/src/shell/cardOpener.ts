// A card that opens something (a dialog, a detail) when clicked is a keyboard stop too: Tab reaches
// it and Enter or Space opens it, as a button would. Being focused, it is also where the focus comes
// back to when what it opened closes.
import type { KeyboardEvent } from "react";

export function cardOpener(open: () => void) {
  return {
    tabIndex: 0,
    "data-card-opener": "",
    onClick: open,
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      // Keys meant for a control inside the card stay with it.
      if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
      event.preventDefault();
      open();
    },
  };
}
