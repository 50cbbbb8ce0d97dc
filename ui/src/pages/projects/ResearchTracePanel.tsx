// The research trace view: lanes of cards above and below a compressed time axis.
import { useEffect, useMemo, useRef } from "react";
import { fillPlaceholders } from "../../i18n/dictionary";
import { useI18n } from "../../i18n/I18nProvider";
import { axisLabelShift } from "./axisLabels";
import { buildTraceDisplayModel, LANE_TOP, layoutResearchTrace, type Density, type ResearchTraceSelection } from "./researchTraceModel";

export function ResearchTracePanel({ selection, density, loading, error, today }: { selection?: ResearchTraceSelection; density: Density; loading: boolean; error?: string; today: string }) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const model = useMemo(() => (selection ? buildTraceDisplayModel(selection.events, density, today) : undefined), [selection, density, today]);
  const layout = useMemo(() => (model ? layoutResearchTrace(model) : undefined), [model]);
  const shown = model?.events.length ?? 0;
  useEffect(() => {
    const element = scroller.current;
    if (element) element.scrollLeft = element.scrollWidth;
  }, [selection?.projectId, selection?.generatedAt, shown, selection?.overflowCount, density]);

  const title = <h3 className="project-research-trace__title">{t("projectResearchTraceTitle")}</h3>;
  if (loading) return <>{title}<p className="project-research-trace__status">{t("projectResearchTraceLoading")}</p></>;
  if (error) return <>{title}<p className="project-research-trace__status is-error">{t("projectResearchTraceError")}: {error}</p></>;
  if (!selection || !model || !layout || (model.events.length === 0 && !model.creation)) {
    return (
      <>
        {title}
        <div className="empty-state project-research-trace--empty" data-testid="project-research-trace">
          <h3>{t("projectResearchTraceEmptyTitle")}</h3>
          <p>{t("projectResearchTraceEmptyDescription")}</p>
        </div>
      </>
    );
  }
  const placed = new Map(model.events.map((p) => [p.event.id, p]));
  const inRecent = (id: string) => placed.get(id)?.segment === "recent";
  const markerX = new Map(layout.markers.map((m) => [m.eventId, m]));
  const anchorOf = (ratio: number, segmentId: string) => {
    const s = layout.segments.find((seg) => seg.id === segmentId);
    return s ? s.usableStart + ratio * (s.usableEnd - s.usableStart) : 0;
  };
  return (
    <div className="project-research-trace" data-testid="project-research-trace">
      {title}
      {selection.isLimited && <p className="project-research-trace__hint">{t("projectResearchTraceOverflowHint")}</p>}
      {model.collapsedCount > 0 && <p className="project-research-trace__hint">{fillPlaceholders(t("projectResearchTraceDisplayOverflowHint"), { total: model.datedCount, count: shown })}</p>}
      <div className="project-research-trace__scroller" ref={scroller}>
        <div className="project-research-trace__canvas" style={{ width: `${layout.width}px` }}>
          <div className="project-research-trace__band project-research-trace__band--upper" />
          <div className="project-research-trace__band project-research-trace__band--lower" />
          {layout.cards.map((card) => {
            const p = placed.get(card.eventId);
            if (!p) return null;
            const e = p.event;
            const lower = card.lane === "lowerProgress" ? " is-progress" : card.lane === "lowerWork" ? " is-work" : "";
            const muted = !inRecent(e.id) && e.priority === "normal" ? " is-muted" : "";
            return (
              <article key={e.id} data-testid="project-research-trace-card" className={`project-research-trace__card is-${e.priority} is-${e.eventType} is-${e.displayState}${lower}${muted}`} style={{ left: `${card.left}px`, top: `${card.top}px` }}>
                <span className="project-research-trace__kind">{t(e.labelKey)}</span>
                <time dateTime={e.occurredAt}>{e.occurredAt}</time>
                <strong title={e.description || e.title}>{e.title}</strong>
              </article>
            );
          })}
          <div className="project-research-trace__axis" style={{ top: `${LANE_TOP.axis + 29}px` }}>
            {layout.ticks.map(({ tick, x }) => (
              <time key={tick.id} dateTime={tick.day} className="project-research-trace__tick" style={{ left: `${x}px`, transform: axisLabelShift(x, layout.width) }}>{tick.label}</time>
            ))}
            {layout.breaks.map((x) => <span key={x} className="project-research-trace__break" style={{ left: `${x}px` }}>//</span>)}
            {model.creation && (
              <>
                <span className="project-research-trace__dot" style={{ left: `${anchorOf(model.creation.xRatioInSegment, model.creation.segment)}px` }} />
                <span className={model.creation.xRatioOverall > 0.9 ? "project-research-trace__creation is-end" : "project-research-trace__creation"} style={{ left: `${anchorOf(model.creation.xRatioInSegment, model.creation.segment)}px` }}>
                  {t("projectResearchTraceEventProjectCreated")}
                </span>
              </>
            )}
            {model.events.map((p) => {
              const marker = markerX.get(p.event.id);
              return marker ? <span key={p.event.id} className="project-research-trace__marker" style={{ left: `${marker.x}px`, zIndex: marker.z }} /> : null;
            })}
            <span className="project-research-trace__arrow" />
          </div>
        </div>
      </div>
      {layout.overflowCount > 0 && <p className="project-research-trace__hint">{fillPlaceholders(t("projectResearchTraceLayoutOverflowHint"), { count: layout.overflowCount })}</p>}
    </div>
  );
}
