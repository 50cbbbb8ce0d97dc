// The run of the program the backend is in: `observe_save_as_process_generation` answers
// {processGeneration}, a new text at every start.

/** The generation in that reply, trimmed; empty when the reply holds none. */
export function processGenerationOf(reply: unknown): string {
  const generation = (reply as { processGeneration?: unknown } | null | undefined)?.processGeneration;
  return typeof generation === "string" ? generation.trim() : "";
}
