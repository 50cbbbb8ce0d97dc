// The window API of the desktop shell, loaded lazily by the close handling of the application shell.
import { call, listen } from "../bridge/bridge";

export const CLOSE_REQUESTED_EVENT = "shell://close-requested";

export interface CloseRequest {
  preventDefault(): void;
}

/** Registers a close-request handler; a request the handler does not prevent destroys the window. */
export async function onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): Promise<() => Promise<void>> {
  return listen(CLOSE_REQUESTED_EVENT, () => {
    let prevented = false;
    const request: CloseRequest = { preventDefault: () => { prevented = true; } };
    void Promise.resolve(handler(request)).then(() => {
      if (!prevented) void destroyWindow().catch(() => {});
    });
  });
}

export async function destroyWindow(): Promise<void> {
  await call("shell|window_destroy");
}
