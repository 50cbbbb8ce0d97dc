// Every control of the pages that sends a write, pressed twice while its first write is held, sends
// exactly one write. One row a control: its page, how the person reaches it, and the write it sends.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../data/writeFeedback";
import { I18nProvider } from "../i18n/I18nProvider";
import * as cardStatus from "../services/outputGapFeedbackCardService";
import * as importing from "../import/execute";
import * as operationLogs from "../services/operationLogService";
import * as outputObjects from "../services/outputConversionService";
import * as outputDeposition from "../services/outputDeposition";
import * as feedbackCards from "../services/outputGapFeedbackCards";
import * as outputLifecycle from "../services/outputLifecycleCommit";
import * as outputPaths from "../services/outputPathRecords";
import * as sourceLinks from "../services/outputSourceLinkService";
import { experimentRunLifecycleService } from "../services/experimentRunLifecycle";
import { managedRootClient, managedRootSetupFlow } from "../services/managedRoot";
import { planningService, reviewDeleteSafetyService, reviewLifecycleClient } from "../services/planningFacade";
import { planningRepair } from "../services/planningRepair";
import { recycleBinService } from "../services/windowRecycleBin";
import { reviewFileRefService, reviewResultItems } from "../services/reviews/windowReviewServices";
import { experimentOutputGenerationService, experimentRunService, experimentService, resultMetricService } from "../services/windowExperimentServices";
import { fileRefService } from "../services/windowFileRefService";
import { connectLiteratureReadiness } from "../services/windowLiteratureContext";
import { literatureManuscriptService } from "../services/windowLiteratureManuscripts";
import { literatureService } from "../services/windowLiteratureServices";
import { resultItemGenerationService } from "../services/resultItems/windowResultItemGeneration";
import { bridgeChatPorts } from "../services/ai/chatService";
import { installFakeAiBridge, streamEvent, type FakeAiBridge } from "../services/ai/fakeAiBridge.testkit";
import { descriptorSourceEntry, normalQaDescriptor } from "../services/ai/promptEnvelope";
import { createAiPanelSlots } from "../shell/aiThread";
import type { AiPanelSlotActions, AiPanelSlotState } from "../shell/aiPanel/slotContract";
import { watchCommands } from "../bridge/bridge";
import { ConfirmQuestionHost } from "../shell/ConfirmQuestionHost";
import { feedbackStore } from "../data/feedbackStore";
import { $, listedEntry, seed as seedLiterature, seedCollection } from "./literature/literaturePageTestKit";
import { LiteraturePage } from "./literature/LiteraturePage";
import { ReviewsPage } from "./reviews/ReviewsPage";
import { seedReviews } from "./reviews/reviewsPageTestKit";
import { detail, DIALOGS, openPaths, openTyped, outputsPageMount } from "./outputs/outputsPageTestKit";
import { click, reviewStructuredStatesIn, type, until } from "./pageTestKit";
import { seedWithCheckpoints } from "./planningPageTestKit";
import { experimentsPage, seed as seedExperiments } from "./experiments/experimentsPageTestKit";
import { ProjectsPage } from "./projects/ProjectsPage";
import { RoutesPage } from "./routes/RoutesPage";
import { TasksPage } from "./tasks/TasksPage";
import { AiProviderSection } from "./settings/AiProviderSection";
import { DataImportSection } from "./settings/DataImportSection";
import { ManagedRootSettingsSection } from "./settings/ManagedRootSettingsSection";
import { OperationCenterSection } from "./settings/OperationCenterSection";
import { PlanningRepairSection } from "./settings/PlanningRepairSection";

// The planning service over a local store, with the reviews' structured states kept in memory.
const reviewStates = vi.hoisted(() => new Map<string, unknown>());
vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacadeWithReviews(await importOriginal<object>(), reviewStates));

// A review's path records and result items, answered here as the desktop would.
vi.mock("../services/reviews/windowReviewServices", () => ({
  reviewFileRefService: {
    queryAllReviewFileRefs: async (reviewId: string) => [{
      id: `ref-${reviewId}`, ownerType: "review", ownerId: reviewId, fileRole: "attachment", resourceKind: "file", path: `/data/${reviewId}.txt`, title: "复盘记录", fileType: "other",
    }],
    createReviewFileRef: async (reviewId: string, input: Record<string, unknown>) => ({ state: "created", fileRef: { ...input, id: "ref-new", ownerId: reviewId } }),
  },
  reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
  reviewRestoreQueries: {
    queryReviewRecycleEntries: async () => [{ id: "entry-1", entityId: "review-gone", title: "第一季度复盘", restoreStatus: "not_started", canRestore: true }],
    resolveReviewRestoreCapability: async () => ({ canRestore: true, userMessage: "" }),
  },
  reviewResultItems: {
    buildReviewResultItemDraft: async (reviewId: string) => ({ sourceTitle: reviewId, proposedTitle: `复盘结果：${reviewId}`, summary: "", sourceNote: "", resultType: "text" }),
    createResultItemFromReview: async () => ({ resultItem: { id: "item-1", title: "复盘结果" } }),
  },
}));
vi.mock("../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./reviews/pageHarness")).noReviewManuscripts }));

// An Outputs delete asks the window's readers whether its project is live; here it is.
vi.mock("../services/authority", async (importOriginal) => {
  const real = await importOriginal<typeof import("../services/authority")>();
  return {
    ...real,
    planningRepository: { getPlanningFirstLayerData: async () => ({ entityLinks: [], projects: [], reviews: [] }) },
    ownerLifecycleReaders: { ...real.ownerLifecycleReaders, projectIsLive: async () => true },
  };
});

