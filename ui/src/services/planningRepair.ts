// Recovery from a damaged planning store: the user saves the raw text to a file of their choice,
// then resets the store to empty planning data.
import { invoke } from "../bridge/bridge";
import { planningEnvelopeStore } from "./authority";
import { markdownFileClient, markdownFileFilter } from "./markdownFileClient";

export const planningRepair = {
  malformedValue: (): string | undefined => planningEnvelopeStore.readMalformedValue(),

  /** Saves the text unchanged; answers the saved path, undefined when the dialog was cancelled. */
  async saveCopy(text: string, title: string): Promise<string | undefined> {
    const chosen = await invoke<string | null>("shell|dialog_save", {
      title, defaultPath: "planning-data-backup.md", filters: [{ name: markdownFileFilter.name, extensions: [...markdownFileFilter.extensions] }],
    });
    if (chosen.kind === "no-bridge") throw new Error("not_desktop");
    if (chosen.kind === "rejected") throw new Error("DIALOG_FAILED");
    if (!chosen.value) return undefined;
    const saved = await markdownFileClient.saveMarkdownFile(chosen.value, text, { overwriteConfirmed: false });
    if (!saved.ok) throw new Error(saved.errorCode);
    return chosen.value;
  },

  reset: (savedText: string) => planningEnvelopeStore.resetMalformedValue(savedText),
};
