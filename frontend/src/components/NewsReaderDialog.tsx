import { useId, useRef } from 'react';
import { localDate, member, type NewsItem } from '../record';
import { safeMarkup } from '../markup';
import { useDialogFocus } from './useDialogFocus';

interface NewsReaderDialogProps {
  item: NewsItem;
  onClose: () => void;
  /** The card that opened the dialog; it takes the focus back on closing. */
  opener: HTMLElement | null;
}

export function NewsReaderDialog({ item, onClose, opener }: NewsReaderDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const labelId = useId();
  // The keyboard starts on the text, so the arrow and page keys scroll a long item at once.
  useDialogFocus(panel, body, opener, onClose);
  return (
    <div className="absolute inset-0 z-[100] flex items-center justify-center p-12 bg-black/60 backdrop-blur-sm duration-200">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelId}
        tabIndex={-1}
        className="glass-modal w-full max-w-2xl max-h-[80%] rounded-2xl p-8 flex flex-col relative shadow-2xl outline-none"
      >
        <button
          type="button"
          aria-label="Fechar notícia"
          onClick={onClose}
          className="absolute top-4 right-4 text-gray-400 hover:text-white text-2xl"
        >
          {'\u2715'}
        </button>
        <div className="mb-6">
          <span id={labelId} className="text-red-500 text-xs font-bold uppercase tracking-widest">
            News Update
          </span>
          {/* No fallback here: a missing date shows the web view's invalid-date text. */}
          <h3 className="text-2xl font-bold text-white mt-1">{localDate(member(item, 'CreatedAt'))}</h3>
        </div>
        <div
          ref={body}
          tabIndex={0}
          className="flex-1 overflow-y-auto pr-4 text-gray-200 leading-relaxed whitespace-pre-wrap break-words"
          data-testid="news-body"
        >
          <div className="[contain:paint]" dangerouslySetInnerHTML={{ __html: safeMarkup(member(item, 'Description')) }} />
        </div>
        <button
          type="button"
          onClick={onClose}
          className="w-full mt-8 bg-red-600 hover:bg-red-500 text-white font-bold uppercase tracking-widest py-3 px-6 rounded-lg transition-colors"
        >
          Fechar
        </button>
      </div>
    </div>
  );
}
