// The application element: routes, the toast host, the unsaved-changes dialog and the question dialog. Mounting it
// reports main-window readiness and starts the background checks once per page.
import { useEffect } from "react";
import { Navigate, Route, Routes } from "react-router";
import { loadSegmentEditorWindow, SegmentEditorWindowLoader } from "./manuscriptWindows/segmentEditorWindow";
import { NotFoundPage } from "./pages/NotFoundPage";
import { ExperimentsPage } from "./pages/experiments/ExperimentsPage";
import { LiteraturePage } from "./pages/literature/LiteraturePage";
import { ProjectsPage } from "./pages/projects/ProjectsPage";
import { OutputsPage } from "./pages/outputs/OutputsPage";
import { RoutesPage } from "./pages/routes/RoutesPage";
import { ReviewsPage } from "./pages/reviews/ReviewsPage";
import { TasksPage } from "./pages/tasks/TasksPage";
import { SettingsPage } from "./pages/SettingsPage";
import { quickAnalysisFeed } from "./services/ai/windowQuickAnalysis";
import { runAfterMountSteps } from "./startup";
import { AppShell } from "./shell/AppShell";
import { SaveAsInterruptedNotice } from "./shell/SaveAsInterruptedNotice";
import { ToastHost } from "./shell/ToastHost";
import { ApplicationUnsavedChangesDialog } from "./shell/UnsavedChangesDialog";
import { LeaveRefusalDialog } from "./shell/LeaveRefusalDialog";
import { ConfirmQuestionHost } from "./shell/ConfirmQuestionHost";
import { translateEditorText } from "./manuscript/editor/editorTexts";

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<AppShell />}>
        <Route index element={<Navigate to="/projects" replace />} />
        <Route path="projects" element={<ProjectsPage />} />
        <Route path="routes" element={<RoutesPage />} />
        <Route path="tasks" element={<TasksPage />} />
        <Route path="experiments" element={<ExperimentsPage />} />
        <Route path="literature" element={<LiteraturePage />} />
        <Route path="reviews" element={<ReviewsPage />} />
        <Route path="outputs" element={<OutputsPage />} />
        <Route path="settings" element={<SettingsPage />} />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}

export function App() {
  useEffect(() => {
    runAfterMountSteps();
  }, []);
  // Quick-analysis outcomes reach the shell's notices only while the window holds the feed.
  useEffect(() => quickAnalysisFeed.acquire(), []);
  return (
    <SegmentEditorWindowLoader.Provider value={loadSegmentEditorWindow}>
      <AppRoutes />
      <ToastHost />
      <SaveAsInterruptedNotice />
      <ApplicationUnsavedChangesDialog />
      <LeaveRefusalDialog />
      <ConfirmQuestionHost translate={translateEditorText} />
    </SegmentEditorWindowLoader.Provider>
  );
}
