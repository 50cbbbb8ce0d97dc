// The desktop shell's file and folder pickers, answered as result records.
import { invoke } from "../shell/bridge";

export type PickResult = { ok: true; path: string } | { ok: false; status: "canceled" | "not_desktop" | "failed"; errorMessage?: string };

export async function selectFolder(title: string): Promise<PickResult> {
  return pick({ title, directory: true, multiple: false });
}

export async function selectFile(options: { title?: string; multiple?: false; filters?: { name: string; extensions: string[] }[]; defaultPath?: string }): Promise<PickResult> {
  return pick({ ...options, directory: false, multiple: false });
}

async function pick(payload: Record<string, unknown>): Promise<PickResult> {
  const result = await invoke<string | string[] | null>("shell|dialog_open", payload);
  if (result.kind === "no-bridge") return { ok: false, status: "not_desktop" };
  if (result.kind === "rejected") return { ok: false, status: "failed", errorMessage: String(result.rejection) };
  const value = Array.isArray(result.value) ? result.value[0] : result.value;
  if (value === null || value === undefined) return { ok: false, status: "canceled" };
  return { ok: true, path: value };
}
