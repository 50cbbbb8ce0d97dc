// The first-launch gate and the Settings section of the local working directory over a fake
// desktop bridge: which state, texts and buttons each backend answer leads to.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import type { ManagedRootSnapshot } from "../services/managedRoot";
import { FirstLaunchWorkspaceGate } from "./FirstLaunchWorkspaceGate";
import { ManagedRootSettingsSection } from "./settings/ManagedRootSettingsSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const demo = vi.hoisted(() => ({ result: { status: "IMPORTED", projectId: "project-1", canContinue: true } as Record<string, unknown> }));
const guard = vi.hoisted(() => ({ real: false }));
vi.mock("../import/defaultImportServices", () => ({ provisionDemoProject: async () => demo.result }));
vi.mock("../data/authority/planningAuthority", async (importOriginal) => {
  const original = await importOriginal<typeof import("../data/authority/planningAuthority")>();
  return {
    ...original,
    runGuardedWrite: (port: never, guarded: { write: () => Promise<unknown> }) => (guard.real ? original.runGuardedWrite(port, guarded as never) : guarded.write()),
  };
});

type Answer = (payload: Record<string, unknown>) => unknown;
let commands: string[] = [];
function fakeShell(answers: Record<string, Answer>) {
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => {
      commands.push(cmd);
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(payload);
    },
  };
}

const NOT_CONFIGURED: ManagedRootSnapshot = { durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", configuredPath: null, errorCode: "MANAGED_ROOT_UNCONFIGURED" };
const MISSING: ManagedRootSnapshot = { durableState: "CONFIGURED", readinessState: "UNAVAILABLE", configuredPath: "/home/ann/Work", errorCode: "MANAGED_ROOT_UNAVAILABLE" };
const UNREADABLE: ManagedRootSnapshot = { durableState: "READ_FAILED", readinessState: "READ_FAILED", configuredPath: null, errorCode: "MANAGED_ROOT_DURABLE_READ_FAILED" };
const READY: ManagedRootSnapshot = { durableState: "CONFIGURED", readinessState: "READY", configuredPath: "/home/ann/Work", normalizedPath: "/home/ann/Work", errorCode: null };

let container: HTMLDivElement;
let root: Root | undefined;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("tessary.language", "en-US");
  commands = [];
  demo.result = { status: "IMPORTED", projectId: "project-1", canContinue: true };
  guard.real = false;
  container = document.createElement("div");
  document.body.append(container);
});
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container.remove();
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
  vi.restoreAllMocks();
});

