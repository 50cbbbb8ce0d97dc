// A row of the one table `make bench` ends with, appended to the file MARLUNE_BENCH_TABLE names;
// a benchmark run on its own (the variable unset) only prints its own lines.
import { appendFileSync } from "node:fs";

const cell = (value, unit) => (typeof value === "number" && Number.isFinite(value) ? `${value.toFixed(1)} ${unit}` : "—");

/** path, measured and floor (numbers in `unit`, floor optional), the target as text, and the verdict. */
export function tableRow({ path, measured, floor, unit = "ms", target, ok }) {
  const file = process.env.MARLUNE_BENCH_TABLE;
  if (!file) return;
  const ratio = typeof floor === "number" && floor > 0 && measured >= 0 ? `${(measured / floor).toFixed(2)}×` : "—";
  appendFileSync(file, [path, cell(measured, unit), cell(floor, unit), ratio, target, ok ? "OK" : "OVER"].join("\t") + "\n");
}
