// The route Gantt of the chosen project: route names on the left, bars on a wide scrollable canvas.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { axisLabelShift } from "./axisLabels";
import { ganttBar, initialGanttScroll, initialGanttVerticalScroll, positionInRange, todayPosition, type ProjectRouteGantt } from "./ganttModel";

export function ProjectRouteGanttView({ projectId, model, loading, error, today }: { projectId?: string; model?: ProjectRouteGantt; loading: boolean; error?: string; today: string }) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const table = useRef<HTMLDivElement>(null);
  const namesHeader = useRef<HTMLDivElement>(null);
  const anchorRow = useRef<HTMLDivElement>(null);
  const verticalFor = useRef<string | undefined>(undefined);
  const [visibleWidth, setVisibleWidth] = useState(0);
  const scrolledFor = useRef<string | undefined>(undefined);
  const current = model && model.projectId === projectId ? model : undefined;

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setVisibleWidth(element.clientWidth);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [current]);

  const canvasWidth = visibleWidth > 0 ? visibleWidth / 0.25 : undefined;
  const today_ = current ? todayPosition(today, current.rangeStart, current.rangeEnd) : { state: "unavailable" as const };

  useEffect(() => {
    const element = scroller.current;
    if (!element || !current || !canvasWidth) return;
    if (scrolledFor.current === current.projectId) {
      element.scrollLeft = Math.min(element.scrollLeft, Math.max(0, canvasWidth - visibleWidth));
      return;
    }
    scrolledFor.current = current.projectId;
    element.scrollLeft = initialGanttScroll(today_, canvasWidth, visibleWidth);
  });

  // Vertically the table opens once per project on its anchor route (just below the sticky header),
  // then keeps the user's position; the browser clamps it when the content shrinks.
  useEffect(() => {
    const element = table.current;
    if (!element || !current || verticalFor.current === current.projectId) return;
    verticalFor.current = current.projectId;
    const row = anchorRow.current;
    element.scrollTop = row ? initialGanttVerticalScroll(row.offsetTop, namesHeader.current?.offsetHeight ?? 0, element.scrollHeight - element.clientHeight) : 0;
  });

  const hidden = current?.hiddenSummary;
  const hiddenStrip = hidden && (
    <div className="project-route-gantt__hidden" data-testid="project-route-gantt-hidden">
      <strong>{t("projectRouteGanttHiddenSummaryTitle")}</strong>
      <span>{t("projectRouteGanttHiddenByDisplaySwitch")}: {hidden.hiddenByDisplaySwitch}</span>
      <span>{t("projectRouteGanttHiddenIdeaWithoutDate")}: {hidden.hiddenIdeaWithoutDate}</span>
      <span>{t("projectRouteGanttHiddenNoDate")}: {hidden.hiddenNoDate}</span>
      <span>{t("projectRouteGanttHiddenInvalidDateRange")}: {hidden.hiddenInvalidDateRange}</span>
    </div>
  );

  if (loading) return <p className="project-route-gantt__status">{t("projectRouteGanttLoading")}</p>;
  if (error) return <p className="project-route-gantt__status is-error">{t("projectRouteGanttError")}{error}</p>;
  if (!current || current.visibleItems.length === 0 || !current.rangeStart || !current.rangeEnd) {
    const anyHidden = hidden && Object.values(hidden).some((count) => count > 0);
    return (
      <div className="project-route-gantt project-route-gantt--empty" data-testid="project-route-gantt">
        <div className="empty-state">
          <h3>{t(current ? "projectRouteGanttEmptyTitle" : "projectRouteGanttNoProjectTitle")}</h3>
          <p>{t(current ? (anyHidden ? "projectRouteGanttEmptyHiddenDescription" : "projectRouteGanttEmptyDescription") : "projectRouteGanttNoProjectDescription")}</p>
        </div>
        {hiddenStrip}
      </div>
    );
  }
  const { rangeStart, rangeEnd } = current;
  return (
    <div className="project-route-gantt" data-testid="project-route-gantt">
      <div className="project-route-gantt__table" ref={table}>
        <div className="project-route-gantt__names">
          <div className="project-route-gantt__names-header" ref={namesHeader}>{t("projectRouteGanttRouteColumn")}</div>
          {current.visibleItems.map((item) => (
            <div key={item.routeId} className="project-route-gantt__name" title={item.title} ref={item.routeId === current.defaultVerticalAnchorRouteId ? anchorRow : undefined}>{item.title}</div>
          ))}
        </div>
        {/* Scrolls sideways, so the keyboard reaches it (arrow keys scroll it). */}
        <div className="project-route-gantt__scroller" ref={scroller} role="region" aria-label={t("projectRouteGanttLabel")} tabIndex={0}>
          <div className="project-route-gantt__canvas" style={{ width: canvasWidth ? `${canvasWidth}px` : "100%" }}>
            <div className="project-route-gantt__axis" aria-label={t("projectRouteGanttMonthAxis")}>
              {current.timeTicks.map((tick) => {
                const position = positionInRange(tick.date, rangeStart, rangeEnd);
                return (
                  <time key={tick.id} dateTime={tick.date} className="project-route-gantt__tick" style={{ left: `${position * 100}%`, transform: canvasWidth ? axisLabelShift(position * canvasWidth, canvasWidth) : undefined }}>{tick.label}</time>
                );
              })}
              {today_.state === "inRange" && <span className="project-route-gantt__today" style={{ left: `${today_.position * 100}%` }} />}
            </div>
            {current.visibleItems.map((item) => {
              const bar = ganttBar(item, rangeStart, rangeEnd);
              return (
                <div key={item.routeId} className="project-route-gantt__row" title={bar.tooltip} data-testid="project-route-gantt-row">
                  <div className={bar.className} style={{ left: `${bar.left}%`, width: `${bar.width}%` }}>{bar.text}</div>
                  {today_.state === "inRange" && <span className="project-route-gantt__today" style={{ left: `${today_.position * 100}%` }} />}
                </div>
              );
            })}
          </div>
        </div>
      </div>
      {hiddenStrip}
    </div>
  );
}
