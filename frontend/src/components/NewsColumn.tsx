import { cardDate, member } from '../record';
import { safeMarkup } from '../markup';

interface NewsColumnProps {
  newsItems: unknown[];
  onSelect: (item: unknown) => void;
}

export function NewsColumn({ newsItems, onSelect }: NewsColumnProps) {
  return (
    <div className="w-1/3 h-full flex flex-col justify-end pb-12 overflow-hidden">
      <h2 className="text-xl font-bold tracking-wider text-gray-200 mb-4 uppercase">Latest News</h2>
      <div className="overflow-y-auto pr-2 max-h-[70%] space-y-4" data-testid="news-list">
        {newsItems.map((item, index) => (
          <NewsCard key={index} item={item} onSelect={onSelect} />
        ))}
      </div>
    </div>
  );
}

function NewsCard({ item, onSelect }: { item: unknown; onSelect: (item: unknown) => void }) {
  return (
    <div
      className="group bg-launcher-card/70 hover:bg-launcher-card/90 p-4 rounded-lg border-l-4 border-red-500 transition-all cursor-pointer shadow-xl flex flex-col"
      data-testid="news-card"
      onClick={() => onSelect(item)}
    >
      <div
        className="news-truncate text-sm font-medium text-gray-300"
        dangerouslySetInnerHTML={{ __html: safeMarkup(member(item, 'Description')) }}
      />
      <p className="text-xs text-gray-500 group-hover:text-red-400 mt-2">
        {cardDate(item)} - <span className="opacity-0 group-hover:opacity-100 transition-opacity">Ler mais...</span>
      </p>
    </div>
  );
}
