// The AI views the shell's panel hosts. Empty until the views exist: the panel then shows neutral
// placeholders in their place.
import type { AiPanelSlots } from "./slotContract";

export const shellPanelSlots: AiPanelSlots = {};
