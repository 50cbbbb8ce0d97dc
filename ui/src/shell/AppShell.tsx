// The frame every page lives in: the fixed sidebar with the primary navigation, the language
// choice, the settings link and the AI chat button, the floating AI chat panel and the content region.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { Link, Outlet, useLocation, useNavigate } from "react-router";
import { useI18n } from "../i18n/I18nProvider";
import type { Language, TextKey } from "../i18n/types";
import { AiContextDiscardDialog } from "./AiContextDiscardDialog";
import { reportLeaveRefusal } from "./leaveRefusal";
import { AiAssistantPanel } from "./aiPanel/AiAssistantPanel";
import { shellPanelSlots } from "./aiPanel/panelSlots";
import { CLOSED_CHAT_PANEL, chatPanelTransition, type ChatPanelEvent } from "./chatPanelState";
import { editorLifecycleCoordinator as coordinator } from "./leaveCoordinator";
import { openModalCount } from "./modalLayer";

const AI_PROVIDER_SETTINGS_ID = "ai-provider-settings";

export const NAVIGATION: readonly { key: TextKey; path: string }[] = [
  { key: "projects", path: "/projects" },
  { key: "routes", path: "/routes" },
  { key: "tasks", path: "/tasks" },
  { key: "experiments", path: "/experiments" },
  { key: "literature", path: "/literature" },
  { key: "reviews", path: "/reviews" },
  { key: "outputs", path: "/outputs" },
];

/** A plain main-button click is taken over so unsaved manuscripts are asked about first. */
export function isPlainClick(event: Pick<MouseEvent, "button" | "metaKey" | "ctrlKey" | "shiftKey" | "altKey" | "defaultPrevented">): boolean {
  return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey && !event.defaultPrevented;
}

export function AppShell() {
  const { t, pick, language, setLanguage } = useI18n();
  const location = useLocation();
  const navigate = useNavigate();
  const [chatPanel, setChatPanel] = useState(CLOSED_CHAT_PANEL);
  const chatPanelRef = useRef(chatPanel);

  const dispatchChatPanel = (event: ChatPanelEvent) => {
    const { state, closedTowards } = chatPanelTransition(chatPanelRef.current, event);
    chatPanelRef.current = state;
    setChatPanel(state);
    // Leaving for the provider settings is the panel's own link, not a page leave: no coordinator here.
    if (closedTowards === "settings") {
      navigate({ pathname: "/settings", hash: `#${AI_PROVIDER_SETTINGS_ID}` });
      window.setTimeout(() => document.getElementById(AI_PROVIDER_SETTINGS_ID)?.scrollIntoView({ block: "start" }), 0);
    }
  };
  const dispatchRef = useRef(dispatchChatPanel);
  dispatchRef.current = dispatchChatPanel;

  // The content region is one scrolling box for every page: a page reached from the sidebar (or any
  // other way) opens at its top, not at the scroll offset the previous page was left at.
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [location.pathname]);

  useEffect(() => {
    if (!chatPanel.open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      // Under an open dialog or editor window the panel is out of reach: Escape there is not for it.
      if (openModalCount() > 0 && !chatPanelRef.current.pendingClose) return;
      dispatchRef.current({ type: "escape" });
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [chatPanel.open]);

  const guardedNavigation = (path: string) => (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isPlainClick(event)) return;
    event.preventDefault();
    const go = () => {
      const answer = coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", surface: "application", continuation: () => navigate(path) });
      reportLeaveRefusal(answer, "ROUTE_CHANGE", go);
    };
    go();
  };
  const linkClass = (path: string, base: string) => (location.pathname === path ? `${base} nav-link-active` : base);

  return (
    <div className="app-container">
      <aside className="sidebar">
        <div className="sidebar-header">
          <div className="app-title">Marlune</div>
          <div className="app-subtitle">{t("appSubtitle")}</div>
        </div>
        <nav className="sidebar-nav" aria-label={t("primaryNavigation")}>
          {NAVIGATION.map((entry) => (
            <Link key={entry.path} to={entry.path} className={linkClass(entry.path, "nav-link")} aria-current={location.pathname === entry.path ? "page" : undefined} data-testid={`nav-${entry.key}`} onClick={guardedNavigation(entry.path)}>
              {t(entry.key)}
            </Link>
          ))}
        </nav>
        <div className="sidebar-footer">
          <label className="sidebar-language-preference">
            <span>{t("language")}</span>
            <select data-testid="sidebar-language-select" value={language} onChange={(event) => setLanguage(event.target.value as Language)}>
              <option value="zh-CN">中文</option>
              <option value="en-US">English</option>
            </select>
          </label>
          <Link to="/settings" className={linkClass("/settings", "sidebar-footer-link")} data-testid="nav-settings" onClick={guardedNavigation("/settings")}>
            {t("settings")}
          </Link>
          <button
            type="button"
            className={chatPanel.open ? "sidebar-ai-button sidebar-ai-button-active" : "sidebar-ai-button"}
            aria-controls="global-ai-chat-panel"
            aria-expanded={chatPanel.open}
            data-testid="sidebar-ai-button"
            onClick={() => dispatchChatPanel({ type: "toggle" })}
          >
            {t("aiChat")}
          </button>
        </div>
      </aside>
      {chatPanel.open && (
        <AiAssistantPanel
          slots={shellPanelSlots}
          onClose={(target) => dispatchChatPanel({ type: "request-close", target })}
          onContextDirty={(dirty) => dispatchChatPanel({ type: "context-dirty", dirty })}
        />
      )}
      {chatPanel.pendingClose && (
        <AiContextDiscardDialog
          confirmLabel={chatPanel.pendingClose === "settings" ? pick("放弃编辑并打开设置", "Discard edits and open Settings") : pick("放弃编辑并关闭", "Discard edits and close")}
          onKeepEditing={() => dispatchChatPanel({ type: "keep-editing" })}
          onDiscard={() => dispatchChatPanel({ type: "discard-and-close" })}
        />
      )}
      <main ref={main} className="main-content">
        <Outlet />
      </main>
    </div>
  );
}
