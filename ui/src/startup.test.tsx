// Start-up of the page over a fake desktop bridge: the producer registration, its failure text, a
// failed first render, challenge answers and the revoke on unload.
import { afterEach, describe, expect, it, vi } from "vitest";
import { discoverFormalSwitchRecoveries, DISCOVERY_INVALID, registerPlanningProducer, startInterface, STARTUP_FAILURE_TEXT, uiSourceMarker } from "./startup";

type Handler = (cmd: string, payload: Record<string, unknown>) => unknown;
const sent: [string, Record<string, unknown>][] = [];
const channels: { onmessage: (message: unknown) => void }[] = [];

function installBridge(handle: Handler) {
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown> = {}) => {
      sent.push([cmd, payload]);
      return handle(cmd, payload);
    },
    Channel: class {
      readonly id = channels.length + 1;
      onmessage: (message: unknown) => void = () => {};
      constructor() {
        channels.push(this);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    },
    listen: async () => 1,
    unlisten: async () => {},
    emit: async () => {},
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
  sent.length = 0;
  channels.length = 0;
  vi.restoreAllMocks();
});

describe("interface start-up", () => {
  it.each([
    ["http:", "1420", "dev-server"],
    ["https:", "1420", "dev-server"],
    ["http:", "5173", "dist-build"],
    ["marlune:", "", "dist-build"],
  ])("a page served over %s on port '%s' is marked %s", (protocol, port, marker) => {
    expect(uiSourceMarker({ protocol, port })).toBe(marker);
  });

  it("shows only the failure text when the registration is refused, and never renders", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge((cmd) => {
      if (cmd === "planning_authority_register_producer") throw "PLANNING_AUTHORITY_PRODUCER_WINDOW_FORBIDDEN";
    });
    const container = document.createElement("div");
    const tree = vi.fn(() => <p>app</p>);
    await startInterface(container, () => registerPlanningProducer(async () => ({})), tree);
    expect([container.textContent, container.children.length]).toEqual([STARTUP_FAILURE_TEXT, 0]);
    expect(tree).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith("Planning authority producer bootstrap failed.", expect.anything());
  });

  it("replaces a first render that throws with the failure text, and keeps a render that works", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const Broken = () => {
      throw new Error("boom");
    };
    const broken = document.createElement("div");
    await startInterface(broken, async () => {}, () => <Broken />);
    await flush();
    expect(broken.textContent).toBe(STARTUP_FAILURE_TEXT);

    const working = document.createElement("div");
    await startInterface(working, async () => {}, () => <p>app</p>);
    await flush();
    expect(working.innerHTML).toBe("<p>app</p>");
  });

  it("registers once, answers challenges with the registration's generations, and revokes only when the page goes", async () => {
    const registration = { processGeneration: "pg-1", producerSessionGeneration: 3, transportGeneration: 7, producerCapability: "cap-1" };
    installBridge((cmd) => (cmd === "planning_authority_register_producer" ? registration : null));
    const build = vi.fn(async (challenge: Record<string, unknown>) => ({ ...challenge, authorityStatus: "rejected", rejectionReason: "X" }));
    await registerPlanningProducer(build);
    await registerPlanningProducer(build);
    expect(sent.filter(([cmd]) => cmd === "planning_authority_register_producer")).toEqual([["planning_authority_register_producer", { challengeChannel: channels[0] }]]);

    channels[0]!.onmessage({ challengeId: "c-1" });
    await flush();
    const generations = { producerCapability: "cap-1", producerSessionGeneration: 3, transportGeneration: 7 };
    expect(sent.at(-1)).toEqual(["planning_authority_submit_attestation", { ...generations, attestation: { challengeId: "c-1", authorityStatus: "rejected", rejectionReason: "X" } }]);

    // The leave question comes first: a person who stays keeps the producer.
    window.dispatchEvent(new Event("beforeunload"));
    await flush();
    expect(sent.some(([cmd]) => cmd === "planning_authority_revoke_producer")).toBe(false);
    window.dispatchEvent(new Event("pagehide"));
    await flush();
    expect(sent.at(-1)).toEqual(["planning_authority_revoke_producer", generations]);
    // After the unload the registration is gone: a late challenge gets no reply.
    const count = sent.length;
    channels[0]!.onmessage({ challengeId: "c-2" });
    await flush();
    expect(sent.length).toBe(count);
  });

  it.each([
    [{ status: "recoveries", items: [] }, undefined],
    [{ status: "resolved" }, DISCOVERY_INVALID],
    [null, DISCOVERY_INVALID],
  ])("checks the discovery answer %j", async (reply, failure) => {
    installBridge(() => reply);
    expect(await discoverFormalSwitchRecoveries()).toBe(failure);
    expect(sent).toEqual([["reference_owner_formal_switch_bridge", { request: { action: "discoverRecoveries" } }]]);
  });
});
