// The views the floating AI panel hosts, built over one thread controller so the thread and the
// operations list show the same conversation. The panel mounts `aiPanelSlots`.
import { createElement } from "react";
import { bridgeChatPorts, type ChatPorts } from "../../services/ai/chatService";
import { bridgeStandardResultPorts, taskCreateExecutor, type StandardResultExecutor } from "../../services/ai/standardResults";
import { planningService } from "../../services/planningFacade";
import { windowPanelPorts } from "../aiPanel/panelPorts";
import type { AiPanelSlots } from "../aiPanel/slotContract";
import type { OfferObject } from "../../services/ai/contextRequestOffer";
import { ContextPreviewView } from "./ContextPreviewView";
import { OperationsView } from "./OperationsView";
import { ThreadController } from "./threadController";
import { ThreadView } from "./ThreadView";

export { QuickAnalysisButton, QUICK_ANALYSIS_LABEL } from "./QuickAnalysisButton";

export interface AiPanelSlotServices {
  chat?: ChatPorts;
  /** Executors of confirmed suggestions by "module/action" of their target. */
  executors?: Readonly<Record<string, StandardResultExecutor>>;
  /** The project's research objects a question may offer for context requests. */
  projectObjects?: (projectId: string) => Promise<readonly OfferObject[]>;
}

export function createAiPanelSlots(services: AiPanelSlotServices = {}): AiPanelSlots {
  const controller = new ThreadController({
    chat: services.chat ?? bridgeChatPorts, results: bridgeStandardResultPorts(services.executors ?? {}), projectObjects: services.projectObjects,
  });
  return {
    thread: (props) => createElement(ThreadView, { controller, ...props }),
    contextPreview: (props) => createElement(ContextPreviewView, props),
    operations: (props) => createElement(OperationsView, { controller, ...props }),
  };
}

/** The window's views: suggestions execute through the services the pages use. */
export const aiPanelSlots: AiPanelSlots = createAiPanelSlots({
  executors: { "task/CREATE": taskCreateExecutor(planningService) },
  projectObjects: async (projectId) => Object.values(await windowPanelPorts.listObjects(projectId)).flat(),
});