// The services whose functions the pages call by name, open to a spy on each write.
vi.mock("../import/execute", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/operationLogService", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputConversionService", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputDeposition", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputGapFeedbackCardService", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputGapFeedbackCards", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputLifecycleCommit", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputPathRecords", async (importOriginal) => ({ ...(await importOriginal<object>()) }));
vi.mock("../services/outputSourceLinkService", async (importOriginal) => ({ ...(await importOriginal<object>()) }));

/** A desktop command whose first sending waits until released; every sending is counted. */
function holdCommand(command: string) {
  let open!: () => void;
  const held = new Promise<void>((resolve) => (open = resolve));
  let calls = 0;
  stopWatching = watchCommands((sent, _payload, phase) => {
    if (sent === command && phase === "sent") calls += 1;
  });
  (window as { __marluneBridgeGate?: (sent: string) => Promise<void> | undefined }).__marluneBridgeGate = (sent) => (sent === command && calls === 1 ? held : undefined);
  return { calls: () => calls, release: () => act(async () => open()) };
}
let stopWatching: (() => void) | undefined;
let bridge: FakeAiBridge | undefined;

/** A write whose first call waits until released; every call is counted as it is sent. */
function holdFirst(target: object, key: string) {
  const owner = target as Record<string, (...args: unknown[]) => Promise<unknown>>;
  // A write the desktop answers is already stubbed here: its stub answers once let through.
  const current = owner[key]!;
  const real = vi.isMockFunction(current) ? current.getMockImplementation()! : current;
  let open!: () => void;
  const held = new Promise<void>((resolve) => (open = resolve));
  let calls = 0;
  vi.spyOn(owner, key).mockImplementation(async (...args: unknown[]) => {
    calls += 1;
    if (calls === 1) await held;
    return real.apply(target, args);
  });
  return { calls: () => calls, release: () => act(async () => open()) };
}

const drawn = (ms = 60) => act(() => new Promise((resolve) => setTimeout(resolve, ms)));
const button = (scope: string, label: RegExp) => [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find((each) => label.test(each.textContent ?? "")) ?? null;
/** Clicks each control in turn, each once it is drawn and enabled. */
const through = async (...selectors: string[]) => {
  for (const selector of selectors) {
    await until(() => !!$(selector) && !$<HTMLButtonElement>(selector)?.disabled);
    await click($(selector));
  }
};
const typed = async (selector: string, text: string) => {
  await until(() => !!$(selector));
  await type($<HTMLInputElement>(selector), text);
};
/** A delete or restore asked through `selectors`, its confirmation shown. */
const confirmed = (...selectors: string[]) => async () => {
  await through(...selectors);
  await until(() => !!CONFIRM());
};
const CONFIRM = () => $(".operation-confirm-dialog .danger-button");

const { page, mountOnA } = outputsPageMount();

beforeEach(() => {
  // Path records are written by the desktop backend: here each write answers success.
  vi.spyOn(fileRefService, "registerFileRef").mockImplementation((async (input: Record<string, unknown>) => ({ fileRef: { ...input, id: "ref-new" }, state: "created" })) as never);
  vi.spyOn(fileRefService, "deleteFileRefWithAudit").mockImplementation((async ({ id }: { id: string }) => normalizeWriteFeedback({
    status: "success", operation: "fileRef.deleteFileRefWithAudit", data: true, affectedEntities: [{ type: "fileRef", id, relation: "deleted" }],
  })) as never);
  vi.spyOn(fileRefService, "replaceFileRefPath").mockImplementation((async (id: string) => ({ state: "created", fileRef: { id }, feedback: {} })) as never);
  // So are a result item generated from a literature entry, and the retry of an entry's manuscripts.
  const generated = async () => ({ resultItem: { id: "item-1", title: "结果资产" } });
  vi.spyOn(resultItemGenerationService, "createResultItemFromLiteratureOutline").mockImplementation(generated as never);
  vi.spyOn(resultItemGenerationService, "createResultItemFromLiteratureProjectNote").mockImplementation(generated as never);
  vi.spyOn(literatureManuscriptService, "ensureProvisioned").mockImplementation((async () => ({ status: "success" })) as never);
  // So are a path record's edit and a review's delete.
  vi.spyOn(fileRefService, "updateFileRef").mockImplementation((async () => normalizeWriteFeedback({ status: "success", operation: "fileRef.updateFileRef", data: true })) as never);
  vi.spyOn(reviewDeleteSafetyService, "softDeleteReview").mockImplementation((async () => normalizeWriteFeedback({ status: "success", operation: "review.softDelete" })) as never);
  // So are the experiments' and runs' deletes.
  const deleted = async () => ({ status: "success", changed: true, warnings: [] });
  vi.spyOn(experimentRunLifecycleService, "softDeleteExperimentMetadata").mockImplementation(deleted as never);
  vi.spyOn(experimentRunLifecycleService, "softDeleteExperimentRunMetadata").mockImplementation(deleted as never);
  // A literature entry's manuscripts answer as ready to read.
  connectLiteratureReadiness(async () => ({ readiness: {}, channels: {}, blockers: [] }) as never);
});
afterEach(async () => {
  await act(async () => feedbackStore.all().forEach((entry) => feedbackStore.dismiss(entry.id)));
  vi.restoreAllMocks();
  stopWatching?.();
  delete (window as { __marluneBridgeGate?: unknown }).__marluneBridgeGate;
  bridge?.uninstall();
  bridge = undefined;
});

/** One control: `reach` mounts its page and goes to it; `press` finds it; `held` is the write it sends. */
interface Control {
  page: string;
  control: string;
  write: string;
  reach: () => Promise<void>;
  press: () => Element | null;
  /** A service's method, or a command sent to the desktop. */
  held: () => [object, string] | string;
}

// Outputs: finding A and gap A picked; a manual source on A, a resolved and an archived card on gap A.
const outputsOnA = () => mountOnA("zh-CN", () => {
  seedCollection("outputSourceLinks", [{
    id: "link-a", projectId: "project-1", ownerType: "finding", ownerId: "finding-a", sourceType: "other", sourceId: null, sourceTitleSnapshot: "手工来源",
    sourceSummarySnapshot: null, sourceNote: "", relationType: "manual",
  }]);
  const card = (id: string, title: string, extra: Record<string, unknown>) => ({ id, projectId: "project-1", outputGapId: "gap-a", type: "route", title, description: "", status: "pending", priority: "medium", ...extra });
  seedCollection("outputGapFeedbackCards", [card("card-open", "补充干旱样地", {}), card("card-done", "复查湿润样地", { status: "resolved" }), card("card-archived", "旧提醒", { archivedAt: "2026-03-01T09:00:00.000Z" })]);
});
const objectForm = async () => {
  await outputsOnA();
  await DIALOGS.edit.open("finding");
  await until(() => !!$('[data-testid="outputs-source-manager-card"]'));
};
const sourceCard = '[data-testid="outputs-source-manager-card"]';
const feedbackCard = (title: string) => [...document.querySelectorAll('[data-testid="outputs-feedback-card"]')].find((each) => each.textContent?.includes(title));
const cardButton = (title: string, label: RegExp) => [...(feedbackCard(title)?.querySelectorAll("button") ?? [])].find((each) => label.test(each.textContent ?? "")) ?? null;

// Projects, Routes and Tasks: the planning store with two projects, a route and a task with a checkpoint each, a
// routine; "Coast study" archived; a route and a task reminder left by an output gap of "Soil study".
const planningPage = async (element: React.ReactNode, path: string, shown: string) => {
  await seedWithCheckpoints("zh-CN");
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1") ?? "{}");
  Object.assign(envelope.snapshot.projects.find((project: { id: string }) => project.id === "project-2"), { status: "archived", archivedAt: new Date().toISOString() });
  localStorage.setItem("vorlix.planning.v1", JSON.stringify(envelope));
  const reminder = (id: string, type: string) => ({ id, projectId: "project-1", outputGapId: "gap-a", type, title: `${type} 提醒`, description: "", status: "pending", priority: "medium" });
  seedCollection("outputGapFeedbackCards", [reminder("card-route", "route"), reminder("card-task", "task")]);
  await page.mount(<I18nProvider><MemoryRouter initialEntries={[path]}>{element}</MemoryRouter></I18nProvider>);
  await until(() => !!page.container.textContent?.includes(shown));
};
const projects = () => planningPage(<ProjectsPage />, "/projects", "Soil study");
const routes = () => planningPage(<RoutesPage />, "/routes?projectId=project-1", "Sampling");
const tasks = () => planningPage(<TasksPage />, "/tasks", "Label tubes");
const checkpoint = '[data-testid="checkpoint-item"]';
const reminder = (kind: string) => `[data-testid="${kind}-output-reminders"] [data-testid="output-reminder-toggle"]`;

const PLANNING: Control[] = [
  {
    page: "Projects", control: "课题编辑“保存”（编辑）", write: "planningService.updateProject",
    reach: async () => (await projects(), await through('[data-testid="project-edit"]'), await typed('[data-testid="project-form-name"]', "土壤研究二")),
    press: () => $('[data-testid="project-form-save"]'), held: () => [planningService, "updateProject"],
  },
  {
    page: "Projects", control: "课题编辑“保存”（新建）", write: "planningService.createProject",
    reach: async () => (await projects(), await through('[data-testid="project-create"]'), await typed('[data-testid="project-form-name"]', "新课题")),
    press: () => $('[data-testid="project-form-save"]'), held: () => [planningService, "createProject"],
  },
  {
    page: "Projects", control: "课题编辑“删除”的确认", write: "planningService.deleteProject",
    reach: async () => (await projects(), await confirmed('[data-testid="project-edit"]', '[data-testid="project-data-clear"]', '[data-testid="project-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteProject"],
  },
  {
    page: "Projects", control: "已归档课题“恢复课题”", write: "planningService.restoreProject",
    reach: async () => {
      await projects();
      await click($('[data-testid="projects-show-archived"]'));
      await until(() => [...document.querySelectorAll('[data-testid="project-tab"]')].some((tab) => tab.textContent?.includes("Coast study")));
      await click([...document.querySelectorAll('[data-testid="project-tab"]')].find((tab) => tab.textContent?.includes("Coast study")) ?? null);
      await until(() => !!$('[data-testid="project-restore"]'));
    },
    press: () => $('[data-testid="project-restore"]'), held: () => [planningService, "restoreProject"],
  },
  {
    page: "Routes", control: "路线编辑“保存”（编辑）", write: "planningService.updateRouteNode",
    reach: async () => (await routes(), await through('[data-testid="route-card"]'), await typed('[data-testid="route-form-title"]', "采样二")),
    press: () => $('[data-testid="route-form-save"]'), held: () => [planningService, "updateRouteNode"],
  },
  {
    page: "Routes", control: "路线编辑“保存”（新建）", write: "planningService.createRouteNode",
    reach: async () => (await routes(), await through('[data-testid="route-create"]'), await typed('[data-testid="route-form-title"]', "新路线")),
    press: () => $('[data-testid="route-form-save"]'), held: () => [planningService, "createRouteNode"],
  },
  {
    page: "Routes", control: "路线编辑“删除”的确认", write: "planningService.deleteRouteNode",
    reach: async () => (await routes(), await confirmed('[data-testid="route-card"]', '[data-testid="route-data-clear"]', '[data-testid="route-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteRouteNode"],
  },
  {
    page: "Routes", control: "推进节点“保存”（新建）", write: "planningService.createRouteCheckpoint",
    reach: async () => (await routes(), await through('[data-testid="route-card"]', '[data-testid="checkpoint-create"]'), await typed('[data-testid="checkpoint-form-title"]', "第二批")),
    press: () => $('[data-testid="checkpoint-form-save"]'), held: () => [planningService, "createRouteCheckpoint"],
  },
  {
    page: "Routes", control: "推进节点“保存”（编辑）", write: "planningService.updateRouteCheckpoint",
    reach: async () => (await routes(), await through('[data-testid="route-card"]', `${checkpoint} [data-testid="checkpoint-edit"]`), await typed('[data-testid="checkpoint-form-title"]', "第一批二")),
    press: () => $('[data-testid="checkpoint-form-save"]'), held: () => [planningService, "updateRouteCheckpoint"],
  },
  {
    page: "Routes", control: "推进节点状态“已完成”", write: "planningService.updateRouteCheckpoint",
    reach: async () => (await routes(), await through('[data-testid="route-card"]'), await until(() => !!$(checkpoint))),
    press: () => $(`${checkpoint} [data-testid="checkpoint-status-completed"]`), held: () => [planningService, "updateRouteCheckpoint"],
  },
  {
    page: "Routes", control: "推进节点“删除”的确认", write: "planningService.deleteRouteCheckpoint",
    reach: async () => (await routes(), await confirmed('[data-testid="route-card"]', `${checkpoint} [data-testid="checkpoint-edit"]`, '[data-testid="checkpoint-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteRouteCheckpoint"],
  },
  {
    page: "Routes", control: "成果反馈提醒“标记已解决”", write: "setOutputGapFeedbackCardStatus",
    reach: async () => (await routes(), await until(() => !!$(reminder("route")))), press: () => $(reminder("route")), held: () => [cardStatus, "setOutputGapFeedbackCardStatus"],
  },
  {
    page: "Tasks", control: "任务编辑“保存”（编辑）", write: "planningService.updateTask",
    reach: async () => (await tasks(), await through('[data-testid="task-card"]'), await typed('[data-testid="task-form-title"]', "标记试管二")),
    press: () => $('[data-testid="task-form-save"]'), held: () => [planningService, "updateTask"],
  },
  {
    page: "Tasks", control: "任务编辑“保存”（新建）", write: "planningService.createTask",
    reach: async () => (await tasks(), await through('[data-testid="task-create"]'), await typed('[data-testid="task-form-title"]', "新任务")),
    press: () => $('[data-testid="task-form-save"]'), held: () => [planningService, "createTask"],
  },
  {
    page: "Tasks", control: "任务“删除任务”的确认", write: "planningService.deleteTask",
    reach: async () => (await tasks(), await confirmed('[data-testid="task-card"]', '[data-testid="task-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteTask"],
  },
  {
    page: "Tasks", control: "推进节点“保存”（新建）", write: "planningService.createTaskCheckpoint",
    reach: async () => (await tasks(), await through('[data-testid="task-card"]', '[data-testid="checkpoint-create"]'), await typed('[data-testid="checkpoint-form-title"]', "第二批")),
    press: () => $('[data-testid="checkpoint-form-save"]'), held: () => [planningService, "createTaskCheckpoint"],
  },
  {
    page: "Tasks", control: "推进节点“保存”（编辑）", write: "planningService.updateTaskCheckpoint",
    reach: async () => (await tasks(), await through('[data-testid="task-card"]', `${checkpoint} [data-testid="checkpoint-edit"]`), await typed('[data-testid="checkpoint-form-title"]', "第一批二")),
    press: () => $('[data-testid="checkpoint-form-save"]'), held: () => [planningService, "updateTaskCheckpoint"],
  },
  {
    page: "Tasks", control: "推进节点状态“已完成”", write: "planningService.updateTaskCheckpoint",
    reach: async () => (await tasks(), await through('[data-testid="task-card"]'), await until(() => !!$(checkpoint))),
    press: () => $(`${checkpoint} [data-testid="checkpoint-status-completed"]`), held: () => [planningService, "updateTaskCheckpoint"],
  },
  {
    page: "Tasks", control: "推进节点“删除”的确认", write: "planningService.deleteTaskCheckpoint",
    reach: async () => (await tasks(), await confirmed('[data-testid="task-card"]', `${checkpoint} [data-testid="checkpoint-edit"]`, '[data-testid="checkpoint-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteTaskCheckpoint"],
  },
  {
    page: "Tasks", control: "科研例行“保存”（编辑）", write: "planningService.updateResearchRoutine",
    reach: async () => (await tasks(), await through('[data-testid="routine-item"] .secondary-button'), await typed('[data-testid="routine-form-title"]', "读论文二")),
    press: () => $('[data-testid="routine-form-save"]'), held: () => [planningService, "updateResearchRoutine"],
  },
  {
    page: "Tasks", control: "科研例行“保存”（新建）", write: "planningService.createResearchRoutine",
    reach: async () => (await tasks(), await through('[data-testid="routine-create"]'), await typed('[data-testid="routine-form-title"]', "写周记")),
    press: () => $('[data-testid="routine-form-save"]'), held: () => [planningService, "createResearchRoutine"],
  },
  {
    page: "Tasks", control: "科研例行“删除例行”的确认", write: "planningService.deleteResearchRoutine",
    reach: async () => (await tasks(), await confirmed('[data-testid="routine-item"] .secondary-button', '[data-testid="routine-delete"]')()),
    press: CONFIRM, held: () => [planningService, "deleteResearchRoutine"],
  },
  {
    page: "Tasks", control: "科研例行打卡", write: "planningService.createRoutineCheckIn",
    reach: async () => (await tasks(), await until(() => !!$('[data-testid="routine-check"]'))), press: () => $('[data-testid="routine-check"]'),
    held: () => [planningService, "createRoutineCheckIn"],
  },
  {
    page: "Tasks", control: "成果反馈提醒“标记已解决”", write: "setOutputGapFeedbackCardStatus",
    reach: async () => (await tasks(), await until(() => !!$(reminder("task")))), press: () => $(reminder("task")), held: () => [cardStatus, "setOutputGapFeedbackCardStatus"],
  },
];

// Experiments: "Poach time" with its run "Four minutes", a metric and a path record each.
const experiments = async () => {
  seedExperiments("zh-CN");
  await page.mount(experimentsPage);
  await until(() => $('[data-testid="run-detail-title"]')?.textContent === "Four minutes" && !!$('[data-testid="metric-card"]'));
};
const experimentPaths = async (...more: string[]) => {
  await experiments();
  await through('[data-testid="experiment-paths"] .route-group__toggle', ...more);
};

const EXPERIMENTS: Control[] = [
  {
    page: "Experiments", control: "实验表单“保存”（编辑）", write: "experimentService.updateExperiment",
    reach: async () => (await experiments(), await through('[data-testid="experiment-edit"]'), await typed('[data-testid="experiment-form-title"]', "水煮时间二")),
    press: () => $('[data-testid="experiment-form-save"]'), held: () => [experimentService, "updateExperiment"],
  },
  {
    page: "Experiments", control: "实验表单“保存”（新建）", write: "experimentService.createExperiment",
    reach: async () => (await experiments(), await through('[data-testid="experiment-create"]'), await typed('[data-testid="experiment-form-title"]', "新实验")),
    press: () => $('[data-testid="experiment-form-save"]'), held: () => [experimentService, "createExperiment"],
  },
  {
    page: "Experiments", control: "实验表单“删除”的确认", write: "softDeleteExperimentMetadata",
    reach: async () => (await experiments(), await confirmed('[data-testid="experiment-edit"]', '[data-testid="experiment-form-data-clear"]', '[data-testid="experiment-form-delete"]')()),
    press: CONFIRM, held: () => [experimentRunLifecycleService, "softDeleteExperimentMetadata"],
  },
  {
    page: "Experiments", control: "运行表单“保存”（编辑）", write: "experimentRunService.updateExperimentRun",
    reach: async () => (await experiments(), await through('[data-testid="run-edit"]'), await typed('[data-testid="run-form-title"]', "四分钟二")),
    press: () => $('[data-testid="run-form-save"]'), held: () => [experimentRunService, "updateExperimentRun"],
  },
  {
    page: "Experiments", control: "运行表单“保存”（新建）", write: "experimentRunService.createExperimentRun",
    reach: async () => (await experiments(), await through('[data-testid="run-create"]'), await typed('[data-testid="run-form-title"]', "五分钟")),
    press: () => $('[data-testid="run-form-save"]'), held: () => [experimentRunService, "createExperimentRun"],
  },
  {
    page: "Experiments", control: "运行表单“删除”的确认", write: "softDeleteExperimentRunMetadata",
    reach: async () => (await experiments(), await confirmed('[data-testid="run-edit"]', '[data-testid="run-form-data-clear"]', '[data-testid="run-form-delete"]')()),
    press: CONFIRM, held: () => [experimentRunLifecycleService, "softDeleteExperimentRunMetadata"],
  },
  {
    page: "Experiments", control: "实验路径记录“保存”（新增）", write: "fileRefService.registerFileRef",
    reach: async () => (await experimentPaths('[data-testid="experiment-paths-add"]'), await typed('[data-testid="experiment-paths-path"]', "/data/new.csv")),
    press: () => $('[data-testid="experiment-paths-save"]'), held: () => [fileRefService, "registerFileRef"],
  },
  {
    page: "Experiments", control: "实验路径记录“保存”（编辑）", write: "fileRefService.replaceFileRefPath",
    reach: async () => (await experimentPaths('[data-testid="experiment-paths"] [data-testid="path-record-edit"]'), await typed('[data-testid="experiment-paths-title"]', "水煮数据二")),
    press: () => $('[data-testid="experiment-paths-save"]'), held: () => [fileRefService, "replaceFileRefPath"],
  },
  {
    page: "Experiments", control: "实验路径记录“删除”的确认", write: "fileRefService.deleteFileRefWithAudit",
    reach: async () => (await experimentPaths(), await confirmed('[data-testid="experiment-paths"] [data-testid="path-record-delete"]')()),
    press: CONFIRM, held: () => [fileRefService, "deleteFileRefWithAudit"],
  },
  {
    page: "Experiments", control: "运行路径记录“保存”（新增）", write: "fileRefService.registerFileRef",
    reach: async () => (await experiments(), await through('[data-testid="run-paths"] .route-group__toggle', '[data-testid="run-paths-add"]'), await typed('[data-testid="run-paths-path"]', "/data/run.csv")),
    press: () => $('[data-testid="run-paths-save"]'), held: () => [fileRefService, "registerFileRef"],
  },
  {
    page: "Experiments", control: "运行路径记录“保存”（编辑）", write: "fileRefService.replaceFileRefPath",
    reach: async () => (await experiments(), await through('[data-testid="run-paths"] .route-group__toggle', '[data-testid="run-paths"] [data-testid="path-record-edit"]'), await typed('[data-testid="run-paths-title"]', "运行数据二")),
    press: () => $('[data-testid="run-paths-save"]'), held: () => [fileRefService, "replaceFileRefPath"],
  },
  {
    page: "Experiments", control: "运行路径记录“删除”的确认", write: "fileRefService.deleteFileRefWithAudit",
    reach: async () => (await experiments(), await confirmed('[data-testid="run-paths"] .route-group__toggle', '[data-testid="run-paths"] [data-testid="path-record-delete"]')()),
    press: CONFIRM, held: () => [fileRefService, "deleteFileRefWithAudit"],
  },
  {
    page: "Experiments", control: "结果指标“保存指标”（新增）", write: "resultMetricService.createResultMetric",
    reach: async () => (await experiments(), await through('[data-testid="metric-add"]'), await typed('[data-testid="metric-form-name"]', "嫩度二"), await typed('[data-testid="metric-form-value"]', "7")),
    press: () => $('[data-testid="metric-form-save"]'), held: () => [resultMetricService, "createResultMetric"],
  },
  {
    page: "Experiments", control: "结果指标“保存指标”（编辑）", write: "resultMetricService.updateResultMetric",
    reach: async () => (await experiments(), await through('[data-testid="metric-card"] .secondary-button'), await typed('[data-testid="metric-form-value"]', "9")),
    press: () => $('[data-testid="metric-form-save"]'), held: () => [resultMetricService, "updateResultMetric"],
  },
  {
    page: "Experiments", control: "结果指标“设为关键结果”", write: "resultMetricService.setResultMetricKeyResult",
    reach: experiments, press: () => $('[data-testid="metric-key-toggle"]'), held: () => [resultMetricService, "setResultMetricKeyResult"],
  },
  {
    page: "Experiments", control: "结果指标“删除”的确认", write: "resultMetricService.deleteResultMetric",
    reach: async () => (await experiments(), await confirmed('[data-testid="metric-delete"]')()),
    press: CONFIRM, held: () => [resultMetricService, "deleteResultMetric"],
  },
  ...([["experiment-generate", "实验", "createResultItemFromExperiment"], ["run-generate", "运行", "createResultItemFromExperimentRun"], ["metric-generate", "指标", "createResultItemFromResultMetric"]] as const).map(([from, noun, write]): Control => ({
    page: "Experiments", control: `从${noun}生成结果资产的“确认”`, write: `experimentOutputGenerationService.${write}`,
    reach: async () => (await experiments(), await through(`[data-testid="${from}"]`), await until(() => !!$('[data-testid="result-item-confirm"]'))),
    press: () => $('[data-testid="result-item-confirm"]'), held: () => [experimentOutputGenerationService, write],
  })),
];

// Literature: "Roots in wet soil" shown, with a path record; "Old roots paper" archived.
const literature = async () => {
  seedLiterature("zh-CN", [{ ...listedEntry("lit-old", "Old roots paper"), isArchived: true }]);
  seedCollection("fileRefs", [{
    id: "ref-1", ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "literature_outline", resourceKind: "file", fileRole: "attachment", locationMode: "external",
    fileType: "other", path: "/data/roots.pdf", title: "根系论文", description: "", source: "user", schemaVersion: 1,
  }]);
  await page.mount(<I18nProvider><MemoryRouter initialEntries={["/literature"]}><LiteraturePage /></MemoryRouter></I18nProvider>);
  await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Roots in wet soil" && $<HTMLButtonElement>('[data-testid="literature-edit"]')?.disabled === false);
};
const literatureEditor = '[data-testid="literature-editor"]';
const literatureEdit = async () => (await literature(), await through('[data-testid="literature-edit"]'), await until(() => !!$(literatureEditor)));
const literaturePaths = async () => (await literature(), await through('[data-testid="literature-paths-toggle"]'), await until(() => !!$('[data-testid="literature-path-row"]')));

const LITERATURE: Control[] = [
  {
    page: "Literature", control: "文献编辑“保存”（编辑）", write: "literatureService.updateLiterature",
    reach: async () => (await literatureEdit(), await typed('[data-testid="literature-title"]', "湿土中的根系二")),
    press: () => $('[data-testid="literature-save"]'), held: () => [literatureService, "updateLiterature"],
  },
  {
    page: "Literature", control: "文献编辑“保存”（新建）", write: "literatureService.createLiterature",
    reach: async () => (await literature(), await through('[data-testid="literature-new"]'), await typed('[data-testid="literature-title"]', "新文献")),
    press: () => $('[data-testid="literature-save"]'), held: () => [literatureService, "createLiterature"],
  },
  {
    page: "Literature", control: "文献编辑“删除”的确认", write: "literatureService.deleteLiterature",
    reach: async () => (await literatureEdit(), await confirmed(`${literatureEditor} .data-clear-toggle`, `${literatureEditor} .data-clear-action.danger-button`)()),
    press: CONFIRM, held: () => [literatureService, "deleteLiterature"],
  },
  {
    page: "Literature", control: "文献编辑“归档”", write: "literatureService.archiveLiterature",
    reach: literatureEdit, press: () => button(literatureEditor, /^归档$/), held: () => [literatureService, "archiveLiterature"],
  },
  {
    page: "Literature", control: "已归档文献“恢复”", write: "literatureService.restoreLiterature",
    reach: async () => {
      await literature();
      await type($<HTMLSelectElement>('[data-testid="literature-filter-archive"]'), "archived");
      await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Old roots paper");
    },
    press: () => button('[data-testid="literature-detail"]', /^恢复$/), held: () => [literatureService, "restoreLiterature"],
  },
  {
    page: "Literature", control: "项目笔记“保存”", write: "literatureService.updateLiterature",
    reach: async () => (await literature(), await through('[data-testid="literature-notes-edit"]'), await typed('[data-testid="literature-notes-editor"] textarea', "读后记")),
    press: () => $('[data-testid="literature-notes-save"]'), held: () => [literatureService, "updateLiterature"],
  },
  {
    page: "Literature", control: "项目笔记“删除”的确认", write: "literatureService.deleteLiterature",
    reach: async () => {
      await literature();
      await through('[data-testid="literature-notes-edit"]');
      await confirmed('[data-testid="literature-notes-editor"] .data-clear-toggle', '[data-testid="literature-notes-editor"] .data-clear-action.danger-button')();
    },
    press: CONFIRM, held: () => [literatureService, "deleteLiterature"],
  },
  {
    page: "Literature", control: "路径记录“保存”（新增）", write: "fileRefService.registerFileRef",
    reach: async () => (await literaturePaths(), await through('[data-testid="literature-path-add"]'), await typed('[data-testid="literature-path-input"]', "/data/new.pdf")),
    press: () => $('[data-testid="literature-path-save"]'), held: () => [fileRefService, "registerFileRef"],
  },
  {
    page: "Literature", control: "路径记录“保存”（编辑）", write: "fileRefService.replaceFileRefPath",
    reach: async () => {
      await literaturePaths();
      await click(button('[data-testid="literature-path-row"]', /^编辑$/));
      await typed('[data-testid="literature-path-editor"] input', "根系论文二");
    },
    press: () => $('[data-testid="literature-path-save"]'), held: () => [fileRefService, "replaceFileRefPath"],
  },
  {
    page: "Literature", control: "路径记录“删除”的确认", write: "fileRefService.deleteFileRefWithAudit",
    reach: async () => (await literaturePaths(), await confirmed('[data-testid="literature-path-delete"]')()),
    press: CONFIRM, held: () => [fileRefService, "deleteFileRefWithAudit"],
  },
  {
    page: "Literature", control: "“重试初始化”", write: "literatureManuscriptService.ensureProvisioned",
    reach: async () => (await literature(), await through('[data-testid="literature-paths-toggle"]'), await until(() => !!button('[data-testid="literature-detail"]', /重试/))),
    press: () => button('[data-testid="literature-detail"]', /重试/), held: () => [literatureManuscriptService, "ensureProvisioned"],
  },
  ...([["literature-generate-outline", "大纲", "createResultItemFromLiteratureOutline"], ["literature-generate-notes", "项目笔记", "createResultItemFromLiteratureProjectNote"]] as const).map(([from, noun, write]): Control => ({
    page: "Literature", control: `从${noun}生成结果资产的“确认”`, write: `resultItemGenerationService.${write}`,
    reach: async () => (await literature(), await through(`[data-testid="${from}"]`), await until(() => !!$('[data-testid="literature-result-confirm"]'))),
    press: () => $('[data-testid="literature-result-confirm"]'), held: () => [resultItemGenerationService, write],
  })),
];

// Reviews: "Newer review" of "Soil study" shown, with a path record.
const reviews = async () => {
  seedReviews();
  localStorage.setItem("tessary.language", "zh-CN");
  reviewStates.clear();
  const states = await reviewStructuredStatesIn(reviewStates);
  for (const reviewId of ["review-a", "review-b", "review-c"]) await states.provisionReviewStructuredState({ reviewId });
  await page.mount(<I18nProvider><MemoryRouter initialEntries={["/reviews"]}><ReviewsPage /></MemoryRouter></I18nProvider>);
  await until(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Newer review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
};
const reviewPaths = async () => (await reviews(), await through('[data-testid="review-path-records"] .route-group__toggle'), await until(() => !!$('[data-testid="review-path-card"]')));

const REVIEWS: Control[] = [
  {
    page: "Reviews", control: "复盘编辑“保存”（编辑）", write: "planningService.updateReview",
    reach: async () => (await reviews(), await through('[data-testid="reviews-edit"]'), await typed('[data-testid="review-title"]', "较新的复盘")),
    press: () => $('[data-testid="review-save"]'), held: () => [planningService, "updateReview"],
  },
  {
    page: "Reviews", control: "复盘编辑“保存”（新建）", write: "planningService.createReviewWithTargets",
    reach: async () => (await reviews(), await through('[data-testid="reviews-new"]'), await typed('[data-testid="review-title"]', "春季复盘")),
    press: () => $('[data-testid="review-save"]'), held: () => [planningService, "createReviewWithTargets"],
  },
  {
    page: "Reviews", control: "复盘编辑“删除”的确认", write: "reviewDeleteSafetyService.softDeleteReview",
    reach: async () => (await reviews(), await confirmed('[data-testid="reviews-edit"]', '[data-testid="review-editor"] .data-clear-toggle', '[data-testid="review-editor"] .data-clear-action.danger-button')()),
    press: CONFIRM, held: () => [reviewDeleteSafetyService, "softDeleteReview"],
  },
  {
    page: "Reviews", control: "路径记录“保存”（新增）", write: "reviewFileRefService.createReviewFileRef",
    reach: async () => (await reviewPaths(), await through('[data-testid="review-path-add"]'), await typed('[data-testid="review-path-input"]', "/data/new.txt")),
    press: () => $('[data-testid="review-path-save"]'), held: () => [reviewFileRefService, "createReviewFileRef"],
  },
  {
    page: "Reviews", control: "路径记录“保存”（编辑）", write: "fileRefService.updateFileRef",
    reach: async () => (await reviewPaths(), await through('[data-testid="review-path-card"] .button-row .secondary-button'), await typed('[data-testid="review-path-dialog"] input', "复盘记录二")),
    press: () => $('[data-testid="review-path-save"]'), held: () => [fileRefService, "updateFileRef"],
  },
  {
    page: "Reviews", control: "路径记录“删除”的确认", write: "fileRefService.deleteFileRefWithAudit",
    reach: async () => (await reviewPaths(), await confirmed('[data-testid="review-path-card"] .danger-button')()),
    press: CONFIRM, held: () => [fileRefService, "deleteFileRefWithAudit"],
  },
  {
    page: "Reviews", control: "生成结果项的“确认”", write: "reviewResultItems.createResultItemFromReview",
    reach: async () => (await reviews(), await through('[data-testid="reviews-generate-result"]'), await until(() => !!$('[data-testid="review-result-dialog"] button[type="submit"]'))),
    press: () => $('[data-testid="review-result-dialog"] button[type="submit"]'), held: () => [reviewResultItems, "createResultItemFromReview"],
  },
];

// Settings: each section as the page shows it, over the desktop's answers.
const section = async (element: React.ReactNode, shown: () => boolean) => {
  localStorage.setItem("tessary.language", "zh-CN");
  await page.mount(<I18nProvider>{element}<ConfirmQuestionHost /></I18nProvider>);
  await until(shown);
};
// The operation center: a deleted finding in the bin, a deleted review, and a review delete left unfinished.
const operationCenter = async () => {
  vi.spyOn(operationLogs, "listOperationLogs").mockResolvedValue([]);
  vi.spyOn(recycleBinService, "listRecentlyDeleted").mockResolvedValue([{
    entityType: "experiment", entityId: "experiment-gone", title: "已删的实验", summary: "", module: "experiments", deletedAt: "2026-03-01T09:00:00.000Z", canRestore: true, knownImpactSummary: [],
    restoreStatus: "not_started", refreshKeys: [],
  }] as never);
  vi.spyOn(reviewLifecycleClient, "listPending").mockResolvedValue([{ lifecycleActionId: "action-1", operationType: "review_soft_delete", reviewId: "review-half" }] as never);
  const done = async () => normalizeWriteFeedback({ status: "success", operation: "recycleBin" });
  for (const key of ["restoreDeletedEntity", "permanentlyDeleteEntity"] as const) vi.spyOn(recycleBinService, key).mockImplementation(done as never);
  vi.spyOn(reviewDeleteSafetyService, "restoreDeletedReview").mockImplementation(done as never);
  await section(<OperationCenterSection onFeedback={() => undefined} />, () => (!!$('[data-testid="recycle-restore"]') && !!$('[data-testid="review-pending-action"] button')));
};
// The AI provider, configured with a key: a save sends the provider and model chosen.
const aiProvider = async () => {
  bridge = installFakeAiBridge();
  const status = {
    provider: "deepseek", model: "deepseek-v4-flash", activeProvider: "deepseek", activeModel: "deepseek-v4-flash", hasExplicitActiveTuple: true,
    availablePresets: [{ provider: "deepseek", displayName: "DeepSeek", model: "deepseek-v4-flash" }], configurationRevision: 1, eligibility: "eligible",
    effectiveConfigured: true, configuredSource: "app", appOverrideConfigured: true, localConfigurationState: "valid", validationState: "unverified",
  };
  for (const command of ["get_ai_provider_configuration_status", "save_ai_provider_active_tuple", "clear_ai_provider_api_key"]) bridge.handle(command, () => status);
  await section(<AiProviderSection />, () => $<HTMLButtonElement>('[data-testid="ai-save"]')?.disabled === false);
};
const repair = async () => {
  localStorage.setItem("vorlix.planning.v1", "{damaged");
  vi.spyOn(planningRepair, "saveCopy").mockResolvedValue("/home/ann/planning-copy.json");
  vi.spyOn(planningRepair, "reset").mockResolvedValue(undefined as never);
  await section(<PlanningRepairSection />, () => !!$('[data-testid="planning-repair"]'));
};
const PROJECT_FILE = JSON.stringify({ schema: "marlune.project-import", version: 1, project: { ref: "p", title: "导入课题" }, objects: {} });
const importPicked = async () => {
  await section(<DataImportSection />, () => !!$('[data-testid="data-import-file"]'));
  const file = new File([PROJECT_FILE], "project.json", { type: "application/json" });
  // jsdom's File has no text(); the section reads through it.
  Object.defineProperty(file, "text", { value: async () => PROJECT_FILE });
  const input = $<HTMLInputElement>('[data-testid="data-import-file"]')!;
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  await until(() => !!$('[data-testid="data-import-confirm"]'));
};

const SETTINGS: Control[] = [
  {
    page: "Settings", control: "操作中心回收站“恢复”的确认", write: "recycleBinService.restoreDeletedEntity",
    reach: async () => (await operationCenter(), await confirmed('[data-testid="recycle-restore"]')()), press: CONFIRM, held: () => [recycleBinService, "restoreDeletedEntity"],
  },
  {
    page: "Settings", control: "操作中心回收站“永久删除”的确认", write: "recycleBinService.permanentlyDeleteEntity",
    reach: async () => (await operationCenter(), await confirmed('[data-testid="recycle-permanent-delete"]')()), press: CONFIRM, held: () => [recycleBinService, "permanentlyDeleteEntity"],
  },
  {
    page: "Settings", control: "已删复盘“恢复”的确认", write: "reviewDeleteSafetyService.restoreDeletedReview",
    reach: async () => (await operationCenter(), await confirmed('[data-testid="review-recycle-restore"]')()), press: CONFIRM, held: () => [reviewDeleteSafetyService, "restoreDeletedReview"],
  },
  {
    page: "Settings", control: "“继续完成复盘删除”", write: "reviewDeleteSafetyService.softDeleteReview",
    reach: operationCenter, press: () => $('[data-testid="review-pending-action"] button'), held: () => [reviewDeleteSafetyService, "softDeleteReview"],
  },
  {
    page: "Settings", control: "AI 模型“保存”", write: "save_ai_provider_active_tuple", reach: aiProvider, press: () => $('[data-testid="ai-save"]'), held: () => "save_ai_provider_active_tuple",
  },
  {
    page: "Settings", control: "AI 模型“清除”的确认", write: "clear_ai_provider_api_key",
    reach: async () => (await aiProvider(), await through('[data-testid="ai-clear"]'), await until(() => !!$('[data-testid="confirm-question-confirm"]'))),
    press: () => $('[data-testid="confirm-question-confirm"]'), held: () => "clear_ai_provider_api_key",
  },
  {
    page: "Settings", control: "本地工作目录“选择”", write: "managedRootSetupFlow.selectAndConfigure",
    reach: async () => {
      vi.spyOn(managedRootClient, "getConfigurationSnapshot").mockResolvedValue({
        durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", configuredPath: null, normalizedPath: null, pathIdentityKey: null, physicalIdentityHash: null,
        errorCode: "MANAGED_ROOT_UNCONFIGURED", checkedAt: "2026-03-01T10:00:00.000Z",
      } as never);
      vi.spyOn(managedRootSetupFlow, "selectAndConfigure").mockResolvedValue({ status: "canceled" });
      await section(<ManagedRootSettingsSection onFeedback={() => undefined} onError={() => undefined} />, () => $<HTMLButtonElement>('[data-testid="managed-root-select"]')?.disabled === false);
    },
    press: () => $('[data-testid="managed-root-select"]'), held: () => [managedRootSetupFlow, "selectAndConfigure"],
  },
  {
    page: "Settings", control: "规划数据修复“保存副本”", write: "planningRepair.saveCopy",
    reach: repair, press: () => button('[data-testid="planning-repair"]', /./), held: () => [planningRepair, "saveCopy"],
  },
  {
    page: "Settings", control: "规划数据修复“重置”", write: "planningRepair.reset",
    reach: async () => {
      await repair();
      await click(button('[data-testid="planning-repair"]', /./));
      await until(() => !!$('[data-testid="planning-repair"] .danger-button:not(:disabled)'));
    },
    press: () => $('[data-testid="planning-repair"] .danger-button'), held: () => [planningRepair, "reset"],
  },
  {
    page: "Settings", control: "数据导入“确认导入”", write: "execute", reach: importPicked, press: () => $('[data-testid="data-import-confirm"]'), held: () => [importing, "execute"],
  },
];

// The AI panel: a conversation with one answered question, over the desktop's scripted answers.
const question = (id: string, content: string) => ({ id, role: "user", content, messageKind: "text" });
const answered = (id: string, content: string) => ({ id, role: "assistant", content, messageKind: "text" });
const conversationOf = (messages: Record<string, unknown>[], standardResults: unknown[] = []) => ({
  conversation: { id: "conv-1" }, messages, projectedMessages: messages, contextRequests: [], standardResults,
  callAttempts: [{ id: "att-1", status: "succeeded", triggerMessageId: "u1", resultMessageId: "a1", contextSourceRefs: [descriptorSourceEntry(normalQaDescriptor())] }],
  retryRegenerate: { latestTurnId: "u1", latestAttemptId: "att-1", latestAttemptStatus: "succeeded", effectiveAssistantMessageId: "a1", effectiveSourceAttemptId: "att-1" },
});
const aiPanel = async (conversation: Record<string, unknown>, asked = "") => {
  bridge = installFakeAiBridge();
  bridge.handle("db_read_ai_conversation", () => conversation);
  bridge.handle("get_ai_provider_configuration_status", () => ({ activeProvider: "p", activeModel: "m", configurationRevision: 1 }));
  bridge.handle("db_prepare_ai_call_attempt", () => ({ providerInvocationAuthorized: true, readback: conversation }));
  let ids = 0;
  const chat = { ...bridgeChatPorts, admission: async () => undefined, assertAdmission: () => undefined, newId: (prefix: string) => `${prefix}-${++ids}`, now: () => "2026-03-01T10:00:00.000Z", terminalGraceMs: 5 };
  const state: AiPanelSlotState = {
    conversationId: "conv-1", projectId: "project-1", answerDetail: "STANDARD", contextDetail: "STANDARD", selectedObjects: [], builtContext: null, oneShotAttachment: null,
    managedAttachmentFileRefIds: [], question: asked, sendGate: "ready", providerBoundary: "eligible",
  };
  const actions: AiPanelSlotActions = {
    setQuestion: () => undefined, reportBusy: () => undefined, reportContextRequestReviewActive: () => undefined, reportBlockingPromptWarning: () => undefined, showError: () => undefined,
    clearError: () => undefined, sendCompleted: () => undefined, conversationChanged: () => undefined, openConversation: () => undefined, registerCancel: () => () => undefined, registerReopen: () => () => undefined,
  };
  const slots = createAiPanelSlots({ chat, executors: {} });
  localStorage.setItem("tessary.language", "zh-CN");
  await page.mount(<I18nProvider>{slots.thread!({ state, actions, composerAttachments: null, sendStatusNotice: null })}{slots.operations!({ state, actions })}</I18nProvider>);
  await drawn();
};
// The answer to a second question, refused by the store when it is first settled: kept with its "重新保存".
const unsavedAnswer = async () => {
  const first = [question("u1", "Q1"), answered("a1", "A1")];
  await aiPanel(conversationOf(first), "Q2");
  let locked = true;
  bridge!.handle("db_settle_ai_call_attempt_success", () => {
    if (locked) throw "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked";
    return conversationOf([...first, question("u2", "Q2"), answered("a2", "A2")]);
  });
  await click(button(".ai-thread-composer", /^发送$/));
  const attempt = String((bridge!.payloadsOf("stream_ai_text").at(-1)!.request as Record<string, unknown>).callAttemptId);
  await act(async () => bridge!.emit(streamEvent(attempt, "conv-1", 0, "completed", { text: "A2" })));
  await act(async () => bridge!.finishStream());
  await until(() => !!button(".ai-thread-unsaved", /^重新保存$/));
  locked = false;
};

const AI_PANEL: Control[] = [
  {
    page: "AI 面板", control: "未保存回答的“重新保存”", write: "db_settle_ai_call_attempt_success",
    reach: unsavedAnswer, press: () => button(".ai-thread-unsaved", /^重新保存$/), held: () => "db_settle_ai_call_attempt_success",
  },
  {
    page: "AI 面板", control: "建议的“确认执行”", write: "db_fail_ai_standard_result",
    reach: async () => {
      const suggestion = {
        id: "sr1", ordinal: 1, category: "task", action: "CREATE", disposition: "PENDING", parseCallAttemptId: "p1", target: { module: "finding" },
        visiblePayload: { title: "写引言" }, visiblePayloadFingerprint: "vx13-a6-00000001",
      };
      const conversation = conversationOf([question("u1", "Q1"), answered("a1", "A1")], [suggestion]);
      await aiPanel(conversation);
      bridge!.handle("db_fail_ai_standard_result", () => conversation);
      await until(() => !!button("[data-result-id='sr1']", /^确认执行$/));
    },
    press: () => button("[data-result-id='sr1']", /^确认执行$/), held: () => "db_fail_ai_standard_result",
  },
];

const OUTPUTS: Control[] = [
  {
    page: "Outputs", control: "对象表单“保存”（编辑）", write: "updateOutputRecord",
    reach: () => outputsOnA().then(() => openTyped(DIALOGS.edit, "finding", "改过的标题")), press: () => $('[data-testid="outputs-form-save"]'), held: () => [outputObjects, "updateOutputRecord"],
  },
  {
    page: "Outputs", control: "对象表单“保存”（新建）", write: "createOutputRecord",
    reach: () => outputsOnA().then(() => openTyped(DIALOGS.new, "finding", "新的发现")), press: () => $('[data-testid="outputs-form-save"]'), held: () => [outputObjects, "createOutputRecord"],
  },
  {
    page: "Outputs", control: "对象表单“删除”的确认", write: "softDeleteOutputEntity",
    reach: async () => (await objectForm(), await confirmed('[data-testid="outputs-form-data-clear"]', '[data-testid="outputs-form-delete"]')()),
    press: CONFIRM, held: () => [outputLifecycle, "softDeleteOutputEntity"],
  },
  {
    page: "Outputs", control: "来源管理“添加来源”", write: "createOutputSourceLink",
    reach: async () => {
      await objectForm();
      await type($<HTMLSelectElement>('[data-testid="outputs-source-type"]'), "other");
      await type($<HTMLInputElement>('[data-testid="outputs-source-manual-title"]'), "sm1手工来源");
    },
    press: () => $('[data-testid="outputs-source-add"]'), held: () => [sourceLinks, "createOutputSourceLink"],
  },
  {
    page: "Outputs", control: "来源卡片“保存”", write: "updateOutputSourceLink",
    reach: async () => {
      await objectForm();
      await click(button(sourceCard, /^编辑$/));
    },
    press: () => button(sourceCard, /^保存$/), held: () => [sourceLinks, "updateOutputSourceLink"],
  },
  {
    page: "Outputs", control: "来源卡片“删除”的确认", write: "removeOutputSourceLink",
    reach: async () => {
      await objectForm();
      await click(button(sourceCard, /^删除$/));
    },
    press: () => button(sourceCard, /^删除$/), held: () => [sourceLinks, "removeOutputSourceLink"],
  },
  {
    page: "Outputs", control: "沉淀“确认…”", write: "executeOutputDeposition",
    reach: () => outputsOnA().then(() => openTyped(DIALOGS.deposition, "finding", "新的候选成果")), press: () => $('[data-testid="outputs-deposition-submit"]'),
    held: () => [outputDeposition, "executeOutputDeposition"],
  },
  {
    page: "Outputs", control: "路径记录“保存”（新增）", write: "addOutputFileRefMetadata",
    reach: () => outputsOnA().then(() => openTyped(DIALOGS.path, "finding", "/data/new.csv")), press: () => $('[data-testid="outputs-path-save"]'), held: () => [outputPaths, "addOutputFileRefMetadata"],
  },
  {
    page: "Outputs", control: "路径记录“保存”（编辑）", write: "updateOutputFileRefMetadata",
    reach: async () => {
      await outputsOnA();
      await openPaths("finding");
      await click($(`${detail("finding")} [data-testid="outputs-path-edit"]`));
      await type($<HTMLInputElement>('[data-testid="outputs-path-title"]'), "改过的路径标题");
    },
    press: () => $('[data-testid="outputs-path-save"]'), held: () => [outputPaths, "updateOutputFileRefMetadata"],
  },
  {
    page: "Outputs", control: "路径记录“删除”的确认", write: "removeOutputFileRefMetadata",
    reach: async () => (await outputsOnA(), await openPaths("finding"), await confirmed(`${detail("finding")} [data-testid="outputs-path-delete"]`)()),
    press: CONFIRM, held: () => [outputPaths, "removeOutputFileRefMetadata"],
  },
  {
    page: "Outputs", control: "反馈卡片“保存”（新建）", write: "createOutputGapFeedbackCard",
    reach: () => outputsOnA().then(() => openTyped(DIALOGS.card, "outputGap", "新的提醒")), press: () => $('[data-testid="outputs-card-save"]'), held: () => [feedbackCards, "createOutputGapFeedbackCard"],
  },
  {
    page: "Outputs", control: "反馈卡片“保存”（编辑）", write: "updateOutputGapFeedbackCard",
    reach: async () => {
      await outputsOnA();
      await until(() => !!feedbackCard("补充干旱样地"));
      await click(cardButton("补充干旱样地", /^编辑$/));
      await type($<HTMLInputElement>('[data-testid="outputs-card-title"]'), "补充干旱样地二");
    },
    press: () => $('[data-testid="outputs-card-save"]'), held: () => [feedbackCards, "updateOutputGapFeedbackCard"],
  },
  {
    page: "Outputs", control: "反馈卡片“标记已解决”", write: "setOutputGapFeedbackCardStatus",
    reach: () => outputsOnA().then(() => until(() => !!feedbackCard("补充干旱样地"))), press: () => cardButton("补充干旱样地", /标记/), held: () => [feedbackCards, "setOutputGapFeedbackCardStatus"],
  },
  {
    page: "Outputs", control: "反馈卡片“归档”（已解决）", write: "archiveOutputGapFeedbackCard",
    reach: () => outputsOnA().then(() => until(() => !!feedbackCard("复查湿润样地"))), press: () => cardButton("复查湿润样地", /^归档$/), held: () => [feedbackCards, "archiveOutputGapFeedbackCard"],
  },
  {
    page: "Outputs", control: "反馈卡片“归档”的确认（待处理）", write: "archiveOutputGapFeedbackCard",
    reach: async () => {
      await outputsOnA();
      await until(() => !!feedbackCard("补充干旱样地"));
      await click(cardButton("补充干旱样地", /^归档$/));
    },
    press: () => cardButton("补充干旱样地", /^确认$/), held: () => [feedbackCards, "archiveOutputGapFeedbackCard"],
  },
  {
    page: "Outputs", control: "已归档卡片“恢复”", write: "restoreOutputGapFeedbackCard",
    reach: async () => {
      await outputsOnA();
      await click(button('[data-testid="outputs-feedback-cards"]', /已归档/));
      await until(() => !!feedbackCard("旧提醒"));
    },
    press: () => cardButton("旧提醒", /^恢复$/), held: () => [feedbackCards, "restoreOutputGapFeedbackCard"],
  },
  {
    page: "Outputs", control: "已归档卡片“删除”的确认", write: "deleteOutputGapFeedbackCard",
    reach: async () => {
      await outputsOnA();
      await click(button('[data-testid="outputs-feedback-cards"]', /已归档/));
      await until(() => !!feedbackCard("旧提醒"));
      await click(cardButton("旧提醒", /^删除$/));
      await until(() => !!CONFIRM());
    },
    press: CONFIRM, held: () => [feedbackCards, "deleteOutputGapFeedbackCard"],
  },
];

describe("a control pressed twice while its first write is held sends one write", { timeout: 30000 }, () => {
  it.each([...PLANNING, ...EXPERIMENTS, ...LITERATURE, ...REVIEWS, ...OUTPUTS, ...SETTINGS, ...AI_PANEL])("$page: $control → $write", async (row) => {
    await row.reach();
    const held = row.held();
    const write = typeof held === "string" ? holdCommand(held) : holdFirst(...held);
    await click(row.press());
    await until(() => write.calls() > 0);
    // The second press lands on the control as it is drawn now: disabled, gone, or still there.
    const again = row.press();
    if (again) await act(async () => (again as HTMLElement).click());
    await drawn();
    await write.release();
    await drawn(200);
    expect(write.calls()).toBe(1);
  });
});
