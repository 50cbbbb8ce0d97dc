import "./styles.css";
import "./design.css";
import { HashRouter } from "react-router";
import { App } from "./App";
import { I18nProvider } from "./i18n/I18nProvider";
import { FirstLaunchWorkspaceGate } from "./pages/FirstLaunchWorkspaceGate";
import { startCallAttemptLifecycle } from "./services/aiCallAttemptLifecycle";
import { buildPlanningAttestation } from "./services/planningAttestation";
import { registerPlanningProducer, startInterface, uiSourceMarker } from "./startup";
import { windowSuggestedManuscripts } from "./manuscriptWindows/workspace/windowSuggestedManuscripts";
import { provideSuggestedManuscripts } from "./shell/aiThread";

async function start(): Promise<void> {
  provideSuggestedManuscripts(windowSuggestedManuscripts);
  const marker = uiSourceMarker(window.location);
  document.documentElement.dataset.uiSource = marker;
  console.info("ACTIVE ENTRY:", window.location.href);
  console.info("ACTIVE UI SOURCE:", marker);
  void startCallAttemptLifecycle().catch((error: unknown) => {
    console.error("AI CallAttempt lifecycle initialization failed; Provider admission is blocked.", error);
  });
  const root = document.getElementById("root");
  if (!root) return;
  await startInterface(
    root,
    () => registerPlanningProducer((challenge) => buildPlanningAttestation(challenge)),
    () => (
      <HashRouter>
        <I18nProvider>
          <FirstLaunchWorkspaceGate>
            <App />
          </FirstLaunchWorkspaceGate>
        </I18nProvider>
      </HashRouter>
    ),
  );
}

void start();
