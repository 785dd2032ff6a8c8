import type { KeyboardEvent } from 'react';
import { cardDate, member, type ReplyState } from '../record';
import { safeMarkup } from '../markup';

export const NEWS_UNAVAILABLE_TEXT = 'Notícias indisponíveis no momento.';
export const NO_NEWS_TEXT = 'Nenhuma notícia por enquanto.';

interface NewsColumnProps {
  newsItems: unknown[];
  newsReply: ReplyState;
  onSelect: (item: unknown, card: HTMLElement) => void;
}

export function NewsColumn({ newsItems, newsReply, onSelect }: NewsColumnProps) {
  // A heading alone would not tell a portal with nothing to say from one that did not answer.
  const note = newsReply === 'failed' ? NEWS_UNAVAILABLE_TEXT : newsReply === 'read' && newsItems.length === 0 ? NO_NEWS_TEXT : null;
  return (
    <div className="w-1/3 h-full flex flex-col justify-end pb-12 overflow-hidden">
      <h2 className="text-xl font-bold tracking-wider text-gray-200 mb-4 uppercase">Latest News</h2>
      <div className="overflow-y-auto pr-2 max-h-[70%] space-y-4" data-testid="news-list">
        {newsItems.map((item, index) => (
          <NewsCard key={index} item={item} onSelect={onSelect} />
        ))}
        {note !== null && (
          <p data-testid="news-note" className="bg-launcher-card/70 p-4 rounded-lg border-l-4 border-gray-600 shadow-xl text-sm font-medium text-gray-400">
            {note}
          </p>
        )}
      </div>
    </div>
  );
}

// A card acts as a button: Enter opens it as the key goes down, Space as it comes up, as with a
// native button. Keys pressed on a link inside the description are the link's own.
function onCardKey(event: KeyboardEvent<HTMLDivElement>, open: () => void) {
  if (event.target !== event.currentTarget) return;
  if (event.type === 'keydown' && event.key === 'Enter' && !event.repeat) open();
  // Space would otherwise scroll the news list.
  if (event.key === ' ') {
    event.preventDefault();
    if (event.type === 'keyup') open();
  }
}

function NewsCard({ item, onSelect }: { item: unknown; onSelect: (item: unknown, card: HTMLElement) => void }) {
  return (
    <div
      role="button"
      tabIndex={0}
      className="group bg-launcher-card/70 hover:bg-launcher-card/90 focus-visible:bg-launcher-card/90 p-4 rounded-lg border-l-4 border-red-500 transition-all cursor-pointer shadow-xl flex flex-col"
      data-testid="news-card"
      onClick={(event) => onSelect(item, event.currentTarget)}
      onKeyDown={(event) => onCardKey(event, () => onSelect(item, event.currentTarget))}
      onKeyUp={(event) => onCardKey(event, () => onSelect(item, event.currentTarget))}
    >
      <div
        className="news-truncate break-words text-sm font-medium text-gray-300 [contain:paint]"
        dangerouslySetInnerHTML={{ __html: safeMarkup(member(item, 'Description')) }}
      />
      <p className="text-xs text-gray-500 group-hover:text-red-400 group-focus-visible:text-red-400 mt-2">
        {cardDate(item)} -{' '}
        <span className="opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100 transition-opacity">Ler mais...</span>
      </p>
    </div>
  );
}
