// The views the floating AI panel hosts, built over one thread controller so the thread and the
// operations list show the same conversation. The panel mounts `aiPanelSlots`.
import { createElement } from "react";
import { bridgeChatPorts, type ChatPorts } from "../../services/ai/chatService";
import { recordExecutors } from "../../services/ai/executors";
import { bridgeStandardResultPorts, type StandardResultExecutor } from "../../services/ai/standardResults";
import { outputConversionService, outputService } from "../../services/outputConversionService";
import { planningService } from "../../services/planningFacade";
import { experimentRunService, experimentService } from "../../services/windowExperimentServices";
import { literatureService } from "../../services/windowLiteratureServices";
import { windowPanelPorts } from "../aiPanel/panelPorts";
import type { AiPanelSlots } from "../aiPanel/slotContract";
import type { OfferObject } from "../../services/ai/contextRequestOffer";
import { call } from "../../bridge/bridge";
import { ContextPreviewView } from "./ContextPreviewView";
import { OperationsView } from "./OperationsView";
import { ThreadController } from "./threadController";
import { ThreadView } from "./ThreadView";
import "./aiThread.css";
import type { NewManuscriptPorts } from "../../services/ai/executors/manuscripts";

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

// The manuscript ports of suggested new manuscripts live above the shell (they open sessions and
// drive save-as); the window hands them in at start, before any suggestion can be confirmed.
let suggestedManuscripts: NewManuscriptPorts | undefined;
export function provideSuggestedManuscripts(ports: NewManuscriptPorts): void {
  suggestedManuscripts = ports;
}
function handedIn(): NewManuscriptPorts {
  if (!suggestedManuscripts) throw new Error("The window's manuscript ports are not provided.");
  return suggestedManuscripts;
}
const manuscripts: NewManuscriptPorts = {
  driver: { invoke: (input) => handedIn().driver.invoke(input), recover: (input) => handedIn().driver.recover(input) },
  readOperation: (operationId) => handedIn().readOperation(operationId),
  ownerState: (owner) => handedIn().ownerState(owner),
  physicalText: (fileRefId) => handedIn().physicalText(fileRefId),
  manuscriptCount: (owner) => handedIn().manuscriptCount(owner),
};

/** The window's views: suggestions execute through the services the pages use. */
const executors = recordExecutors({
  planning: planningService,
  outputs: {
    resultItem: { create: outputConversionService.createResultItem, update: outputConversionService.updateResultItem, read: outputConversionService.getResultItemById },
    finding: { create: outputConversionService.createFinding, update: outputConversionService.updateFinding, read: outputConversionService.getFindingById },
    outputCandidate: { create: outputConversionService.createOutputCandidate, update: outputConversionService.updateOutputCandidate, read: outputConversionService.getOutputCandidateById },
    outputGap: { create: outputConversionService.createOutputGapForDeposition, update: outputConversionService.updateOutputGap, read: outputConversionService.getOutputGapById },
    researchOutput: { create: outputService.create, update: outputService.update, read: outputService.getById },
  },
  experiments: experimentService,
  experimentRuns: experimentRunService,
  literature: literatureService,
  manuscripts,
  conversationResults: async (conversationId) =>
    ((await call<{ standardResults?: Record<string, unknown>[] }>("db_read_ai_conversation", { conversationId })).standardResults ?? []),
});

export const aiPanelSlots: AiPanelSlots = createAiPanelSlots({
  executors,
  projectObjects: async (projectId) => Object.values(await windowPanelPorts.listObjects(projectId)).flat(),
});
