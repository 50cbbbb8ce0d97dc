// The Literature page's filters: project, importance, archive status, keyword and tag.
import { textOf } from "../../services/literatureRecords";
import type { LiteratureFilters } from "./literatureModel";
import { vocabularyLabel } from "./literatureTexts";
import { IMPORTANCE_LEVELS } from "../../services/literatureRecords";
import type { LiteraturePageState } from "./useLiteraturePage";

export function LiteratureFilterPanel({ page }: { page: LiteraturePageState }) {
  const { t, language, tx, filters, projects, setFilter } = page;
  return (
    <section className="literature-filters page-filter-panel" aria-label={t("literatureFilters")}>
      <label><span>{t("literatureRelatedProject")}</span>
        <select value={filters.primaryProjectId} data-testid="literature-filter-project" onChange={(event) => setFilter({ primaryProjectId: event.target.value })}>
          <option value="">{t("literatureAllProjects")}</option>
          {projects.map((project) => <option key={String(project.id)} value={String(project.id)}>{textOf(project.title) || String(project.id)}</option>)}
        </select>
      </label>
      <label><span>{tx("importance")}</span>
        <select value={filters.importance} onChange={(event) => setFilter({ importance: event.target.value })}>
          <option value="">{tx("all")}</option>
          {IMPORTANCE_LEVELS.map((level) => <option key={level} value={level}>{vocabularyLabel(language, "importance", level)}</option>)}
        </select>
      </label>
      <label><span>{tx("archiveStatus")}</span>
        <select value={filters.archiveStatus} data-testid="literature-filter-archive" onChange={(event) => setFilter({ archiveStatus: event.target.value as LiteratureFilters["archiveStatus"] })}>
          {(["active", "all", "archived"] as const).map((status) => <option key={status} value={status}>{tx(`archive_${status}`)}</option>)}
        </select>
      </label>
      <label className="literature-filters__keyword"><span>{tx("keyword")}</span>
        <input value={filters.keyword} placeholder={tx("keywordPlaceholder")} data-testid="literature-filter-keyword" onChange={(event) => setFilter({ keyword: event.target.value })} />
      </label>
      <label><span>{tx("tag")}</span>
        <input value={filters.tag} placeholder={tx("tagPlaceholder")} onChange={(event) => setFilter({ tag: event.target.value })} />
      </label>
    </section>
  );
}
