// The task and route cards open their dialog from the keyboard as from the mouse: each is a Tab
// stop, and Enter or Space opens it; other keys do nothing.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n } from "../../i18n/I18nProvider";
import { reactTestRoot } from "../../shell/reactRoot.testkit";
import { RouteList } from "../routes/RouteList";
import type { RouteEditor } from "../routes/useRouteEditor";
import type { RoutesPageState } from "../routes/useRoutesPage";
import { TaskBoard } from "../tasks/TaskBoard";
import type { TaskEditor } from "../tasks/useTaskEditor";
import type { TasksData } from "../tasks/useTasksData";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();

const task = { id: "t1", title: "Write", description: "", planningStatus: "todo", taskType: "analysis", priority: "medium", endDate: "", routeNodeId: "" };
const route = { id: "r1", title: "Route", description: "", status: "planned", captureState: "", startDate: "", endDate: "", timeLabel: "", updatedAt: "" };

function Tasks({ open }: { open: () => void }) {
  const data = { model: {}, error: undefined, open: { planned: true }, setOpen: () => {}, focusId: undefined, today: "2026-01-01", projectRoutes: [], visible: [task] };
  return <TaskBoard data={data as unknown as TasksData} taskEditor={{ newTask: () => {}, openTask: open } as unknown as TaskEditor} failedPanel={null} />;
}

function Routes({ open }: { open: () => void }) {
  const { t, language } = useI18n();
  const page = {
    t, language, model: { checkpointSummariesByRouteNodeId: {} }, state: "success", statusFilter: "all", setStatusFilter: () => {}, keyword: "", setKeyword: () => {},
    open: { planned: true }, setOpen: () => {}, focusId: undefined, setFocusId: () => {}, routes: [route], filtered: [route],
  };
  return <RouteList page={page as unknown as RoutesPageState} routeEditor={{ openEditor: open } as unknown as RouteEditor} />;
}

describe("cards that open a dialog", () => {
  it.each([
    ["task", "task-card", Tasks],
    ["route", "route-card", Routes],
  ] as const)("a %s card is a Tab stop that Enter and Space open", async (_kind, testId, Cards) => {
    const open = vi.fn();
    await act(() => dom.root.render(<I18nProvider><Cards open={open} /></I18nProvider>));
    const card = dom.container.querySelector<HTMLElement>(`[data-testid="${testId}"]`)!;
    const press = (key: string) => act(() => void card.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
    expect(card.tabIndex).toBe(0);
    await press("Enter");
    await press(" ");
    await press("a");
    expect(open).toHaveBeenCalledTimes(2);
    await act(() => card.click());
    expect(open).toHaveBeenCalledTimes(3);
  });
});