const byTestId = (id: string) => container.querySelector<HTMLElement>(`[data-testid="${id}"]`);
async function settle(done: () => boolean) {
  for (let i = 0; i < 100 && !done(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
}
async function render(element: ReactNode) {
  root = createRoot(container);
  await act(async () => root!.render(<I18nProvider>{element}</I18nProvider>));
}
async function click(id: string) {
  await act(async () => byTestId(id)!.click());
}

function renderGate() {
  return render(
    <MemoryRouter initialEntries={["/start"]}>
      <FirstLaunchWorkspaceGate>
        <Routes>
          <Route path="/start" element={<p data-testid="app">start</p>} />
          <Route path="/projects" element={<p data-testid="app">projects</p>} />
        </Routes>
      </FirstLaunchWorkspaceGate>
    </MemoryRouter>,
  );
}

describe("first-launch gate", () => {
  it("lets the application in at once outside the desktop window", async () => {
    await renderGate();
    expect(byTestId("first-launch-workspace-gate")).toBeNull();
    expect(byTestId("app")?.textContent).toBe("start");
  });

  it("shows only the dialog on a fresh installation; a cancelled pick stores nothing", async () => {
    fakeShell({ read_managed_root_configuration: () => NOT_CONFIGURED, "shell|dialog_open": () => null });
    await renderGate();
    await settle(() => byTestId("first-launch-select") !== null);
    const dialog = byTestId("first-launch-workspace-gate")!;
    expect(dialog.className).toContain("operation-confirm-dialog");
    expect(dialog.parentElement?.className).toBe("modal-backdrop operation-confirm-backdrop");
    expect(dialog.getAttribute("aria-labelledby")).toBe("first-launch-workspace-gate-title");
    expect(dialog.textContent).toContain("Prepare the Marlune workspace");
    expect(byTestId("app")).toBeNull();
    await click("first-launch-select");
    await settle(() => container.textContent!.includes("Selection was canceled"));
    expect(container.textContent).toContain("Selection was canceled. Marlune saved no directory or Demo data; you can choose again.");
    expect(byTestId("first-launch-select")).not.toBeNull();
    expect(commands).not.toContain("configure_managed_root_first_time");
  });

  it("stays in select after a refused folder while nothing is stored", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeShell({
      read_managed_root_configuration: () => NOT_CONFIGURED,
      "shell|dialog_open": () => "/",
      configure_managed_root_first_time: () => ({ status: "FAILED", attemptId: "a", errorCode: "MANAGED_ROOT_RESERVED_LAYOUT_CONFLICT" }),
      db_save_record: () => null,
    });
    await renderGate();
    await settle(() => byTestId("first-launch-select") !== null);
    await click("first-launch-select");
    await settle(() => container.textContent!.includes("not ready"));
    expect(container.textContent).toContain("The local working directory is not ready. Choose again or check it and retry.");
    expect(byTestId("first-launch-select")).not.toBeNull();
    expect(error).toHaveBeenCalledWith("First-launch workspace configuration failed.", "MANAGED_ROOT_UNCONFIGURED");
  });

  it.each([
    ["a stored root whose folder is gone", () => MISSING, ""],
    ["an unreadable stored root", () => UNREADABLE, ""],
    ["a read that throws", () => Promise.reject("boom"), "The local working-directory configuration could not be read. Try again."],
  ])("offers Check again for %s", async (_label, answer, message) => {
    fakeShell({ read_managed_root_configuration: answer });
    await renderGate();
    await settle(() => byTestId("first-launch-retry") !== null);
    expect(byTestId("first-launch-retry")?.textContent).toBe("Check again");
    if (message) expect(container.textContent).toContain(message);
    expect(byTestId("app")).toBeNull();
  });

  // A first start that is not configured yet, where the user picks a folder and it is configured.
  const chooseFirstRoot = async () => {
    let stored = NOT_CONFIGURED;
    fakeShell({
      read_managed_root_configuration: () => stored,
      "shell|dialog_open": () => "/home/ann/Work",
      configure_managed_root_first_time: () => ((stored = READY), { status: "COMPLETED", attemptId: "a" }),
      db_save_record: () => null,
    });
    await renderGate();
    await settle(() => byTestId("first-launch-select") !== null);
    await click("first-launch-select");
  };

  it("sets the first root through the real writer guard while the records are kept in local storage", async () => {
    guard.real = true;
    localStorage.setItem("tessary.dataSourceMode", "localStorage");
    let stored = NOT_CONFIGURED;
    fakeShell({
      read_managed_root_configuration: () => stored,
      "shell|dialog_open": () => "/home/ann/Work",
      owner_authority_try_acquire_many: () => ({ token: "tok" }),
      owner_authority_validate: () => null,
      owner_authority_release: () => null,
      configure_managed_root_first_time: () => ((stored = READY), { status: "COMPLETED", attemptId: "a" }),
      db_save_record: () => null,
    });
    (window as unknown as { __MARLUNE__: { emit: () => Promise<void> } }).__MARLUNE__.emit = async () => {};
    await renderGate();
    await settle(() => byTestId("first-launch-select") !== null);
    await click("first-launch-select");
    await settle(() => byTestId("app") !== null);
    expect(commands).toContain("configure_managed_root_first_time");
    expect(byTestId("app")?.textContent).toBe("projects");
  });

  it("imports the demo after a first successful choice and opens the projects", async () => {
    await chooseFirstRoot();
    await settle(() => byTestId("app") !== null);
    expect(byTestId("app")?.textContent).toBe("projects");
  });

  it("offers Continue when the demo import fails, with the root kept", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    demo.result = { status: "FAILED", technicalCode: "DEMO_X", canContinue: true };
    await chooseFirstRoot();
    await settle(() => byTestId("first-launch-continue") !== null);
    expect(container.textContent).toContain("The Demo project could not be prepared automatically");
    await click("first-launch-continue");
    expect(byTestId("app")?.textContent).toBe("start");
  });
});

