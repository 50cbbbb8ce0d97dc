// For tests of the chat against a real marlune-headless process: the line protocol carries no
// channels and there is no Secret Service, so the page side stands in for both.
import { call } from "../../bridge/bridge";
import { bridgeChatPorts, type ChatPorts } from "./chatService";

/** A channel class that serializes like the shell's, installed on the headless bridge. */
export function installStandInChannel(): void {
  const shell = (window as unknown as { __MARLUNE__: Record<string, unknown> }).__MARLUNE__;
  let next = 1;
  shell.Channel = class {
    readonly id = next++;
    onmessage: (message: unknown) => void = () => {};
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  };
}

/**
 * Chat ports whose provider tuple is given; `stream`, when set, answers `stream_ai_text` in place of
 * the provider. Every other command reaches the backend.
 */
export function headlessChatPorts(stream?: (payload: Record<string, unknown>) => unknown): ChatPorts {
  return {
    ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => {}, terminalGraceMs: 5,
    call: <T,>(command: string, payload: Record<string, unknown>) => {
      if (command === "get_ai_provider_configuration_status") return Promise.resolve({ activeProvider: "p", activeModel: "m", configurationRevision: 0 } as T);
      if (command === "stream_ai_text" && stream) return Promise.resolve(stream(payload) as T);
      return call<T>(command, payload);
    },
  };
}
