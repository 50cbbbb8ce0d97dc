// The floating AI panel: its frame (moved by the header, sized by the corner handle), the left
// column and the five workspaces that host the AI views.
import { useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { AiContextDiscardDialog } from "../AiContextDiscardDialog";
import type { ChatPanelCloseTarget } from "../chatPanelState";
import { PanelLeftColumn } from "./PanelLeftColumn";
import { PanelWorkspace } from "./PanelWorkspaces";
import { windowPanelPorts, type AiPanelPorts } from "./panelPorts";
import { clampPanelRect, initialPanelRect, movePanelRect, startsDrag, type PanelGesture, type PanelRect } from "./panelRect";
import type { AiPanelSlots } from "./slotContract";
import { usePanelController } from "./usePanelController";

export interface AiAssistantPanelProps {
  slots?: AiPanelSlots;
  ports?: AiPanelPorts;
  onClose(target: ChatPanelCloseTarget): void;
  onContextDirty(dirty: boolean): void;
}

const viewportNow = () => ({ width: window.innerWidth, height: window.innerHeight });

interface Gesture { kind: PanelGesture; pointerId: number; startX: number; startY: number; start: PanelRect }

export function AiAssistantPanel({ slots = {}, ports = windowPanelPorts, onClose, onContextDirty }: AiAssistantPanelProps) {
  const { t, pick } = useI18n();
  const panel = usePanelController({ ports, onContextDirty });
  const [rect, setRect] = useState(() => initialPanelRect(viewportNow()));
  const [gesture, setGesture] = useState<PanelGesture | null>(null);
  const gestureRef = useRef<Gesture | null>(null);
  const [askReturn, setAskReturn] = useState(false);

  useEffect(() => {
    const onResize = () => setRect((current) => clampPanelRect(current, viewportNow()));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const begin = (kind: PanelGesture) => (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if (kind === "drag" && !startsDrag(event.target as Element)) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    gestureRef.current = { kind, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, start: rect };
    setGesture(kind);
  };
  const move = (event: ReactPointerEvent<HTMLElement>) => {
    const running = gestureRef.current;
    if (!running || running.pointerId !== event.pointerId) return;
    setRect(movePanelRect(running.start, running.kind, event.clientX - running.startX, event.clientY - running.startY, viewportNow()));
  };
  const end = (event: ReactPointerEvent<HTMLElement>) => {
    const running = gestureRef.current;
    if (!running || running.pointerId !== event.pointerId) return;
    gestureRef.current = null;
    setGesture(null);
    event.currentTarget.releasePointerCapture?.(event.pointerId);
  };
  const gestureHandlers = (kind: PanelGesture) => ({ onPointerDown: begin(kind), onPointerMove: move, onPointerUp: end, onPointerCancel: end });

  // Escape while the return question is shown only dismisses it (the shell would otherwise close the panel).
  useEffect(() => {
    if (!askReturn) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      setAskReturn(false);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [askReturn]);

  const requestReturnToChat = () => {
    if (panel.contextDirty) setAskReturn(true);
    else panel.returnToChat();
  };

  const className = ["global-ai-chat-panel", gesture === "drag" ? "is-dragging" : "", gesture === "resize" ? "is-resizing" : ""].filter(Boolean).join(" ");
  return (
    <aside
      id="global-ai-chat-panel"
      className={className}
      aria-labelledby="global-ai-chat-panel-title"
      data-testid="global-ai-chat-panel"
      style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height, "--panel-top": `${rect.y}px` } as CSSProperties}
    >
      <header className="global-ai-chat-panel__header" data-testid="global-ai-chat-panel-header" {...gestureHandlers("drag")}>
        <h2 id="global-ai-chat-panel-title">AI辅助</h2>
        <button type="button" className="secondary-button" onClick={() => onClose("panel")}>{t("close")}</button>
      </header>
      <div className="global-ai-chat-panel__body">
        <PanelLeftColumn panel={panel} onOpenSettings={() => onClose("settings")} />
        <section className="global-ai-chat-panel__workspace" data-workspace={panel.workspace}>
          <PanelWorkspace panel={panel} slots={slots} onReturnToChat={requestReturnToChat} />
        </section>
      </div>
      <div
        className="global-ai-chat-panel__resize-handle"
        role="separator"
        aria-label="调整 AI辅助 面板大小"
        title="拖动调整面板大小"
        data-testid="global-ai-chat-panel-resize"
        {...gestureHandlers("resize")}
      />
      {askReturn && (
        <AiContextDiscardDialog
          confirmLabel={pick("放弃编辑并返回聊天", "Discard edits and return to chat")}
          onKeepEditing={() => setAskReturn(false)}
          onDiscard={() => {
            setAskReturn(false);
            panel.returnToChat();
          }}
        />
      )}
    </aside>
  );
}
