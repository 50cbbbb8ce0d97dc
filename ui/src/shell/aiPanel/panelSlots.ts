// The AI views the shell's panel hosts: the thread, the context preview and the operations list.
export { aiPanelSlots as shellPanelSlots } from "../aiThread";
