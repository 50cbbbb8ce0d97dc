// The error record of the AI commands. Provider and stream commands reject with the JSON text of
// {code, message, retryable, status?}; the durable commands reject with "code=X message=Y".
import { CommandRejection, NO_BRIDGE } from "../../bridge/bridge";

export interface SafeAiError {
  code: string;
  message: string;
  retryable: boolean;
  status?: number;
}

const DURABLE_FORM = /^code=(\S+) message=([\s\S]*)$/;

function fromRecord(value: unknown): SafeAiError | undefined {
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (typeof record.code !== "string" || record.code === "") return undefined;
  return {
    code: record.code,
    message: typeof record.message === "string" ? record.message : "",
    retryable: record.retryable === true,
    ...(typeof record.status === "number" ? { status: record.status } : {}),
  };
}

/** Reads any rejection of an AI command into the error record; never shows an internal key in place of a message. */
export function readSafeAiError(rejection: unknown): SafeAiError {
  const value = rejection instanceof CommandRejection ? rejection.rejection : rejection;
  if (value instanceof Error) {
    return value.message === NO_BRIDGE ? { code: NO_BRIDGE, message: value.message, retryable: false } : { code: "unknown_error", message: value.message, retryable: false };
  }
  if (typeof value === "string") {
    try {
      const parsed = fromRecord(JSON.parse(value));
      if (parsed) return parsed;
    } catch {
      // not JSON: the durable form or a plain text
    }
    const durable = DURABLE_FORM.exec(value);
    if (durable) return { code: durable[1]!, message: durable[2]!, retryable: false };
    return { code: "unknown_error", message: value, retryable: false };
  }
  return fromRecord(value) ?? { code: "unknown_error", message: "", retryable: false };
}
