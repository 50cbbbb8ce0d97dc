// Path identity keys: one text per path, equal for two spellings of the same place. POSIX paths
// keep their case, their backslashes and their bytes (no NFC, no percent-decoding: Linux names
// are case-sensitive bytes); Windows-form texts keep the Windows rules. The backend computes the
// same key; tests/vectors/path_identity.json holds the cases both sides must agree on.
import { trimWhiteSpace } from "./text";

export class PathIdentityError extends Error {
  readonly code = "PATH_IDENTITY_INVALID";
  constructor(detail: string) {
    super(`PATH_IDENTITY_INVALID: ${detail}`);
    this.name = "ManagedPathError";
  }
}

export type PathKind = "windows" | "unc" | "posix" | "relative";

const DRIVE = /^[A-Za-z]:\//;

/** POSIX-rooted: first character "/", second not "/". */
export const isPosixRooted = (text: string): boolean => text.startsWith("/") && !text.startsWith("//");

function decodePercent(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** A file: URL as a path: the percent-decoded URL path, "//host" in front for a host. */
function fileUrlPath(text: string): string {
  const match = /^file:(\/\/([^/]*))?(.*)$/i.exec(text);
  if (!match) return text.replace(/^file:[/\\]*/i, "");
  const host = match[2] ?? "";
  let path = decodePercent(match[3] ?? "");
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  return host && host.toLowerCase() !== "localhost" ? `//${host}${path}` : path;
}

function stripLongPathPrefix(text: string): string {
  if (/^[\\/]{2}\?[\\/]UNC[\\/]/i.test(text)) return `\\\\${text.slice(8)}`;
  if (/^[\\/]{2}\?[\\/]/.test(text)) return text.slice(4);
  return text;
}

function walk(root: string, rest: string, absolute: boolean): string {
  const kept: string[] = [];
  for (const segment of rest.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") {
      if (kept.length > 0 && kept[kept.length - 1] !== "..") kept.pop();
      else if (!absolute) kept.push(segment);
      continue;
    }
    kept.push(segment);
  }
  return root + kept.join("/");
}

function posixKey(text: string): string {
  const key = walk("/", text.slice(1), true);
  return key.length > 1 ? key.replace(/\/+$/, "") : key;
}

function windowsKey(text: string): string {
  const network = /^(\/\/|\\\\)/.test(text);
  let path = decodePercent(text).normalize("NFC").replace(/\\/g, "/").replace(/\/+/g, "/");
  if (network) path = `/${path.startsWith("/") ? path : `/${path}`}`;
  let root = "";
  if (network) root = "//";
  else if (DRIVE.test(path)) root = path.slice(0, 3);
  else if (path.startsWith("/")) root = "/";
  const rest = path.slice(root.length);
  let key = walk(root, rest, root !== "");
  if (key.length > 1 && !/^[A-Za-z]:\/$/.test(key)) key = key.replace(/\/+$/, "");
  if (network || /^[A-Za-z]:/.test(key)) key = key.toLocaleLowerCase("en-US");
  return key;
}

/** The identity key of a path; PATH_IDENTITY_INVALID for an empty text or an empty result. */
export function normalizePathIdentity(path: string): string {
  let text = trimWhiteSpace(path ?? "");
  if (text === "") throw new PathIdentityError("Path identity requires a non-empty path.");
  if (/^file:/i.test(text)) text = fileUrlPath(text);
  text = stripLongPathPrefix(text);
  const key = isPosixRooted(text) ? posixKey(text) : windowsKey(text);
  if (key === "") throw new PathIdentityError("Path identity normalization produced an empty path.");
  return isPosixRooted(text) ? key : key.normalize("NFC");
}

export function pathKind(key: string): PathKind {
  if (/^[A-Za-z]:\//.test(key) || /^[A-Za-z]:$/.test(key)) return "windows";
  if (key.startsWith("//")) return "unc";
  if (key.startsWith("/")) return "posix";
  return "relative";
}

/** Drive ("c:"), "//server/share", "/" for POSIX paths, or "" for relative paths. */
export function pathVolume(key: string): string {
  switch (pathKind(key)) {
    case "windows":
      return key.slice(0, 2);
    case "unc":
      return key.split("/").slice(0, 4).join("/");
    case "posix":
      return "/";
    default:
      return "";
  }
}

/** The segments of a normalised path after its root. */
export function pathSegments(key: string): string[] {
  const kind = pathKind(key);
  const rest = kind === "windows" ? key.slice(3) : kind === "unc" ? key.slice(2) : key.startsWith("/") ? key.slice(1) : key;
  return rest.split("/").filter((segment) => segment !== "");
}
