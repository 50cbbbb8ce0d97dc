// The list of entries the filters leave, with the new-entry action.
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { textOf } from "../../services/literatureRecords";
import { emptyListTextKey } from "./literatureModel";
import { vocabularyLabel } from "./literatureTexts";
import type { LiteraturePageState } from "./useLiteraturePage";
import type { LiteratureEditors } from "./useLiteratureEditors";

export function LiteratureList({ page, editors }: { page: LiteraturePageState; editors: LiteratureEditors }) {
  const { t, language, tx, filters, data, selection, pick, firstAuthor, reload, entries } = page;
  const { openEditor } = editors;
  return (
    <section className="literature-list page-card" aria-label={t("literatureListTitle")}>
      <header className="page-card__header">
        <h2>{t("literatureListTitle")}</h2>
        {data.loading && <span className="muted">{tx("loading")}</span>}
        <button type="button" className="primary-button" data-testid="literature-new" onClick={() => void openEditor("create")}>{t("newAction")}</button>
      </header>
      {data.listError ? <PageLoadFailure detail={data.listError} onRetry={() => reload()} />
        : data.rows.length === 0 && !data.loading && <p className="muted" data-testid="literature-empty">{t(emptyListTextKey(filters))}</p>}
      <ul className="literature-list__cards page-card-list">
        {data.rows.map((row) => (
          <li key={String(row.id)}>
            <button type="button" className={`literature-card page-entry-card${row.id === (entries.id() ?? selection.selectedLiteratureId) ? " is-selected" : ""}`} data-testid="literature-card" onClick={() => pick(String(row.id))}>
              <strong title={textOf(row.title) || tx("untitled")}>{textOf(row.title) || tx("untitled")}</strong>
              <span className="page-entry-card__meta">
                <span className="literature-card__author">{firstAuthor(row)}</span>
                {row.isArchived === true && <span className="page-badge">{tx("archivedBadge")}</span>}
                <span className={`page-badge${row.importance ? " page-badge--info" : ""}`}>{row.importance ? vocabularyLabel(language, "importance", textOf(row.importance)) : tx("notRated")}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
