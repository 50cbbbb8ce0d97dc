// Start-up of the page: the planning producer registration, the first render and the after-mount steps.
import { createElement, useLayoutEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import type { PlanningWriterIdentity } from "./data/planning/envelope";
import { errorText } from "./data/writeFeedback";
import { planningRepository } from "./services/authority";
import { interruptedSaveAsIncidentStore } from "./services/interruptedSaveAs";
import { saveAsD2ContainmentScanner } from "./services/saveAsD2Containment";
import type { PlanningChallenge } from "./services/planningAttestation";
import { call, createChannel, hasBridge, invoke } from "./bridge/bridge";

export const STARTUP_FAILURE_TEXT = "Marlune startup failed: Planning authority is unavailable.";
const DEV_MARKER = "dev-server";

export function uiSourceMarker(location: Pick<Location, "protocol" | "port">): string {
  return location.protocol.startsWith("http") && location.port === "1420" ? DEV_MARKER : "dist-build";
}

interface PlanningProducerRegistration extends PlanningWriterIdentity {
  producerCapability: string;
}

let registration: PlanningProducerRegistration | undefined;
let unloadInstalled = false;

export type ChallengeAnswer = (challenge: PlanningChallenge) => Promise<Record<string, unknown>>;

/** Answers one challenge while this window holds the producer registration; failures stay silent. */
async function answer(message: unknown, build: ChallengeAnswer): Promise<void> {
  if (!registration || !message || typeof message !== "object" || Array.isArray(message)) return;
  const attestation = await build(message as PlanningChallenge);
  const held = registration;
  if (!held) return;
  await call("planning_authority_submit_attestation", {
    producerCapability: held.producerCapability,
    producerSessionGeneration: held.producerSessionGeneration,
    transportGeneration: held.transportGeneration,
    attestation,
  });
}

/** Registers this window as the single planning producer and activates the planning writer. */
export async function registerPlanningProducer(buildAttestation: ChallengeAnswer): Promise<void> {
  // Outside the desktop shell there is no backend to register with; planning stays read-only.
  if (registration || !hasBridge()) return;
  const channel = createChannel((message) => {
    void answer(message, buildAttestation).catch(() => {});
  });
  const registered = await call<PlanningProducerRegistration>("planning_authority_register_producer", { challengeChannel: channel });
  const writer: PlanningWriterIdentity = {
    processGeneration: registered.processGeneration,
    producerSessionGeneration: registered.producerSessionGeneration,
    transportGeneration: registered.transportGeneration,
  };
  planningRepository.activatePlanningRepositoryProducerWriter(writer);
  registration = registered;
  if (!unloadInstalled) {
    unloadInstalled = true;
    // Not "beforeunload": that runs before the leave question, and a person who stays would be left
    // without planning writes. "pagehide" comes only once the page really goes.
    window.addEventListener("pagehide", () => {
      const held = registration;
      registration = undefined;
      if (!held) return;
      planningRepository.revokePlanningRepositoryProducerWriter(held);
      void invoke("planning_authority_revoke_producer", {
        producerCapability: held.producerCapability,
        producerSessionGeneration: held.producerSessionGeneration,
        transportGeneration: held.transportGeneration,
      });
    });
  }
}

function FirstCommit({ onCommit, children }: { onCommit: () => void; children?: ReactNode }) {
  // Layout effects of the outermost element run once the whole first tree is committed.
  useLayoutEffect(onCommit, [onCommit]);
  return children;
}

/** Renders the interface; an error that stops the first render is handed to `fail` instead of leaving an empty page. */
export function renderFirstTime(container: HTMLElement, tree: ReactNode, fail: (error: unknown) => void): void {
  let committed = false;
  const root = createRoot(container, {
    onUncaughtError: (error) => {
      if (committed) {
        console.error(error);
        return;
      }
      // Unmounting from inside React's own error handling is refused; do it right after.
      queueMicrotask(() => {
        root.unmount();
        fail(error);
      });
    },
  });
  const onCommit = () => {
    committed = true;
  };
  root.render(createElement(FirstCommit, { onCommit }, tree));
}

/** Registers the planning producer, then renders; when either fails the page shows only the failure text, for good. */
export async function startInterface(container: HTMLElement, register: () => Promise<void>, tree: () => ReactNode): Promise<void> {
  const fail = (error: unknown) => {
    console.error("Planning authority producer bootstrap failed.", error);
    container.textContent = STARTUP_FAILURE_TEXT;
  };
  try {
    await register();
    renderFirstTime(container, tree(), fail);
  } catch (error) {
    fail(error);
  }
}

let afterMountDone = false;

// The save-as scans benchmark times the window's two start-up scans through this handle.
if (typeof window !== "undefined") {
  (window as unknown as { __marluneSaveAsScans?: unknown }).__marluneSaveAsScans = {
    interrupted: interruptedSaveAsIncidentStore,
    d2: saveAsD2ContainmentScanner,
  };
}

export const DISCOVERY_INVALID = "FORMAL_SWITCH_RECOVERY_DISCOVERY_INVALID";

/**
 * Asks the bridge to discover unfinished formal switches (the owners list their own later); an
 * answer that is not a list of recoveries counts as a failure. Answers the failure, never throws.
 */
export async function discoverFormalSwitchRecoveries(): Promise<string | undefined> {
  const answer = await invoke<unknown>("reference_owner_formal_switch_bridge", { request: { action: "discoverRecoveries" } });
  if (answer.kind !== "ok") return answer.kind === "no-bridge" ? undefined : errorText(answer.rejection);
  const status = answer.value && typeof answer.value === "object" ? (answer.value as { status?: unknown }).status : undefined;
  if (status === "recoveries") return undefined;
  console.debug("Formal switch recovery discovery failed:", DISCOVERY_INVALID);
  return DISCOVERY_INVALID;
}

/** Readiness report, formal-switch discovery and the interrupted save-as scan once per page; failures are ignored. */
export function runAfterMountSteps(): void {
  if (afterMountDone) return;
  afterMountDone = true;
  void invoke("provisioning_runtime_mark_main_window_ready");
  void discoverFormalSwitchRecoveries();
  // The pages scan again when they show owners, so a failed start-up scan is only noted.
  if (hasBridge()) {
    interruptedSaveAsIncidentStore.scan("startup").catch((error: unknown) => {
      console.debug("Interrupted save-as start-up scan did not complete:", errorText(error));
    });
  }
}
