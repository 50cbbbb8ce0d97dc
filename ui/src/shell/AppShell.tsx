// The frame every page lives in: the fixed sidebar with the primary navigation, the language
// choice, the settings link and the AI chat button, and the content region.
import { useState, type MouseEvent } from "react";
import { Link, Outlet, useLocation, useNavigate } from "react-router";
import { useI18n } from "../i18n/I18nProvider";
import type { Language, TextKey } from "../i18n/types";
import { editorLifecycleCoordinator as coordinator } from "./leaveCoordinator";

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
  const { t, language, setLanguage } = useI18n();
  const location = useLocation();
  const navigate = useNavigate();
  const [chatOpen, setChatOpen] = useState(false);

  const guardedNavigation = (path: string) => (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isPlainClick(event)) return;
    event.preventDefault();
    coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", surface: "application", continuation: () => navigate(path) });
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
            className={chatOpen ? "sidebar-ai-button sidebar-ai-button-active" : "sidebar-ai-button"}
            aria-controls="global-ai-chat-panel"
            aria-expanded={chatOpen}
            onClick={() => setChatOpen((open) => !open)}
          >
            {t("aiChat")}
          </button>
        </div>
      </aside>
      {chatOpen && (
        <section id="global-ai-chat-panel" className="global-ai-chat-panel" aria-label={t("aiPanelTitle")}>
          <header className="global-ai-chat-panel__header">
            <h2>{t("aiPanelTitle")}</h2>
            <button type="button" className="secondary-button" onClick={() => setChatOpen(false)}>{t("close")}</button>
          </header>
          <p>{t("aiPanelStageNotice")}</p>
        </section>
      )}
      <main className="main-content">
        <Outlet />
      </main>
    </div>
  );
}
