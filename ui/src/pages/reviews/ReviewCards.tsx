// The review list's cards. A page with a thousand reviews redraws on every detail load and
// selection change; each card redraws only when its own texts or selection change, and a long
// list draws only the cards near its scrolled view.
import { memo } from "react";
import { WindowedList } from "../../shell/WindowedList";

// The cards a list draws before its first measure: what a tall window shows with the overscan
// (22 in an 800-pixel-high window); the measure corrects it.
const FIRST_DRAW = 28;

/** The reviews whose cards the list draws first, and the kept selection. */
export function firstScreenReviews(list: readonly { id: string }[], selectedId: string | undefined): Set<string> {
  const ids = new Set(list.slice(0, FIRST_DRAW).map((entry) => entry.id));
  if (selectedId) ids.add(selectedId);
  return ids;
}

export interface ReviewListEntry {
  id: string;
  title: string;
  meta: string;
}

const ReviewListItem = memo(function ReviewListItem({ entry, selected, onChoose }: { entry: ReviewListEntry; selected: boolean; onChoose: (id: string) => void }) {
  return (
    <li>
      <button type="button" className={selected ? "reviews-list__item page-entry-card is-selected" : "reviews-list__item page-entry-card"} data-testid="reviews-list-item" onClick={() => onChoose(entry.id)}>
        <strong title={entry.title}>{entry.title}</strong>
        <span>{entry.meta}</span>
      </button>
    </li>
  );
});

export const ReviewCards = memo(function ReviewCards({ entries, selectedId, onChoose }: { entries: readonly ReviewListEntry[]; selectedId: string | undefined; onChoose: (id: string) => void }) {
  return (
    <ul className="reviews-list__cards page-card-list">
      <WindowedList items={entries} itemKey={(entry) => entry.id} spacer="li" firstDraw={FIRST_DRAW}
        renderItem={(entry) => <ReviewListItem entry={entry} selected={entry.id === selectedId} onChoose={onChoose} />} />
    </ul>
  );
});
