// The reading statistics of the Literature page.

import type { LiteraturePageState } from "./useLiteraturePage";

export function LiteratureStats({ page }: { page: LiteraturePageState }) {
  const { t, tx, stats } = page;
  return (
    <section className="literature-stats page-card" aria-label={tx("statsTitle")}>
      <h2 className="literature-stats__title">{tx("statsTitle")}</h2>
      <dl className="page-stat-tiles">
        <div className="page-stat-tile"><dt>{t("literatureStatsCount")}</dt><dd data-testid="literature-stats-count">{stats.count}</dd></div>
        <div className="page-stat-tile"><dt>{t("literatureStatsReadingActivity")}</dt><dd>{stats.activity}</dd></div>
        <div className="page-stat-tile"><dt>{t("literatureStatsProgress")}</dt><dd data-testid="literature-stats-progress">{stats.progress}</dd></div>
      </dl>
    </section>
  );
}
