// Axis labels are centred on their tick, except near the chart's edges, where a centred label
// would be cut off: there they lean inwards.

const EDGE_PX = 40;

/** The CSS transform of a label at x pixels on an axis of the given width. */
export function axisLabelShift(x: number, width: number): string {
  if (x < EDGE_PX) return "translateX(0)";
  if (x > width - EDGE_PX) return "translateX(-100%)";
  return "translateX(-50%)";
}
