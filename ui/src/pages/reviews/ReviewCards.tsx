// The review list's cards. A page with a thousand reviews redraws on every detail load and
// selection change; each card redraws only when its own texts or selection change, and a long
// list draws only the cards near its scrolled view.
import { memo } from "react";
import { WindowedList } from "../../shell/WindowedList";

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
      <WindowedList items={entries} itemKey={(entry) => entry.id} spacer="li"
        renderItem={(entry) => <ReviewListItem entry={entry} selected={entry.id === selectedId} onChoose={onChoose} />} />
    </ul>
  );
});
