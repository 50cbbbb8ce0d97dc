import { describe, expect, it } from "vitest";
import { CLOSED_CHAT_PANEL, chatPanelTransition, type ChatPanelEvent, type ChatPanelState } from "./chatPanelState";

const open: ChatPanelState = { open: true, contextDirty: false };
const dirty: ChatPanelState = { open: true, contextDirty: true };

describe("chat panel state of the shell", () => {
  it.each<[string, ChatPanelState, ChatPanelEvent, ChatPanelState, string | undefined]>([
    ["the button opens a closed panel with a clean context", { ...CLOSED_CHAT_PANEL, contextDirty: true }, { type: "toggle" }, open, undefined],
    ["the button closes a clean panel at once", open, { type: "toggle" }, CLOSED_CHAT_PANEL, "panel"],
    ["the button only asks while the context is dirty", dirty, { type: "toggle" }, { ...dirty, pendingClose: "panel" }, undefined],
    ["the settings link asks while the context is dirty", dirty, { type: "request-close", target: "settings" }, { ...dirty, pendingClose: "settings" }, undefined],
    ["the settings link closes a clean panel towards the settings", open, { type: "request-close", target: "settings" }, CLOSED_CHAT_PANEL, "settings"],
    ["Escape closes a clean panel", open, { type: "escape" }, CLOSED_CHAT_PANEL, "panel"],
    ["Escape while asking only dismisses the question", { ...dirty, pendingClose: "settings" }, { type: "escape" }, dirty, undefined],
    ["keep editing dismisses the question", { ...dirty, pendingClose: "panel" }, { type: "keep-editing" }, dirty, undefined],
    ["discarding closes as recorded and clears the dirty flag", { ...dirty, pendingClose: "settings" }, { type: "discard-and-close" }, CLOSED_CHAT_PANEL, "settings"],
    ["a dirty report of a closed panel is ignored", CLOSED_CHAT_PANEL, { type: "context-dirty", dirty: true }, CLOSED_CHAT_PANEL, undefined],
    ["a closed panel has nothing to close", CLOSED_CHAT_PANEL, { type: "escape" }, CLOSED_CHAT_PANEL, undefined],
  ])("%s", (_name, state, event, next, closedTowards) => {
    const result = chatPanelTransition(state, event);
    expect(result.state).toEqual(next);
    expect(result.closedTowards).toBe(closedTowards);
  });
});