describe("settings section of the local working directory", () => {
  const renderSection = async () => {
    const onFeedback = vi.fn();
    const onError = vi.fn();
    await render(<ManagedRootSettingsSection onFeedback={onFeedback} onError={onError} />);
    await settle(() => container.querySelector("button:not([disabled]), [role='alert'], [data-testid='managed-root-configured-path']") !== null);
    return { onFeedback, onError };
  };

  it.each<[string, ManagedRootSnapshot, string, string | null, string]>([
    ["not configured", NOT_CONFIGURED, "Action needed", "managed-root-select", "No local working directory is configured."],
    ["a missing folder", MISSING, "Action needed", "managed-root-retry", "The local working directory is currently unavailable. Check it again."],
    ["an unreadable configuration", UNREADABLE, "Action needed", null, "The durable configuration could not be read."],
    ["a ready root", READY, "Ready", null, ""],
  ])("shows %s", async (_label, snapshot, badge, button, notice) => {
    fakeShell({ read_managed_root_configuration: () => snapshot });
    await renderSection();
    expect(container.querySelector("section")?.className).toBe("settings-panel managed-root-settings");
    expect(byTestId("managed-root-status")?.textContent).toBe(badge);
    expect(byTestId("managed-root-select") !== null).toBe(button === "managed-root-select");
    expect(byTestId("managed-root-retry") !== null).toBe(button === "managed-root-retry");
    expect(byTestId("managed-root-configured-path")?.textContent ?? null).toBe(snapshot.durableState === "CONFIGURED" ? "/home/ann/Work" : null);
    if (notice) expect(container.textContent).toContain(notice);
    expect(container.querySelector('[role="alert"]') !== null).toBe(snapshot.durableState === "READ_FAILED");
  });

  it("shows the read failure outside the desktop window and reports it", async () => {
    const { onError } = await renderSection();
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("Marlune will not fall back to another directory.");
    expect(onError).toHaveBeenCalledWith(expect.anything(), "settings.managedRoot.read");
  });

  it("passes the skipped feedback when the same root was stored meanwhile", async () => {
    let reads = 0;
    fakeShell({
      read_managed_root_configuration: () => (reads++ === 0 ? NOT_CONFIGURED : READY),
      "shell|dialog_open": () => "/home/ann/Work",
      configure_managed_root_first_time: () => ({ status: "IDEMPOTENT", attemptId: "a" }),
      db_save_record: () => null,
    });
    const { onFeedback } = await renderSection();
    await click("managed-root-select");
    await settle(() => onFeedback.mock.calls.length > 0);
    expect(onFeedback.mock.calls[0]?.[0]).toMatchObject({ status: "skipped", skipped: ["The same managed root is already configured."] });
    await settle(() => byTestId("managed-root-status")?.textContent === "Ready");
    expect(byTestId("managed-root-status")?.textContent).toBe("Ready");
  });

  it("reports a failed pick without a snapshot and reloads", async () => {
    fakeShell({ read_managed_root_configuration: () => NOT_CONFIGURED, "shell|dialog_open": () => Promise.reject("dialog broke") });
    const { onError } = await renderSection();
    await click("managed-root-select");
    await settle(() => onError.mock.calls.length > 0);
    expect(onError.mock.calls[0]?.[1]).toBe("settings.managedRoot.pick");
    await settle(() => commands.filter((cmd) => cmd === "read_managed_root_configuration").length === 2);
    expect(commands.filter((cmd) => cmd === "read_managed_root_configuration")).toHaveLength(2);
  });
});
