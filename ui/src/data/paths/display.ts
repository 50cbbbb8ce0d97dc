// Small path helpers for display and for safe file names.
import { isReservedDeviceName } from "./managedPaths";

export function stripFileUrl(path: string): string {
  const text = (path ?? "").trim();
  const match = /^file:\/\/(.*)$/i.exec(text);
  if (!match) return text;
  const rest = match[1] ?? "";
  if (/^\/[A-Za-z]:/.test(rest)) return rest.slice(1);
  if (rest.startsWith("/")) return rest;
  return `//${rest}`;
}

export function fileNameOf(path: string): string {
  const parts = (path ?? "").split(/[\\/]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

export function shortPathDisplay(path: string): string {
  if (!path) return "";
  const separator = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  if (parts.length <= 1) return parts[0] ?? "";
  return `…${separator}${parts.slice(-2).join(separator)}`;
}

export const isWindowsAbsolutePath = (path: string): boolean =>
  /^[A-Za-z]:[\\/]/.test(path) || /^(\\\\|\/\/)[^\\/]/.test(path);

export const isAbsolutePath = (path: string): boolean => isWindowsAbsolutePath(path) || path.startsWith("/");

export function safeFileName(name: string): string | undefined {
  if (!name || name !== name.trim()) return undefined;
  const last = fileNameOf(name);
  if (last === "." || last === ".." || /[. ]$/.test(last)) return undefined;
  if (/[/\\<>:"|?*\u0000-\u001f]/.test(last) || isReservedDeviceName(last)) return undefined;
  return last;
}
