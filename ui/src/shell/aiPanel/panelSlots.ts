// The AI views the shell's panel hosts: the thread, the context preview and the operations list.
import type { AiPanelSlots } from "./slotContract";
import { aiPanelSlots } from "../aiThread";

export const shellPanelSlots: AiPanelSlots = aiPanelSlots;
